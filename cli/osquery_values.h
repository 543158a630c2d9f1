// Single values from osquery's tables over a fresh daemon client: the node
// key with which the daemon is enrolled, and the lookup behind it.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "foundation/errors/error.h"

namespace zarvo {
class Env;
}  // namespace zarvo

namespace zarvo::cli {

// The value of `column` in the first row of `table`, asked of the daemon on
// `socket_path` within `open_timeout`; one try, nothing printed. The socket
// and the process serving it must belong to root. Column and table are
// inserted into the SQL as they are.
Result<std::string> lookupOsqueryStringValue(const std::string& socket_path,
                                             std::chrono::milliseconds open_timeout,
                                             std::string_view column, std::string_view table);

// "node_key" of "osquery_info" on helpers::SocketPath() with
// paths::kOsquerySocketWait as the open time-out; the empty text means not enrolled.
Result<std::string> getNodeKey();
Result<std::string> getNodeKeyAt(const std::string& socket_path,
                                 std::chrono::milliseconds open_timeout);

// The node key through the env's osquery client (root's socket).
Result<std::string> getNodeKey(Env& env);

}  // namespace zarvo::cli
