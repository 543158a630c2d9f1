// `zarvo-cli status`: whether the supervisor warden runs, as told by its pid
// file and the process table.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "foundation/errors/error.h"

namespace zarvo::cli {

// The process table as the process file system shows it (tests point it at
// a directory of their own).
class ProcessTable {
 public:
  explicit ProcessTable(std::string proc_root = "/proc") : root_(std::move(proc_root)) {}

  // Whether a process with this id exists: its directory under the process
  // file system, or a null signal where that is not mounted (a refused
  // signal counts as existing). Ids of 0 and below are an error.
  Result<bool> Exists(int32_t pid) const;
  // The process's name; fails when the process cannot be opened. A name that
  // cannot be read is empty.
  Result<std::string> Name(int32_t pid) const;

 private:
  std::string root_;
};

// The pid file's content as a decimal integer, taken unchanged (no trimming;
// an optional sign, then digits), narrowed to 32 bits.
Result<int32_t> parsePidFileContent(std::string_view content);

struct WardenPid {
  int32_t pid = 0;
  bool exists = false;
};
// The id in warden's pid file and whether such a process exists. Any failure
// (no file, not a number, out of range, lookup failing) gives {0, false}.
WardenPid wardenPidRunning();
WardenPid wardenPidRunningAt(const std::string& pid_file, const ProcessTable& processes);

enum class AgentState { kRunning, kNotRunning, kCheckFailed };
// Running when the pid file names a live process called "warden" or "warden.exe".
AgentState agentStateAt(const std::string& pid_file, const ProcessTable& processes);

// `status` (the name Status is taken by the result type): prints the state and exits: 0 running, 2
// not running; a process that exists but cannot be opened ends fatally with "Failed to check agent
// status.".
[[noreturn]] void ShowStatus();

}  // namespace zarvo::cli
