// One row of an osquery answer, from the daemon or from its shell.
#pragma once

#include <map>
#include <string>

namespace zarvo::osquery {

// Column name to text.
using Row = std::map<std::string, std::string>;

}  // namespace zarvo::osquery
