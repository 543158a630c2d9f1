#include "cli/operation_logs.h"

#include <algorithm>
#include <iostream>
#include <optional>

#include "cli/command_line.h"
#include "cli/config_commands.h"
#include "cli/osquery_values.h"
#include "foundation/config/config.h"
#include "foundation/config/json_fields.h"
#include "foundation/env/env.h"
#include "foundation/files/files.h"
#include "foundation/logging/logger.h"
#include "foundation/paths.h"
#include "foundation/terminate/terminate.h"

namespace zarvo::cli {
namespace {

// How far before a tail an option naming a secret is still looked for.
constexpr int64_t kOptionLookBehind = 256;

// The last `n` bytes of a regular file, never following a link nor waiting
// on a FIFO; the secrets in it are masked. A secret cut by the start of the
// tail, or one whose option stands before it, is caught by reading more and
// dropping the extra after masking.
std::optional<std::string> MaskedTail(const std::string& path, int64_t n,
                                      const std::vector<std::string>& secrets) {
  auto file = helpers::OpenRegularFileNoFollow(path);
  if (!file) return std::nullopt;
  int64_t extra = kOptionLookBehind;
  for (const auto& secret : secrets) extra = std::max(extra, static_cast<int64_t>(secret.size()));
  auto tail = helpers::TailOfOpenedFile(*file, path, n + extra);
  if (!tail) return std::nullopt;
  std::string masked = WithoutSecrets(std::move(*tail), secrets);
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

std::vector<std::string> SecretOptionValuesIn(std::string_view text) {
  std::vector<std::string> values;
  // Every option name in the text, judged as the command line would judge
  // it, so that each spelling the program takes ("--sec=...") is caught.
  auto in_name = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-';
  };
  for (size_t at = text.find("--"); at != std::string_view::npos; at = text.find("--", at + 1)) {
    size_t name_end = at + 2;
    while (name_end < text.size() && in_name(text[name_end])) ++name_end;
    if (!NamesSecretOption(text.substr(at, name_end - at))) continue;
    size_t begin = name_end;
    if (begin >= text.size() || (text[begin] != '=' && text[begin] != ' ')) continue;
    while (begin < text.size() && (text[begin] == '=' || text[begin] == ' ')) ++begin;
    // A quoted value runs to its closing quote (a JSON log escapes quotes
    // with a backslash); a bare one to the next blank or quote.
    std::string_view stops = " \t\r\n\"'\\";
    if (begin < text.size() && (text[begin] == '"' || text[begin] == '\'')) {
      stops = text.substr(begin, 1);
      ++begin;
    } else if (begin + 1 < text.size() && text[begin] == '\\' && text[begin + 1] == '"') {
      stops = "\\";
      begin += 2;
    }
    size_t end = text.find_first_of(stops, begin);
    if (end == std::string_view::npos) end = text.size();
    std::string value(text.substr(begin, end - begin));
    if (!value.empty() && value != "-" && value.find_first_not_of('*') != std::string::npos)
      values.push_back(std::move(value));
  }
  return values;
}

std::string WithoutSecrets(std::string text, const std::vector<std::string>& secrets) {
  std::vector<std::string> all = SecretOptionValuesIn(text);
  all.insert(all.end(), secrets.begin(), secrets.end());
  // Longer secrets first, so that one holding another is masked whole.
  std::ranges::sort(all, [](const auto& a, const auto& b) { return a.size() > b.size(); });
  for (const auto& secret : all) text = WithoutAgentKey(std::move(text), secret);
  return text;
}

Result<telemetry::Fields> buildOperationLogs(const std::string& metadata, bool include_logs,
                                             const std::string& log_dir,
                                             const std::vector<std::string>& secrets) {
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
      auto tail = MaskedTail(*newest, kOperationLogTailBytes, secrets);
      report["mostRecentLogs"] =
          (!tail || tail->empty()) ? std::string("failed to tail log content") : *tail;
    }
  }

  if (!record->InstallationLogs.empty()) {
    // An installer that already holds its log text passes it on directly;
    // it is forwarded instead of being dropped, and no file is read.
    report["installationLogs"] = WithoutSecrets(record->InstallationLogs, secrets);
  } else if (!record->InstallationLogPath.empty()) {
    auto tail = MaskedTail(record->InstallationLogPath, kInstallationLogTailBytes, secrets);
    report["installationLogs"] =
        (!tail || tail->empty()) ? std::string("failed to get installation logs") : *tail;
  }
  return report;
}

void ReportOperationLogs(const std::string& metadata, bool include_logs) {
  Env& env = Env::Default();
  helpers::LoggerPtr logger = helpers::NewDiscardLogger();
  // Whatever key the file holds is kept out of the report; an unreadable
  // file has none to leak. The node key is asked of osquery only when a log
  // goes out; a daemon that does not answer has none to tell.
  helpers::ConfigResult config = env.ReadConfig(logger);
  std::vector<std::string> secrets = {config.config.AgentKey};
  auto record = DecodeOperationMetadata(metadata);
  if (include_logs ||
      (record && (!record->InstallationLogs.empty() || !record->InstallationLogPath.empty()))) {
    if (auto node_key = getNodeKey(env)) secrets.push_back(*node_key);
  }
  auto report = buildOperationLogs(metadata, include_logs, env.Places().log_directory, secrets);
  if (!report) Fatal("Command failed: " + report.error().Message());
  telemetry::InfoNoRateLimiting(logger, "Reporting agent logs and metadata", std::move(*report));
  std::cout << "Reported telemetry.\n";
}

}  // namespace zarvo::cli
