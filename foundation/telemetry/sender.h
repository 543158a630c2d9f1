// The machinery behind the telemetry functions, with its outside effects
// passed in so that tests can drive it with substitutes.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "foundation/config/config.h"
#include "foundation/http/client.h"
#include "foundation/logging/logger.h"
#include "foundation/telemetry/telemetry.h"

namespace zarvo::telemetry {

enum class Severity { kInfo, kError };

// A send to an endpoint that never answers gives up after this.
inline constexpr std::chrono::milliseconds kSendDeadline{30'000};

struct SenderDependencies {
  std::string environment;      // the build's Environment; the limit applies in "prod"
  std::string rate_limit_file;  // paths::kTelemetryAttemptFile
  std::function<Result<http::ClientPtr>()> make_client;
  std::function<Result<std::string>()> hardware_uuid;
  std::function<helpers::ConfigResult(const helpers::LoggerPtr&)> read_config;
  std::function<std::chrono::system_clock::time_point()> now;
  // The longest a send may take, connection and answer included.
  std::chrono::milliseconds send_deadline = kSendDeadline;
  // Runs a send in the background (a detached thread when empty). May throw
  // as std::thread's constructor does.
  std::function<void(std::function<void()>)> start_background;
};

// The client of the process's sends. The program picks it by the library it
// links: zarvo_telemetry makes the pinned client on /var/zarvo/cert.pem in
// process; zarvo_telemetry_via_poster runs kPosterProgramName, found beside
// the program and vetted, which posts through that same client, so that the
// program itself maps no TLS library.
Result<http::ClientPtr> MakeTelemetryClient();
inline constexpr std::string_view kPosterProgramName = "zarvo-post";

// The real effects: MakeTelemetryClient, GetHardwareUUID without the
// database, GetConfig, the system clock.
SenderDependencies RealSenderDependencies();

// Process-wide telemetry state: pending sends and the two caches.
class Sender {
 public:
  explicit Sender(SenderDependencies dependencies);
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

  SenderDependencies dependencies_;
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

// The process's sender, made on first use and never destroyed, so that
// sends still running at process end meet no destroyed state.
Sender& ProcessSender();

}  // namespace zarvo::telemetry
