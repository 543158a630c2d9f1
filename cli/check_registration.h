// `zarvo-cli check-registration [--attempts=<n>]`: asks the agent API whether
// this device is registered; the exit status carries the outcome.
#pragma once

#include <chrono>
#include <cstdint>
#include <ostream>
#include <string>

#include "foundation/config/config.h"
#include "foundation/errors/error.h"
#include "foundation/http/client.h"
#include "foundation/regions/regions.h"

namespace zarvo {
class Env;
}  // namespace zarvo

namespace zarvo::cli {

using RegistratonErrorCode = int32_t;

// The check's error record: its text is "<code> - <message>".
struct registrationError {
  std::string message;
  RegistratonErrorCode errorCode;
  std::string Message() const;
};
Error newRegistrationError(std::string message, RegistratonErrorCode code);

inline constexpr RegistratonErrorCode kRegistered = 0;
inline constexpr RegistratonErrorCode kOtherFailure = 100;
inline constexpr RegistratonErrorCode kUUIDFailure = 101;
inline constexpr RegistratonErrorCode kConfigFailure = 102;
inline constexpr RegistratonErrorCode kDomainMismatch = 103;
inline constexpr RegistratonErrorCode kInvalidDomain = 104;
inline constexpr RegistratonErrorCode kTransportFailure = 106;
inline constexpr RegistratonErrorCode kOtherStatus = 107;

inline constexpr int kMaxCheckAttempts = 20;
inline constexpr std::chrono::seconds kCheckPause{5};
// Each POST is bounded; expiry counts as a transport failure.
inline constexpr std::chrono::seconds kCheckRequestTimeLimit{30};

// The request body: five text members in name order, compact.
std::string EncodeCheckRequest(const helpers::Config& config, const std::string& uuid,
                               const std::string& node_key);

// Runs the check and gives the exit status, printing to `out`: the device's
// identity and the node key from the env's osquery daemon, the configuration
// and the service client from the env, its pauses between attempts.
int RunRegistrationCheck(int attempts, Env& env, std::ostream& out,
                         std::chrono::milliseconds request_time_limit = kCheckRequestTimeLimit);

// The command: never returns; exits with the outcome's status.
[[noreturn]] void CheckRegistrationWithOsqueryServer(int attempts);

// One question to the agent API over `client` (the env's pinned client),
// bounded by `time_limit`. The error, when present, is a registrationError.
Result<bool> checkRegistrationUsing(const Result<http::ClientPtr>& client,
                                    const regions::Region& region, const std::string& uuid,
                                    const std::string& node_key, const helpers::Config& config,
                                    std::chrono::milliseconds time_limit);

}  // namespace zarvo::cli
