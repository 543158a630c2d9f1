// Entry of zarvo-cli: parse the command line against the usage text and
// answer help, the version, usage errors and `status` here; hand every other
// command to zarvo-cli-commands (see cli/handoff.h).
#include <string>
#include <vector>

#include "cli/agent_status.h"
#include "cli/command_line.h"
#include "cli/early_arguments.h"
#include "cli/handoff.h"
#include "cli/output.h"
#include "foundation/buildflags/buildflags.h"

int main(int argc, char** argv) {
  using namespace zarvo;
  const std::vector<std::string> args = cli::ArgumentsTakenAtStart(argc, argv);
  const std::string version = cli::FormatVersion(buildflags::Version, buildflags::Environment);

  const cli::ParsedCommandLine parsed = cli::ParseCommandLineOrExit(args, version);
  if (cli::RunsInFront(parsed)) cli::ShowStatus();
  cli::ExecCommandsProgram(argv, args);
}
