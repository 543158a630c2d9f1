#include "cli/update_commands.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>

#include <fmt/format.h>

#include "cli/output.h"
#include "foundation/buildflags/buildflags.h"
#include "foundation/env/env.h"
#include "foundation/logging/logger.h"
#include "foundation/memory/huge_pages.h"
#include "foundation/terminate/terminate.h"
#include "foundation/text/terminal_safe.h"
#include "texttable/table.h"
#include "update/targets.h"

namespace zarvo::cli {

namespace {

constexpr const char* kMetadataBroken =
    "Your update metadata may be missing or corrupted; try reinstalling Zarvo Device Monitor.";
constexpr const char* kLookupFailed = "Failed to check the target version.";

// The client is closed when a command returns normally; a fatal end leaves
// it to the operating system.
struct CloseOnReturn {
  update::Updater& client;
  ~CloseOnReturn() { (void)client.Close(); }
};

// The device's update client over the env.
UpdaterOpener DeviceUpdater(Env& env) {
  return [&env]() -> Result<std::unique_ptr<update::Updater>> {
    // The client reads metadata documents of megabytes in one piece: on huge
    // pages they are faulted in a few times instead of once per 4 KiB page.
    memory::PlaceLargeBuffersOnHugePages();
    auto client = update::NewUpdateClient(env);
    if (!client) return Fail(client.error());
    return std::unique_ptr<update::Updater>(std::move(*client));
  };
}

}  // namespace

Downgrade DowngradeFromVariable(const char* value) {
  return value != nullptr && std::string_view(value) == "1" ? Downgrade::kAllowed
                                                            : Downgrade::kRefused;
}

CommandEnd UpdateToCurrentTarget(Env& env, std::string_view current_version,
                                 const UpdaterOpener& open, telemetry::Reporter& reporter,
                                 Downgrade downgrade, std::ostream& out) {
  update::TargetAnswer answer = update::GetTarget(env, helpers::NewDiscardLogger());
  if (answer.error) return kLookupFailed;
  if (answer.target.Version == current_version) {
    out << PaintBold("Already up to date!", Color::kBrightGreen) << "\n";
    return std::nullopt;
  }
  return UpdateToTarget(answer.target.Version, open, reporter, downgrade, out);
}

CommandEnd UpdateToTarget(const std::string& version, const UpdaterOpener& open,
                          telemetry::Reporter& reporter, Downgrade downgrade, std::ostream& out) {
  reporter.Info(nullptr, "Running zarvo-cli update", telemetry::Fields{{"target", version}},
                telemetry::RateLimit::kApplied);
  auto client = open();
  if (!client) return kMetadataBroken;
  CloseOnReturn closer{**client};

  Status result =
      (*client)->DoUpdate(version, downgrade == Downgrade::kAllowed, helpers::NewDiscardLogger());
  if (!result && result.error().Is(update::ErrTriedToUpdate)) {
    out << PaintBold("Update succeeded!", Color::kBrightGreen) << "\n";
    out.flush();
    return std::nullopt;
  }
  // The installer always ends in ErrTriedToUpdate; success without it means
  // nothing was installed and must not pass for an update.
  if (result) return std::string("update: the installer did not run");
  return result.error().Message();
}

CommandEnd UpdateListAvailableTargets(const std::string& current_version, const UpdaterOpener& open,
                                      telemetry::Reporter& reporter, std::string_view root,
                                      std::ostream& out) {
  reporter.Info(nullptr, "Running zarvo-cli update list",
                telemetry::Fields{{"curVersion", current_version}}, telemetry::RateLimit::kApplied);
  auto client = open();
  if (!client) return kMetadataBroken;
  CloseOnReturn closer{**client};

  auto targets = (*client)->ListTargets(root);
  if (!targets) {
    return fmt::format(
        "Unable to fetch metadata from Zarvo's servers; try again later or reach out to {}",
        buildflags::SupportEmail);
  }
  // The map has no order of its own; rows follow the target paths.
  std::vector<std::pair<std::string, uint64_t>> listed;
  for (const auto& [path, meta] : *targets) listed.emplace_back(path, meta.length);
  std::sort(listed.begin(), listed.end());
  std::vector<std::vector<std::string>> rows;
  for (const auto& [path, length] : listed) {
    auto version = update::ExtractVersionFromTargetPath(path);
    if (!version) continue;  // another package type, or not a package at all
    // The version comes from a signed path, but the signer is outside too.
    rows.push_back({helpers::TerminalSafe(*version),
                    *version == current_version ? "your version" : "", FormatDecimalSize(length)});
  }
  out << texttable::Render({"Version", "Note", "Size"}, rows);
  return std::nullopt;
}

void UpdateToCurrentTarget() {
  Env& env = Env::Default();
  if (auto end = UpdateToCurrentTarget(
          env, buildflags::Version, DeviceUpdater(env), telemetry::ProcessReporter(),
          DowngradeFromVariable(std::getenv(kAllowDowngradeVariable)), std::cout)) {
    Fatal(*end);
  }
}

void UpdateToTarget(const std::string& version) {
  if (auto end =
          UpdateToTarget(version, DeviceUpdater(Env::Default()), telemetry::ProcessReporter(),
                         DowngradeFromVariable(std::getenv(kAllowDowngradeVariable)), std::cout)) {
    Fatal(*end);
  }
}

void UpdateListAvailableTargets(const std::string& current_version) {
  if (auto end = UpdateListAvailableTargets(current_version, DeviceUpdater(Env::Default()),
                                            telemetry::ProcessReporter(),
                                            update::initialRootMetadata(), std::cout)) {
    Fatal(*end);
  }
}

std::string FormatDecimalSize(uint64_t bytes) {
  static constexpr const char* kUnits[] = {"B", "kB", "MB", "GB", "TB", "PB", "EB"};
  if (bytes < 10) return fmt::format("{} B", bytes);
  // The integer part of log base 1000, counted exactly rather than through
  // floating-point logarithms, which can fall just short at powers of 1000.
  int exponent = 0;
  double scale = 1;
  for (uint64_t rest = bytes; rest >= 1000; rest /= 1000) {
    ++exponent;
    scale *= 1000;
  }
  double value = std::floor(static_cast<double>(bytes) / scale * 10 + 0.5) / 10;
  if (value < 10) return fmt::format("{:.1f} {}", value, kUnits[exponent]);
  return fmt::format("{:.0f} {}", value, kUnits[exponent]);
}

}  // namespace zarvo::cli
