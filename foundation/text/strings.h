// Small string helpers shared by every module: ASCII only, locale-free.
#pragma once

#include <string>
#include <string_view>

namespace zarvo::text {

// The characters std::isspace accepts in the "C" locale.
inline constexpr std::string_view kAsciiSpace = " \t\n\v\f\r";

// `text` without the leading and trailing characters found in `set`.
std::string_view Trim(std::string_view text, std::string_view set = kAsciiSpace);

// Whether `a` and `b` are equal when ASCII letters are compared without case
// (header names, host names).
bool EqualsIgnoreCase(std::string_view a, std::string_view b);

// `text` with its ASCII capitals in lower case (URL schemes, host names).
std::string ToLower(std::string_view text);

}  // namespace zarvo::text
