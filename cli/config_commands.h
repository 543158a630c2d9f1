// `zarvo-cli config` and `zarvo-cli config update --base64=<code>`.
#pragma once

#include <string>
#include <string_view>

#include "foundation/errors/error.h"

namespace zarvo::cli {

// A credential as it may be shown: every character (UTF-8) but the last
// four replaced by "*"; four or fewer characters all "*"; empty stays empty.
std::string MaskedSecret(std::string_view secret);

// Prints the configuration (agent key masked) in the file's layout plus a
// line feed; ends fatally when it cannot be read.
void PrintConfig();

// Replaces key, owner and region from a configuration code.
Status UpdateConfigWithRegistrationKey(const std::string& code);

}  // namespace zarvo::cli
