#include "cli/agent_status.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <optional>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "foundation/files/files.h"
#include "foundation/retry/retry.h"
#include "foundation/terminate/terminate.h"

namespace zarvo::cli {
namespace {

// A pid file is a few digits; anything near this size is not one.
constexpr int64_t kPidFileMaxBytes = 4096;
constexpr int kNotRunningStatus = 2;
// Where a process's program and owner are read from, relative to its directory.
constexpr const char* kExeLink = "exe";
constexpr const char* kStatusFile = "status";
constexpr const char* kCommandLineFile = "cmdline";
// A program file replaced or removed while it runs shows with this suffix.
constexpr std::string_view kDeletedSuffix = " (deleted)";

// Real and effective user of a process from its status file
// ("Uid:\treal\teffective\tsaved\tfilesystem").
std::optional<std::pair<long, long>> Users(int dir_fd) {
  int fd = ::openat(dir_fd, kStatusFile, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[4096];
  ssize_t n = 0;
  while ((n = ::read(fd, buffer, sizeof buffer)) > 0 && text.size() < 65536) {
    text.append(buffer, static_cast<size_t>(n));
  }
  int read_errno = n < 0 ? errno : 0;
  ::close(fd);
  errno = read_errno;  // ESRCH: the process has ended
  if (read_errno != 0) return std::nullopt;
  size_t line = text.starts_with("Uid:") ? 0 : text.find("\nUid:");
  if (line == std::string::npos) return std::nullopt;
  line = text.find(':', line) + 1;
  long real = -1, effective = -1;
  if (std::sscanf(text.c_str() + line, "%ld %ld", &real, &effective) != 2) return std::nullopt;
  return std::pair{real, effective};
}

// The first word of a process's command line, or nothing when it cannot be read.
std::optional<std::string> ProgramName(int dir_fd) {
  int fd = ::openat(dir_fd, kCommandLineFile, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  char buffer[4096];
  ssize_t n = ::read(fd, buffer, sizeof buffer);
  ::close(fd);
  if (n <= 0) return std::nullopt;
  return std::string(buffer, ::strnlen(buffer, static_cast<size_t>(n)));
}

}  // namespace

Result<bool> ProcessTable::Exists(int32_t pid) const {
  if (pid <= 0) return Fail(Error::New(fmt::format("invalid pid {}", pid)));
  struct stat info {};
  if (::stat((root_ + "/self").c_str(), &info) == 0) {
    std::string dir = fmt::format("{}/{}", root_, pid);
    if (::stat(dir.c_str(), &info) == 0) return true;
    if (errno != ENOENT) return Fail(PathError("stat", dir, errno));
    // Not shown: gone, or another user's under hidepid; the signal tells.
  }
  if (signal_(pid, 0) == 0 || errno == EPERM) return true;
  if (errno == ESRCH) return false;
  return Fail(Error::Plain(fmt::format("signal process {}: {}", pid, ErrnoText(errno))));
}

ProcessIdentity ProcessTable::GoneOrHidden(int32_t pid) const {
  if (signal_(pid, 0) != 0 && errno == ESRCH) return ProcessIdentity::kGone;
  return ProcessIdentity::kUnknown;
}

ProcessIdentity ProcessTable::Identify(int32_t pid) const {
  // Every look goes through the directory opened once: if the process ends
  // and its pid is reused meanwhile, the reads fail rather than describe
  // the newcomer.
  std::string dir = fmt::format("{}/{}", root_, pid);
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return errno == ENOENT ? GoneOrHidden(pid) : ProcessIdentity::kUnknown;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{dir_fd};

  auto users = Users(dir_fd);
  if (!users) {
    // Within an open directory, a file that is not there means the process has ended.
    return errno == ESRCH || errno == ENOENT ? ProcessIdentity::kGone : ProcessIdentity::kUnknown;
  }
  if (users->first != 0 || users->second != 0) return ProcessIdentity::kOther;

  char target[4096];
  ssize_t length = ::readlinkat(dir_fd, kExeLink, target, sizeof target - 1);
  if (length < 0) {
    // No program at all: a kernel thread, a zombie, or it ended just now.
    if (errno == ENOENT || errno == ESRCH) return ProcessIdentity::kOther;
    if (errno != EACCES) return ProcessIdentity::kUnknown;
    // Root's program is not for other users to see, but its command line is.
    // Only root can start a root process whose first word names the agent's
    // program, so for an unprivileged caller that is proof enough.
    auto name = ProgramName(dir_fd);
    if (!name) return ProcessIdentity::kUnknown;
    return *name == paths::kWarden ? ProcessIdentity::kAgent : ProcessIdentity::kOther;
  }
  std::string_view program(target, static_cast<size_t>(length));
  if (program.ends_with(kDeletedSuffix)) program.remove_suffix(kDeletedSuffix.size());
  return program == paths::kWarden ? ProcessIdentity::kAgent : ProcessIdentity::kOther;
}

Result<int32_t> parsePidFileContent(std::string_view content) {
  std::string_view digits = content;
  bool negative = false;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  int64_t magnitude = 0;
  // Parsing must consume everything: for "42\n" it stops at the newline, so the content is
  // refused.
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), magnitude);
  // from_chars takes no sign of its own here, so "+-1" and "--1" stay refused.
  if (digits.empty() || digits.front() == '-' || error != std::errc() ||
      end != digits.data() + digits.size()) {
    return Fail(Error::Plain(fmt::format("parsing \"{}\": invalid syntax", content)));
  }
  // The magnitude is never negative here, so negating it cannot overflow.
  return helpers::SafeInt32(negative ? -magnitude : magnitude);
}

WardenPid wardenPidRunning(const std::string& pid_file, const ProcessTable& processes) {
  auto content = helpers::BoundedReadFile(pid_file, kPidFileMaxBytes);
  if (!content) return {};
  auto pid = parsePidFileContent(*content);
  if (!pid) return {};
  auto exists = processes.Exists(*pid);
  if (!exists || !*exists) return {};
  return WardenPid{*pid, true};
}

AgentState agentStateAt(const std::string& pid_file, const ProcessTable& processes) {
  WardenPid warden = wardenPidRunning(pid_file, processes);
  if (!warden.exists) return AgentState::kNotRunning;
  switch (processes.Identify(warden.pid)) {
    case ProcessIdentity::kAgent:
      return AgentState::kRunning;
    case ProcessIdentity::kOther:
    case ProcessIdentity::kGone:
      return AgentState::kNotRunning;
    case ProcessIdentity::kUnknown:
      break;
  }
  return AgentState::kCheckFailed;
}

void ShowStatus() {
  // The first two cases have no break and rely on ExitNow not returning.
  switch (agentStateAt(helpers::GetWardenPidFile(), ProcessTable())) {
    case AgentState::kRunning:
      std::cout << "Zarvo Device Monitor is currently running.\n";
      ExitNow(0);
    case AgentState::kNotRunning:
      std::cout << "Zarvo Device Monitor is not currently running.\n";
      ExitNow(kNotRunningStatus);
    case AgentState::kCheckFailed:
      break;
  }
  Fatal("Failed to check agent status.");
}

}  // namespace zarvo::cli
