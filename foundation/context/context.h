// Cancellation and deadlines for work that must be bounded: child processes,
// HTTP requests, socket waits. A Context is a cheap handle; children made with
// WithCancel/WithTimeout end when their parent ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "foundation/errors/error.h"

namespace zarvo {

// "context canceled" and "context deadline exceeded", compared by identity.
extern const Error ErrCanceled;
extern const Error ErrDeadlineExceeded;

class Context {
 public:
  using Clock = std::chrono::steady_clock;
  using CancelFunc = std::function<void()>;

  // A context that never ends.
  static Context Background();
  static std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  // Ends at the earlier of the parent's deadline and now + timeout.
  static std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Clock::duration timeout);

  std::optional<Clock::time_point> Deadline() const;
  bool Done() const;
  // Why the context ended, or nothing while it runs.
  std::optional<Error> Err() const;
  // True for Background(): a context that can never end.
  bool IsBackground() const;
  // Blocks until the context ends or `timeout` passes; returns Done().
  bool WaitFor(Clock::duration timeout) const;
  // How many children this context still tracks for cancellation. Ended
  // children leave no entry (a cancelled one at once, an expired one by the
  // next child made), and the background context tracks none.
  size_t TrackedChildren() const;

  struct State;

 private:
  explicit Context(std::shared_ptr<State> state) : state_(std::move(state)) {}
  std::shared_ptr<State> state_;
};

}  // namespace zarvo
