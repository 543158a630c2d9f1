// A telemetry reporter that records what would have been sent.
#pragma once

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/telemetry/reporter.h"

namespace zarvo::testing {

// Info and Error append to one list under a mutex, so entries keep the order of the calls across
// both kinds and threads. Readers get copies taken under the same mutex, which later calls don't
// change.
class RecordingReporter final : public telemetry::Reporter {
 public:
  struct Sent {
    enum class Kind { kInfo, kError } kind;
    std::string message;
    std::optional<telemetry::Fields> fields;
    telemetry::RateLimit rate_limit = telemetry::RateLimit::kApplied;
    // Qualified because the reporter's method Error hides the type's name in this scope.
    std::optional<zarvo::Error> error;
  };

  std::vector<Sent> SentSoFar() {
    std::lock_guard lock(mutex_);
    return sent_;
  }
  // The messages alone, in order.
  std::vector<std::string> Messages() {
    // Takes no lock here: SentSoFar locks the mutex, which is not recursive, so holding it already
    // would deadlock.
    std::vector<std::string> messages;
    for (const auto& sent : SentSoFar()) messages.push_back(sent.message);
    return messages;
  }

  void Info(const helpers::LoggerPtr&, std::string_view message,
            std::optional<telemetry::Fields> fields, telemetry::RateLimit rate_limit) override {
    std::lock_guard lock(mutex_);
    sent_.push_back({Sent::Kind::kInfo, std::string(message), std::move(fields), rate_limit, {}});
  }
  void Error(const helpers::LoggerPtr&, const std::optional<zarvo::Error>& error,
             std::string_view message, std::optional<telemetry::Fields> fields) override {
    std::lock_guard lock(mutex_);
    // Error has no rate limit parameter, so its entries always hold kApplied.
    sent_.push_back({Sent::Kind::kError, std::string(message), std::move(fields),
                     telemetry::RateLimit::kApplied, error});
  }

 private:
  std::mutex mutex_;
  std::vector<Sent> sent_;
};

}  // namespace zarvo::testing
