#include "foundation/json/markup_escape.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <utility>

#include <string>

namespace zarvo::helpers {
namespace {

TEST(EscapeMarkupCharactersTest, EscapesMarkupAndOnRequestLineSeparators) {
  struct Case {
    std::string json;
    std::string kept;     // LineSeparators::kKeep
    std::string escaped;  // LineSeparators::kEscape
  };
  const Case cases[] = {
      {R"({"a":"plain é"})", R"({"a":"plain é"})", R"({"a":"plain é"})"},
      {R"(["<b>&amp;</b>"])", R"(["\u003cb\u003e\u0026amp;\u003c/b\u003e"])",
       R"(["\u003cb\u003e\u0026amp;\u003c/b\u003e"])"},
      {"[\"a\u2028b\u2029c\"]", "[\"a\u2028b\u2029c\"]", R"(["a\u2028b\u2029c"])"},
      // Other characters that share the leading bytes stay as they are.
      {"[\"\u2027\u202a\u20ac\"]", "[\"\u2027\u202a\u20ac\"]", "[\"\u2027\u202a\u20ac\"]"},
      // A sequence cut short at the end is not read past the text.
      {"\"\xE2\x80", "\"\xE2\x80", "\"\xE2\x80"},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(EscapeMarkupCharacters(c.json, LineSeparators::kKeep), c.kept) << c.json;
    EXPECT_EQ(EscapeMarkupCharacters(c.json, LineSeparators::kEscape), c.escaped) << c.json;
  }
}

TEST(EscapeC1ControlsTest, WritesDelAndC1ControlsAsEscapes) {
  const std::pair<std::string, std::string> cases[] = {
      {"[\"a\u0080b\u009bc\x7f\"]", R"(["a\u0080b\u009bc\u007f"])"},
      // Neighbours of the range stay as they are: U+007E, U+00A0, U+00C2 é.
      {"[\"~\u00a0\u00c2\u00e9\"]", "[\"~\u00a0\u00c2\u00e9\"]"},
      {"\"\xC2", "\"\xC2"},
      {"", ""},
  };
  for (const auto& [json, escaped] : cases) EXPECT_EQ(EscapeC1Controls(json), escaped) << json;
}

TEST(QuoteJsonTextTest, QuotesWellFormedTextAndRefusesTheRest) {
  const std::pair<std::string, std::optional<std::string>> cases[] = {
      {"", R"("")"},
      {"key-123", R"("key-123")"},
      {"q\"b\\s/", R"("q\"b\\s/")"},
      {"\b\f\n\r\t\x01\x1f", R"("\b\f\n\r\t\u0001\u001f")"},
      {"<a>&", R"("\u003ca\u003e\u0026")"},
      {"a\u2028b\u2029", R"("a\u2028b\u2029")"},
      // DEL, C1 controls and other text stay as they are.
      {"\x7f\u0085é\U0001F600", "\"\x7f\u0085é\U0001F600\""},
      // Not UTF-8: a stray continuation, a cut sequence, an overlong form, a
      // surrogate, a code point above U+10FFFF.
      {"\x80", std::nullopt},
      {"a\xE2\x80", std::nullopt},
      {"\xC0\xAF", std::nullopt},
      {"\xED\xA0\x80", std::nullopt},
      {"\xF4\x90\x80\x80", std::nullopt},
  };
  for (const auto& [text, quoted] : cases) {
    EXPECT_EQ(QuoteJsonText(text, LineSeparators::kEscape), quoted) << text;
  }
  EXPECT_EQ(QuoteJsonText("\u2028", LineSeparators::kKeep), "\"\u2028\"");
}

}  // namespace
}  // namespace zarvo::helpers
