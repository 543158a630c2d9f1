// Telemetry: small messages about what the agent's programs do and what
// fails, sent in the background to the agent API's "/betatelemetry".
// Most sends are limited to one per hour for the whole device by the
// modification time of a shared file. A send's outcome is never reported to
// its caller and never slows it down.
#pragma once

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/errors/error.h"
#include "foundation/exec/process.h"
#include "foundation/logging/logger.h"

namespace zarvo::telemetry {

using Fields = std::map<std::string, std::string>;

// Whether a send is held to the device's one-per-hour limit (kApplied) or
// neither reads nor touches the rate-limit file (kBypassed).
enum class RateLimit { kApplied, kBypassed };

// Rate-limited informational message; logs "msg" = message when a logger is given.
void Info(const helpers::LoggerPtr& logger, std::string_view message,
          std::optional<Fields> fields = std::nullopt);
// The same, not rate-limited: neither reads nor touches the rate-limit file.
void InfoNoRateLimiting(const helpers::LoggerPtr& logger, std::string_view message,
                        std::optional<Fields> fields = std::nullopt);
// Rate-limited error message carrying "detail", "cause" and "error".
void Error(const helpers::LoggerPtr& logger, const std::optional<zarvo::Error>& error,
           std::string_view message, std::optional<Fields> fields = std::nullopt);

// Waits until every background send has finished or `limit` passes:
// "timed out waiting for telemetry to send" then.
Status BlockUntilTelemetrySends(std::chrono::milliseconds limit);

// A command whose vetting refusal is reported instead of enforced: the
// vetted command when the vetting passes; otherwise an unvetted command for
// the same name and arguments together with the refusal, after a
// non-rate-limited message ("cmd check failed - standard" / "- context").
struct SoftCommand {
  exec::Command command;
  std::optional<zarvo::Error> refusal;
};
SoftCommand SoftCmdCheckExec(std::string_view name, std::vector<std::string> args);
SoftCommand SoftCmdCheckExecContext(const Context& context, std::string_view name,
                                    std::vector<std::string> args);

}  // namespace zarvo::telemetry
