/*
 * Runs the table of checkups up to twice and turns the outcome into closing words and an exit
 * status. RunDoctor makes one Findings and one table over it; the first round ends at the first
 * failure, and only then is the agent's service stopped and started and the same table run again
 * in full. Because both rounds use the same entries, whatever an entry keeps carries over. The
 * entries hold pointers to the env and the findings, so both must outlive the table.
 */
#include "cli/doctor/doctor.h"

#include <iostream>

#include <fmt/format.h>

#include "cli/output.h"
#include "cli/service_control.h"
#include "foundation/buildflags/buildflags.h"
#include "foundation/osquery/identity.h"
#include "foundation/telemetry/telemetry.h"
#include "foundation/terminate/terminate.h"
#include "foundation/text/terminal_safe.h"

namespace zarvo::cli::doctor {

std::vector<CheckupEntry> checkupTable(Env& env, std::shared_ptr<RequiredFileSet> required_files,
                                       std::string_view version, std::string_view environment,
                                       Findings& findings) {
  Env* e = &env;
  Findings* f = &findings;
  return {
      {"Check platform", [f] { return checkPlatform(*f); }},
      {"Directory contents",
       getContentsCheckup(std::move(required_files), env.Places().agent_directory, findings)},
      {"Check config file", [e, f] { return checkConfig(*e, *f); }},
      {"Check communication with Zarvo", [e, f] { return checkZarvoCommunication(*e, *f); }},
      {"Check version",
       [e, f, version = std::string(version), environment = std::string(environment)] {
         // The entry owns copies of both strings, so it may run after the storage behind the
         // caller's views is gone.
         return checkVersion(*e, version, environment, *f);
       }},
      {"Check logs", [e, f] { return checkLogs(*e, *f); }},
      {"Check node key", [e, f] { return checkNodeKey(*e, *f); }},
      {"Check Zarvo endpoint metadata", [e, f] { return checkZarvoEndpointMetadata(*e, *f); }},
  };
}

bool runCheckups(const std::vector<CheckupEntry>& table, CheckupRound round, Env& env,
                 Findings& findings) {
  // Each heading ends in its own line feed inside the painted span, so an
  // empty line follows it.
  if (auto uuid = helpers::GetUUID(env); !uuid) {
    // A missing identifier changes only this heading: it does not touch all_passed, so the round
    // can still succeed.
    findings.Line(Paint(fmt::format("Failed to get UUID: {}. Continuing with checkups...\n",
                                    helpers::TerminalSafe(uuid.error().Message())),
                        Color::kBrightYellow));
  } else {
    findings.Line(
        Paint(fmt::format("Running checkups for machine: {}...\n", helpers::TerminalSafe(*uuid)),
              Color::kBrightBlue));
  }

  // An empty table therefore counts as passed.
  bool all_passed = true;
  for (const CheckupEntry& entry : table) {
    findings.Line(Paint("Running checkup:", Color::kBrightBlue) + " " +
                  Paint(entry.name, Color::kBold));
    // The checkup writes its findings while it runs, which puts them between the heading and the
    // verdict; "See above" depends on that order.
    CheckupResult result = entry.run();
    if (result.passed) {
      findings.Line(Paint("\u2714 Checkup passed!", Color::kBrightGreen));
    } else {
      findings.Line(Paint("\u2717 Checkup failed. See above for what went wrong.", Color::kRed));
      findings.Line(Paint(result.advice, Color::kBrightMagenta));
      // Leaves before the blank line below, so a stopped round ends with the advice and the
      // restart notice follows directly.
      if (round == CheckupRound::kStopAtFirstFailure) return false;
      all_passed = false;
    }
    findings.Line("");
  }
  return all_passed;
}

namespace {

// The agent's service stopped or started as `zarvo-cli stop`/`start` do; a
// service that cannot be controlled ends the process with the command's
// message.
void OrFatal(const Status& status) {
  if (!status) Fatal(status.error().Message());
}

}  // namespace

bool RunDoctor(Env& env, telemetry::Reporter& reporter,
               std::shared_ptr<RequiredFileSet> required_files, std::string_view version,
               std::string_view environment, std::ostream& out) {
  Findings findings(out);
  reporter.Info(nullptr, "Running zarvo-cli doctor", telemetry::Fields{},
                telemetry::RateLimit::kApplied);
  std::vector<CheckupEntry> table =
      checkupTable(env, std::move(required_files), version, environment, findings);

  bool healthy = runCheckups(table, CheckupRound::kStopAtFirstFailure, env, findings);
  if (!healthy) {
    findings.Line(Paint(
        "Discovered an error running initial round of checkups. Restarting Zarvo Device Monitor "
        "and trying again, as this often resolves issues...",
        Color::kYellow));
    OrFatal(Stop(env, reporter, out));
    // The stop and the start are 3 s apart, and the checkups wait another 3 s, so they do not
    // question an agent that was started an instant ago.
    env.SleepFor(kRestartPause);
    OrFatal(Start(env, reporter, out));
    env.SleepFor(kRestartPause);
    findings.Line("Agent restarted.");
    // Replaces the first verdict: a failure that the restart cured does not count, and the command
    // then ends as healthy.
    healthy = runCheckups(table, CheckupRound::kRunAll, env, findings);
  }

  if (healthy) {
    findings.Line(
        PaintBold("All checkups passed! Your Zarvo should be good to go.", Color::kBrightGreen));
  } else {
    findings.Line(PaintBold(
        "zarvo-cli doctor may have found some issues; see above for more details.", Color::kRed));
  }
  return healthy;
}

void Doctor() {
  if (!RunDoctor(Env::Default(), telemetry::ProcessReporter(), ProcessRequiredFileSet(),
                 buildflags::Version, buildflags::Environment, std::cout)) {
    ExitNow(1);
  }
}

}  // namespace zarvo::cli::doctor
