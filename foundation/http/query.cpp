/*
 * Builds the escaped text in one pass over the bytes, with explicit character ranges that do not
 * depend on the locale.
 */
#include "foundation/http/query.h"

#include <fmt/format.h>

namespace zarvo::http {

std::string QueryEscape(std::string_view value) {
  std::string escaped;
  escaped.reserve(value.size());
  // Unsigned, so that a byte such as 0xC3 formats as "%C3" and not as a negative number.
  for (unsigned char c : value) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      escaped += static_cast<char>(c);
    } else if (c == ' ') {
      escaped += '+';
    } else {
      escaped += fmt::format("%{:02X}", c);
    }
  }
  return escaped;
}

}  // namespace zarvo::http
