// `zarvo-cli update`: install the version the service wants for this device
// (--auto), install a named version (--target=<version>), or list the
// versions the update repository offers.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>

#include "foundation/errors/error.h"
#include "foundation/telemetry/reporter.h"
#include "update/client.h"

namespace zarvo {
class Env;
}  // namespace zarvo

namespace zarvo::cli {

// How a command ends: normally (nullopt) or fatally with this message.
using CommandEnd = std::optional<std::string>;

inline constexpr const char* kAllowDowngradeVariable = "ZARVO_ALLOW_DOWNGRADE";

// Whether a version below the running one may be installed: allowed only
// when ZARVO_ALLOW_DOWNGRADE is exactly "1".
enum class Downgrade { kRefused, kAllowed };
// The decision from the variable's value (nullptr when unset).
Downgrade DowngradeFromVariable(const char* value);

// Opens the update client; the commands' own opens update::NewUpdateClient
// over the env, the tests a scripted one.
using UpdaterOpener = std::function<Result<std::unique_ptr<update::Updater>>()>;

// `update --auto`: asks the agent API (update::GetTarget through the env)
// for this device's version and installs it unless it is `current_version`.
void UpdateToCurrentTarget();
CommandEnd UpdateToCurrentTarget(Env& env, std::string_view current_version,
                                 const UpdaterOpener& open, telemetry::Reporter& reporter,
                                 Downgrade downgrade, std::ostream& out);

// `update --target=<version>`.
void UpdateToTarget(const std::string& version);
CommandEnd UpdateToTarget(const std::string& version, const UpdaterOpener& open,
                          telemetry::Reporter& reporter, Downgrade downgrade, std::ostream& out);

// `update`: the table of the versions on offer, verified from `root` (the
// built-in root document).
void UpdateListAvailableTargets(const std::string& current_version);
CommandEnd UpdateListAvailableTargets(const std::string& current_version, const UpdaterOpener& open,
                                      telemetry::Reporter& reporter, std::string_view root,
                                      std::ostream& out);

// A length in decimal units: "9 B", "1.5 kB", "12 MB", "1000 kB".
std::string FormatDecimalSize(uint64_t bytes);

}  // namespace zarvo::cli
