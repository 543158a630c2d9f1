// zarvo-cli is two programs. `zarvo-cli` itself reads the command line and
// answers what needs only this machine (help, the version, usage errors,
// `status`), so that these start as fast as a small program: it maps no
// network, osquery or update library. Every other command is run by
// `zarvo-cli-commands`, which lies beside it and which it executes in its
// own place (same process, arguments and environment).
#pragma once

#include <string>
#include <string_view>

#include "cli/command_line.h"
#include "foundation/errors/error.h"

namespace zarvo::cli {

inline constexpr std::string_view kCommandsProgramName = "zarvo-cli-commands";

// Whether zarvo-cli answers this command itself.
bool RunsInFront(const ParsedCommandLine& parsed);

// The commands program beside `self` (the running program's resolved path),
// vetted like every program the agent starts, with `self`'s own directory
// as the only place allowed.
Result<std::string> CommandsProgramBeside(std::string_view self);

// Replaces the process with the commands program, `argv` unchanged; a fatal
// end when it cannot be found, vetted or started.
[[noreturn]] void ExecCommandsProgram(char** argv);

}  // namespace zarvo::cli
