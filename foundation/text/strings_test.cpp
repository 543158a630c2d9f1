#include "foundation/text/strings.h"

#include <gtest/gtest.h>

namespace zarvo::text {
namespace {

TEST(TrimTest, Cases) {
  struct Case {
    std::string_view text, set, want;
  };
  const Case cases[] = {
      {"", kAsciiSpace, ""},
      {" \t\r\n\v\f", kAsciiSpace, ""},
      {"  a b \n", kAsciiSpace, "a b"},
      {"a", kAsciiSpace, "a"},
      {"\tOK \r", " \t\r", "OK"},
      {"\nOK", " \t\r", "\nOK"},
      {"\xc2\xa0x\xc2\xa0", kAsciiSpace, "\xc2\xa0x\xc2\xa0"},  // no Unicode spaces
  };
  for (const auto& c : cases) EXPECT_EQ(Trim(c.text, c.set), c.want) << c.text;
}

TEST(EqualsIgnoreCaseTest, Cases) {
  EXPECT_TRUE(EqualsIgnoreCase("Content-Length", "content-LENGTH"));
  EXPECT_TRUE(EqualsIgnoreCase("", ""));
  EXPECT_FALSE(EqualsIgnoreCase("Host", "Hosts"));
  EXPECT_FALSE(EqualsIgnoreCase("[", "{"));  // only letters fold
  EXPECT_FALSE(EqualsIgnoreCase("\xc4", "\xe4"));  // bytes above ASCII compare exactly
}

}  // namespace
}  // namespace zarvo::text
