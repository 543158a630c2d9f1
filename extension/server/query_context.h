// The "context" that osquery sends with a "generate" request: compact JSON
// whose "constraints" list the WHERE terms passed on for each column.
#pragma once

#include <string_view>

#include "extension/server/table_plugin.h"
#include "foundation/errors/error.h"

namespace zarvo::extension {

// {"constraints":[{"name":C,"list":[{"op":N,"expr":S},...],"affinity":T},...], ...}
// Keys other than "constraints" are ignored; columns with an empty list
// have no entry in the result.
Result<Constraints> ParseQueryContext(std::string_view json_text);

}  // namespace zarvo::extension
