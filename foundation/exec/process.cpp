#include "foundation/exec/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <mutex>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "foundation/files/files.h"
#include "foundation/sync/bounded_mutex.h"

extern char** environ;

namespace zarvo::exec {
namespace {

// How often a wait re-checks its context when nothing else wakes it.
constexpr int kPollStepMs = 20;
// How long a fatal end waits for a start in progress on another thread.
constexpr std::chrono::milliseconds kStartedListWait{100};

// The programs started and not yet reaped, so that an ending process can
// take them with it. Never destroyed: the exit paths may run during static
// destruction.
struct StartedProgram {
  pid_t pid;
  bool own_group;
};
BoundedMutex& StartedMutex() {
  static auto* mutex = new BoundedMutex;
  return *mutex;
}
std::vector<StartedProgram>& Started() {
  static auto* started = new std::vector<StartedProgram>;
  return *started;
}

// Spawns and records under one lock, so that an exit on another thread
// either sees the program or happens before it exists.
int SpawnRecorded(pid_t* pid, const char* path, const posix_spawn_file_actions_t* actions,
                  const posix_spawnattr_t* attributes, char* const argv[], char* const envp[],
                  bool own_group) {
  std::lock_guard lock(StartedMutex());
  Started().reserve(Started().size() + 1);
  int rc = posix_spawn(pid, path, actions, attributes, argv, envp);
  if (rc == 0) Started().push_back({*pid, own_group});
  return rc;
}

// A close-on-exec memory file holding `data`, read from its start.
Result<helpers::UniqueFd> InputFile(const std::string& data) {
  helpers::UniqueFd fd(::memfd_create("stdin", MFD_CLOEXEC));
  if (fd.get() < 0) return Fail(Error::Plain(ErrnoText(errno)));
  size_t done = 0;
  while (done < data.size()) {
    ssize_t n = ::write(fd.get(), data.data() + done, data.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(Error::Plain(ErrnoText(n < 0 ? errno : EIO)));
    done += static_cast<size_t>(n);
  }
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) return Fail(Error::Plain(ErrnoText(errno)));
  return fd;
}

// One of posix_spawn's setup objects (file actions, attributes), destroyed on
// every path once initialised.
template <typename T, int (*kInit)(T*), int (*kDestroy)(T*)>
class SpawnSetupObject {
 public:
  SpawnSetupObject() = default;
  SpawnSetupObject(const SpawnSetupObject&) = delete;
  SpawnSetupObject& operator=(const SpawnSetupObject&) = delete;
  ~SpawnSetupObject() {
    if (ready_) kDestroy(&object_);
  }
  // 0 or the error number of the failed initialisation.
  int Init() {
    int rc = kInit(&object_);
    ready_ = rc == 0;
    return rc;
  }
  T* get() { return &object_; }

 private:
  T object_{};
  bool ready_ = false;
};
using SpawnFileActions = SpawnSetupObject<posix_spawn_file_actions_t, posix_spawn_file_actions_init,
                                          posix_spawn_file_actions_destroy>;
using SpawnAttributes =
    SpawnSetupObject<posix_spawnattr_t, posix_spawnattr_init, posix_spawnattr_destroy>;

// Keeps the first error number of a run of posix_spawn_* calls, which each
// return 0 or one; later calls still run, and change nothing once one failed.
class FirstFailure {
 public:
  void operator()(int rc) {
    if (rc_ == 0) rc_ = rc;
  }
  int rc() const { return rc_; }

