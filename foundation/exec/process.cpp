#include "foundation/exec/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include <fmt/format.h>

extern char** environ;

namespace zarvo::exec {
namespace {

// How often a wait re-checks its context when nothing else wakes it.
constexpr int kPollStepMs = 20;

}  // namespace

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
  return *this;
}
Command& Command::Stdout(Stream mode) {
  stdout_ = mode;
  return *this;
}
Command& Command::Stderr(Stream mode) {
  stderr_ = mode == Stream::kCapture ? Stream::kNull : mode;
  return *this;
}

Status Command::Start() {
  if (pid_ > 0) return Fail(Error::New("exec: already started"));
  if (auto err = context_.Err()) return Fail(*err);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attributes;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attributes);

  int pipe_fds[2] = {-1, -1};
  auto connect_null = [&](int target, int flags) {
    posix_spawn_file_actions_addopen(&actions, target, "/dev/null", flags, 0);
  };
  if (stdin_ == Stream::kNull) connect_null(STDIN_FILENO, O_RDONLY);
  if (stdout_ == Stream::kNull) connect_null(STDOUT_FILENO, O_WRONLY);
  if (stderr_ == Stream::kNull) connect_null(STDERR_FILENO, O_WRONLY);
  if (stdout_ == Stream::kCapture) {
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0) {
      int saved = errno;
      posix_spawn_file_actions_destroy(&actions);
      posix_spawnattr_destroy(&attributes);
      return Fail(Error::Plain(fmt::format("fork/exec {}: {}", path_, ErrnoText(saved))));
    }
    posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], STDOUT_FILENO);
  }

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
  posix_spawnattr_setsigmask(&attributes, &empty_mask);
  posix_spawnattr_setsigdefault(&attributes, &default_signals);
  if (own_group_) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&attributes, 0);
  }
  posix_spawnattr_setflags(&attributes, flags);

  std::vector<char*> argv;
  argv.push_back(path_.data());
  for (auto& arg : args_) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, path_.c_str(), &actions, &attributes, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attributes);
  if (pipe_fds[1] >= 0) ::close(pipe_fds[1]);
  if (rc != 0) {
    if (pipe_fds[0] >= 0) ::close(pipe_fds[0]);
    return Fail(Error::Plain(fmt::format("fork/exec {}: {}", path_, ErrnoText(rc))));
  }
  pid_ = pid;
  stdout_pipe_ = pipe_fds[0];
  return {};
}

Status Command::Wait() {
  if (pid_ <= 0) return Fail(Error::New("exec: not started"));
  bool killed_for_context = false;
  auto kill_now = [&] {
    if (killed_for_context) return;
    killed_for_context = true;
    ::kill(own_group_ ? -pid_ : pid_, SIGKILL);
  };

  bool reaped = false;
  int wait_status = 0;
  bool bounded = own_group_;
  while (!reaped || stdout_pipe_ >= 0) {
    if (bounded && context_.Done()) kill_now();

    if (!reaped) {
      pid_t got = ::waitpid(pid_, &wait_status, (bounded || stdout_pipe_ >= 0) ? WNOHANG : 0);
      if (got == pid_) {
        reaped = true;
      } else if (got < 0 && errno != EINTR) {
        if (stdout_pipe_ >= 0) ::close(stdout_pipe_);
        stdout_pipe_ = -1;
        return Fail(Error::Plain(fmt::format("wait: {}", ErrnoText(errno))));
      }
    }

    if (stdout_pipe_ >= 0) {
      // After the program ended, output still held open by something it
      // started is read only until its context ends.
      if (reaped && killed_for_context) {
        ::close(stdout_pipe_);
        stdout_pipe_ = -1;
        continue;
      }
      struct pollfd pfd {
        stdout_pipe_, POLLIN, 0
      };
      int ready = ::poll(&pfd, 1, kPollStepMs);
      if (ready > 0) {
        char buffer[65536];
        ssize_t n = ::read(stdout_pipe_, buffer, sizeof buffer);
        if (n > 0) {
          captured_.append(buffer, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          ::close(stdout_pipe_);
          stdout_pipe_ = -1;
        }
      }
    } else if (!reaped && bounded) {
      context_.WaitFor(std::chrono::milliseconds(kPollStepMs));
    }
  }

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
