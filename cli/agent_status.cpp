/*
 * Decides whether the supervisor is running by narrowing down from the pid file: its content is
 * parsed as a number, that number is looked up in the process table, and the name of the process
 * found is compared. A failure in the first two steps counts as not running; only a process that
 * was found but then cannot be opened gives a failed check. The command turns the resulting state
 * into a message and an exit status.
 */
#include "cli/agent_status.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <iostream>

#include <fmt/format.h>

#include "foundation/files/files.h"
#include "foundation/retry/retry.h"
#include "foundation/terminate/terminate.h"

namespace zarvo::cli {
namespace {

// A pid file is a few digits; anything near this size is not one.
constexpr int64_t kPidFileMaxBytes = 4096;
// Where a process's name is read from, relative to its directory.
constexpr const char* kNameFile = "comm";
constexpr int kNotRunningStatus = 2;

}  // namespace

Result<bool> ProcessTable::Exists(int32_t pid) const {
  // Must come before the kill fallback, where 0 would address the caller's process group and -1
  // every process it may signal.
  if (pid <= 0) return Fail(Error::New(fmt::format("invalid pid {}", pid)));
  struct stat info {};
  // The "self" entry shows that the process file system is mounted. Without this test, a missing
  // pid directory on a system lacking it would read as "no such process".
  if (::stat((root_ + "/self").c_str(), &info) == 0) {
    std::string dir = fmt::format("{}/{}", root_, pid);
    if (::stat(dir.c_str(), &info) == 0) return true;
    if (errno == ENOENT) return false;
    return Fail(PathError("stat", dir, errno));
  }
  if (::kill(pid, 0) == 0 || errno == EPERM) return true;
  if (errno == ESRCH) return false;
  return Fail(Error::Plain(fmt::format("signal process {}: {}", pid, ErrnoText(errno))));
}

Result<std::string> ProcessTable::Name(int32_t pid) const {
  std::string dir = fmt::format("{}/{}", root_, pid);
  // The name is read relative to this open directory, so a pid reused in the meantime cannot
  // supply another process's name.
  int dir_fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir_fd < 0) return Fail(PathError("open", dir, errno));
  std::string name;
  int fd = ::openat(dir_fd, kNameFile, O_RDONLY | O_CLOEXEC);
  if (fd >= 0) {
    char buffer[256];
    ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) name.assign(buffer, static_cast<size_t>(n));
    ::close(fd);
  }
  ::close(dir_fd);
  // The kernel ends the name with a newline, which would defeat the exact comparison in
  // agentStateAt.
  if (name.ends_with('\n')) name.pop_back();
  return name;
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

WardenPid wardenPidRunningAt(const std::string& pid_file, const ProcessTable& processes) {
  auto content = helpers::BoundedReadFile(pid_file, kPidFileMaxBytes);
  if (!content) return {};
  auto pid = parsePidFileContent(*content);
  if (!pid) return {};
  auto exists = processes.Exists(*pid);
  if (!exists || !*exists) return {};
  return WardenPid{*pid, true};
}

WardenPid wardenPidRunning() {
  return wardenPidRunningAt(helpers::GetWardenPidFile(), ProcessTable());
}

AgentState agentStateAt(const std::string& pid_file, const ProcessTable& processes) {
  // The process may exit between this lookup and the reading of its name; the result is then
  // kCheckFailed.
  WardenPid warden = wardenPidRunningAt(pid_file, processes);
  if (!warden.exists) return AgentState::kNotRunning;
  auto name = processes.Name(warden.pid);
  if (!name) return AgentState::kCheckFailed;
  // Guards against a stale pid file whose number now belongs to an unrelated process.
  return *name == "warden" || *name == "warden.exe" ? AgentState::kRunning
                                                    : AgentState::kNotRunning;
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
