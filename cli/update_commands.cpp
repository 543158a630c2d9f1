#include "cli/update_commands.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <iostream>

#include <fmt/format.h>

#include "cli/output.h"
#include "foundation/buildflags/buildflags.h"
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

}  // namespace

UpdateCommandDependencies RealUpdateCommandDependencies() {
  UpdateCommandDependencies deps;
  deps.new_client = []() -> Result<std::unique_ptr<update::Updater>> {
    // The client reads metadata documents of megabytes in one piece: on huge
    // pages they are faulted in a few times instead of once per 4 KiB page.
    memory::PlaceLargeBuffersOnHugePages();
    auto client = update::NewUpdateClient();
    if (!client) return Fail(client.error());
    return std::unique_ptr<update::Updater>(std::move(*client));
  };
  deps.getenv = [](const char* name) -> std::optional<std::string> {
    const char* value = std::getenv(name);
    if (value == nullptr) return std::nullopt;
    return std::string(value);
  };
  deps.info = [](std::string_view message, const telemetry::Fields& fields) {
    telemetry::Info(nullptr, message, fields);
  };
  deps.root = update::initialRootMetadata();
  deps.out = &std::cout;
  return deps;
}

CommandEnd updateToCurrentTargetTestable(
    std::string_view current_version, const std::function<Result<std::string>()>& lookup,
    const std::function<CommandEnd(const std::string& version)>& update, std::ostream& out) {
  auto target = lookup();
  if (!target) return kLookupFailed;
  if (*target == current_version) {
    out << PaintBold("Already up to date!", Color::kBrightGreen) << "\n";
    return std::nullopt;
  }
  return update(*target);
}

CommandEnd updateToTargetWith(const std::string& version, const UpdateCommandDependencies& deps) {
  deps.info("Running zarvo-cli update", telemetry::Fields{{"target", version}});
  auto client = deps.new_client();
  if (!client) return kMetadataBroken;
  CloseOnReturn closer{**client};

  const bool allow_downgrade = deps.getenv(kAllowDowngradeVariable) == "1";
  Status result = (*client)->DoUpdate(version, allow_downgrade, helpers::NewDiscardLogger());
  if (!result && result.error().Is(update::ErrTriedToUpdate)) {
    *deps.out << PaintBold("Update succeeded!", Color::kBrightGreen) << "\n";
    deps.out->flush();
    return std::nullopt;
  }
  // The installer always ends in ErrTriedToUpdate; success without it means
  // nothing was installed and must not pass for an update.
  if (result) return std::string("update: the installer did not run");
  return result.error().Message();
}

CommandEnd updateListAvailableTargetsWith(const std::string& current_version,
                                          const UpdateCommandDependencies& deps) {
  deps.info("Running zarvo-cli update list", telemetry::Fields{{"curVersion", current_version}});
  auto client = deps.new_client();
  if (!client) return kMetadataBroken;
  CloseOnReturn closer{**client};

  auto targets = (*client)->ListTargets(deps.root);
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
  *deps.out << texttable::Render({"Version", "Note", "Size"}, rows);
  return std::nullopt;
}

void UpdateToCurrentTarget() {
  auto lookup = []() -> Result<std::string> {
    update::TargetAnswer answer = update::GetTarget(helpers::NewDiscardLogger());
    if (answer.error) return Fail(*answer.error);
    return answer.target.Version;
  };
  auto update = [](const std::string& version) {
    return updateToTargetWith(version, RealUpdateCommandDependencies());
  };
  if (auto end = updateToCurrentTargetTestable(buildflags::Version, lookup, update, std::cout)) {
    Fatal(*end);
  }
}

void UpdateToTarget(const std::string& version) {
  if (auto end = updateToTargetWith(version, RealUpdateCommandDependencies())) Fatal(*end);
}

void UpdateListAvailableTargets(const std::string& current_version) {
  if (auto end = updateListAvailableTargetsWith(current_version, RealUpdateCommandDependencies())) {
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
