#include "foundation/terminate/terminate.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <iostream>

namespace zarvo {
namespace {

TEST(TerminateTest, FatalLineHasLocalDateTimeAndMessage) {
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FatalLine("boom", 0), "1970/01/01 00:00:00 boom");
  EXPECT_EQ(FatalLine("x", 1700000000), "2023/11/14 22:13:20 x");
}

TEST(TerminateDeathTest, FatalWritesOneLineAndExitsOne) {
  EXPECT_EXIT(Fatal("Could not start Zarvo Device Monitor."), ::testing::ExitedWithCode(1),
              ::testing::MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} "
                                      "Could not start Zarvo Device Monitor\\.\n"));
}

TEST(TerminateDeathTest, ExitNowKeepsStatus) {
  EXPECT_EXIT(ExitNow(104), ::testing::ExitedWithCode(104), "");
}

}  // namespace
}  // namespace zarvo
