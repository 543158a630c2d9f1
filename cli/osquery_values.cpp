#include "cli/osquery_values.h"

#include "foundation/env/env.h"

#include <fmt/format.h>

#include "foundation/osquery/daemon_client.h"
#include "foundation/osquery/identity.h"
#include "foundation/paths.h"

namespace zarvo::cli {

Result<std::string> lookupOsqueryStringValue(const std::string& socket_path,
                                             std::chrono::milliseconds open_timeout,
                                             std::string_view column, std::string_view table) {
  // Only a daemon running as root is believed about the node key.
  auto client = osquery::DaemonClient::OpenTrusted(socket_path, open_timeout);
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

Result<std::string> getNodeKeyAt(const std::string& socket_path,
                                 std::chrono::milliseconds open_timeout) {
  return lookupOsqueryStringValue(socket_path, open_timeout, "node_key", "osquery_info");
}

Result<std::string> getNodeKey() {
  return getNodeKeyAt(helpers::SocketPath(), paths::kOsquerySocketWait);
}

Result<std::string> getNodeKey(Env& env) {
  return getNodeKeyAt(env.Places().osquery_socket, paths::kOsquerySocketWait);
}

}  // namespace zarvo::cli
