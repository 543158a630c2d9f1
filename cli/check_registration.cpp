/*
 * Asks the agent API whether this device is registered and turns the answer into an exit status.
 * RunRegistrationCheck reads the identity and the configuration once and refuses unusable input,
 * then hands a retried step to helpers::Retry. Each step reads the node key and lets
 * checkRegistrationUsing make one POST, whose failure comes back as an Error holding a
 * registrationError. The step leaves its outcome in last_code and skipped, and these, not Retry's
 * result, decide the closing line and the status.
 */
#include "cli/check_registration.h"

#include <iostream>

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "foundation/config/json_fields.h"

#include "cli/osquery_values.h"
#include "cli/register.h"
#include "foundation/env/env.h"
#include "foundation/logging/logger.h"
#include "foundation/osquery/identity.h"
#include "foundation/terminate/terminate.h"
#include "foundation/text/terminal_safe.h"

namespace zarvo::cli {

std::string registrationError::Message() const {
  return fmt::format("{} - {}", errorCode, message);
}

Error newRegistrationError(std::string message, RegistratonErrorCode code) {
  return Error::FromRecord(registrationError{std::move(message), code});
}

std::string EncodeCheckRequest(const helpers::Config& config, const std::string& uuid,
                               const std::string& node_key) {
  // The JSON object keeps its keys sorted, which gives the name order whatever the order here. The
  // nonce is sent as text, so 1700000000000 becomes "1700000000000".
  nlohmann::json body = {
      {"activation_requested_nonce", std::to_string(config.ActivationRequestedNonce)},
      {"enroll_secret", config.AgentKey},
      {"hardware_uuid", uuid},
      {"node_key", node_key},
      {"owner_email", config.OwnerEmail},
  };
  // Indent -1 gives the compact form. With the replace handler, bytes that are not valid UTF-8
  // become the replacement character; the default handler would throw.
  return body.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

Result<bool> checkRegistrationUsing(const Result<http::ClientPtr>& client,
                                    const regions::Region& region, const std::string& uuid,
                                    const std::string& node_key, const helpers::Config& config,
                                    std::chrono::milliseconds time_limit) {
  std::string body = EncodeCheckRequest(config, uuid, node_key);
  if (!client) {
    return Fail(newRegistrationError(
        fmt::format("could not check registration: error constructing client ({})",
                    client.error().Message()),
        kOtherFailure));
  }
  auto [context, cancel] = Context::WithTimeout(Context::Background(), time_limit);
  http::Request request;
  request.method = "POST";
  request.url = regions::OsqueryURL(region) + "/check-registration";
  request.headers = {{"Content-Type", "application/json"}};
  request.body = std::move(body);
  request.context = context;
  auto response = (*client)->Do(request);
  cancel();
  // An expired time limit also ends up here, so it shares the transport code 106.
  if (!response) {
    return Fail(newRegistrationError(
        fmt::format("could not check registration: failed to fetch enrollment status ({})",
                    response.error().Message()),
        kTransportFailure));
  }

  // The answer is read by the same rules as every other JSON the agent
  // reads: keys match without regard to case.
  std::string status;
  // Decoding comes before the look at the HTTP code, so even a 200 fails with 100 when its body is
  // empty. Both {} and null decode and leave status empty.
  const helpers::JsonField fields[] = {{"status", &status}};
  if (auto decoded = helpers::DecodeJsonFields(response->body, fields); !decoded) {
    return Fail(
        newRegistrationError(fmt::format("could not check registration: invalid response ({})",
                                         decoded.error().Message()),
                             kOtherFailure));
  }

  // A 200 means registered even if the body carries a status text.
  if (response->status_code == 200) return true;
  if (!status.empty()) {
    // The key matches in any case, but the value must match exactly: "INVALID_DOMAIN" gives 104,
    // "invalid_domain" stays at 107.
    RegistratonErrorCode code = kOtherStatus;
    if (status == "DOMAIN_MISMATCH") code = kDomainMismatch;
    if (status == "INVALID_DOMAIN" || status == "UNSUPPORTED_DOMAIN") code = kInvalidDomain;
    return Fail(
        newRegistrationError(fmt::format("registration failed: error code {}", status), code));
  }
  return Fail(newRegistrationError(
      fmt::format("registration failed: request error {}", response->status_code), kOtherFailure));
}

int RunRegistrationCheck(int attempts, Env& env, std::ostream& out,
                         std::chrono::milliseconds request_time_limit) {
  auto uuid = helpers::GetUUID(env, out);
  if (!uuid) {
    out << "could not check registration: failed to get uuid - "
        << helpers::TerminalSafe(uuid.error().Message()) << "\n";
    return kUUIDFailure;
  }
  out << "Computer UUID: " << helpers::TerminalSafe(*uuid) << "\n";

  helpers::ConfigResult read = env.ReadConfig(helpers::NewDiscardLogger());
  if (read.error) {
    out << "could not check registration: failed to read config - "
        << helpers::TerminalSafe(read.error->Message()) << "\n";
    return kConfigFailure;
  }
  const helpers::Config& config = read.config;
  // This comes before the tests for missing values, so a dummy configuration passes without an
  // owner or region.
  if (config.AgentKey == kDummyToken) {
    out << "Skipping registration check.\n";
    return kRegistered;
  }
  // The pointers refer into read, which lives until the function returns. The order matters: the
  // first empty value is the one reported.
  const std::pair<const std::string*, const char*> required[] = {{&config.AgentKey, "AgentKey"},
                                                                 {&config.OwnerEmail, "OwnerEmail"},
                                                                 {&config.Region.str(), "Region"}};
  for (const auto& [value, name] : required) {
    if (value->empty()) {
      out << "could not check registration: " << name << " is missing\n";
      return kConfigFailure;
    }
  }
  // With 20 attempts, requests of up to 30 s and 19 pauses of 5 s can add up to 695 s, besides the
  // node key lookups.
  if (attempts < 1 || attempts > kMaxCheckAttempts) {
    out << "Attempts cannot be below 1 or more than 20\n";
    return kOtherFailure;
  }

  // Starts as success, so at least one attempt has to run before it means anything; the lower
  // bound above sees to that.
  RegistratonErrorCode last_code = kRegistered;
  bool skipped = false;
  // An error returned from here asks Retry for another attempt, and success ends the loop.
  auto attempt = [&]() -> Status {
    auto node_key = getNodeKey(env);
    if (!node_key) {
      out << "could not check registration: failed to read nodeKey - "
          << helpers::TerminalSafe(node_key.error().Message()) << "\n";
      last_code = kOtherFailure;
    } else if (*node_key == "MOCK") {
      out << "Skipping registration check.\n";
      // last_code alone cannot tell a skipped check from a confirmed one, and a skipped one must
      // not print the closing "registered" line.
      skipped = true;
      last_code = kRegistered;
      return {};
    } else {
      auto registered = checkRegistrationUsing(env.NewPinnedClient(), config.Region, *uuid,
                                               *node_key, config, request_time_limit);
      if (registered) {
        last_code = kRegistered;
      } else {
        // The service's error code and any reason phrase are outside text.
        out << helpers::TerminalSafe(registered.error().Message()) << "\n";
        const auto* record = registered.error().As<registrationError>();
        // An error without the expected record still needs a nonzero code, or the loop would take
        // it for success.
        last_code = record != nullptr ? record->errorCode : kOtherFailure;
      }
    }
    // Shows this attempt's line before the pause rather than after it.
    out.flush();
    if (last_code != kRegistered) return Fail(Error::New("agent is not yet registered"));
    return {};
  };
  (void)helpers::Retry(attempt, attempts, kCheckPause, SleepOf(env));
  if (skipped) return kRegistered;

  // Holds the last attempt's code: 103, then 104, then 100 exits with 100.
  if (last_code != kRegistered) {
    out << "This agent is not registered. Run 'zarvo-cli register' to start sending data to "
           "Zarvo.\n";
    return last_code;
  }
  out << "This agent is registered \u2713\n";
  return kRegistered;
}

void CheckRegistrationWithOsqueryServer(int attempts) {
  int status = RunRegistrationCheck(attempts, Env::Default(), std::cout);
  ExitNow(status);
}

}  // namespace zarvo::cli
