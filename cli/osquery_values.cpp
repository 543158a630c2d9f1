#include "cli/osquery_values.h"

#include <fmt/format.h>

#include "foundation/env/env.h"
#include "foundation/paths.h"

namespace zarvo::cli {

Result<std::string> lookupOsqueryStringValue(Env& env, std::string_view column,
                                             std::string_view table) {
  // Only a daemon running as root is believed about the node key.
  auto client = env.NewOsqueryClient(paths::kOsquerySocketWait, osquery::SocketTrust::kRootOnly);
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

Result<std::string> getNodeKey(Env& env) {
  return lookupOsqueryStringValue(env, "node_key", "osquery_info");
}

}  // namespace zarvo::cli
