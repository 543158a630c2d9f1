// Removing this device from the organisation's account at the service,
// before the agent is uninstalled.
#pragma once

#include <chrono>
#include <ostream>
#include <string>

#include "cli/graphql.h"
#include "foundation/errors/error.h"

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

// Through the env (its osquery daemon's node key, one lookup without retries;
// its configuration; its system-trust client for the region's GraphQL
// endpoint): prints "Deactivating Zarvo Device Monitor..." and, on success,
// "Agent deactivated successfully" to `out`. Sends nothing without a secret
// or a node key.
Status Deactivate(Env& env, const std::string& secret, std::ostream& out);

// The command's form: the real env and standard output; an unreadable
// configuration ends fatally with "Failed to read config.".
Status Deactivate(const std::string& secret);

}  // namespace zarvo::cli
