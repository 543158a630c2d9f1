// Canonical JSON and path patterns.
#include <gtest/gtest.h>

#include "tuf/internal.h"

namespace {

using nlohmann::json;
using tuf::internal::CanonicalJSON;
using tuf::internal::PathMatches;

TEST(CanonicalJSONTest, SortsKeysDropsSpaceAndEscapesOnlyQuoteAndBackslash) {
  json value = json::parse(R"({"b": [1, -2, true, null], "a": "x\"y\\z\n", "\u00e9": {}})");
  auto canonical = CanonicalJSON(value);
  ASSERT_TRUE(canonical);
  EXPECT_EQ(*canonical, "{\"a\":\"x\\\"y\\\\z\n\",\"b\":[1,-2,true,null],\"\xc3\xa9\":{}}");
  EXPECT_FALSE(CanonicalJSON(json::parse("{\"f\": 1.5}")));
}

TEST(PathPatternTest, WildcardsStopAtSlashes) {
  struct Case {
    const char* pattern;
    const char* path;
    bool matches;
  };
  for (const Case& c : {
           Case{"versions/*/*", "versions/2.18.0/zarvo-amd64.deb", true},
           Case{"versions/*", "versions/2.18.0/zarvo-amd64.deb", false},
           Case{"targets/*.tgz", "targets/foo.tgz", true},
           Case{"targets/*.tgz", "targets/foo.txt", false},
           Case{"foo-version-?.tgz", "foo-version-2.tgz", true},
           Case{"foo-version-?.tgz", "foo-version-alpha.tgz", false},
           Case{"*.tgz", "targets/foo.tgz", false},
           Case{"a?b", "a/b", false},
           Case{"foo.tgz", "foo.tgz", true},
       }) {
    EXPECT_EQ(PathMatches(c.pattern, c.path), c.matches) << c.pattern << " " << c.path;
  }
}

}  // namespace
