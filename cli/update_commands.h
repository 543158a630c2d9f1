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
#include "foundation/telemetry/telemetry.h"
#include "update/client.h"

namespace zarvo::cli {

// How a command ends: normally (nullopt) or fatally with this message.
using CommandEnd = std::optional<std::string>;

inline constexpr const char* kAllowDowngradeVariable = "ZARVO_ALLOW_DOWNGRADE";

// The outside effects of the update commands, for tests.
struct UpdateCommandDependencies {
  std::function<Result<std::unique_ptr<update::Updater>>()> new_client;
  std::function<std::optional<std::string>(const char* name)> getenv;
  std::function<void(std::string_view message, const telemetry::Fields& fields)> info;
  std::string_view root;  // the built-in root document
  std::ostream* out;
};
UpdateCommandDependencies RealUpdateCommandDependencies();

// `update --auto`.
void UpdateToCurrentTarget();
CommandEnd updateToCurrentTargetTestable(
    std::string_view current_version, const std::function<Result<std::string>()>& lookup,
    const std::function<CommandEnd(const std::string& version)>& update, std::ostream& out);

// `update --target=<version>`.
void UpdateToTarget(const std::string& version);
// Its logic with the outside effects passed in; UpdateToTarget passes the real ones.
CommandEnd updateToTargetWith(const std::string& version, const UpdateCommandDependencies& deps);

// `update`: the table of versions on offer.
void UpdateListAvailableTargets(const std::string& current_version);
// Its logic with the outside effects passed in; UpdateListAvailableTargets passes the real ones.
CommandEnd updateListAvailableTargetsWith(const std::string& current_version,
                                          const UpdateCommandDependencies& deps);

// A length in decimal units: "9 B", "1.5 kB", "12 MB", "1000 kB".
std::string FormatDecimalSize(uint64_t bytes);

}  // namespace zarvo::cli
