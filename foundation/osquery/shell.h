// The osquery daemon's shell run once: the hardware UUID without a running
// daemon. Apart from the daemon client so that a program that needs only
// this maps no Thrift.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/context/context.h"
#include "foundation/errors/error.h"
#include "foundation/exec/process.h"
#include "foundation/osquery/row.h"

namespace zarvo {
class Env;
}  // namespace zarvo

namespace zarvo::helpers {

// The daemon executable, paths::kOsqueryd, and the database its shell uses
// when asked to, paths::kOsqueryDatabase.
std::string OsquerydPath();
std::string OsqueryDatabasePath();

// Makes the command that runs the shell: the vetting constructor in the
// programs, a constructor vetting other directories in tests.
using CommandMaker = std::function<Result<exec::Command>(const Context&, std::string_view,
                                                         std::vector<std::string>)>;

// The bound of one shell run.
inline constexpr std::chrono::seconds kShellRunDeadline{10};

struct ShellRun {
  std::string osqueryd_path;
  std::string database_path;
  // The whole run, vetting included; the program is killed when it passes.
  std::chrono::milliseconds deadline = kShellRunDeadline;
  CommandMaker make_command;
};
// The real one: OsquerydPath(), OsqueryDatabasePath(), kShellRunDeadline, CmdCheckExecContext.
ShellRun RealShellRun();

// The shell's --json output: a JSON array of objects whose values are all texts.
Result<std::vector<osquery::Row>> DecodeShellRows(const std::string& output);

// Whether the shell runs without osquery's database or on the agent's one
// (OsqueryDatabasePath()).
enum class ShellDatabase { kNone, kAgents };

// The hardware UUID ("uuid" of system_info) from a one-shot shell run.
Result<std::string> GetHardwareUUID(ShellDatabase database);
// The same with the shell run passed in (tests); GetHardwareUUID passes RealShellRun().
Result<std::string> getHardwareUUIDWith(ShellDatabase database, const ShellRun& run);

// The same through the env (its osqueryd and database places, its programs).
Result<std::string> GetHardwareUUID(Env& env, ShellDatabase database);

}  // namespace zarvo::helpers
