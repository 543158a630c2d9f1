// The telemetry an operation sends, as an interface: the process's sender
// in the programs, tests/support/recording_reporter.h in tests.
#pragma once

#include <optional>
#include <string_view>

#include "foundation/telemetry/telemetry.h"

namespace zarvo::telemetry {

class Reporter {
 public:
  virtual ~Reporter() = default;
  // As telemetry::Info (kApplied) or telemetry::InfoNoRateLimiting (kBypassed).
  virtual void Info(const helpers::LoggerPtr& logger, std::string_view message,
                    std::optional<Fields> fields, RateLimit rate_limit) = 0;
  // As telemetry::Error.
  virtual void Error(const helpers::LoggerPtr& logger, const std::optional<zarvo::Error>& error,
                     std::string_view message, std::optional<Fields> fields) = 0;
};

// The process's: the free functions above. Never destroyed.
Reporter& ProcessReporter();

}  // namespace zarvo::telemetry
