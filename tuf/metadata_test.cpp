// Canonical JSON, the signed envelope and path patterns.
#include <gtest/gtest.h>

#include "tuf/internal.h"

namespace {

using nlohmann::json;
using tuf::internal::CanonicalJSON;
using tuf::internal::CheckNotExpired;
using tuf::internal::ParseSigned;
using tuf::internal::PathMatches;

TEST(CanonicalJSONTest, SortsKeysDropsSpaceAndEscapesOnlyQuoteAndBackslash) {
  json value = json::parse(R"({"b": [1, -2, true, null], "a": "x\"y\\z\n", "\u00e9": {}})");
  auto canonical = CanonicalJSON(value);
  ASSERT_TRUE(canonical);
  EXPECT_EQ(*canonical, "{\"a\":\"x\\\"y\\\\z\n\",\"b\":[1,-2,true,null],\"\xc3\xa9\":{}}");
  EXPECT_FALSE(CanonicalJSON(json::parse("{\"f\": 1.5}")));
}

std::string Nested(int depth) { return std::string(depth, '[') + std::string(depth, ']'); }

// Custom target data may nest a little; nesting that would exhaust the stack
// of the recursive walks over a document (in a root of 512,000 bytes, or
// in snapshot or targets metadata of any listed length) is refused.
TEST(SignedDocumentTest, RefusesNestingTooDeepToWalk) {
  auto document = [](const std::string& custom) {
    return R"({"signatures":[],"signed":{"_type":"targets","spec_version":"1.0.0","version":1,)"
           R"("expires":"2030-01-01T00:00:00Z","targets":{},"custom":)" +
           custom + "}}";
  };
  EXPECT_TRUE(ParseSigned(document(Nested(40)), "targets", "targets.json"));
  // Brackets inside strings (after escaped quotes too) do not nest.
  EXPECT_TRUE(ParseSigned(document("[\"\\\"" + Nested(300) + "\"]"), "targets", "targets.json"));
  for (int depth : {200, 300'000}) {
    auto parsed = ParseSigned(document(Nested(depth)), "targets", "targets.json");
    ASSERT_FALSE(parsed) << depth;
    EXPECT_EQ(tuf::Classify(parsed.error()), tuf::FailureKind::kVerification);
    EXPECT_NE(parsed.error().Message().find("nested too deeply"), std::string::npos);
  }

  json deep = json::array();
  json* innermost = &deep;
  for (int i = 0; i < 300'000; ++i) innermost = &innermost->emplace_back(json::array());
  EXPECT_FALSE(CanonicalJSON(deep));
}

// Expiry years run from 0000 to 9999, beyond both ends of the clock's
// nanosecond range (1677 to 2262).
TEST(SignedDocumentTest, ExpiryComparesInAnyYear) {
  struct Case {
    const char* expires;
    bool expired;
  };
  const auto now = std::chrono::system_clock::from_time_t(1'798'761'600);  // 2027-01-01
  for (const Case& c : {
           Case{"0001-01-01T00:00:00Z", true},
           Case{"1015-06-01T00:00:00Z", true},
           Case{"2026-12-31T23:59:59Z", true},
           Case{"2027-01-01T00:00:00Z", true},
           Case{"2027-01-01T00:00:01Z", false},
           Case{"2263-01-01T00:00:00Z", false},
           Case{"7958-03-01T00:00:00Z", false},
           Case{"9999-12-31T23:59:59Z", false},
       }) {
    auto document = ParseSigned(
        std::string(R"({"signatures":[],"signed":{"_type":"timestamp","spec_version":"1.0",)") +
            R"("version":1,"expires":")" + c.expires + R"("}})",
        "timestamp", "timestamp.json");
    ASSERT_TRUE(document) << c.expires;
    EXPECT_EQ(!CheckNotExpired(*document, now, "timestamp.json"), c.expired) << c.expires;
  }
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
