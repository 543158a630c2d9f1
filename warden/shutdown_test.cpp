#include "warden/shutdown.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <iostream>
#include <thread>

namespace zarvo::warden {
namespace {

// The process is busy elsewhere (here: asleep on its main thread) when the
// signal comes; the watcher still runs the last step and ends it with 0.
[[noreturn]] void RunUntilSignalled(int signal) {
  BlockShutdownSignals();
  StartShutdownWatcher([] { std::cerr << "last step ran" << std::endl; });
  std::thread helper([] { std::this_thread::sleep_for(std::chrono::hours(1)); });
  ::kill(::getpid(), signal);
  helper.join();
  std::abort();
}

class ShutdownTest : public ::testing::TestWithParam<int> {};

TEST_P(ShutdownTest, SignalRunsTheLastStepAndExitsZero) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(RunUntilSignalled(GetParam()), ::testing::ExitedWithCode(0), "last step ran");
}

// Hangups are reported and survived; the shutdown signal after them still
// ends the process through the last step.
[[noreturn]] void HangUpTwiceThenTerminate() {
  static std::atomic<int> hangups{0};
  BlockShutdownSignals();
  StartShutdownWatcher([] { std::cerr << "last step ran" << std::endl; },
                       [] {
                         std::cerr << "hangup" << std::endl;
                         ++hangups;
                       });
  for (int i = 1; i <= 2; ++i) {
    ::kill(::getpid(), SIGHUP);
    // One hangup at a time: pending signals of one kind merge.
    while (hangups < i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ::kill(::getpid(), SIGTERM);
  std::this_thread::sleep_for(std::chrono::hours(1));
  std::abort();
}

TEST(ShutdownHangupTest, HangupIsSurvivedAndReported) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(HangUpTwiceThenTerminate(), ::testing::ExitedWithCode(0),
              "hangup\nhangup\nlast step ran");
}

INSTANTIATE_TEST_SUITE_P(Signals, ShutdownTest, ::testing::Values(SIGINT, SIGTERM),
                         [](const auto& info) {
                           return info.param == SIGINT ? "SIGINT" : "SIGTERM";
                         });

}  // namespace
}  // namespace zarvo::warden
