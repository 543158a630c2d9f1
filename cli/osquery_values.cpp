#include "cli/osquery_values.h"

#include "foundation/env/env.h"

#include <fmt/format.h>

#include "foundation/osquery/daemon_client.h"
#include "foundation/osquery/identity.h"
#include "foundation/paths.h"

namespace zarvo::cli {

namespace {

// The value of `column` in the first row of `table` through an opened client.
Result<std::string> FirstValue(Result<std::unique_ptr<osquery::Querier>> client,
                               std::string_view column, std::string_view table) {
  if (!client) return Fail(Error::Wrap(client.error(), "Unable to connect to osquery."));
  auto response = (*client)->QueryRaw(fmt::format("select {} from {};", column, table));
  (*client)->Close();
  if (!response) return Fail(Error::Wrap(response.error(), "Error communicating with osqueryd."));
  // An answer without a status is refused rather than read as a success.
  if (!response->status) return Fail(Error::New("query returned nil status"));
  if (response->status->code != 0) return Fail(Error::New(response->status->message));
  if (response->rows.empty()) return Fail(Error::New(fmt::format("no entries in table {}", table)));
  const auto& row = response->rows.front();
  auto found = row.find(std::string(column));
  return found != row.end() ? found->second : std::string();
}

}  // namespace

Result<std::string> lookupOsqueryStringValue(const std::string& socket_path,
                                             std::chrono::milliseconds open_timeout,
                                             std::string_view column, std::string_view table) {
  // Only a daemon running as root is believed about the node key.
  auto opened = osquery::DaemonClient::OpenTrusted(socket_path, open_timeout);
  if (!opened) return FirstValue(Fail(opened.error()), column, table);
  return FirstValue(std::unique_ptr<osquery::Querier>(std::move(*opened)), column, table);
}

Result<std::string> getNodeKeyAt(const std::string& socket_path,
                                 std::chrono::milliseconds open_timeout) {
  return lookupOsqueryStringValue(socket_path, open_timeout, "node_key", "osquery_info");
}

Result<std::string> getNodeKey() {
  return getNodeKeyAt(helpers::SocketPath(), paths::kOsquerySocketWait);
}

Result<std::string> getNodeKey(Env& env) {
  // Only a daemon running as root is believed about the node key.
  return FirstValue(
      env.NewOsqueryClient(paths::kOsquerySocketWait, osquery::SocketTrust::kRootOnly), "node_key",
      "osquery_info");
}

}  // namespace zarvo::cli
