#include "cli/operation_logs.h"

#include <iostream>
#include <optional>

#include "cli/config_commands.h"
#include "foundation/config/config.h"
#include "foundation/config/json_fields.h"
#include "foundation/files/files.h"
#include "foundation/logging/logger.h"
#include "foundation/terminate/terminate.h"

namespace zarvo::cli {
namespace {

// The last `n` bytes of a regular file, never following a link nor waiting
// on a FIFO; the agent key in it is masked. A key cut by the start of the
// tail is caught by reading a key's length more and dropping it after masking.
std::optional<std::string> MaskedTail(const std::string& path, int64_t n,
                                      const std::string& agent_key) {
  auto file = helpers::OpenRegularFileNoFollow(path);
  if (!file) return std::nullopt;
  const auto extra = static_cast<int64_t>(agent_key.size());
  auto tail = helpers::TailOfOpenedFile(*file, path, n + extra);
  if (!tail) return std::nullopt;
  std::string masked = WithoutAgentKey(std::move(*tail), agent_key);
  if (static_cast<int64_t>(masked.size()) > n) masked.erase(0, masked.size() - n);
  return masked;
}

}  // namespace

Result<OperationMetadata> DecodeOperationMetadata(const std::string& text) {
  if (text.size() > kMaxMetadataBytes) return Fail(Error::New("unexpected metadata size"));
  OperationMetadata record;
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
  if (!helpers::DecodeJsonFields(text, fields))
    return Fail(Error::New("unexpected metadata format"));
  return record;
}

std::string WithoutAgentKey(std::string text, const std::string& agent_key) {
  const std::string masked = MaskedSecret(agent_key);
  if (masked == agent_key) return text;  // empty, or nothing of it to hide
  // One pass replaces the occurrences that do not overlap; an overlapping
  // one, or the kept end of a masked key joined with the text after it, can
  // still show the key afterwards. Passes repeat until none is left: each
  // replacement turns some of the key's characters into "*", so they end.
  while (text.find(agent_key) != std::string::npos) {
    for (size_t at = text.find(agent_key); at != std::string::npos;
         at = text.find(agent_key, at + masked.size())) {
      text.replace(at, agent_key.size(), masked);
    }
  }
  return text;
}

Result<telemetry::Fields> buildOperationLogs(const std::string& metadata, bool include_logs,
                                             const std::string& log_dir,
                                             const std::string& agent_key) {
  auto record = DecodeOperationMetadata(metadata);
  if (!record) return Fail(record.error());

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
      auto tail = MaskedTail(*newest, kOperationLogTailBytes, agent_key);
      report["mostRecentLogs"] =
          (!tail || tail->empty()) ? std::string("failed to tail log content") : *tail;
    }
  }

  if (!record->InstallationLogs.empty()) {
    // An installer that already holds its log text passes it on directly;
    // it is forwarded instead of being dropped, and no file is read.
    report["installationLogs"] = WithoutAgentKey(record->InstallationLogs, agent_key);
  } else if (!record->InstallationLogPath.empty()) {
    auto tail = MaskedTail(record->InstallationLogPath, kInstallationLogTailBytes, agent_key);
    report["installationLogs"] =
        (!tail || tail->empty()) ? std::string("failed to get installation logs") : *tail;
  }
  return report;
}

void ReportOperationLogs(const std::string& metadata, bool include_logs) {
  helpers::LoggerPtr logger = helpers::NewDiscardLogger();
  // Whatever key the file holds is kept out of the report; an unreadable
  // file has none to leak.
  helpers::ConfigResult config = helpers::GetConfig(logger);
  auto report = buildOperationLogs(metadata, include_logs, kOsqueryLogDir, config.config.AgentKey);
  if (!report) Fatal("Command failed: " + report.error().Message());
  telemetry::InfoNoRateLimiting(logger, "Reporting agent logs and metadata", std::move(*report));
  std::cout << "Reported telemetry.\n";
}

}  // namespace zarvo::cli