 private:
  int rc_ = 0;
};

void ForgetStarted(pid_t pid) {
  std::lock_guard lock(StartedMutex());
  std::erase_if(Started(), [pid](const StartedProgram& p) { return p.pid == pid; });
}

}  // namespace

void KillStartedPrograms() {
  // Bounded: the process is ending and must not hang on a lock held by a
  // thread that is about to spawn.
  std::unique_lock lock(StartedMutex(), std::defer_lock);
  if (!lock.try_lock_for(kStartedListWait)) return;
  for (const auto& program : Started()) {
    ::kill(program.own_group ? -program.pid : program.pid, SIGKILL);
  }
}

std::string SignalName(int signal) {
  switch (signal) {
    case SIGKILL:
      return "killed";
    case SIGTERM:
      return "terminated";
    case SIGINT:
      return "interrupt";
    case SIGSEGV:
      return "segmentation fault";
    case SIGABRT:
      return "aborted";
    case SIGHUP:
      return "hangup";
    case SIGPIPE:
      return "broken pipe";
    default:
      return fmt::format("signal {}", signal);
  }
}

Command::Command(std::string path, std::vector<std::string> args, Context context)
    : path_(std::move(path)), args_(std::move(args)), context_(std::move(context)) {}

Command& Command::Stdin(Stream mode) {
  stdin_ = mode == Stream::kCapture ? Stream::kNull : mode;
  stdin_data_.reset();
  return *this;
}
Command& Command::SetEnv(std::string name, std::string value) {
  std::erase_if(env_, [&](const auto& pair) { return pair.first == name; });
  env_.emplace_back(std::move(name), std::move(value));
  return *this;
}

Command& Command::StdinData(std::string data) {
  stdin_data_ = std::move(data);
  return *this;
}
Command& Command::Stdout(Stream mode) {
  stdout_ = mode;
  return *this;
}
Command& Command::Stderr(Stream mode) {
  stderr_ = mode;
  return *this;
}

Command Command::Refused(std::string path, std::vector<std::string> args, Error refusal,
                         Context context) {
  Command command(std::move(path), std::move(args), std::move(context));
  command.refusal_ = std::move(refusal);
  return command;
}

Status Command::Start() {
  if (pid_ > 0) return Fail(Error::New("exec: already started"));
  if (refusal_) return Fail(*refusal_);
  // A relative path would run whatever the working directory holds.
  if (!path_.starts_with('/')) {
    return Fail(Error::Plain(fmt::format("fork/exec {}: path is not absolute", path_)));
  }
  if (auto err = context_.Err()) return Fail(*err);
  auto spawn_error = [&](int rc) {
    return Fail(Error::Plain(fmt::format("fork/exec {}: {}", path_, ErrnoText(rc))));
  };

  // Standard error is captured only together with standard output.
  const bool capture = stdout_ == Stream::kCapture;
  // Ours to close once the program has them (or has failed to start).
  helpers::UniqueFd input;
  helpers::UniqueFd output_read;
  helpers::UniqueFd output_write;
  if (stdin_data_) {
    auto file = InputFile(*stdin_data_);
    if (!file) {
      return Fail(Error::Formatted(fmt::format("fork/exec {}: {}", path_, file.error().Message()),
                                   file.error()));
    }
    input = std::move(*file);
  }
  if (capture) {
    int pipe_fds[2] = {-1, -1};
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) return spawn_error(errno);
    output_read = helpers::UniqueFd(pipe_fds[0]);
    output_write = helpers::UniqueFd(pipe_fds[1]);
  }

  SpawnFileActions actions;
  SpawnAttributes attributes;
  if (int rc = actions.Init(); rc != 0) return spawn_error(rc);
  if (int rc = attributes.Init(); rc != 0) return spawn_error(rc);
  FirstFailure setup;

  auto connect_null = [&](int target, int flags) {
    setup(posix_spawn_file_actions_addopen(actions.get(), target, "/dev/null", flags, 0));
  };
  if (input.get() >= 0) {
    setup(posix_spawn_file_actions_adddup2(actions.get(), input.get(), STDIN_FILENO));
  } else if (stdin_ == Stream::kNull) {
    connect_null(STDIN_FILENO, O_RDONLY);
  }
  if (stdout_ == Stream::kNull) connect_null(STDOUT_FILENO, O_WRONLY);
  if (stderr_ == Stream::kNull || (stderr_ == Stream::kCapture && !capture)) {
    connect_null(STDERR_FILENO, O_WRONLY);
  }
  if (capture) {
    setup(posix_spawn_file_actions_adddup2(actions.get(), output_write.get(), STDOUT_FILENO));
    if (stderr_ == Stream::kCapture) {
      setup(posix_spawn_file_actions_adddup2(actions.get(), output_write.get(), STDERR_FILENO));
    }
  }
  // Descriptors opened without close-on-exec (by us or by a library: sockets,
  // pooled connections) stay ours.
  setup(posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1));

  // A program bound to a context gets its own process group so that a kill
  // at the deadline also reaches whatever it started.
  own_group_ = !context_.IsBackground();
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t empty_mask, default_signals;
  sigemptyset(&empty_mask);
  sigemptyset(&default_signals);
  sigaddset(&default_signals, SIGPIPE);
  sigaddset(&default_signals, SIGINT);
  sigaddset(&default_signals, SIGTERM);
  setup(posix_spawnattr_setsigmask(attributes.get(), &empty_mask));
  setup(posix_spawnattr_setsigdefault(attributes.get(), &default_signals));
  if (own_group_) {
    flags |= POSIX_SPAWN_SETPGROUP;
    setup(posix_spawnattr_setpgroup(attributes.get(), 0));
  }
  setup(posix_spawnattr_setflags(attributes.get(), flags));
  if (setup.rc() != 0) return spawn_error(setup.rc());

  std::vector<char*> argv;
  argv.push_back(path_.data());
  for (auto& arg : args_) argv.push_back(arg.data());
  argv.push_back(nullptr);

  // Our environment, with the overrides in place of the entries they name.
  std::vector<std::string> env_entries;
  std::vector<char*> envp;
  if (!env_.empty()) {
    for (char** entry = environ; *entry != nullptr; ++entry) {
      std::string_view text(*entry);
      bool overridden = std::ranges::any_of(env_, [&](const auto& pair) {
        return text.size() > pair.first.size() && text.starts_with(pair.first) &&
               text[pair.first.size()] == '=';
      });
      if (!overridden) envp.push_back(*entry);
    }
    for (const auto& [name, value] : env_) env_entries.push_back(name + "=" + value);
    for (auto& entry : env_entries) envp.push_back(entry.data());
    envp.push_back(nullptr);
  }

  pid_t pid = -1;
  int rc = SpawnRecorded(&pid, path_.c_str(), actions.get(), attributes.get(), argv.data(),
                         env_.empty() ? environ : envp.data(), own_group_);
  if (rc != 0) return spawn_error(rc);
  pid_ = pid;
  stdout_pipe_ = output_read.release();
  return {};
}

