// Text from outside (service answers, osquery rows, signed metadata, HTTP
// reason phrases) made safe to print on a terminal, which would otherwise
// act on the control characters in it: retitle the window, clear the
// screen, move the cursor, paint, or, on a UTF-8 terminal, take the C1
// controls for escape sequences.
#pragma once

#include <string>
#include <string_view>

namespace zarvo::helpers {

// `text` with each C0 control but tab and line feed, and DEL, written as
// "\x" and two lower-case hex digits ("\x1b"), each C1 control (U+0080 to
// U+009F) as "\u0080" to "\u009f", and each byte that does not start a
// valid UTF-8 sequence as U+FFFD. Everything else, backslashes included,
// stays as it is. Apply it to outside text before it is painted: the
// program's own colours are added afterwards and stay untouched.
std::string TerminalSafe(std::string_view text);

}  // namespace zarvo::helpers
