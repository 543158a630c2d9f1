#include "cli/config_commands.h"

#include <iostream>

#include "foundation/config/config.h"
#include "foundation/logging/logger.h"
#include "foundation/telemetry/telemetry.h"
#include "foundation/terminate/terminate.h"

namespace zarvo::cli {

std::string MaskedSecret(std::string_view secret) {
  constexpr size_t kShown = 4;
  if (secret.size() <= kShown) return std::string(secret.size(), '*');
  return std::string(secret.size() - kShown, '*') +
         std::string(secret.substr(secret.size() - kShown));
}

void PrintConfig() {
  telemetry::Info(nullptr, "Running zarvo-cli config", telemetry::Fields{});
  helpers::ConfigResult read = helpers::GetConfig(helpers::NewDiscardLogger());
  if (read.error) Fatal(read.error->Message() + " Cannot read config");

  helpers::Config shown = read.config;
  shown.AgentKey = MaskedSecret(shown.AgentKey);
  auto encoded = helpers::EncodeConfig(shown);
  if (!encoded) Fatal(encoded.error().Message() + " Invalid config");
  std::cout << *encoded << "\n";
}

Status UpdateConfigWithRegistrationKey(const std::string& code) {
  telemetry::InfoNoRateLimiting(nullptr, "Running zarvo-cli config update", telemetry::Fields{});
  auto decoded = helpers::DecodeRegistrationCodeConfig(code);
  if (!decoded) {
    return Fail(
        Error::Formatted("failed to decode config: " + decoded.error().Message(), decoded.error()));
  }
  auto applied = helpers::ApplyRegistrationCodeConfig(decoded->AgentKey, decoded->OwnerEmail,
                                                      decoded->Region, helpers::NewDiscardLogger());
  if (!applied) {
    return Fail(Error::Formatted(
        "failed to apply registration config: " + applied.error().Message(), applied.error()));
  }
  return {};
}

}  // namespace zarvo::cli
