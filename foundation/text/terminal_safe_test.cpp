#include "foundation/text/terminal_safe.h"

#include <gtest/gtest.h>

#include <string>

namespace zarvo::helpers {
namespace {

TEST(TerminalSafeTest, ControlsAreShownAndInvalidBytesReplaced) {
  struct Case {
    std::string text, safe;
  };
  const Case cases[] = {
      {"plain text, é, 日本, \U0001F600", "plain text, é, 日本, \U0001F600"},
      {"tab\tand\nline feed", "tab\tand\nline feed"},
      {"\x1b]0;title\x07", "\\x1b]0;title\\x07"},
      {"\x1b[2J\x1b[31mred", "\\x1b[2J\\x1b[31mred"},
      {std::string("nul\0cr\r", 7), "nul\\x00cr\\x0d"},
      {"del\x7f", "del\\x7f"},
      {"c1 \xc2\x9b"
       "31m \xc2\x80 \xc2\x9f",
       "c1 \\u009b31m \\u0080 \\u009f"},
      {"nbsp\xc2\xa0", "nbsp\xc2\xa0"},
      {"bad \xff\xfe end", "bad \xef\xbf\xbd\xef\xbf\xbd end"},
      {"overlong \xc0\xaf", "overlong \xef\xbf\xbd\xef\xbf\xbd"},
      {"surrogate \xed\xa0\x80", "surrogate \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"beyond \xf4\x90\x80\x80", "beyond \xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},
      {"cut \xe6\x97", "cut \xef\xbf\xbd\xef\xbf\xbd"},
      {"a literal \\x1b stays", "a literal \\x1b stays"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(TerminalSafe(c.text), c.safe) << c.text;
}

}  // namespace
}  // namespace zarvo::helpers
