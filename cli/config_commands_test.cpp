/*
 * Checks that masking counts characters instead of bytes and that the masked key can still be
 * encoded as configuration.
 */
#include "cli/config_commands.h"

#include <gtest/gtest.h>

#include "foundation/config/config.h"

namespace zarvo::cli {
namespace {

TEST(MaskedSecretTest, MasksCharactersNotBytes) {
  struct Case {
    std::string secret;
    std::string shown;
  };
  // "éééééé" is twelve bytes but six characters, so two are starred and four stay visible.
  const Case cases[] = {
      {"", ""},
      {"abcd", "****"},
      {"abcdefgh", "****efgh"},
      {"éééééé", "**éééé"},
      {"aaaaaaé123", "******é123"},
      {"ab€d𝄞xyz", "****𝄞xyz"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.secret);
    EXPECT_EQ(MaskedSecret(c.secret), c.shown);
    // What `config` prints must encode whatever key the file held.
    helpers::Config shown;
    shown.AgentKey = MaskedSecret(c.secret);
    EXPECT_TRUE(helpers::EncodeConfig(shown));
  }
}

}  // namespace
}  // namespace zarvo::cli
