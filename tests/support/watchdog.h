// A bound for a test that could hang: when the test is still running after
// `limit`, the watchdog names it and ends the test binary, so that a broken
// wait fails in seconds instead of at the suite's time limit.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>

namespace zarvo::testing {

class Watchdog {
 public:
  explicit Watchdog(std::chrono::milliseconds limit) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::string name = info != nullptr ? std::string(info->test_suite_name()) + "." + info->name()
                                       : std::string("test");
    thread_ = std::thread([this, limit, name] {
      std::unique_lock lock(mutex_);
      if (done_cv_.wait_for(lock, limit, [this] { return done_; })) return;
      std::fprintf(stderr, "%s did not finish within %lld ms\n", name.c_str(),
                   static_cast<long long>(limit.count()));
      std::fflush(stderr);
      ::_exit(3);
    });
  }
  ~Watchdog() {
    {
      std::lock_guard lock(mutex_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }
  Watchdog(const Watchdog&) = delete;
  Watchdog& operator=(const Watchdog&) = delete;

 private:
  std::mutex mutex_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

}  // namespace zarvo::testing
