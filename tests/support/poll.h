// Waiting for a condition that another thread or process brings about: polls
// instead of sleeping for a guessed time, so that a test is neither flaky on a
// slow machine nor slow on a fast one.
#pragma once

#include <chrono>
#include <thread>

namespace zarvo::testing {

// Calls `done` every 10 ms until it returns true or `limit` has passed;
// whether it returned true.
template <class Predicate>
bool PollUntil(Predicate done, std::chrono::milliseconds limit = std::chrono::seconds(5)) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return true;
}

}  // namespace zarvo::testing
