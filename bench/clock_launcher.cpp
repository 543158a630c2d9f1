// A launcher for the warden benchmark that notes, with the monotonic clock,
// when each run starts and ends, so that the gap from one run's exit to the
// next run's start is warden's restart latency.
//
// Control files in $ZARVO_LAUNCHER_DIR:
//   cycles   runs still to end by themselves: the run takes one, ends after
//            kCycleRun and exits 79 (asking for a restart); at 0 the run
//            waits for SIGUSR1 instead and then exits 79
//   times    where the lines "start <ns>" and "exit <ns>" are appended
//
// The probe must add as little as it can to what it times. A program on the
// C library spends about a millisecond here between its execve and main
// (the library's start-up and some fifty page faults), as much as warden's
// whole restart; this one has no library and no start-up: its entry point
// notes the start with its first system call. x86-64 Linux only.
#include <fcntl.h>
#include <signal.h>
#include <sys/syscall.h>
#include <time.h>

namespace {

constexpr long kRestartStatus = 79;
constexpr timespec kCycleRun{0, 100'000'000};
constexpr char kDefaultDir[] = "/run/zarvo-launcher";
constexpr char kDirVariable[] = "ZARVO_LAUNCHER_DIR=";
constexpr unsigned long kPathMax = 512;

long Syscall(long number, long a = 0, long b = 0, long c = 0, long d = 0) {
  long result;
  register long r10 asm("r10") = d;
  asm volatile("syscall"
               : "=a"(result)
               : "a"(number), "D"(a), "S"(b), "d"(c), "r"(r10)
               : "rcx", "r11", "memory");
  return result;
}

long long MonotonicNanoseconds() {
  timespec now{};
  Syscall(SYS_clock_gettime, CLOCK_MONOTONIC, reinterpret_cast<long>(&now));
  return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

// Appends the decimal digits of `value` at `out`; returns the end.
char* PutNumber(char* out, long long value) {
  char digits[24];
  int count = 0;
  do {
    digits[count++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value > 0);
  while (count > 0) *out++ = digits[--count];
  return out;
}

char* PutText(char* out, const char* text) {
  while (*text != '\0') *out++ = *text++;
  return out;
}

// `dir` + "/" + `name`, cut to kPathMax.
void JoinPath(char (&path)[kPathMax], const char* dir, const char* name) {
  const char* parts[] = {dir, "/", name};
  unsigned long length = 0;
  for (const char* part : parts) {
    while (*part != '\0' && length + 1 < kPathMax) path[length++] = *part++;
  }
  path[length] = '\0';
}

void Note(const char* dir, const char* what, long long nanoseconds) {
  char line[64];
  char* end = PutText(line, what);
  *end++ = ' ';
  end = PutNumber(end, nanoseconds);
  *end++ = '\n';
  char path[kPathMax];
  JoinPath(path, dir, "times");
  long fd = Syscall(SYS_open, reinterpret_cast<long>(path),
                    O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  Syscall(SYS_write, fd, reinterpret_cast<long>(line), end - line);
  Syscall(SYS_close, fd);
}

// The cycles left before this run, decremented in the file.
long TakeCycle(const char* dir) {
  char path[kPathMax];
  JoinPath(path, dir, "cycles");
  long fd = Syscall(SYS_open, reinterpret_cast<long>(path), O_RDWR | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[24];
  long length = Syscall(SYS_read, fd, reinterpret_cast<long>(text), sizeof text);
  long left = 0;
  for (long i = 0; i < length && text[i] >= '0' && text[i] <= '9'; ++i) {
    left = left * 10 + (text[i] - '0');
  }
  if (left > 0) {
    char* end = PutNumber(text, left - 1);
    *end++ = '\n';
    Syscall(SYS_ftruncate, fd, 0);
    Syscall(SYS_pwrite64, fd, reinterpret_cast<long>(text), end - text, 0);
  }
  Syscall(SYS_close, fd);
  return left;
}

const char* LauncherDir(char** environment) {
  for (char** entry = environment; *entry != nullptr; ++entry) {
    const char* name = kDirVariable;
    const char* value = *entry;
    while (*name != '\0' && *value == *name) ++name, ++value;
    if (*name == '\0') return value;
  }
  return kDefaultDir;
}

void WaitForSigusr1() {
  unsigned long wanted = 1UL << (SIGUSR1 - 1);
  Syscall(SYS_rt_sigprocmask, SIG_BLOCK, reinterpret_cast<long>(&wanted), 0, sizeof wanted);
  Syscall(SYS_rt_sigtimedwait, reinterpret_cast<long>(&wanted), 0, 0, sizeof wanted);
}

}  // namespace

// The kernel's initial stack: argc, the arguments, a null, the environment.
extern "C" [[noreturn]] void LauncherMain(long* stack) {
  const long long started = MonotonicNanoseconds();
  char** environment = reinterpret_cast<char**>(stack + 1 + stack[0] + 1);
  const char* dir = LauncherDir(environment);
  Note(dir, "start", started);
  if (TakeCycle(dir) > 0) {
    Syscall(SYS_nanosleep, reinterpret_cast<long>(&kCycleRun), 0);
  } else {
    WaitForSigusr1();
  }
  Note(dir, "exit", MonotonicNanoseconds());
  for (;;) Syscall(SYS_exit_group, kRestartStatus);
}

// The entry point: hand the initial stack to LauncherMain on a stack aligned
// as the C++ calling convention expects.
asm(R"(
  .text
  .globl _start
  .type _start, @function
_start:
  xor %ebp, %ebp
  mov %rsp, %rdi
  and $-16, %rsp
  call LauncherMain
  hlt
)");
