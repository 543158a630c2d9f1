/*
 * Opens a connection to a daemon run by root and asks it for the host's uuid, retrying both steps.
 * The retries nest, because each attempt at the uuid opens its own client: a daemon that stays
 * down costs 5 x 4 = 20 openings and 15 + 4 = 19 pauses of 1 s, besides the waits for the socket.
 * The retried lambdas return just a status, so their results leave through captured locals.
 */
#include "foundation/osquery/identity.h"

#include <fmt/format.h>

#include "foundation/env/env.h"
#include "foundation/paths.h"
#include "foundation/retry/retry.h"
#include "foundation/terminate/terminate.h"

namespace zarvo::helpers {
namespace {

using namespace std::chrono_literals;

constexpr int kClientAttempts = 4;
constexpr std::chrono::milliseconds kClientPause = 1s;
constexpr int kUUIDAttempts = 5;
constexpr std::chrono::milliseconds kUUIDPause = 1s;

}  // namespace

Result<std::unique_ptr<osquery::Querier>> GetNewOsqueryClient(Env& env, std::ostream& out) {
  std::unique_ptr<osquery::Querier> held;
  Status status = Retry(
      [&]() -> Status {
        // Only a daemon running as root is believed about the device.
        auto opened =
            env.NewOsqueryClient(paths::kOsquerySocketWait, osquery::SocketTrust::kRootOnly);
        if (!opened) {
          held.reset();
          out << "Attempt to get new osquery client did not succeed " << opened.error().Message()
              << '\n'
              << std::flush;
          return Fail(opened.error());
        }
        held = std::move(*opened);
        return {};
      },
      kClientAttempts, kClientPause, SleepOf(env));
  if (!held) return Fail(status.error());
  out << "Succeeded in creating a new osquery client\n" << std::flush;
  return held;
}

Result<std::string> GetUUID(Env& env, std::ostream& out) {
  std::string uuid;
  Status status = Retry(
      [&]() -> Status {
        auto client = GetNewOsqueryClient(env, out);
        if (!client) {
          return Fail(
              Error::Wrap(client.error(), "Couldn't communicate with Zarvo Device Monitor"));
        }
        // The client is closed before the answer is examined, so each return below leaves no
        // connection behind.
        auto response = (*client)->QueryRaw("select uuid from osquery_info;");
        (*client)->Close();
        if (!response) {
          return Fail(
              Error::Wrap(response.error(), "Error when communicating with Zarvo Device Monitor"));
        }
        // An answer without a status or without a row names no host; the
        // attempt fails like any other so that it is retried.
        if (!response->status) return Fail(Error::New("Zarvo Device Monitor returned no status"));
        if (response->status->code != 0) {
          return Fail(Error::New(
              fmt::format("Zarvo Device Monitor returned error: {}", response->status->message)));
        }
        if (response->rows.empty())
          return Fail(Error::New("Zarvo Device Monitor returned no rows"));
        const auto& row = response->rows.front();
        auto found = row.find("uuid");
        // A row without a uuid column counts as success with an empty string and is not retried,
        // so callers have to expect an empty identifier.
        uuid = found != row.end() ? found->second : "";
        return {};
      },
      kUUIDAttempts, kUUIDPause, SleepOf(env));
  if (!status) return Fail(status.error());
  return uuid;
}

std::string GetUUIDDeprecated(Env& env, std::ostream& out) {
  auto uuid = GetUUID(env, out);
  // Reading the result below relies on the fatal path not returning.
  if (!uuid) Fatal(uuid.error().Message());
  return *uuid;
}

}  // namespace zarvo::helpers
