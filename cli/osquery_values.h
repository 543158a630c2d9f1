// Single values from osquery's tables over a fresh daemon client: the node
// key with which the daemon is enrolled, and the lookup behind it.
#pragma once

#include <string>
#include <string_view>

#include "foundation/errors/error.h"

namespace zarvo {
class Env;
}  // namespace zarvo

namespace zarvo::cli {

// The value of `column` in the first row of `table`, asked of the daemon
// through the env's osquery client (waiting paths::kOsquerySocketWait for its
// socket); one try, nothing printed. The socket and the process serving it
// must belong to root. Column and table are inserted into the SQL as they are.
Result<std::string> lookupOsqueryStringValue(Env& env, std::string_view column,
                                             std::string_view table);

// "node_key" of "osquery_info"; the empty text means not enrolled.
Result<std::string> getNodeKey(Env& env);

}  // namespace zarvo::cli
