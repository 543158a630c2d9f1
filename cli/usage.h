// The usage text of zarvo-cli: the help screen and the grammar of its
// command line.
#pragma once

#include <string>

namespace zarvo::cli {

// The whole usage text, lines joined by "\n", no final line feed.
const std::string& UsageText();
// The "Usage:" section (from "Usage:" to the last usage line).
std::string UsageSection();

}  // namespace zarvo::cli
