// Entry of zarvo-cli: parse the command line against the usage text and
// answer help, the version, usage errors and `status` here; hand every other
// command to zarvo-cli-commands (see cli/handoff.h).
#include <string>
#include <vector>

#include "cli/agent_status.h"
#include "cli/command_line.h"
#include "cli/handoff.h"
#include "cli/output.h"
#include "foundation/buildflags/buildflags.h"

namespace {

// The arguments as given, taken before any library's initialisation runs:
// the dynamic loader calls the executable's pre-initialisation functions
// first, so the secret values leave the argument memory as early as a
// program can manage.
std::vector<std::string>* taken_arguments = nullptr;

void TakeArgumentsAtStart(int argc, char** argv, char**) {
  taken_arguments = new std::vector<std::string>(zarvo::cli::TakeArguments(argc, argv));
}

[[gnu::section(".preinit_array"),
  gnu::used]] void (*const kTakeArgumentsAtStart)(int, char**, char**) = &TakeArgumentsAtStart;

}  // namespace

int main(int argc, char** argv) {
  using namespace zarvo;
  const std::vector<std::string> args =
      taken_arguments ? *taken_arguments : cli::TakeArguments(argc, argv);
  const std::string version = cli::FormatVersion(buildflags::Version, buildflags::Environment);

  const cli::ParsedCommandLine parsed = cli::ParseCommandLineOrExit(args, version);
  if (cli::RunsInFront(parsed)) cli::ShowStatus();
  cli::ExecCommandsProgram(argv, args);
}
