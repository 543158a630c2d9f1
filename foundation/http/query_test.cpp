/*
 * Compares escaped values with exact expected texts from one table, from the empty value to
 * control bytes and non-ASCII bytes.
 */
#include "foundation/http/query.h"

#include <gtest/gtest.h>

#include <string>

namespace zarvo::http {
namespace {

TEST(QueryEscapeTest, FormEncoding) {
  struct Case {
    // A std::string, since a value may hold a NUL byte.
    std::string value;
    std::string escaped;
  };
  const Case cases[] = {
      {"", ""},
      {"AZaz09-_.~", "AZaz09-_.~"},
      {"a b", "a+b"},
      {"k&y=+/?#%", "k%26y%3D%2B%2F%3F%23%25"},
      {"é", "%C3%A9"},  // each UTF-8 byte, upper-case hex
      {std::string("a\0b", 3), "a%00b"},
      {"\n\x7f\xff", "%0A%7F%FF"},
  };
  for (const Case& c : cases) EXPECT_EQ(QueryEscape(c.value), c.escaped) << c.value;
}

}  // namespace
}  // namespace zarvo::http
