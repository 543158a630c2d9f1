/*
 * Forwards each command to the free function that does the work and keeps no state between calls.
 * Several free functions share their name with the member that calls them, so the cli:: prefix is
 * essential: without it the name would resolve to the member itself, which would then call itself
 * without end.
 */
#include "cli/operations.h"

#include <fmt/format.h>

#include "cli/agent_status.h"
#include "cli/check_registration.h"
#include "cli/config_commands.h"
#include "cli/inventory.h"
#include "cli/doctor/doctor.h"
#include "cli/operation_logs.h"
#include "cli/register.h"
#include "cli/root.h"
#include "cli/service_control.h"
#include "cli/update_commands.h"
#include "foundation/terminate/terminate.h"

namespace zarvo::cli {
void RealOperations::EnsureRoot(std::string_view command) { cli::EnsureRoot(command); }
void RealOperations::CheckRegistration(int attempts) {
  CheckRegistrationWithOsqueryServer(attempts);
}
// The one operation that hands a Status back, so the caller has to look at it.
Status RealOperations::UpdateConfigWithRegistrationKey(const std::string& code) {
  return cli::UpdateConfigWithRegistrationKey(code);
}
void RealOperations::PrintConfig() { cli::PrintConfig(); }
// Inside the class a plain Doctor() would mean this member, hence the namespace in front.
void RealOperations::Doctor() { doctor::Doctor(); }
void RealOperations::List(const Listing& listing, const ListQueryOutput& format) {
  cli::List(listing, format);
}
void RealOperations::Register(const std::string& registration_key, const std::string& secret,
                              const std::string& email, bool check_enrolled) {
  cli::Register(registration_key, secret, email, check_enrolled);
}
void RealOperations::Reset() { cli::Reset(); }
void RealOperations::Schedule() { cli::Schedule(); }
void RealOperations::Start() { cli::Start(); }
void RealOperations::ShowStatus() { cli::ShowStatus(); }
void RealOperations::Stop() { cli::Stop(); }
void RealOperations::Uninstall(bool deactivate, const std::string& secret) {
  cli::Uninstall(deactivate, secret);
}
// Takes no version: the choice of target is left to UpdateToCurrentTarget, while UpdateToTarget
// passes on the caller's.
void RealOperations::UpdateAuto() { UpdateToCurrentTarget(); }
void RealOperations::UpdateToTarget(const std::string& target) { cli::UpdateToTarget(target); }
void RealOperations::ListAvailableVersions(const std::string& current_version) {
  UpdateListAvailableTargets(current_version);
}
void RealOperations::ReportOperationLogs(const std::string& metadata, bool include_logs) {
  cli::ReportOperationLogs(metadata, include_logs);
}

}  // namespace zarvo::cli
