// The doctor's eight checkups. Each prints its findings through a Findings
// and gives a CheckupResult; none ends the process.
#pragma once

#include <chrono>
#include <memory>
#include <set>
#include <string>
#include <string_view>

#include "cli/doctor/checkup.h"
#include "cli/doctor/findings.h"
#include "foundation/config/config.h"
#include "foundation/env/env.h"
#include "foundation/errors/error.h"

namespace zarvo::cli::doctor {

// The overall bound of each of the two checkups' requests ("/" and
// "/doctor"), besides the client's low-speed drop.
inline constexpr std::chrono::seconds kCheckupRequestTimeLimit{30};

// The names that must stand directly in the agent's directory. The contents
// checkup removes each name it finds, so a later run in the same process
// looks only for what was missing.
using RequiredFileSet = std::set<std::string>;
RequiredFileSet NewRequiredFileSet();
// The set of this process, built on first use.
std::shared_ptr<RequiredFileSet> ProcessRequiredFileSet();

// Each checkup reaches the outside only through the env: its places, its
// configuration, its pinned service client, its osquery client and programs.
CheckupResult checkPlatform(Findings& findings);
Checkup getContentsCheckup(std::shared_ptr<RequiredFileSet> required, std::string agent_dir,
                           Findings& findings);
CheckupResult checkConfig(Env& env, Findings& findings);
CheckupResult checkZarvoCommunication(
    Env& env, Findings& findings,
    std::chrono::milliseconds request_time_limit = kCheckupRequestTimeLimit);
// `version` and `environment` are the build's (buildflags).
CheckupResult checkVersion(Env& env, std::string_view version, std::string_view environment,
                           Findings& findings);
CheckupResult checkLogs(Env& env, Findings& findings);
CheckupResult checkNodeKey(Env& env, Findings& findings);
CheckupResult checkZarvoEndpointMetadata(
    Env& env, Findings& findings,
    std::chrono::milliseconds request_time_limit = kCheckupRequestTimeLimit);

// "Missing required config values: [AGENT_KEY OWNER_EMAIL]" for the empty
// ones of the two; success when both are set.
Status assertRequiredConfigValues(const helpers::Config& config);

// The answer of the agent API's "/doctor".
struct EndpointMetadata {
  bool IsEnrolled = false;
  std::string DomainName;
  std::string UserEmail;
};
// Decodes the answer. A JSON null, which holds no record, is refused too.
Result<EndpointMetadata> DecodeEndpointMetadata(std::string_view body);

// A file time in local time: "2024-03-05 14:07:09 +0100 CET".
std::string FormatLocalFileTime(const struct timespec& time);

}  // namespace zarvo::cli::doctor
