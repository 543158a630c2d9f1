/*
 * Checks region validation, JSON conversion, address building and the user-agent text. Expected
 * addresses are assembled from the build flags, so the tests hold for whatever labels and domain
 * are configured.
 */
#include "foundation/regions/regions.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "foundation/buildflags/buildflags.h"

namespace zarvo::regions {
namespace {

TEST(RegionsTest, FromStringAcceptsExactlyTheKnownValues) {
  for (const char* valid : {"", "us", "eu", "aus"}) {
    auto region = FromString(valid);
    ASSERT_TRUE(region) << valid;
    EXPECT_EQ(region->str(), valid);
  }
  // These are near misses: wrong case, a trailing space, a shortened name and an unknown one.
  for (const char* invalid : {"EU", "us ", "au", "xx"}) {
    auto region = FromString(invalid);
    ASSERT_FALSE(region) << invalid;
    EXPECT_EQ(region.error().Message(), std::string("invalid region: ") + invalid);
  }
}

TEST(RegionsTest, JsonDecodingValidatesAndTreatsNullAsEmpty) {
  EXPECT_EQ(FromJSON(nlohmann::json(nullptr))->str(), "");
  EXPECT_EQ(FromJSON(nlohmann::json("aus"))->str(), "aus");
  // The message equals FromString's, which shows that JSON input goes through the same validation.
  EXPECT_EQ(FromJSON(nlohmann::json("EU")).error().Message(), "invalid region: EU");
  EXPECT_FALSE(FromJSON(nlohmann::json(5)));
  // The assignment converts through to_json, so a region is written as a plain JSON string.
  nlohmann::json out = kEU;
  EXPECT_EQ(out.dump(), "\"eu\"");
}

TEST(RegionsTest, AddressesCarryThePrefixBetweenLabelAndDomain) {
  EXPECT_EQ(OsqueryURL(kUS), OsqueryURL(Region()));
  EXPECT_EQ(kUS.SubdomainPrefix(), "");
  // Unchecked lets an unknown text in, and it must act like a region without a prefix.
  EXPECT_EQ(Region::Unchecked("xx").SubdomainPrefix(), "");
  const std::string domain(buildflags::BaseDomain);
  EXPECT_EQ(OsqueryURL(kAUS),
            "https://" + std::string(buildflags::AgentApiHostLabel) + ".aus." + domain);
  EXPECT_EQ(ZarvoURL(kEU), "https://" + std::string(buildflags::WebAppHostLabel) + ".eu." + domain);
  EXPECT_EQ(ZarvoURL(Region()).back(), domain.back());  // no trailing slash
}

TEST(RegionsTest, UserAgentNamesVersionOsAndArch) {
  EXPECT_EQ(UserAgent(), "zarvo-agent/" + std::string(buildflags::Version) + " linux-amd64");
}

}  // namespace
}  // namespace zarvo::regions
