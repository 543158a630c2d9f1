// `zarvo-cli telemetry --metadata=<metadata> [--log]`: installers report how
// an operation went, with the tails of the relevant logs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/error.h"
#include "foundation/telemetry/telemetry.h"

namespace zarvo::cli {

inline constexpr size_t kMaxMetadataBytes = 500;
inline constexpr int64_t kOperationLogTailBytes = 8000;
inline constexpr int64_t kInstallationLogTailBytes = 2000;

// The installer's record; every field is a text.
struct OperationMetadata {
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

// Decodes a metadata text of at most kMaxMetadataBytes: keys match fields
// without regard to case, unknown keys are ignored, null leaves a field
// empty, and any other non-text value refuses the whole record.
Result<OperationMetadata> DecodeOperationMetadata(const std::string& text);

// `text` with every occurrence of the agent key replaced by its masked form.
std::string WithoutAgentKey(std::string text, const std::string& agent_key);

// The values that `text` (a log) shows for the options that take secrets,
// in every spelling the command line takes (NamesSecretOption): the full
// name or any prefix of it ("--sec", "--registration"), with "=" or a blank
// before the value, quoted or not ("--secret=<value>", "--sec <value>",
// "--registration='<value>'"): what an installer's log may have kept of the
// command lines it ran. "-" (read from standard input) is none.
std::vector<std::string> SecretOptionValuesIn(std::string_view text);

// `text` with each of `secrets` and each secret option value found in it
// masked wherever it occurs, as the agent key is.
std::string WithoutSecrets(std::string text, const std::vector<std::string>& secrets);

// The report fields for a metadata text; fails on metadata that is too long
// or not a JSON object of texts. Log files are read only when they are
// regular files (no link is followed, no FIFO waited on), and none of
// `secrets` (the agent key, the node key) nor any secret option value found
// in a log appears in a field: each is replaced by its masked form.
Result<telemetry::Fields> buildOperationLogs(const std::string& metadata, bool include_logs,
                                             const std::string& log_dir,
                                             const std::vector<std::string>& secrets = {});

// The command: builds the report, sends it unlimited, prints "Reported telemetry.".
void ReportOperationLogs(const std::string& metadata, bool include_logs);

}  // namespace zarvo::cli
