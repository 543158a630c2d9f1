// Entry of zarvo-cli: parse the command line against the usage text and
// answer help, the version, usage errors and `status` here; hand every other
// command to zarvo-cli-commands (see cli/handoff.h).
#include <iostream>
#include <string>
#include <vector>

#include "cli/agent_status.h"
#include "cli/command_line.h"
#include "cli/handoff.h"
#include "cli/output.h"
#include "foundation/buildflags/buildflags.h"
#include "foundation/terminate/terminate.h"

int main(int argc, char** argv) {
  using namespace zarvo;
  const std::string version = cli::FormatVersion(buildflags::Version, buildflags::Environment);
  std::vector<std::string> args(argv + 1, argv + argc);

  cli::ParseOutcome outcome = cli::ParseCommandLine(args, version);
  switch (outcome.kind) {
    case cli::ParseOutcome::Kind::kExitOutput:
      std::cout << outcome.text;
      ExitNow(0);
    case cli::ParseOutcome::Kind::kExitUsage:
      std::cerr << outcome.text;
      ExitNow(1);
    case cli::ParseOutcome::Kind::kFatal:
      Fatal(outcome.text);
    case cli::ParseOutcome::Kind::kRun:
      break;
  }
  if (cli::RunsInFront(outcome.parsed)) cli::ShowStatus();
  cli::ExecCommandsProgram(argv);
}
