#include "cli/operations.h"

#include <fmt/format.h>

#include "cli/agent_status.h"
#include "cli/check_registration.h"
#include "cli/config_commands.h"
#include "cli/doctor/doctor.h"
#include "cli/operation_logs.h"
#include "cli/register.h"
#include "cli/root.h"
#include "cli/service_control.h"
#include "foundation/terminate/terminate.h"

namespace zarvo::cli {
namespace {

// Commands whose implementation has not landed yet end with a clear refusal,
// never with a false success.
[[noreturn]] void NotAvailable(std::string_view command) {
  Fatal(fmt::format("zarvo-cli {} is not available yet in this version", command));
}

}  // namespace

void RealOperations::EnsureRoot(std::string_view command) { cli::EnsureRoot(command); }
void RealOperations::CheckRegistration(int attempts) {
  CheckRegistrationWithOsqueryServer(attempts);
}
Status RealOperations::UpdateConfigWithRegistrationKey(const std::string& code) {
  return cli::UpdateConfigWithRegistrationKey(code);
}
void RealOperations::PrintConfig() { cli::PrintConfig(); }
void RealOperations::Doctor() { doctor::Doctor(); }
void RealOperations::List(const Listing&, const ListQueryOutput&) { NotAvailable("list"); }
void RealOperations::Register(const std::string& registration_key, const std::string& secret,
                              const std::string& email, bool check_enrolled) {
  cli::Register(registration_key, secret, email, check_enrolled);
}
void RealOperations::Reset() { cli::Reset(); }
void RealOperations::Schedule() { NotAvailable("schedule"); }
void RealOperations::Start() { cli::Start(); }
void RealOperations::ShowStatus() { cli::ShowStatus(); }
void RealOperations::Stop() { cli::Stop(); }
void RealOperations::Uninstall(bool deactivate, const std::string& secret) {
  cli::Uninstall(deactivate, secret);
}
void RealOperations::UpdateAuto() { NotAvailable("update"); }
void RealOperations::UpdateToTarget(const std::string&) { NotAvailable("update"); }
void RealOperations::ListAvailableVersions(const std::string&) { NotAvailable("update"); }
void RealOperations::ReportOperationLogs(const std::string& metadata, bool include_logs) {
  cli::ReportOperationLogs(metadata, include_logs);
}

}  // namespace zarvo::cli
