#include "cli/config_commands.h"

#include <iostream>
#include <vector>

#include "foundation/config/config.h"
#include "foundation/env/env.h"
#include "foundation/json/markup_escape.h"
#include "foundation/logging/logger.h"
#include "foundation/telemetry/telemetry.h"
#include "foundation/terminate/terminate.h"

namespace zarvo::cli {

std::string MaskedSecret(std::string_view secret) {
  constexpr size_t kShown = 4;
  // Characters, not bytes: a cut through a multi-byte character would show
  // a broken text (and one the configuration's encoder refuses). A byte
  // that starts no well-formed sequence counts as one character.
  std::vector<size_t> starts;
  // Records the byte offset at which each character begins, skipping UTF-8 continuation bytes
  // (10xxxxxx). For "ab€d𝄞xyz" the offsets are 0, 1, 2, 5, 6, 10, 11, 12; the fourth from the end
  // is 6, which gives "****𝄞xyz".
  for (size_t i = 0; i < secret.size(); ++i) {
    if ((static_cast<unsigned char>(secret[i]) & 0xc0) != 0x80 || starts.empty()) {
      starts.push_back(i);
    }
  }
  // Also guards the subtraction below, which would wrap around for fewer than four characters.
  if (starts.size() <= kShown) return std::string(starts.size(), '*');
  size_t shown_from = starts[starts.size() - kShown];
  return std::string(starts.size() - kShown, '*') + std::string(secret.substr(shown_from));
}

void PrintConfig() {
  telemetry::Info(nullptr, "Running zarvo-cli config", telemetry::Fields{});
  helpers::ConfigResult read = Env::Default().ReadConfig(helpers::NewDiscardLogger());
  if (read.error) Fatal(read.error->Message() + " Cannot read config");

  helpers::Config shown = read.config;
  shown.AgentKey = MaskedSecret(shown.AgentKey);
  auto encoded = helpers::EncodeConfig(shown);
  if (!encoded) Fatal(encoded.error().Message() + " Invalid config");
  // The values came in a configuration code; the encoding escapes C0 only.
  std::cout << helpers::EscapeC1Controls(*encoded) << "\n";
}

Status UpdateConfigWithRegistrationKey(const std::string& code) {
  telemetry::InfoNoRateLimiting(nullptr, "Running zarvo-cli config update", telemetry::Fields{});
  auto decoded = helpers::DecodeRegistrationCodeConfig(code);
  if (!decoded) {
    return Fail(
        Error::Formatted("failed to decode config: " + decoded.error().Message(), decoded.error()));
  }
  Env& env = Env::Default();
  auto applied = helpers::ApplyRegistrationCodeConfigAt(
      env.Files(), env.Places().config_file, decoded->AgentKey, decoded->OwnerEmail,
      decoded->Region, helpers::NewDiscardLogger(), [&env] { return env.Now(); });
  if (!applied) {
    return Fail(Error::Formatted(
        "failed to apply registration config: " + applied.error().Message(), applied.error()));
  }
  return {};
}

}  // namespace zarvo::cli
