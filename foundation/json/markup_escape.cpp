#include "foundation/json/markup_escape.h"

#include <nlohmann/json.hpp>

namespace zarvo::helpers {

std::string EscapeMarkupCharacters(std::string json, LineSeparators separators) {
  const bool escape_separators = separators == LineSeparators::kEscape;
  // U+2028 and U+2029 are E2 80 A8 and E2 80 A9 in UTF-8.
  auto is_separator = [&](size_t i) {
    return json[i] == '\xE2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
           (json[i + 2] == '\xA8' || json[i + 2] == '\xA9');
  };
  auto needs_escape = [&](size_t i) {
    const char c = json[i];
    if (c == '<' || c == '>' || c == '&') return true;
    return escape_separators && is_separator(i);
  };
  size_t i = 0;
  while (i < json.size() && !needs_escape(i)) ++i;
  if (i == json.size()) return json;

  std::string out;
  out.reserve(json.size() + 64);
  out.append(json, 0, i);
  while (i < json.size()) {
    if (!needs_escape(i)) {
      out += json[i++];
      continue;
    }
    switch (json[i]) {
      case '<':
        out += "\\u003c";
        break;
      case '>':
        out += "\\u003e";
        break;
      case '&':
        out += "\\u0026";
        break;
      default:
        // Of the sequences that need an escape only a separator gets here, so its third byte
        // decides. Two bytes are skipped here, the last one below.
        out += json[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
        i += 2;
        break;
    }
    ++i;
  }
  return out;
}

std::string EscapeC1Controls(std::string json) {
  // U+0080 to U+009F are C2 80 to C2 9F in UTF-8.
  auto is_c1 = [&](size_t i) {
    return json[i] == '\xC2' && i + 1 < json.size() &&
           static_cast<unsigned char>(json[i + 1]) >= 0x80 &&
           static_cast<unsigned char>(json[i + 1]) <= 0x9F;
  };
  auto needs_escape = [&](size_t i) { return json[i] == '\x7F' || is_c1(i); };
  size_t i = 0;
  while (i < json.size() && !needs_escape(i)) ++i;
  if (i == json.size()) return json;

  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(json.size() + 32);
  out.append(json, 0, i);
  while (i < json.size()) {
    if (!needs_escape(i)) {
      out += json[i++];
      continue;
    }
    const auto code = json[i] == '\x7F' ? 0x7F : static_cast<unsigned char>(json[i + 1]);
    out += "\\u00";
    out += kHex[code >> 4];
    out += kHex[code & 0xF];
    i += json[i] == '\x7F' ? 1 : 2;
  }
  return out;
}

std::optional<std::string> QuoteJsonText(std::string_view text, LineSeparators separators) {
  std::string quoted;
  try {
    quoted = nlohmann::json(std::string(text))
                 .dump(-1, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const nlohmann::json::type_error&) {
    return std::nullopt;  // not valid UTF-8
  }
  return EscapeMarkupCharacters(std::move(quoted), separators);
}

}  // namespace zarvo::helpers
