// Encoded JSON made safe to embed in HTML and scripts, the form the service
// and earlier agents write.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace zarvo::helpers {

// Whether U+2028 and U+2029, which some readers of JSON take for line ends,
// are escaped along with <, > and &.
enum class LineSeparators { kKeep, kEscape };

// Writes <, > and & in encoded JSON as \u003c, \u003e and \u0026 (and U+2028
// and U+2029 as \u2028 and \u2029 when asked). In encoded JSON these
// characters appear only inside strings, where the escapes read back as the
// same text.
std::string EscapeMarkupCharacters(std::string json, LineSeparators separators);

// Writes DEL and the C1 controls (U+0080 to U+009F) in encoded JSON as
// \u007f and \u0080 to \u009f, which encoders leave raw but a terminal may
// act on. They too appear only inside strings.
std::string EscapeC1Controls(std::string json);

// `text` as a JSON string literal, or nothing when it is not well-formed UTF-8
// (overlong forms, surrogates and code points above U+10FFFF are refused).
// The usual escapes and \u00XX for other controls below U+0020; <, > and &,
// and U+2028 and U+2029 when asked, as EscapeMarkupCharacters writes them.
// Other characters, DEL and the C1 controls among them, stay as they are.
std::optional<std::string> QuoteJsonText(std::string_view text, LineSeparators separators);

}  // namespace zarvo::helpers
