#include "cli/operation_logs.h"

#include <iostream>
#include <optional>

#include "foundation/config/json_fields.h"
#include "foundation/files/files.h"
#include "foundation/logging/logger.h"
#include "foundation/terminate/terminate.h"

namespace zarvo::cli {
namespace {

// The caller's record; every field is a text.
struct telemetryMetadata {
  std::string Action;
  std::string IsHeadless;
  std::string Status;
  std::string ReinstallationStatus;
  std::string FailureReason;
  std::string MostRecentLogs;
  std::string InstallationLogPath;
  std::string InstallationLogs;
  std::string Tag;
};

// Keys match fields without regard to case; unknown keys are ignored; null
// leaves a field empty; any other non-text value refuses the whole record.
std::optional<telemetryMetadata> DecodeMetadata(const std::string& text) {
  telemetryMetadata record;
  const helpers::JsonField fields[] = {
      {"action", &record.Action},
      {"isHeadless", &record.IsHeadless},
      {"status", &record.Status},
      {"reInstallationStatus", &record.ReinstallationStatus},
      {"failureReason", &record.FailureReason},
      {"mostRecentLogs", &record.MostRecentLogs},
      {"installationLogPath", &record.InstallationLogPath},
      {"installationLogs", &record.InstallationLogs},
      {"tag", &record.Tag},
  };
  if (!helpers::DecodeJsonFields(text, fields)) return std::nullopt;
  return record;
}

}  // namespace

Result<telemetry::Fields> buildOperationLogs(const std::string& metadata, bool include_logs,
                                             const std::string& log_dir) {
  if (metadata.size() > kMaxMetadataBytes) return Fail(Error::New("unexpected metadata size"));
  auto record = DecodeMetadata(metadata);
  if (!record) return Fail(Error::New("unexpected metadata format"));

  telemetry::Fields report = {
      {"action", record->Action},
      {"isHeadless", record->IsHeadless},
      {"status", record->Status},
      {"reInstallationStatus", record->ReinstallationStatus},
      {"failureReason", record->FailureReason},
      {"tag", record->Tag},
  };

  if (include_logs) {
    auto newest = helpers::GetMostRecentFileInDir(log_dir);
    if (!newest || newest->empty()) {
      report["mostRecentLogs"] = "operation logs not found";
    } else {
      auto tail = helpers::GetLastNCharactersOfFile(*newest, kOperationLogTailBytes);
      report["mostRecentLogs"] =
          (!tail || tail->empty()) ? std::string("failed to tail log content") : *tail;
    }
  }

  if (!record->InstallationLogs.empty()) {
    // An installer that already holds its log text passes it on directly;
    // it is forwarded instead of being dropped, and no file is read.
    report["installationLogs"] = record->InstallationLogs;
  } else if (!record->InstallationLogPath.empty()) {
    auto tail =
        helpers::GetLastNCharactersOfFile(record->InstallationLogPath, kInstallationLogTailBytes);
    report["installationLogs"] =
        (!tail || tail->empty()) ? std::string("failed to get installation logs") : *tail;
  }
  return report;
}

void ReportOperationLogs(const std::string& metadata, bool include_logs) {
  helpers::LoggerPtr logger = helpers::NewDiscardLogger();
  auto report = buildOperationLogs(metadata, include_logs, kOsqueryLogDir);
  if (!report) Fatal("Command failed: " + report.error().Message());
  telemetry::InfoNoRateLimiting(logger, "Reporting agent logs and metadata", std::move(*report));
  std::cout << "Reported telemetry.\n";
}

}  // namespace zarvo::cli
