/*
 * Wraps text in ANSI escape sequences, or returns it plain, depending on one process-wide flag
 * that Init sets. FormatVersion does not consult the flag.
 */
#include "cli/output.h"

#include <atomic>

#include <fmt/format.h>

namespace zarvo::cli {
namespace {

// Starts as true, so text painted before Init is coloured. Being atomic, it can be read by one
// thread while another sets it.
std::atomic<bool> colors_enabled{true};

int Code(Color color) {
  switch (color) {
    case Color::kBold:
      return 1;
    case Color::kRed:
      return 31;
    case Color::kYellow:
      return 33;
    case Color::kCyan:
      return 36;
    case Color::kBrightGreen:
      return 92;
    case Color::kBrightYellow:
      return 93;
    case Color::kBrightBlue:
      return 94;
    case Color::kBrightMagenta:
      return 95;
  }
  // Reached only by a value outside the enumeration; code 0 is the plain reset.
  return 0;
}

}  // namespace

void Init(bool no_color) { colors_enabled = !no_color; }

bool ColorsEnabled() { return colors_enabled; }

std::string Paint(std::string_view text, Color color) {
  if (!colors_enabled) return std::string(text);
  return fmt::format("\x1b[{}m{}\x1b[0m", Code(color), text);
}

std::string PaintBold(std::string_view text, Color color) {
  if (!colors_enabled) return std::string(text);
  // Bold is already the first code, so without this case the sequence would read "1;1".
  if (color == Color::kBold) return Paint(text, color);
  return fmt::format("\x1b[{};{}m{}\x1b[0m", Code(Color::kBold), Code(color), text);
}

std::string FormatVersion(std::string_view version, std::string_view environment) {
  if (environment == "prod") return std::string(version);
  return fmt::format("{}-({})", version, environment);
}

}  // namespace zarvo::cli
