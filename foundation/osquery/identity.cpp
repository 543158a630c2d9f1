#include "foundation/osquery/identity.h"

#include "foundation/env/env.h"

#include <iostream>
#include <optional>

#include <fmt/format.h>

#include "foundation/paths.h"
#include "foundation/terminate/terminate.h"

namespace zarvo::helpers {
namespace {

using namespace std::chrono_literals;

constexpr int kClientAttempts = 4;
constexpr std::chrono::milliseconds kClientPause = 1s;
constexpr int kUUIDAttempts = 5;
constexpr std::chrono::milliseconds kUUIDPause = 1s;

std::ostream& Out(const DaemonAccess& access) {
  return access.out != nullptr ? *access.out : std::cout;
}

}  // namespace

std::string SocketPath() { return paths::kOsquerySocket; }

DaemonAccess RealDaemonAccess() {
  return DaemonAccess{SocketPath(), paths::kOsquerySocketWait, RealSleep, &std::cout};
}

namespace {

// Opens a client with `open` in 4 attempts 1 s apart, printing a line for
// each failed attempt and one on success.
template <typename Open>
auto OpenWithAttempts(Open open, const SleepFunc& sleep, std::ostream& out) -> decltype(open()) {
  typename decltype(open())::value_type held;
  Status status = Retry(
      [&]() -> Status {
        auto opened = open();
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
      kClientAttempts, kClientPause, sleep);
  if (!held) return Fail(status.error());
  out << "Succeeded in creating a new osquery client\n" << std::flush;
  return held;
}

// The host identifier through clients that `open_client` gives, 5 attempts
// 1 s apart.
template <typename OpenClient>
Result<std::string> UUIDThrough(OpenClient open_client, const SleepFunc& sleep) {
  std::string uuid;
  Status status = Retry(
      [&]() -> Status {
        auto client = open_client();
        if (!client) {
          return Fail(
              Error::Wrap(client.error(), "Couldn't communicate with Zarvo Device Monitor"));
        }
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
        uuid = found != row.end() ? found->second : "";
        return {};
      },
      kUUIDAttempts, kUUIDPause, sleep);
  if (!status) return Fail(status.error());
  return uuid;
}

}  // namespace

Result<std::unique_ptr<osquery::DaemonClient>> getNewOsqueryClientWith(const DaemonAccess& access) {
  return OpenWithAttempts(
      [&] {
        return osquery::DaemonClient::OpenTrusted(access.socket_path, access.open_timeout,
                                                  access.trusted_owner);
      },
      access.sleep, Out(access));
}

Result<std::unique_ptr<osquery::DaemonClient>> GetNewOsqueryClient() {
  return getNewOsqueryClientWith(RealDaemonAccess());
}

Result<std::string> getUUIDWith(const DaemonAccess& access) {
  return UUIDThrough([&] { return getNewOsqueryClientWith(access); }, access.sleep);
}

namespace {
DaemonAccess AccessOf(Env& env) {
  return DaemonAccess{env.Places().osquery_socket, paths::kOsquerySocketWait, SleepOf(env),
                      &std::cout};
}
}  // namespace

Result<std::unique_ptr<osquery::DaemonClient>> GetNewOsqueryClient(Env& env) {
  return getNewOsqueryClientWith(AccessOf(env));
}
Result<std::string> GetUUID(Env& env) {
  SleepFunc sleep = SleepOf(env);
  return UUIDThrough(
      [&] {
        return OpenWithAttempts(
            [&] {
              return env.NewOsqueryClient(paths::kOsquerySocketWait,
                                          osquery::SocketTrust::kRootOnly);
            },
            sleep, std::cout);
      },
      sleep);
}
std::string GetUUIDDeprecated(Env& env) { return getUUIDDeprecatedWith(AccessOf(env)); }

Result<std::string> GetUUID() { return getUUIDWith(RealDaemonAccess()); }

std::string getUUIDDeprecatedWith(const DaemonAccess& access) {
  auto uuid = getUUIDWith(access);
  if (!uuid) Fatal(uuid.error().Message());
  return *uuid;
}

std::string GetUUIDDeprecated() { return getUUIDDeprecatedWith(RealDaemonAccess()); }

}  // namespace zarvo::helpers
