#include "warden/supervisor.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "foundation/files/files.h"

namespace zarvo::warden {

Supervisor::Supervisor(helpers::LoggerPtr logger, Env& env, telemetry::Reporter& reporter,
                       std::chrono::milliseconds failure_pause, helpers::CommandMaker make_launcher)
    : logger_(std::move(logger)),
      env_(env),
      reporter_(reporter),
      failure_pause_(failure_pause),
      make_launcher_(std::move(make_launcher)) {}

void Supervisor::report(const std::optional<Error>& error, std::string_view message,
                        std::optional<telemetry::Fields> fields) {
  reporter_.Error(logger_, error, message, std::move(fields));
}

Supervisor::~Supervisor() {
  if (pid_fd_ >= 0) ::close(pid_fd_);
}

namespace {

// The pid file's text: digits, or empty when unreadable or not digits only.
std::string ReadPidText(int fd) {
  char buffer[32];
  ssize_t got = ::pread(fd, buffer, sizeof buffer, 0);
  if (got <= 0 || got == static_cast<ssize_t>(sizeof buffer)) return {};
  std::string text(buffer, static_cast<size_t>(got));
  if (text.find_first_not_of("0123456789") != std::string::npos) return {};
  return text;
}

}  // namespace

std::optional<std::string> Supervisor::writePid() {
  const std::string& path = env_.Places().warden_pid_file;
  const std::string pid = std::to_string(::getpid());
  // Not truncated before the lock is held: the file may name a running
  // warden. Close-on-exec: the launcher must not inherit it (or its lock).
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    report(PathError("open", path, errno), "could not create pid file");
    return std::nullopt;
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) {
      std::string holder = ReadPidText(fd);
      ::close(fd);
      return "warden is already running (pid " + (holder.empty() ? "unknown" : holder) + ")";
    }
    report(PathError("lock", path, errno), "could not lock pid file");
  }
  // A failed write shows as a pid file that names no running warden.
  if (::ftruncate(fd, 0) == 0) {
    ssize_t written = ::pwrite(fd, pid.data(), pid.size(), 0);
    (void)written;
  }
  if (::fchmod(fd, 0644) != 0) {
    report(PathError("chmod", path, errno), "could not chmod pid file");
  }
  pid_fd_ = fd;
  return std::nullopt;
}

void Supervisor::attemptRun() {
  auto command = make_launcher_(Context::Background(), env_.Places().launcher, {});
  if (!command) {
    report(command.error(), "could not start the launcher cmd");
    onError(command.error());
    return;
  }
  // The launcher writes where warden writes and reads nothing.
  command->Stdin(exec::Stream::kNull).Stdout(exec::Stream::kInherit).Stderr(exec::Stream::kInherit);
  if (auto started = command->Start(); !started) {
    report(started.error(), "could not start the launcher");
    onError(started.error());
    return;
  }

  auto waited = command->Wait();
  const exec::ExitInfo& exit = command->Exit();
  if (waited || (exit.exited && exit.exit_status == kLauncherRestartStatus)) {
    beforeImmediateRestart();
    return;
  }
  if (exit.exited || exit.signal != 0) {
    std::string status = exit.exited ? std::to_string(exit.exit_status) : "-1";
    report(waited.error(), "unexpected exit code from launcher",
           telemetry::Fields{{"exitStatus", status}});
    onError(waited.error());
    return;
  }
  // The wait itself failed: nothing tells how the launcher ended, so it is
  // started again at once.
  beforeImmediateRestart();
}

void Supervisor::beforeImmediateRestart() {
  auto now = env_.SteadyNow();
  // The pauses spread a storm's ends beyond the window now and then; the
  // storm is over only after a whole window without an end.
  bool quiet = recent_ends_.empty() || now - recent_ends_.back() > kRapidEndWindow;
  recent_ends_.push_back(now);
  while (recent_ends_.size() > static_cast<size_t>(kRapidEndLimit) + 1) recent_ends_.pop_front();
  bool rapid = recent_ends_.size() > static_cast<size_t>(kRapidEndLimit) &&
               now - recent_ends_.front() <= kRapidEndWindow;
  if (!rapid) {
    if (quiet) slowed_ = false;
    return;
  }
  if (!slowed_) {
    logger_->Log(
        {"msg", "launcher keeps ending at once; slowing its restarts", "pause", kRapidEndPause});
    slowed_ = true;
  }
  env_.SleepFor(kRapidEndPause);
}

void Supervisor::onError(const std::optional<Error>&) {
  logger_->Log({"msg", "sleeping", "time", failure_pause_});
  env_.SleepFor(failure_pause_);
}

void Supervisor::removePid() {
  const std::string& path = env_.Places().warden_pid_file;
  if (pid_fd_ < 0 || ReadPidText(pid_fd_) != std::to_string(::getpid())) return;
  // The name must still lead to the locked file, not to a newer one.
  struct stat held {};
  struct stat named {};
  if (::fstat(pid_fd_, &held) == 0 && ::stat(path.c_str(), &named) == 0 &&
      (held.st_dev != named.st_dev || held.st_ino != named.st_ino)) {
    return;
  }
  if (::unlink(path.c_str()) != 0) {
    report(PathError("remove", path, errno), "could not remove pid file");
  }
}

}  // namespace zarvo::warden
