#include "extension/server/query_context.h"

#include <gtest/gtest.h>

namespace zarvo::extension {
namespace {

TEST(QueryContextTest, ReadsTheConstraintsOfTheDaemonsContext) {
  // The daemon's exact form: every column, most with empty lists.
  auto parsed = ParseQueryContext(
      R"({"constraints":[{"name":"enabled","list":[],"affinity":"INTEGER"},)"
      R"({"name":"uid","list":[{"op":2,"expr":"501"},{"op":2,"expr":"502"}],"affinity":"TEXT"}],)"
      R"("colsUsed":["enabled","uid"],"colsUsedBitset":5})");
  ASSERT_TRUE(parsed) << parsed.error().Message();
  ASSERT_EQ(parsed->size(), 1u);
  const auto& uid = parsed->at("uid");
  ASSERT_EQ(uid.size(), 2u);
  EXPECT_EQ(uid[0].op, 2);
  EXPECT_EQ(uid[0].expr, "501");
  EXPECT_EQ(uid[1].expr, "502");

  for (const char* empty : {"{}", R"({"constraints":[]})"}) {
    auto none = ParseQueryContext(empty);
    ASSERT_TRUE(none) << empty;
    EXPECT_TRUE(none->empty());
  }
}

TEST(QueryContextTest, RefusesMalformedContexts) {
  const char* cases[] = {
      "",
      "{nope",
      "[]",
      R"({"constraints":{}})",
      R"({"constraints":[{"list":[]}]})",
      R"({"constraints":[{"name":"uid"}]})",
      R"({"constraints":[{"name":"uid","list":[{"op":"2","expr":"1"}]}]})",
      R"({"constraints":[{"name":"uid","list":[{"op":2,"expr":1}]}]})",
      R"({"constraints":[{"name":"uid","list":[{"op":99999999999,"expr":"1"}]}]})",
  };
  for (const char* text : cases) EXPECT_FALSE(ParseQueryContext(text)) << text;
}

}  // namespace
}  // namespace zarvo::extension
