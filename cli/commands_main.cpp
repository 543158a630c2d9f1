// Entry of zarvo-cli-commands, which runs the commands zarvo-cli hands over
// (and any command when started by itself): parse the command line against
// the usage text, set the output mode, and dispatch one command.
#include <chrono>
#include <string>
#include <vector>

#include "cli/command_line.h"
#include "cli/dispatch.h"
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

int main(int argc, char** argv) {
  using namespace zarvo;
  // The update commands' package type is fixed before the command line is read.
  update::InitPackageType(helpers::DetectPackageType());
  const std::string version = cli::FormatVersion(buildflags::Version, buildflags::Environment);
  std::vector<std::string> args(argv + 1, argv + argc);

  const cli::ParsedCommandLine parsed = cli::ParseCommandLineOrExit(args, version);

  // Secrets stay in the parsed values only, not in /proc/PID/cmdline for the
  // rest of the run.
  cli::ScrubSecretArguments(argc, argv, parsed);
  cli::Init(parsed.Flag("--no-color"));
  cli::RealOperations operations;
  cli::Dispatch(parsed, operations);

  // The command returned normally: give background telemetry a bounded time,
  // then leave at once so that no sending thread meets torn-down state.
  (void)telemetry::BlockUntilTelemetrySends(kTelemetryExitWait);
  ExitNow(0);
}
