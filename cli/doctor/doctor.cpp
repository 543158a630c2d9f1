#include "cli/doctor/doctor.h"

#include <iostream>

#include <fmt/format.h>

#include "cli/output.h"
#include "cli/service_control.h"
#include "foundation/env/env.h"
#include "foundation/osquery/identity.h"
#include "foundation/telemetry/telemetry.h"
#include "foundation/terminate/terminate.h"
#include "foundation/text/terminal_safe.h"

namespace zarvo::cli::doctor {

std::vector<CheckupEntry> checkupTable(const DoctorDependencies& deps, Findings& findings) {
  const CheckupDependencies* c = &deps.checkups;
  Findings* f = &findings;
  return {
      {"Check platform", [f] { return checkPlaform(*f); }},
      {"Directory contents", getContentsCheckup(deps.required_files, c->agent_dir, findings)},
      {"Check config file", [c, f] { return checkConfig(*c, *f); }},
      {"Check communication with Zarvo", [c, f] { return checkZarvoCommunication(*c, *f); }},
      {"Check version", [c, f] { return checkVersion(*c, *f); }},
      {"Check logs", [c, f] { return checkLogs(*c, *f); }},
      {"Check node key", [c, f] { return checkNodeKey(*c, *f); }},
      {"Check Zarvo endpoint metadata", [c, f] { return checkZarvoEndpointMetadata(*c, *f); }},
  };
}

bool runCheckups(const std::vector<CheckupEntry>& table, CheckupRound round,
                 const DoctorDependencies& deps, Findings& findings) {
  // Each heading ends in its own line feed inside the painted span, so an
  // empty line follows it.
  if (auto uuid = deps.uuid(); !uuid) {
    findings.Line(Paint(fmt::format("Failed to get UUID: {}. Continuing with checkups...\n",
                                    helpers::TerminalSafe(uuid.error().Message())),
                        Color::kBrightYellow));
  } else {
    findings.Line(
        Paint(fmt::format("Running checkups for machine: {}...\n", helpers::TerminalSafe(*uuid)),
              Color::kBrightBlue));
  }

  bool all_passed = true;
  for (const CheckupEntry& entry : table) {
    findings.Line(Paint("Running checkup:", Color::kBrightBlue) + " " +
                  Paint(entry.name, Color::kBold));
    CheckupResult result = entry.run();
    if (result.passed) {
      findings.Line(Paint("\u2714 Checkup passed!", Color::kBrightGreen));
    } else {
      findings.Line(Paint("\u2717 Checkup failed. See above for what went wrong.", Color::kRed));
      findings.Line(Paint(result.advice, Color::kBrightMagenta));
      if (round == CheckupRound::kStopAtFirstFailure) return false;
      all_passed = false;
    }
    findings.Line("");
  }
  return all_passed;
}

bool RunDoctor(const DoctorDependencies& deps, Findings& findings) {
  deps.telemetry_info("Running zarvo-cli doctor");
  std::vector<CheckupEntry> table = checkupTable(deps, findings);

  bool healthy = runCheckups(table, CheckupRound::kStopAtFirstFailure, deps, findings);
  if (!healthy) {
    findings.Line(Paint(
        "Discovered an error running initial round of checkups. Restarting Zarvo Device Monitor "
        "and trying again, as this often resolves issues...",
        Color::kYellow));
    deps.stop_service();
    deps.sleep(kRestartPause);
    deps.start_service();
    deps.sleep(kRestartPause);
    findings.Line("Agent restarted.");
    healthy = runCheckups(table, CheckupRound::kRunAll, deps, findings);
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

DoctorDependencies RealDoctorDependencies() {
  DoctorDependencies deps;
  deps.checkups = RealCheckupDependencies();
  deps.required_files = ProcessRequiredFileSet();
  deps.uuid = [] { return helpers::GetUUID(Env::Default()); };
  deps.stop_service = [] { cli::Stop(); };
  deps.start_service = [] { cli::Start(); };
  deps.sleep = helpers::RealSleep;
  deps.telemetry_info = [](std::string_view message) {
    telemetry::Info(nullptr, message, telemetry::Fields{});
  };
  return deps;
}

void Doctor() {
  Findings findings(std::cout);
  if (!RunDoctor(RealDoctorDependencies(), findings)) ExitNow(1);
}

}  // namespace zarvo::cli::doctor
