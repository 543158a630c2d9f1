// `zarvo-cli status`: whether the supervisor warden runs, as told by its pid
// file and the process table.
#pragma once

#include <signal.h>
#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "foundation/errors/error.h"
#include "foundation/paths.h"

namespace zarvo::cli {

// What can be told of the process at a pid.
enum class ProcessIdentity {
  kAgent,    // runs paths::kWarden as root
  kOther,    // another program, or another user's
  kGone,     // no such process (any more)
  kUnknown,  // it exists, but what it runs cannot be seen from here
};

// The process table as the process file system shows it (tests point it at
// a directory of their own), with a null signal where that file system does
// not show a process: not mounted, or mounted with hidepid, which hides
// other users' processes.
class ProcessTable {
 public:
  using Signal = std::function<int(pid_t, int)>;  // kill(2): 0, or -1 with errno
  explicit ProcessTable(std::string proc_root = "/proc", Signal signal = ::kill)
      : root_(std::move(proc_root)), signal_(std::move(signal)) {}

  // Whether a process with this id exists: its directory under the process
  // file system, or else a null signal (a refused signal counts as
  // existing). Ids of 0 and below are an error.
  Result<bool> Exists(int32_t pid) const;
  // Whether the process runs paths::kWarden (also when that file has been
  // replaced since it started, as an upgrade does) with real and effective
  // user root. The owner is read first: another user's process is told
  // apart even by a caller that may not read where its program lies.
  ProcessIdentity Identify(int32_t pid) const;

 private:
  // After the process's directory could not be opened: gone, or hidden.
  ProcessIdentity GoneOrHidden(int32_t pid) const;

  std::string root_;
  Signal signal_;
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
WardenPid wardenPidRunning(const std::string& pid_file, const ProcessTable& processes);

enum class AgentState { kRunning, kNotRunning, kCheckFailed };
// Running when the pid file names a live process that runs /var/zarvo/warden
// as root (a process that merely has the name, at a pid reused since the
// agent ended, is not the agent). A process that exists but cannot be told
// apart (hidden by hidepid, or its program unreadable to this user) is a
// failed check, never "not running".
AgentState agentStateAt(const std::string& pid_file, const ProcessTable& processes);

// `status` (the name Status is taken by the result type): prints the state and exits: 0 running, 2
// not running; a failed check ends fatally with "Failed to check agent status.".
[[noreturn]] void ShowStatus();

}  // namespace zarvo::cli
