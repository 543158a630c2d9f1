// `zarvo-cli doctor`: runs the table of checkups; when the first round
// fails, restarts the agent once and runs every checkup again.
#pragma once

#include <chrono>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "cli/doctor/checkup.h"
#include "cli/doctor/checkups.h"
#include "cli/doctor/findings.h"
#include "foundation/env/env.h"
#include "foundation/telemetry/reporter.h"

namespace zarvo::cli::doctor {

// The pauses after stopping and after starting the agent.
inline constexpr std::chrono::seconds kRestartPause{3};

// The eight checkups in the order they run, over the env; the contents
// checkup consumes `required_files`; `version` and `environment` are the
// build's.
std::vector<CheckupEntry> checkupTable(Env& env, std::shared_ptr<RequiredFileSet> required_files,
                                       std::string_view version, std::string_view environment,
                                       Findings& findings);

// Whether a round over the checkups ends at the first that fails.
enum class CheckupRound { kStopAtFirstFailure, kRunAll };

// One round over the table, headed by the machine's osquery host
// identifier; true when every checkup that ran passed.
bool runCheckups(const std::vector<CheckupEntry>& table, CheckupRound round, Env& env,
                 Findings& findings);

// The whole command up to its last line, written to `out`; true when the
// doctor found nothing wrong. The restart stops and starts the agent's
// service through the env and ends the process fatally when the service
// cannot be controlled.
bool RunDoctor(Env& env, telemetry::Reporter& reporter,
               std::shared_ptr<RequiredFileSet> required_files, std::string_view version,
               std::string_view environment, std::ostream& out);

// The command over the real env, telemetry and standard output, with the
// process's required-file set and the build's version: returns when every
// checkup passed, else exits with status 1.
void Doctor();

}  // namespace zarvo::cli::doctor
