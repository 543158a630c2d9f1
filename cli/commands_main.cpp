// Entry of zarvo-cli-commands, which runs the commands zarvo-cli hands over
// (and any command when started by itself): parse the command line against
// the usage text, set the output mode, and dispatch one command.
#include <chrono>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "cli/command_line.h"
#include "cli/dispatch.h"
#include "cli/early_arguments.h"
#include "cli/handoff.h"
#include "cli/operations.h"
#include "cli/output.h"
#include "foundation/buildflags/buildflags.h"
#include "foundation/env/system_env.h"
#include "foundation/http/client.h"
#include "foundation/osquery/daemon_client.h"
#include "foundation/package_type/package_type.h"
#include "foundation/telemetry/telemetry.h"
#include "foundation/terminate/terminate.h"
#include "update/targets.h"

namespace {
constexpr std::chrono::seconds kTelemetryExitWait{10};
}  // namespace

int main(int argc, char** argv) {
  using namespace zarvo;
  SystemEnv::Install({.pinned_client = helpers::MakePinnedClient,
                      .system_trust_client = helpers::MakeSystemTrustClient,
                      .osquery_client = osquery::DaemonClient::OpenQuerier});
  // zarvo-cli hands the arguments over in a memory file; started by itself,
  // the program has its own.
  std::vector<std::string> args = cli::ArgumentsTakenAtStart(argc, argv);
  auto handed = cli::TakeHandedArguments();
  if (!handed) Fatal(fmt::format("Unable to read the arguments: {}", handed.error().Message()));
  if (*handed) args = **std::move(handed);

  // The update commands' package type is fixed before the command line is read.
  update::InitPackageType(helpers::DetectPackageType(Env::Default()));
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
