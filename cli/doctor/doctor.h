// `zarvo-cli doctor`: runs the table of checkups; when the first round
// fails, restarts the agent once and runs every checkup again.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "cli/doctor/checkup.h"
#include "cli/doctor/checkups.h"
#include "cli/doctor/findings.h"
#include "foundation/errors/error.h"
#include "foundation/retry/retry.h"

namespace zarvo::cli::doctor {

// The pauses after stopping and after starting the agent.
inline constexpr std::chrono::seconds kRestartPause{3};

struct DoctorDependencies {
  CheckupDependencies checkups;
  // The required-file set behind the contents checkup.
  std::shared_ptr<RequiredFileSet> required_files;
  // osquery's host identifier (with its retries and progress lines).
  std::function<Result<std::string>()> uuid;
  // The agent service's stop and start; each ends the process itself when
  // the service cannot be controlled.
  std::function<void()> stop_service;
  std::function<void()> start_service;
  helpers::SleepFunc sleep;
  // The informational telemetry message of the command.
  std::function<void(std::string_view)> telemetry_info;
};
DoctorDependencies RealDoctorDependencies();

// The eight checkups in the order they run.
std::vector<CheckupEntry> checkupTable(const DoctorDependencies& deps, Findings& findings);

// Whether a round over the checkups ends at the first that fails.
enum class CheckupRound { kStopAtFirstFailure, kRunAll };

// One round over the table; true when every checkup that ran passed.
bool runCheckups(const std::vector<CheckupEntry>& table, CheckupRound round,
                 const DoctorDependencies& deps, Findings& findings);

// The whole command up to its last line; true when the doctor found
// nothing wrong.
bool RunDoctor(const DoctorDependencies& deps, Findings& findings);

// The command: returns when every checkup passed, else exits with status 1.
void Doctor();

}  // namespace zarvo::cli::doctor
