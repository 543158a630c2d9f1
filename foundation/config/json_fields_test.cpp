/*
 * Decodes short JSON texts into one Record and checks both the values that land and the error that
 * comes back. The fixture binds each key to the address of a member, so a test calls Decode and
 * then reads record_ directly. record_ keeps its contents between Decode calls within one test, so
 * a later call starts from what the earlier one left. Messages are compared whole or by fragment,
 * so rewording a decoder error breaks these tests.
 */
#include "foundation/config/json_fields.h"

#include <gtest/gtest.h>

namespace zarvo::helpers {
namespace {

struct Record {
  int64_t nonce = 0;
  std::string text;
  bool flag = false;
  regions::Region region;
  std::string other;
};

class JsonFieldsTest : public ::testing::Test {
 protected:
  Record record_;
  Status Decode(std::string_view text) {
    // The keys are in upper case here, so a lower-case key in the text can reach its field only
    // through case folding.
    const JsonField fields[] = {
        {"ACTIVATION_REQUESTED_NONCE", &record_.nonce},
        {"AGENT_KEY", &record_.text},
        {"HIDDEN", &record_.flag},
        {"REGION", &record_.region},
        {"OWNER_EMAIL", &record_.other},
    };
    return DecodeJsonFields(text, fields);
  }
};

TEST_F(JsonFieldsTest, KeysMatchWithoutRegardToCaseAndLaterOnesWin) {
  // Document order decides, even between an exact and a case-folded key.
  ASSERT_TRUE(Decode(R"({"agent_key":"a","AGENT_KEY":"b","Agent_Key":"c","hidden":true})"));
  EXPECT_EQ(record_.text, "c");
  EXPECT_TRUE(record_.flag);
  ASSERT_TRUE(Decode(R"({"AGENT_KEY":"b","agent_key":"a","AGENT_KEY":"z"})"));
  EXPECT_EQ(record_.text, "z");
  // Letters whose case folding reaches ASCII match too (Kelvin sign, long s).
  ASSERT_TRUE(Decode(R"({"AGENT_\u212aEY":"kelvin","HIDDEN":false})"));
  EXPECT_EQ(record_.text, "kelvin");
  ASSERT_TRUE(Decode(R"({"activation_reque\u017fted_nonce":7,"OWNER_EMAI\u017f":"no"})"));
  EXPECT_EQ(record_.nonce, 7);
  EXPECT_EQ(record_.other, "");  // long s folds to "s" only
  // One key is a character too long and one a character too short: a match has to cover the whole
  // key, or flag would turn true.
  ASSERT_TRUE(Decode(R"({"HIDDEN":false,"hidden_":true,"HIDDE":true})"));
  EXPECT_FALSE(record_.flag);
}

TEST_F(JsonFieldsTest, UnknownAndNestedKeysAreIgnored) {
  ASSERT_TRUE(
      Decode(R"({"UNKNOWN":{"AGENT_KEY":"nested"},"LIST":[{"AGENT_KEY":"x"}],"AGENT_KEY":"top"})"));
  EXPECT_EQ(record_.text, "top");
}

TEST_F(JsonFieldsTest, NullKeepsValuesButEmptiesRegion) {
  // The members start away from their defaults, so a null that reset one of them would show.
  record_ = {.nonce = 5, .text = "keep", .flag = true, .region = regions::kEU, .other = "o"};
  ASSERT_TRUE(Decode(
      R"({"ACTIVATION_REQUESTED_NONCE":null,"AGENT_KEY":null,"HIDDEN":null,"REGION":null})"));
  EXPECT_EQ(record_.nonce, 5);
  EXPECT_EQ(record_.text, "keep");
  EXPECT_TRUE(record_.flag);
  EXPECT_TRUE(record_.region.empty());
}

TEST_F(JsonFieldsTest, WrongTypeFailsButTheRestIsDecoded) {
  // HIDDEN and AGENT_KEY both have the wrong type, and the message names HIDDEN because it comes
  // first in the text. OWNER_EMAIL and REGION come after both and are still set.
  auto status = Decode(R"({"HIDDEN":"yes","AGENT_KEY":5,"OWNER_EMAIL":"e","REGION":"aus"})");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "json: cannot decode string into HIDDEN of type bool");
  EXPECT_EQ(record_.other, "e");
  EXPECT_EQ(record_.region, regions::kAUS);
  EXPECT_FALSE(record_.flag);
  EXPECT_EQ(record_.text, "");
}

TEST_F(JsonFieldsTest, NonceTakesOnlyIntegersInRange) {
  struct Case {
    const char* json;
    // The number the field must hold afterwards; nullopt means that decoding must fail.
    // 9223372036854775808 is one above INT64_MAX, and 1e3 and 1.0 are refused although their
    // values are whole, because they are not written as integers.
    std::optional<int64_t> value;
  } cases[] = {
      {"1700000000000", 1700000000000},
      {"-1", -1},
      {"9223372036854775807", INT64_MAX},
      {"-9223372036854775808", INT64_MIN},
      {"9223372036854775808", std::nullopt},
      {"1.5", std::nullopt},
      {"1e3", std::nullopt},
      {"1.0", std::nullopt},
      {R"("5")", std::nullopt},
      {"true", std::nullopt},
      {"[]", std::nullopt},
  };
  for (const auto& c : cases) {
    // None of the cases decodes to 42, so finding it afterwards shows that a refused value wrote
    // nothing, neither a truncated 1 for 1.5 nor a clamped maximum.
    record_.nonce = 42;
    auto status = Decode(std::string(R"({"ACTIVATION_REQUESTED_NONCE":)") + c.json + "}");
    EXPECT_EQ(static_cast<bool>(status), c.value.has_value()) << c.json;
    EXPECT_EQ(record_.nonce, c.value.value_or(42)) << c.json;
    if (!status) {
      EXPECT_EQ(status.error().Message().find("json: cannot decode "), 0u) << c.json;
      EXPECT_NE(status.error().Message().find("ACTIVATION_REQUESTED_NONCE of type int64"),
                std::string::npos);
    }
  }
}

TEST_F(JsonFieldsTest, InvalidRegionStopsAtOnce) {
  // OWNER_EMAIL and HIDDEN follow the bad region and are never reached, so the wrong type of
  // HIDDEN plays no part in the result.
  auto status = Decode(R"({"AGENT_KEY":"a","REGION":"EU","OWNER_EMAIL":"e","HIDDEN":1})");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "invalid region: EU");
  EXPECT_EQ(record_.text, "a");
  EXPECT_EQ(record_.other, "");

