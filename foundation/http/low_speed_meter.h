// The low-speed limit of a transfer, as libcurl keeps it: a transfer is too
// slow once, for a whole window, it has moved fewer bytes in the window just
// past than the limit asks for. The window slides in tenths of a second, so
// a peer that stops is dropped one window after its last bytes, however the
// transfer began.
#pragma once

#include <chrono>
#include <cstdint>
#include <vector>

namespace zarvo::http {

class LowSpeedMeter {
 public:
  using Clock = std::chrono::steady_clock;

  LowSpeedMeter(long bytes_per_second, std::chrono::seconds window)
      : needed_(static_cast<uint64_t>(bytes_per_second > 0 ? bytes_per_second : 0) *
                static_cast<uint64_t>(window.count())),
        window_(window),
        slots_(static_cast<size_t>(window.count() > 0 ? window.count() : 1) * kSlotsPerSecond) {}

  // Starts measuring a new transfer at `now`.
  void Start(Clock::time_point now) {
    start_ = now;
    newest_ = 0;
    std::fill(slots_.begin(), slots_.end(), 0);
  }

  void Count(Clock::time_point now, uint64_t bytes) {
    slots_[Advance(now) % slots_.size()] += bytes;
  }

  // True once the transfer has lasted a window and the window just past
  // moved fewer bytes than the limit.
  bool TooSlow(Clock::time_point now) {
    if (now - start_ < window_) return false;
    Advance(now);
    uint64_t moved = 0;
    for (uint64_t slot : slots_) moved += slot;
    return moved < needed_;
  }

  // When TooSlow could first hold, for a caller that sleeps until then.
  Clock::time_point FirstVerdict() const { return start_ + window_; }

 private:
  static constexpr int64_t kSlotsPerSecond = 10;
  static constexpr std::chrono::milliseconds kSlot{1000 / kSlotsPerSecond};

  // The slot of `now`, after emptying the slots that have left the window.
  uint64_t Advance(Clock::time_point now) {
    const auto elapsed = now < start_ ? Clock::duration::zero() : now - start_;
    const auto index = static_cast<uint64_t>(elapsed / kSlot);
    const uint64_t stale = std::min<uint64_t>(index - std::min(index, newest_), slots_.size());
    for (uint64_t i = 1; i <= stale; ++i) slots_[(newest_ + i) % slots_.size()] = 0;
    if (index > newest_) newest_ = index;
    return newest_;
  }

  const uint64_t needed_;
  const std::chrono::seconds window_;
  std::vector<uint64_t> slots_;
  Clock::time_point start_{};
  uint64_t newest_ = 0;
};

}  // namespace zarvo::http
