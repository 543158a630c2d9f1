// The doctor's output facility: every checkup reports through these four
// kinds of finding, painted or prefixed according to the colour mode that
// Init set (cli/output.h).
#pragma once

#include <initializer_list>
#include <memory>
#include <optional>
#include <ostream>
#include <source_location>
#include <string_view>

#include "foundation/logging/logger.h"

namespace zarvo::cli::doctor {

// Prefixes of the findings with colours on; the warning sign carries the
// emoji variation selector.
inline constexpr std::string_view kWarningSymbol = "\u26a0\ufe0f  ";
inline constexpr std::string_view kHealthySymbol = "\u2705  ";
inline constexpr std::string_view kKeyValueIndent = "    ";
// Prefixes with colours off.
inline constexpr std::string_view kErrorPrefix = "ERROR: ";
inline constexpr std::string_view kWarningPrefix = "WARNING: ";
inline constexpr std::string_view kHealthyPrefix = "SUCCESS: ";
inline constexpr std::string_view kInfoPrefix = "INFO: ";
// Shown in place of an empty value.
inline constexpr std::string_view kNoValue = "[none]";

// Writes one line per call to `out` (standard output in the program), so the
// lines of checkups and of the operations they call keep their order.
class Findings {
 public:
  explicit Findings(std::ostream& out) : out_(&out) {}

  void checkupError(std::string_view message);
  void checkupWarning(std::string_view message);
  void checkupHealthy(std::string_view message);
  void checkupKeyValue(std::string_view key, std::string_view value);
  // A line as it is, for the doctor's own lines.
  void Line(std::string_view text);

 private:
  std::ostream* out_;
};

// A Logger for shared code called by checkups: errors it logs become error
// findings; plain log calls and every key/value pair are dropped.
class checkupLogger final : public helpers::Logger {
 public:
  explicit checkupLogger(Findings& findings) : findings_(&findings) {}

  void Error(const std::optional<zarvo::Error>& error,
             std::initializer_list<helpers::LogValue> pairs, std::source_location caller) override;
  void ErrorString(std::string_view text, std::initializer_list<helpers::LogValue> pairs,
                   std::source_location caller) override;
  void Log(std::initializer_list<helpers::LogValue> pairs, std::source_location caller) override;

 private:
  Findings* findings_;
};

helpers::LoggerPtr NewCheckupLogger(Findings& findings);

}  // namespace zarvo::cli::doctor
