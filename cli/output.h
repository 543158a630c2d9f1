// The colour mode of zarvo-cli's output, set once at start-up by Init.
#pragma once

#include <string>
#include <string_view>

namespace zarvo::cli {

enum class Color {
  kBold,
  kRed,
  kYellow,
  kCyan,
  kBrightGreen,
  kBrightYellow,
  kBrightBlue,
  kBrightMagenta
};

// Sets the output mode for the rest of the run: colours on unless no_color.
void Init(bool no_color);
bool ColorsEnabled();

// Wraps `text` as ESC[<codes>m text ESC[0m when colours are on; returns it
// unchanged when they are off.
std::string Paint(std::string_view text, Color color);
// Bold together with a colour: codes "1;<colour>".
std::string PaintBold(std::string_view text, Color color);

// "2.18.0" in prod, else "2.18.0-(<environment>)".
std::string FormatVersion(std::string_view version, std::string_view environment);

}  // namespace zarvo::cli
