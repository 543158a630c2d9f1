// The osquery daemon's shell run once: the hardware UUID without a running
// daemon. Apart from the daemon client so that a program that needs only
// this maps no Thrift.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/context/context.h"
#include "foundation/errors/error.h"
#include "foundation/exec/process.h"
#include "foundation/exec/vetting.h"
#include "foundation/osquery/row.h"

namespace zarvo {
class Env;
}  // namespace zarvo

namespace zarvo::helpers {

// The daemon executable, paths::kOsqueryd.
std::string OsquerydPath();

// The bound of one shell run.
inline constexpr std::chrono::seconds kShellRunDeadline{10};

// The shell's --json output: a JSON array of objects whose values are all texts.
Result<std::vector<osquery::Row>> DecodeShellRows(const std::string& output);

// Whether the shell runs without osquery's database or on the agent's one
// (Places().osquery_database).
enum class ShellDatabase { kNone, kAgents };

// The hardware UUID ("uuid" of system_info) from one run of the shell: the
// program at env.Places().osqueryd, vetted by `make_command` (the agent's
// vetting; tests vet other directories), run through the env on no database
// or on env.Places().osquery_database. `deadline` bounds the whole run,
// vetting included: the program is killed when it passes.
Result<std::string> GetHardwareUUID(Env& env, ShellDatabase database,
                                    std::chrono::milliseconds deadline = kShellRunDeadline,
                                    const CommandMaker& make_command = CmdCheckExecContext);

}  // namespace zarvo::helpers
