// Entry of zarvo-cli-commands, which runs the commands zarvo-cli hands over
// (and any command when started by itself): parse the command line against
// the usage text, set the output mode, and dispatch one command.
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/command_line.h"
#include "cli/dispatch.h"
#include "cli/handoff.h"
#include "cli/operations.h"
#include "cli/output.h"
#include "foundation/buildflags/buildflags.h"
#include "foundation/exec/package_type.h"
#include "foundation/telemetry/telemetry.h"
#include "foundation/terminate/terminate.h"
#include "update/targets.h"

namespace {
constexpr std::chrono::seconds kTelemetryExitWait{10};
}  // namespace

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
  // zarvo-cli hands the arguments over in a memory file; started by itself,
  // the program has its own.
  std::vector<std::string> args =
      taken_arguments ? *taken_arguments : cli::TakeArguments(argc, argv);
  auto handed = cli::TakeHandedArguments();
  if (!handed) Fatal(fmt::format("Unable to read the arguments: {}", handed.error().Message()));
  if (*handed) args = **std::move(handed);

  // The update commands' package type is fixed before the command line is read.
  update::InitPackageType(helpers::DetectPackageType());
  const std::string version = cli::FormatVersion(buildflags::Version, buildflags::Environment);

  cli::ParsedCommandLine parsed = cli::ParseCommandLineOrExit(args, version);
  cli::ReadSecretsFromStandardInput(parsed);
  cli::Init(parsed.Flag("--no-color"));
  cli::RealOperations operations;
  cli::Dispatch(parsed, operations);

  // The command returned normally: give background telemetry a bounded time,
  // then leave at once so that no sending thread meets torn-down state.
  (void)telemetry::BlockUntilTelemetrySends(kTelemetryExitWait);
  ExitNow(0);
}
