// The machinery behind the telemetry functions. Its outside world is the
// env: the service client (NewPinnedClient: in process, or through the
// poster program in the programs that map no TLS library), the hardware
// UUID, the configuration, the clock and the rate-limit file.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "foundation/config/config.h"
#include "foundation/env/env.h"
#include "foundation/http/client.h"
#include "foundation/logging/logger.h"
#include "foundation/telemetry/telemetry.h"

namespace zarvo::telemetry {

enum class Severity { kInfo, kError };

// A send to an endpoint that never answers gives up after this.
inline constexpr std::chrono::milliseconds kSendDeadline{30'000};

// Runs a send in the background; a detached thread when empty. May throw
// as std::thread's constructor does.
using BackgroundStarter = std::function<void(std::function<void()>)>;

// Process-wide telemetry state: pending sends and the two caches.
class Sender {
 public:
  // `environment` is the build's (the one-per-hour limit applies in "prod");
  // `send_deadline` bounds a send, connection and answer included.
  Sender(Env& env, std::string environment, std::chrono::milliseconds send_deadline = kSendDeadline,
         BackgroundStarter start_background = nullptr);
  // Waits for the sends still running; the process's own sender is never destroyed.
  ~Sender();
  Sender(const Sender&) = delete;
  Sender& operator=(const Sender&) = delete;

  // Counts the send as pending, runs blockingSendMessage on a detached
  // background thread, and returns at once. A send whose thread cannot be
  // started is dropped (and no longer counted).
  void sendMessage(const helpers::LoggerPtr& logger, Severity severity, std::string message,
                   std::optional<Fields> fields, RateLimit rate_limit);
  // One send, to its end; its error ends the background task.
  Status blockingSendMessage(const helpers::LoggerPtr& logger, Severity severity,
                             const std::string& message, std::optional<Fields> fields,
                             RateLimit rate_limit);
  Status BlockUntilTelemetrySends(std::chrono::milliseconds limit);

  int Pending() const;

  // The request body: {"data":{...}} with keys in byte order and <, >, &
  // written as \u003c, \u003e, \u0026.
  static std::string EncodeBody(const Fields& fields);

 private:
  std::string TelemetryURL(const helpers::LoggerPtr& logger);
  std::string HardwareUUID();

  Env& env_;
  const std::string environment_;
  const std::chrono::milliseconds send_deadline_;
  BackgroundStarter start_background_;
  mutable std::mutex mutex_;
  std::condition_variable idle_;
  int pending_ = 0;
  std::string cached_hardware_uuid_;
  // Held while the hardware UUID is looked up, outside `mutex_`.
  std::mutex hardware_uuid_lookup_;
  std::string cached_telemetry_url_;
};

// The caller's fields plus "detail", "cause" and "error" of an error message.
Fields ErrorFields(const std::optional<zarvo::Error>& error, std::optional<Fields> fields);

// The process's sender on Env::Default() and the build's environment, made
// on first use and never destroyed, so that sends still running at process
// end meet no destroyed state.
Sender& ProcessSender();

}  // namespace zarvo::telemetry
