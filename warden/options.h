// warden's command line: none to supervise; --help and --version answer and
// end without supervising anything.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace zarvo::warden {

struct Invocation {
  enum class Kind { kSupervise, kPrint, kUsageError };
  Kind kind = Kind::kSupervise;
  // What to print: on standard output for kPrint, standard error for kUsageError.
  std::string text;
};

// `version` is the text --version prints.
Invocation ParseArguments(const std::vector<std::string>& args, std::string_view version);

// "2.18.0", or "2.18.0-(dev)" outside the production environment (as zarvo-cli
// --version prints it).
std::string VersionText(std::string_view version, std::string_view environment);

}  // namespace zarvo::warden