void Command::KillForContext() {
  if (killed_for_context_) return;
  killed_for_context_ = true;
  ::kill(own_group_ ? -pid_ : pid_, SIGKILL);
}

Status Command::PollExit(std::optional<int>& wait_status, bool block) {
  int status = 0;
  pid_t got = ::waitpid(pid_, &status, block ? 0 : WNOHANG);
  if (got == pid_) {
    wait_status = status;
    ForgetStarted(pid_);
  } else if (got < 0 && errno != EINTR) {
    int saved = errno;
    ForgetStarted(pid_);
    return Fail(Error::Plain(fmt::format("wait: {}", ErrnoText(saved))));
  }
  return {};
}

void Command::CloseOutput() {
  if (stdout_pipe_ >= 0) ::close(stdout_pipe_);
  stdout_pipe_ = -1;
}

Status Command::CollectOutput(std::optional<int>& wait_status) {
  while (stdout_pipe_ >= 0) {
    if (own_group_ && context_.Done()) KillForContext();
    if (!wait_status) {
      if (auto polled = PollExit(wait_status, false); !polled) {
        CloseOutput();
        return polled;
      }
    }
    // After the program ended, output still held open by something it
    // started is read only until its context ends.
    if (wait_status && killed_for_context_) {
      CloseOutput();
      break;
    }
    struct pollfd pfd {
      stdout_pipe_, POLLIN, 0
    };
    if (::poll(&pfd, 1, kPollStepMs) <= 0) continue;
    char buffer[65536];
    ssize_t n = ::read(stdout_pipe_, buffer, sizeof buffer);
    if (n > 0) {
      captured_.append(buffer, static_cast<size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
      CloseOutput();
    }
  }
  return {};
}

Status Command::Reap(std::optional<int>& wait_status) {
  while (!wait_status) {
    // Unbound, or already killed: nothing is left to do but wait.
    if (!own_group_ || killed_for_context_) {
      if (auto polled = PollExit(wait_status, true); !polled) return polled;
      continue;
    }
    if (context_.Done()) {
      KillForContext();
      continue;
    }
    if (auto polled = PollExit(wait_status, false); !polled) return polled;
    if (!wait_status) context_.WaitFor(std::chrono::milliseconds(kPollStepMs));
  }
  return {};
}

Status Command::ExitResult(int wait_status) {
  if (WIFEXITED(wait_status)) {
    exit_ = ExitInfo{true, WEXITSTATUS(wait_status), 0};
  } else {
    exit_ = ExitInfo{false, -1, WIFSIGNALED(wait_status) ? WTERMSIG(wait_status) : 0};
  }
  if (exit_.exited) {
    if (exit_.exit_status == 0) return {};
    return Fail(Error::Plain(fmt::format("exit status {}", exit_.exit_status)));
  }
  return Fail(Error::Plain(fmt::format("signal: {}", SignalName(exit_.signal))));
}

Status Command::Wait() {
  if (pid_ <= 0) return Fail(Error::New("exec: not started"));
  std::optional<int> wait_status;
  if (auto collected = CollectOutput(wait_status); !collected) return collected;
  if (auto reaped = Reap(wait_status); !reaped) return reaped;
  return ExitResult(*wait_status);
}

Status Command::Run() {
  if (auto started = Start(); !started) return started;
  return Wait();
}

Result<std::string> Command::Output() {
  stdout_ = Stream::kCapture;
  if (auto status = Run(); !status) return Fail(status.error());
  return captured_;
}

}  // namespace zarvo::exec
