// The `telemetry --metadata=<json>` record installers pass, and the masking
// of the agent key and of secret option values in the log text the record
// may carry. The record's "tag" stands in for the agent key, so that the
// input controls both.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "cli/operation_logs.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  auto record = zarvo::cli::DecodeOperationMetadata(text);
  if (!record) return 0;
  const std::string& key = record->Tag;
  for (const std::string* logs : {&record->InstallationLogs, &record->FailureReason}) {
    std::string masked = zarvo::cli::WithoutAgentKey(*logs, key);
    // A key made of the mask's own character cannot be told from its mask.
    if (!key.empty() && key.find('*') == std::string::npos &&
        masked.find(key) != std::string::npos) {
      std::abort();
    }
    // Masking only ever adds "*": a value shown for a secret option that
    // holds none is gone afterwards.
    const std::string all_masked = zarvo::cli::WithoutSecrets(*logs, {key});
    for (const std::string& value : zarvo::cli::SecretOptionValuesIn(*logs)) {
      if (value.find('*') == std::string::npos && all_masked.find(value) != std::string::npos)
        std::abort();
    }
  }
  return 0;
}
