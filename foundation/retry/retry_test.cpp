/*
 * Runs Retry against a scripted operation while counting its calls and pauses, then checks
 * SafeInt32 at both ends of the 32-bit range. The sleep argument is a lambda that records the
 * pause instead of waiting, so the 3-second pauses cost no time.
 */
#include "foundation/retry/retry.h"

#include <gtest/gtest.h>

#include <vector>

namespace zarvo::helpers {
namespace {

struct RetryCase {
  int attempts;
  int succeed_on;  // 0 = never
  int expected_calls;
  int expected_sleeps;
  bool expected_ok;
};

class RetryTest : public ::testing::TestWithParam<RetryCase> {};

TEST_P(RetryTest, CallsSleepsAndResult) {
  const RetryCase& c = GetParam();
  int calls = 0;
  std::vector<std::chrono::milliseconds> sleeps;
  Status result = Retry(
      [&]() -> Status {
        // Counting before the comparison makes calls 1-based: succeed_on = 4 fails three times,
        // pauses three times and succeeds on the fourth call.
        ++calls;
        if (calls == c.succeed_on) return {};
        return Fail(Error::Plain("attempt " + std::to_string(calls)));
      },
      c.attempts, std::chrono::milliseconds(3000),
      [&](std::chrono::milliseconds d) { sleeps.push_back(d); });
  EXPECT_EQ(calls, c.expected_calls);
  EXPECT_EQ(static_cast<int>(sleeps.size()), c.expected_sleeps);
  for (auto d : sleeps) EXPECT_EQ(d, std::chrono::milliseconds(3000));
  EXPECT_EQ(result.has_value(), c.expected_ok);
  if (!result) {
    // Each failure carries its own number, so the last error can be told from an earlier one: 3
    // attempts must give "attempt 3".
    EXPECT_EQ(result.error().Message(), "attempt " + std::to_string(c.attempts));
  }
}

INSTANTIATE_TEST_SUITE_P(Cases, RetryTest,
                         ::testing::Values(RetryCase{3, 0, 3, 2, false},  // last error returned
                                           RetryCase{3, 1, 1, 0, true},   // no wait on success
                                           RetryCase{10, 4, 4, 3, true},
                                           RetryCase{0, 0, 0, 0, true},  // nothing called
                                           RetryCase{1, 0, 1, 0, false}),
                         [](const auto& info) {
                           return "attempts" + std::to_string(info.param.attempts) + "_succeed" +
                                  std::to_string(info.param.succeed_on);
                         });

TEST(SafeInt32Test, Bounds) {
  EXPECT_EQ(*SafeInt32(-2147483648LL), INT32_MIN);
  EXPECT_EQ(*SafeInt32(2147483647LL), INT32_MAX);
  // 2147483648 and -2147483649 lie one step outside the range, so a bound that is off by one fails
  // here.
  auto too_big = SafeInt32(2147483648LL);
  ASSERT_FALSE(too_big);
  EXPECT_EQ(too_big.error().Message(), "int32 out of range");
  EXPECT_FALSE(SafeInt32(-2147483649LL));
}

}  // namespace
}  // namespace zarvo::helpers
