// A launcher for the warden benchmark that notes, with the monotonic clock,
// when each run starts and ends, so that the gap from one run's exit to the
// next run's start is warden's restart latency.
//
// Control files in $ZARVO_LAUNCHER_DIR:
//   cycles   runs still to end by themselves: the run takes one, ends after
//            kCycleRun and exits 79 (asking for a restart); at 0 the run
//            waits for SIGUSR1 instead and then exits 79
//   times    where the lines "start <ns>" and "exit <ns>" are appended
// Only C library calls, so that the program is small and starts fast.
#include <fcntl.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

constexpr int kRestartStatus = 79;
constexpr timespec kCycleRun{0, 100'000'000};

long long MonotonicNanoseconds() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return now.tv_sec * 1'000'000'000LL + now.tv_nsec;
}

void Note(const std::string& dir, const char* what, long long nanoseconds) {
  char line[64];
  int length = std::snprintf(line, sizeof line, "%s %lld\n", what, nanoseconds);
  int fd = open((dir + "/times").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!write(fd, line, length);
  close(fd);
}

// The cycles left before this run, decremented in the file.
long TakeCycle(const std::string& dir) {
  const std::string path = dir + "/cycles";
  FILE* file = std::fopen(path.c_str(), "r+");
  if (file == nullptr) return 0;
  long left = 0;
  if (std::fscanf(file, "%ld", &left) != 1 || left <= 0) left = 0;
  if (left > 0) {
    std::rewind(file);
    std::fprintf(file, "%ld\n", left - 1);
  }
  std::fclose(file);
  return left;
}

}  // namespace

int main() {
  const long long started = MonotonicNanoseconds();
  const char* dir_env = std::getenv("ZARVO_LAUNCHER_DIR");
  const std::string dir = dir_env != nullptr ? dir_env : "/run/zarvo-launcher";
  Note(dir, "start", started);

  if (TakeCycle(dir) > 0) {
    nanosleep(&kCycleRun, nullptr);
  } else {
    sigset_t wanted;
    sigemptyset(&wanted);
    sigaddset(&wanted, SIGUSR1);
    sigprocmask(SIG_BLOCK, &wanted, nullptr);
    int received = 0;
    sigwait(&wanted, &received);
  }
  Note(dir, "exit", MonotonicNanoseconds());
  return kRestartStatus;
}
