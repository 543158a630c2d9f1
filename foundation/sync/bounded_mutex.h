// A mutex whose lock can give up after a while (the TimedLockable
// requirements, so std::unique_lock's try_lock_for works on it).
//
// std::timed_mutex would do, but libstdc++ makes its timed lock with
// pthread_mutex_clocklock, which ThreadSanitizer does not intercept: the
// thread checker then misses the lock and reports the unlock as misuse, and
// cannot check the data the mutex guards. This one is a plain mutex and a
// condition variable, which every tool understands.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace zarvo {

class BoundedMutex {
 public:
  BoundedMutex() = default;
  BoundedMutex(const BoundedMutex&) = delete;
  BoundedMutex& operator=(const BoundedMutex&) = delete;

  void lock() {
    std::unique_lock guard(state_);
    released_.wait(guard, [this] { return !locked_; });
    locked_ = true;
  }

  bool try_lock() {
    std::lock_guard guard(state_);
    if (locked_) return false;
    locked_ = true;
    return true;
  }

  template <class Rep, class Period>
  bool try_lock_for(const std::chrono::duration<Rep, Period>& wait) {
    std::unique_lock guard(state_);
    if (!released_.wait_for(guard, wait, [this] { return !locked_; })) return false;
    locked_ = true;
    return true;
  }

  void unlock() {
    {
      std::lock_guard guard(state_);
      locked_ = false;
    }
    released_.notify_one();
  }

 private:
  std::mutex state_;
  std::condition_variable released_;
  bool locked_ = false;
};

}  // namespace zarvo
