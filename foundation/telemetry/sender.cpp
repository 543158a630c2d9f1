/*
 * Posts telemetry as JSON, normally from a background thread, and counts the sends still running.
 * sendMessage raises the count and hands blockingSendMessage to the starter; that call applies the
 * rate limit, gets a client, fills in the agent's own fields and posts the encoded body. The count
 * and both caches are guarded by mutex_, which is released during slow work such as the shell
 * lookup, the configuration read and the request. The destructor and BlockUntilTelemetrySends wait
 * on idle_ for the count to reach zero.
 */
#include "foundation/telemetry/sender.h"

#include <thread>

#include <nlohmann/json.hpp>

#include "foundation/buildflags/buildflags.h"
#include "foundation/files/files.h"
#include "foundation/json/markup_escape.h"
#include "foundation/osquery/shell.h"
#include "foundation/regions/regions.h"

namespace zarvo::telemetry {
namespace {

constexpr auto kRateLimitWindow = std::chrono::hours(1);

const char* SeverityText(Severity severity) {
  return severity == Severity::kError ? "error" : "info";
}

}  // namespace

Sender::Sender(Env& env, std::string environment, std::chrono::milliseconds send_deadline,
               BackgroundStarter start_background)
    : env_(env),
      environment_(std::move(environment)),
      send_deadline_(send_deadline),
      start_background_(std::move(start_background)) {}

// Background sends hold a bare pointer to this object, so its members must outlive them. The wait
// has no limit of its own.
Sender::~Sender() {
  std::unique_lock lock(mutex_);
  idle_.wait(lock, [this] { return pending_ == 0; });
}

int Sender::Pending() const {
  std::lock_guard lock(mutex_);
  return pending_;
}

void Sender::sendMessage(const helpers::LoggerPtr& logger, Severity severity, std::string message,
                         std::optional<Fields> fields, RateLimit rate_limit) {
  {
    std::lock_guard lock(mutex_);
    // Counted on the caller's thread before the send starts, so a wait that follows sendMessage
    // cannot miss it.
    ++pending_;
  }
  auto finished = [this] {
    std::lock_guard lock(mutex_);
    // Notifying under the lock keeps the destructor from returning, and destroying idle_, while
    // the notification is still in progress.
    if (--pending_ == 0) idle_.notify_all();
  };
  auto send = [this, logger, severity, message = std::move(message), fields = std::move(fields),
               rate_limit, finished]() mutable {
    // The outcome is dropped: telemetry never reports to its caller.
    (void)blockingSendMessage(logger, severity, message, std::move(fields), rate_limit);
    finished();
  };
  try {
    if (start_background_) {
      start_background_(std::move(send));
    } else {
      std::thread(std::move(send)).detach();
    }
  } catch (const std::exception&) {
    // No thread (resources exhausted): the message is dropped, the caller
    // carries on.
    finished();
  }
}

Status Sender::BlockUntilTelemetrySends(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The predicate is tested before any waiting, so a limit of zero succeeds when nothing is
  // pending.
  if (idle_.wait_for(lock, limit, [this] { return pending_ == 0; })) return {};
  return Fail(zarvo::Error::New("timed out waiting for telemetry to send"));
}

std::string Sender::HardwareUUID() {
  {
    std::lock_guard lock(mutex_);
    if (!cached_hardware_uuid_.empty()) return cached_hardware_uuid_;
  }
  // One lookup at a time (each runs osqueryd's shell): sends that wait for
  // it find its result cached. An empty result leaves the cache empty, so
  // that a later send tries again.
  std::lock_guard lookup(hardware_uuid_lookup_);
  {
    // A send that waited for the lookup lock checks again, as the previous holder may have filled
    // the cache.
    std::lock_guard lock(mutex_);
    if (!cached_hardware_uuid_.empty()) return cached_hardware_uuid_;
  }
  auto uuid = helpers::GetHardwareUUID(env_, helpers::ShellDatabase::kNone);
  std::lock_guard lock(mutex_);
  if (uuid) cached_hardware_uuid_ = *uuid;
  return cached_hardware_uuid_;
}

std::string Sender::TelemetryURL(const helpers::LoggerPtr& logger) {
  {
    std::lock_guard lock(mutex_);
    if (!cached_telemetry_url_.empty()) return cached_telemetry_url_;
  }
  // Whatever could be read: an unreadable file gives the default region.
  helpers::ConfigResult read = env_.ReadConfig(logger);
  std::string url = regions::OsqueryURL(read.config.Region) + "/betatelemetry";
  std::lock_guard lock(mutex_);
  // Two first sends may both read the configuration; the first to store wins and both return its
  // address.
  if (cached_telemetry_url_.empty()) cached_telemetry_url_ = url;
  return cached_telemetry_url_;
}

std::string Sender::EncodeBody(const Fields& fields) {
  nlohmann::json data = nlohmann::json::object();
  for (const auto& [key, value] : fields) data[key] = value;
  nlohmann::json body = {{"data", data}};
  // Bytes that are not valid UTF-8 become the replacement character; the default handler would
  // throw.
  return helpers::EscapeMarkupCharacters(
      body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
      helpers::LineSeparators::kKeep);
}

Status Sender::blockingSendMessage(const helpers::LoggerPtr& logger, Severity severity,
                                   const std::string& message, std::optional<Fields> fields,
                                   RateLimit rate_limit) {
  Fields all = fields ? std::move(*fields) : Fields();

  if (rate_limit == RateLimit::kApplied) {
    const std::string& rate_limit_file = env_.Places().telemetry_attempt_file;
    auto recent = helpers::HasBeenModifiedInDuration(rate_limit_file, kRateLimitWindow, env_.Now());
    // This failure stops a limited send in any environment, while a recent attempt stops it only
    // in "prod".
    if (!recent) return Fail(recent.error());
    if (environment_ == "prod" && *recent) {
      return Fail(zarvo::Error::New("attempted to send too many messages in an hour"));
    }
    // The attempt counts from here, whether or not the send succeeds.
    if (auto touched = helpers::Touch(rate_limit_file); !touched) return touched;
  }

  // Made after the touch, so a limited send that gets no client has still used up its attempt.
  auto client = env_.NewPinnedClient();
  if (!client) return Fail(client.error());

  std::string hardware_uuid = HardwareUUID();
  // From here the agent's values overwrite fields of the same name from the caller.
  all["hardware_uuid"] = hardware_uuid.empty() ? "UNKNOWN" : hardware_uuid;
  std::string url = TelemetryURL(logger);
  all["severity"] = SeverityText(severity);
  all["message"] = message;
  all["service"] = "zarvo-agent";
  all["environment"] = environment_;
  all["version"] = std::string(buildflags::Version);
  all["os"] = std::string(buildflags::kOsName);
  all["arch"] = std::string(buildflags::kArchName);

  http::Request request;
  request.method = "POST";
  request.url = url;
  request.headers = {{"Content-Type", "application/json"}};
  request.body = EncodeBody(all);
  // The deadline starts here and covers the request alone, not the lookups above.
  auto [context, cancel] = Context::WithTimeout(Context::Background(), send_deadline_);
  request.context = context;
  auto response = (*client)->Do(request);
  cancel();
  if (!response) return Fail(response.error());
  return {};
}

Sender& ProcessSender() {
  // Deliberately never destroyed: detached sends may outlive main().
  static Sender* sender = new Sender(Env::Default(), std::string(buildflags::Environment));
  return *sender;
}

}  // namespace zarvo::telemetry
