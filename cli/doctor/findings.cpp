/*
 * Turns checkup results into lines of text. Each of the four finding methods cleans its outside
 * text, marks it for the colour mode that holds at the time of the call, and hands it to Line.
 * checkupLogger lets shared code that expects a logger report through the same Findings, so its
 * errors appear among the checkup's own lines.
 */
#include "cli/doctor/findings.h"

#include <fmt/format.h>

#include "cli/output.h"
#include "foundation/text/terminal_safe.h"

namespace zarvo::cli::doctor {

// Findings carry outside text (service answers, error texts): it is made
// safe for the terminal before it is painted.

void Findings::checkupError(std::string_view raw) {
  const std::string message = helpers::TerminalSafe(raw);
  if (ColorsEnabled()) {
    Line(Paint(message, Color::kRed));
  } else {
    Line(fmt::format("{}{}", kErrorPrefix, message));
  }
}

void Findings::checkupWarning(std::string_view raw) {
  const std::string message = helpers::TerminalSafe(raw);
  if (ColorsEnabled()) {
    Line(Paint(fmt::format("{}{}", kWarningSymbol, message), Color::kYellow));
  } else {
    Line(fmt::format("{}{}", kWarningPrefix, message));
  }
}

void Findings::checkupHealthy(std::string_view raw) {
  const std::string message = helpers::TerminalSafe(raw);
  if (ColorsEnabled()) {
    Line(Paint(fmt::format("{}{}", kHealthySymbol, message), Color::kCyan));
  } else {
    Line(fmt::format("{}{}", kHealthyPrefix, message));
  }
}

void Findings::checkupKeyValue(std::string_view key, std::string_view raw) {
  const std::string value = helpers::TerminalSafe(raw);
  std::string_view prefix = ColorsEnabled() ? kKeyValueIndent : kInfoPrefix;
  // Emptiness is judged after cleaning; in plain mode an empty value for the key "User email"
  // gives "INFO: User email: [none]".
  Line(fmt::format("{}{}: {}", prefix, key, value.empty() ? kNoValue : std::string_view(value)));
}

void Findings::Line(std::string_view text) {
  *out_ << text << '\n';
  // Flushed per line, so what was written is already out if the process ends abruptly.
  out_->flush();
}

void checkupLogger::Error(const std::optional<zarvo::Error>& error,
                          std::initializer_list<helpers::LogValue>, std::source_location) {
  // An absent error has no text to show.
  if (error) findings_->checkupError(error->Message());
}

void checkupLogger::ErrorString(std::string_view text, std::initializer_list<helpers::LogValue>,
                                std::source_location) {
  findings_->checkupError(text);
}

void checkupLogger::Log(std::initializer_list<helpers::LogValue>, std::source_location) {}

helpers::LoggerPtr NewCheckupLogger(Findings& findings) {
  // The logger keeps a plain pointer, so `findings` must outlive the holders of the logger.
  return std::make_shared<checkupLogger>(findings);
}

}  // namespace zarvo::cli::doctor