  // A region's own type error also stops decoding, ahead of earlier mismatches.
  status = Decode(R"({"HIDDEN":1,"REGION":{"a":1},"AGENT_KEY":"later"})");
  ASSERT_FALSE(status);
  EXPECT_EQ(status.error().Message(), "json: cannot decode object as a region text");
  // Still the "a" of the first call: AGENT_KEY stands behind the region in the second text.
  EXPECT_EQ(record_.text, "a");
}

TEST_F(JsonFieldsTest, SyntaxErrorSetsNothingAndQuotesNothing) {
  // In order: no closing brace, an unterminated string, a trailing character, a byte that is not
  // valid UTF-8, and no text at all. The first holds complete pairs ahead of the error, so a
  // decoder that set fields while still parsing would fail here.
  for (const char* text :
       {R"({"AGENT_KEY":"supersecret","HIDDEN":true)", R"({"AGENT_KEY":"supersecret)",
        R"({"AGENT_KEY":"supersecret"}x)", "{\"AGENT_KEY\":\"supersecret\xff\"}", ""}) {
    record_ = {};
    auto status = Decode(text);
    ASSERT_FALSE(status) << text;
    EXPECT_EQ(record_.text, "") << text;
    EXPECT_FALSE(record_.flag) << text;
    EXPECT_EQ(status.error().Message().find("supersecret"), std::string::npos)
        << status.error().Message();
    EXPECT_EQ(status.error().Message().find("[json.exception"), std::string::npos);
    EXPECT_EQ(status.error().Message().find("parse error"), 0u) << status.error().Message();
  }
}

TEST_F(JsonFieldsTest, TopLevelMustBeAnObjectOrNull) {
  EXPECT_TRUE(Decode("null"));
  EXPECT_TRUE(Decode(" {} "));
  // The last text wraps a matching object in an array; the decoder must not look inside it for
  // fields.
  for (const char* text : {"[]", R"("AGENT_KEY")", "1", "true", R"([{"AGENT_KEY":"x"}])"}) {
    auto status = Decode(text);
    ASSERT_FALSE(status) << text;
    EXPECT_NE(status.error().Message().find("as an object"), std::string::npos);
  }
  EXPECT_EQ(record_.text, "");
}

}  // namespace
}  // namespace zarvo::helpers
