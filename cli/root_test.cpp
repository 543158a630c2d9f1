/*
 * Checks the refusal texts as plain return values and the fatal ending as a death test. Lambdas
 * replace the user lookup, so the outcome does not depend on who runs the tests.
 */
#include "cli/root.h"

#include <gtest/gtest.h>

namespace zarvo::cli {
namespace {

TEST(RootTest, RefusalMessages) {
  EXPECT_EQ(RootRefusal("doctor", std::string("0")), std::nullopt);
  EXPECT_EQ(*RootRefusal("doctor", std::string("1000")),
            "zarvo-cli must be run as root. Try 'sudo zarvo-cli doctor'");
  EXPECT_EQ(*RootRefusal("register", std::nullopt),
            "Cannot detect the current user; zarvo-cli must be run as root. Try 'sudo zarvo-cli "
            "register'");
}

TEST(RootDeathTest, EnsureRootEndsFatallyForOtherUsers) {
  EXPECT_EXIT(EnsureRoot("doctor", [] { return std::optional<std::string>("1000"); }),
              ::testing::ExitedWithCode(1),
              "^[0-9/]+ [0-9:]+ zarvo-cli must be run as root. Try 'sudo zarvo-cli doctor'\n$");
}

// Has no assertion: coming back from the call is the result, since a fatal ending would stop the
// test process.
TEST(RootTest, EnsureRootReturnsForRoot) {
  EnsureRoot("doctor", [] { return std::optional<std::string>("0"); });
}

}  // namespace
}  // namespace zarvo::cli
