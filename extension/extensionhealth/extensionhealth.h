// zarvo_version_info: the build identity of the running extension.
#pragma once

#include <vector>

#include "extension/server/table_plugin.h"

namespace zarvo::extensionhealth {

// Exactly one row (commit, version, environment, build_os); the
// constraints are ignored.
Result<std::vector<extension::Row>> Generate(const Context& context,
                                             const extension::Constraints& constraints);

}  // namespace zarvo::extensionhealth
