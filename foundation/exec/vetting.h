// The vetting of every executable the agent starts: it must lie in an allowed
// directory, be owned by root and be writable by nobody else. The command
// that a vetting produces runs exactly the path that was vetted.
#pragma once

#include <functional>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/context/context.h"
#include "foundation/errors/error.h"
#include "foundation/exec/process.h"
#include "foundation/paths.h"

namespace zarvo::helpers {

// Path prefixes under which a vetted executable may lie (plain text prefixes).
inline const std::vector<std::string_view> allowedExecLocations(
    std::begin(paths::kProgramDirectories), std::end(paths::kProgramDirectories));

// The allowed places as a PATH value, in their order and without the final
// "/": for programs that look up further programs themselves.
std::string AllowedExecPath();

// Finds `name` the way a shell does: a name containing "/" is used as it is;
// otherwise the directories of PATH are searched for an executable file.
// Results found through a relative PATH entry are refused.
Result<std::string> LookPath(std::string_view name);

// Vets an executable name or path; gives the resolved path that passed. A
// bare name is looked for in every directory of PATH in order, and the first
// match that passes is the answer; when none passes, the refusal of the
// first match (or "not found"). `allowed` is fixed in the programs; tests
// vet inside their own directories.
Result<std::string> checkExecPermissions(
    std::string_view name, const std::vector<std::string_view>& allowed = allowedExecLocations);

// Where the running program's own file is found.
inline constexpr const char* kSelfExecutable = "/proc/self/exe";

// The program `name` in the directory of `self` (an absolute program path),
// vetted with that directory as the only place allowed: the agent's helper
// programs are installed beside the programs that run them.
Result<std::string> ProgramBeside(std::string_view self, std::string_view name);
// The same beside the running program.
Result<std::string> ProgramBesideSelf(std::string_view name);

// A command for the vetted path and the arguments, or the vetting's refusal.
Result<exec::Command> CmdCheckExec(std::string_view name, std::vector<std::string> args);
// The same, bound to `context`: the program is killed when the context ends.
Result<exec::Command> CmdCheckExecContext(const Context& context, std::string_view name,
                                          std::vector<std::string> args);

// Makes the command for a program and its arguments, bound to a context:
// CmdCheckExecContext in the programs; tests pass one that vets their own
// directories.
using CommandMaker = std::function<Result<exec::Command>(const Context&, std::string_view,
                                                         std::vector<std::string>)>;

// An unvetted command (for the soft variants that report rather than refuse).
// The name is resolved through PATH; when that finds no absolute path, the
// command runs nothing and its Start fails with the lookup error.
exec::Command UncheckedCommand(std::string_view name, std::vector<std::string> args,
                               const Context& context = Context::Background());

}  // namespace zarvo::helpers
