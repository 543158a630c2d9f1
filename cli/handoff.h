// zarvo-cli is two programs. `zarvo-cli` itself reads the command line and
// answers what needs only this machine (help, the version, usage errors,
// `status`), so that these start as fast as a small program: it maps no
// network, osquery or update library. Every other command is run by
// `zarvo-cli-commands`, which lies beside it and which it executes in its
// own place (same process and environment). The arguments travel in a sealed
// memory file that the commands program inherits, since the argument memory
// has had its secret values overwritten (see TakeArguments) and must never
// carry them again.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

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

// The environment variable that names the inherited descriptor.
inline constexpr const char* kHandedArgumentsVariable = "ZARVO_CLI_ARGUMENTS_FD";

// A sealed memory file holding `args`, each followed by a NUL byte, open
// without close-on-exec; its descriptor.
Result<int> HandArguments(const std::vector<std::string>& args);

// In the commands program: the arguments handed over, nullopt when the
// program was started by itself. Closes the descriptor and clears the
// variable, so that no program it starts inherits them. Fails when the
// variable names no sealed memory file.
Result<std::optional<std::vector<std::string>>> TakeHandedArguments();

// Replaces the process with the commands program: `argv` as it stands (its
// secret values overwritten), `args` the arguments as they were given; a
// fatal end when it cannot be found, vetted or started.
[[noreturn]] void ExecCommandsProgram(char** argv, const std::vector<std::string>& args);

}  // namespace zarvo::cli
