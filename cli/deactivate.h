// Removing this device from the organisation's account at the service,
// before the agent is uninstalled.
#pragma once

#include <chrono>
#include <functional>
#include <ostream>
#include <string>

#include "cli/graphql.h"
#include "foundation/config/config.h"
#include "foundation/errors/error.h"
#include "foundation/regions/regions.h"

namespace zarvo {
class Env;
}  // namespace zarvo

namespace zarvo::cli {

// How long the deactivation exchange may take.
inline constexpr std::chrono::milliseconds kDeactivationTimeLimit = std::chrono::seconds(45);

// The mutation document, exactly as sent.
extern const char* const kDeactivateDocument;

// The configuration could not be read: the command ends fatally with this text.
extern const Error ErrDeactivateConfigUnreadable;

// The outside steps of a deactivation; tests pass substitutes.
struct DeactivateDependencies {
  std::function<Result<std::string>()> node_key;  // one lookup, no retries
  std::function<helpers::ConfigResult()> config;
  std::function<Result<GraphQLClient>(const regions::Region&)> client;
  std::chrono::milliseconds time_limit = kDeactivationTimeLimit;
};
DeactivateDependencies RealDeactivateDependencies();

// Prints "Deactivating Zarvo Device Monitor..." and, on success, "Agent
// deactivated successfully" to `out`. Sends nothing without a secret or a
// node key.
Status deactivateWith(const std::string& secret, const DeactivateDependencies& dependencies,
                      std::ostream& out);

// The same with the real steps and standard output; an unreadable
// configuration ends fatally with "Failed to read config.".
Status Deactivate(const std::string& secret);
// Through the env (its node key, configuration and service client), printing to `out`.
Status Deactivate(Env& env, const std::string& secret, std::ostream& out);

}  // namespace zarvo::cli
