// The doctor's eight checkups. Each prints its findings through a Findings
// and gives a CheckupResult; none ends the process.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "cli/doctor/checkup.h"
#include "cli/doctor/findings.h"
#include "foundation/config/config.h"
#include "foundation/errors/error.h"
#include "foundation/http/client.h"
#include "foundation/logging/logger.h"
#include "foundation/paths.h"

namespace zarvo::cli::doctor {

// The overall bound of each of the two checkups' requests ("/" and
// "/doctor"), besides the client's low-speed drop.
inline constexpr std::chrono::seconds kCheckupRequestTimeLimit{30};

// What the checkups reach outside the process, so that tests can stand in.
struct CheckupDependencies {
  std::string agent_dir{paths::kAgentDirectory};
  std::string log_dir{paths::kLogDirectory};
  std::string version;      // the build's version
  std::string environment;  // the build's environment
  // The configuration file, read with the given logger.
  std::function<helpers::ConfigResult(helpers::LoggerPtr)> config;
  // A service client trusting the pinned certificate file.
  std::function<Result<http::ClientPtr>()> make_client;
  // osquery's node key.
  std::function<Result<std::string>()> node_key;
  // The version the service wants this device to run; the logger is handed
  // to the configuration reader.
  std::function<Result<std::string>(helpers::LoggerPtr)> target_version;
  std::chrono::milliseconds request_time_limit = kCheckupRequestTimeLimit;
};
CheckupDependencies RealCheckupDependencies();

// The names that must stand directly in the agent's directory. The contents
// checkup removes each name it finds, so a later run in the same process
// looks only for what was missing.
using RequiredFileSet = std::set<std::string>;
RequiredFileSet NewRequiredFileSet();
// The set of this process, built on first use.
std::shared_ptr<RequiredFileSet> ProcessRequiredFileSet();

CheckupResult checkPlaform(Findings& findings);
Checkup getContentsCheckup(std::shared_ptr<RequiredFileSet> required, std::string agent_dir,
                           Findings& findings);
CheckupResult checkConfig(const CheckupDependencies& deps, Findings& findings);
CheckupResult checkZarvoCommunication(const CheckupDependencies& deps, Findings& findings);
CheckupResult checkVersion(const CheckupDependencies& deps, Findings& findings);
CheckupResult checkLogs(const CheckupDependencies& deps, Findings& findings);
CheckupResult checkNodeKey(const CheckupDependencies& deps, Findings& findings);
CheckupResult checkZarvoEndpointMetadata(const CheckupDependencies& deps, Findings& findings);

// "Missing required config values: [AGENT_KEY OWNER_EMAIL]" for the empty
// ones of the two; success when both are set.
Status assertRequiredConfigValues(const helpers::Config& config);

// The answer of the agent API's "/doctor".
struct endpointMetadata {
  bool IsEnrolled = false;
  std::string DomainName;
  std::string UserEmail;
};
// Decodes the answer. A JSON null, which holds no record, is refused too.
Result<endpointMetadata> DecodeEndpointMetadata(std::string_view body);

// A file time in local time: "2024-03-05 14:07:09 +0100 CET".
std::string FormatLocalFileTime(const struct timespec& time);

}  // namespace zarvo::cli::doctor
