// The extension's command line, as osquery starts its extensions:
//   osquery-zarvo.ext [--verbose] --socket PATH --timeout SECONDS --interval SECONDS
// Each option after one or two dashes, a value after a blank or "=".
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace zarvo::extension {

struct Options {
  std::string socket;
  int64_t timeout_seconds = 0;
  int64_t interval = 0;  // accepted and not used
  bool verbose = false;  // accepted and not used
};

struct ParsedOptions {
  enum class Outcome { kRun, kHelp, kUsageError };
  Outcome outcome = Outcome::kRun;
  Options options;
  // For kHelp and kUsageError: what to print on standard error.
  std::string text;
};

// `args` without the program name.
ParsedOptions ParseOptions(const std::vector<std::string>& args, const std::string& program);

// The option list.
std::string OptionList(const std::string& program);

// Exit statuses of the two non-running outcomes.
inline constexpr int kHelpStatus = 0;
inline constexpr int kUsageErrorStatus = 2;

}  // namespace zarvo::extension
