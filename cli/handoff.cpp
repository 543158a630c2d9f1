/*
 * Decides whether a command is answered in this process and otherwise replaces the process with
 * the program beside it. ExecCommandsProgram resolves its own path, lets CommandsProgramBeside
 * find the neighbour, and executes the path that gives.
 */
#include "cli/handoff.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include <fmt/format.h>

#include "foundation/exec/vetting.h"
#include "foundation/terminate/terminate.h"

namespace zarvo::cli {

bool RunsInFront(const ParsedCommandLine& parsed) { return parsed.Flag("status"); }

Result<std::string> CommandsProgramBeside(std::string_view self) {
  return helpers::ProgramBeside(self, kCommandsProgramName);
}

void ExecCommandsProgram(char** argv) {
  std::error_code error;
  const std::filesystem::path self = std::filesystem::read_symlink(helpers::kSelfExecutable, error);
  if (error) Fatal(fmt::format("Unable to find {}: {}", kCommandsProgramName, error.message()));
  auto program = CommandsProgramBeside(self.string());
  if (!program)
    Fatal(fmt::format("Unable to run {}: {}", kCommandsProgramName, program.error().Message()));
  ::execv(program->c_str(), argv);
  // execv returns only when it fails, so errno holds the reason here.
  Fatal(fmt::format("Unable to run {}: {}", *program, std::strerror(errno)));
}

}  // namespace zarvo::cli
