#include "foundation/osquery/identity.h"

#include <iostream>
#include <optional>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/exec/vetting.h"
#include "foundation/terminate/terminate.h"

namespace zarvo::helpers {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kAgentDirectory = "/var/zarvo/";

constexpr int kClientAttempts = 4;
constexpr std::chrono::milliseconds kClientPause = 1s;
constexpr int kUUIDAttempts = 5;
constexpr std::chrono::milliseconds kUUIDPause = 1s;

std::ostream& Out(const DaemonAccess& access) {
  return access.out != nullptr ? *access.out : std::cout;
}

// Releases a context's resources on every return path.
class CancelOnExit {
 public:
  explicit CancelOnExit(Context::CancelFunc cancel) : cancel_(std::move(cancel)) {}
  ~CancelOnExit() { cancel_(); }
  CancelOnExit(const CancelOnExit&) = delete;
  CancelOnExit& operator=(const CancelOnExit&) = delete;

 private:
  Context::CancelFunc cancel_;
};

}  // namespace

Result<std::vector<osquery::Row>> DecodeShellRows(const std::string& output) {
  nlohmann::json parsed;
  try {
    parsed = nlohmann::json::parse(output);
  } catch (const nlohmann::json::exception& e) {
    return Fail(Error::Plain(e.what()));
  }
  auto shape_error = [](const nlohmann::json& found) {
    return Fail(Error::Plain(
        fmt::format("expected an array of objects with text values, found {}", found.type_name())));
  };
  if (!parsed.is_array()) return shape_error(parsed);
  std::vector<osquery::Row> rows;
  for (const auto& item : parsed) {
    if (!item.is_object()) return shape_error(item);
    osquery::Row row;
    for (const auto& [key, value] : item.items()) {
      if (!value.is_string()) return shape_error(value);
      row.emplace(key, value.get<std::string>());
    }
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string SocketPath() { return std::string(kAgentDirectory) + "osquery.em"; }
std::string OsquerydPath() { return std::string(kAgentDirectory) + "osqueryd"; }
std::string OsqueryDatabasePath() { return std::string(kAgentDirectory) + "osquery.db"; }

DaemonAccess RealDaemonAccess() { return DaemonAccess{SocketPath(), 10s, RealSleep, &std::cout}; }

Result<std::unique_ptr<osquery::DaemonClient>> getNewOsqueryClient(const DaemonAccess& access) {
  std::ostream& out = Out(access);
  std::unique_ptr<osquery::DaemonClient> held;
  Status status = Retry(
      [&]() -> Status {
        auto opened = osquery::DaemonClient::OpenTrusted(access.socket_path, access.open_timeout,
                                                         access.trusted_owner);
        if (!opened) {
          held.reset();
          out << "Attempt to get new osquery client did not succeed " << opened.error().Message()
              << std::endl;
          return Fail(opened.error());
        }
        held = std::move(*opened);
        return {};
      },
      kClientAttempts, kClientPause, access.sleep);
  if (!held) return Fail(status.error());
  out << "Succeeded in creating a new osquery client" << std::endl;
  return held;
}

Result<std::unique_ptr<osquery::DaemonClient>> GetNewOsqueryClient() {
  return getNewOsqueryClient(RealDaemonAccess());
}

Result<std::string> getUUID(const DaemonAccess& access) {
  std::string uuid;
  Status status = Retry(
      [&]() -> Status {
        auto client = getNewOsqueryClient(access);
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
      kUUIDAttempts, kUUIDPause, access.sleep);
  if (!status) return Fail(status.error());
  return uuid;
}

Result<std::string> GetUUID() { return getUUID(RealDaemonAccess()); }

std::string getUUIDDeprecated(const DaemonAccess& access) {
  auto uuid = getUUID(access);
  if (!uuid) Fatal(uuid.error().Message());
  return *uuid;
}

std::string GetUUIDDeprecated() { return getUUIDDeprecated(RealDaemonAccess()); }

ShellRun RealShellRun() {
  return ShellRun{OsquerydPath(), OsqueryDatabasePath(), 10s, CmdCheckExecContext};
}

Result<std::string> getHardwareUUID(bool use_database, const ShellRun& run) {
  auto [context, cancel] = Context::WithTimeout(Context::Background(), run.deadline);
  CancelOnExit release(cancel);

  std::vector<std::string> args = {"--config_path",    "/dev/null",
                                   "--disable_events", "-S",
                                   "--json",           "select uuid from system_info"};
  if (use_database) {
    args.push_back("--database_path");
    args.push_back(run.database_path);
  } else {
    args.push_back("--disable-database");
  }

  auto command = run.make_command(context, run.osqueryd_path, std::move(args));
  if (!command) return Fail(Error::Wrap(command.error(), "unable to execute interactive osquery"));
  auto output = command->Output();
  if (!output) return Fail(Error::Wrap(output.error(), "unable to execute interactive osquery"));

  auto rows = DecodeShellRows(*output);
  if (!rows) return Fail(Error::Wrap(rows.error(), "could not parse JSON"));
  if (rows->size() != 1) return Fail(Error::New("invalid result set"));
  const auto& row = rows->front();
  auto found = row.find("uuid");
  return found != row.end() ? found->second : std::string();
}

Result<std::string> GetHardwareUUID(bool use_database) {
  return getHardwareUUID(use_database, RealShellRun());
}

}  // namespace zarvo::helpers
