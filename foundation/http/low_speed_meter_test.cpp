#include "foundation/http/low_speed_meter.h"

#include <gtest/gtest.h>

namespace zarvo::http {
namespace {

using namespace std::chrono_literals;
using Clock = LowSpeedMeter::Clock;

// Each case feeds bytes at given offsets from the start and asks at others.
TEST(LowSpeedMeterTest, DropsOneWindowAfterTheLastBytesThatKeptItAlive) {
  struct Feed {
    std::chrono::milliseconds at;
    uint64_t bytes;
  };
  struct Case {
    const char* name;
    long bytes_per_second;
    std::vector<Feed> feeds;
    std::chrono::milliseconds not_yet;   // still alive when asked here
    std::chrono::milliseconds too_slow;  // dropped when asked here
  };
  const Case cases[] = {
      {"silent from the start", 1, {}, 59'900ms, 60'000ms},
      // A fast start does not carry the transfer past the window after it:
      // the peer stopped at 50 s and is dropped about 60 s later, not 120.
      {"stops after a fast start", 1, {{0ms, 1'000'000}, {50'000ms, 100}}, 109'800ms, 110'100ms},
      {"keeps trickling enough", 1, {{10'000ms, 60}, {69'000ms, 60}}, 128'000ms, 129'200ms},
      {"below the rate", 10, {{1'000ms, 599}}, 59'000ms, 60'000ms},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const Clock::time_point start{};
    LowSpeedMeter meter(c.bytes_per_second, 60s);
    meter.Start(start);
    for (const auto& feed : c.feeds) {
      EXPECT_FALSE(meter.TooSlow(start + feed.at));
      meter.Count(start + feed.at, feed.bytes);
    }
    EXPECT_FALSE(meter.TooSlow(start + c.not_yet));
    EXPECT_TRUE(meter.TooSlow(start + c.too_slow));
  }
}

TEST(LowSpeedMeterTest, ANewTransferStartsAfresh) {
  const Clock::time_point start{};
  LowSpeedMeter meter(1, 1s);
  meter.Start(start);
  EXPECT_TRUE(meter.TooSlow(start + 2s));
  meter.Start(start + 2s);
  meter.Count(start + 2s, 5);
  EXPECT_FALSE(meter.TooSlow(start + 2s + 950ms));
  EXPECT_EQ(meter.FirstVerdict(), start + 3s);
}

}  // namespace
}  // namespace zarvo::http
