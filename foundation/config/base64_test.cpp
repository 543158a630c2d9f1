#include "foundation/config/base64.h"

#include <gtest/gtest.h>

namespace zarvo::helpers {
namespace {

TEST(Base64Test, DecodesPaddedStandardAlphabet) {
  struct Case {
    const char* encoded;
    std::string decoded;
  } cases[] = {
      {"", ""},
      {"QQ==", "A"},
      {"QUI=", "AB"},
      {"QUJD", "ABC"},
      {"eyJhIjoxfQ==", R"({"a":1})"},
      {"+/+/", std::string("\xfb\xff\xbf", 3)},
      {"AAA=", std::string(2, '\0')},
  };
  for (const auto& c : cases) {
    auto decoded = DecodeStdBase64(c.encoded);
    ASSERT_TRUE(decoded) << c.encoded << ": " << decoded.error().Message();
    EXPECT_EQ(*decoded, c.decoded) << c.encoded;
  }
}

TEST(Base64Test, RefusesAnythingElseWithThePosition) {
  struct Case {
    const char* encoded;
    size_t position;
  } cases[] = {
      {"QQ", 2},          // unpadded
      {"QUJDQQ", 6},      // truncated final quantum
      {"QQ==QUJD", 2},    // padding before the end
      {"Q===", 1},        // too much padding
      {"====", 0},        //
      {"QU=D", 2},        // padding inside a quantum
      {"QUJD\tQUJD", 4},  // white space other than line breaks is not skipped
      {" QUJD", 0},       //
      {"QUJD\nQQ", 7},    // positions count the skipped line breaks
      {"QU\r\nJ-", 5},    //
      {"QUJ-", 3},        // URL alphabet
      {"QUJ_", 3},        //
      {"QUJ\x80", 3},     // non-ASCII
  };
  for (const auto& c : cases) {
    auto decoded = DecodeStdBase64(c.encoded);
    ASSERT_FALSE(decoded) << c.encoded;
    EXPECT_EQ(decoded.error().Message(),
              "illegal base64 data at input byte " + std::to_string(c.position))
        << c.encoded;
  }
}

TEST(Base64Test, SkipsLineBreaksAsWrappedCodesHaveThem) {
  // The layout `base64` writes: lines of 76 characters ended by LF (or CRLF).
  const std::string payload(100, 'z');
  const std::string line1 =
      "enp6enp6enp6enp6enp6enp6enp6enp6enp6enp6enp6enp6enp6enp6enp6enp6enp6enp6enp6";
  const std::string line2 = "enp6enp6enp6enp6enp6enp6enp6enp6enp6enp6enp6enp6enp6enp6eg==";
  const std::string encoded = line1 + "\r\n" + line2 + "\n";
  auto decoded = DecodeStdBase64(encoded);
  ASSERT_TRUE(decoded) << decoded.error().Message();
  EXPECT_EQ(*decoded, payload);
  EXPECT_EQ(*DecodeStdBase64("QUJD\n"), "ABC");
}

}  // namespace
}  // namespace zarvo::helpers
