/*
 * Keeps contexts as a tree of shared states in which a cancel runs downwards and deadlines are
 * copied at creation. Handles and cancel functions own their state, while the links between parent
 * and child are weak, so the tree keeps no state alive. Cancelling marks a state, wakes its
 * waiters, cancels its children and then leaves the parent's list. Expiry has no timer: a passed
 * deadline is noticed when someone asks or waits.
 */
#include "foundation/context/context.h"

#include <condition_variable>
#include <mutex>
#include <vector>

namespace zarvo {

const Error ErrCanceled = Error::Sentinel("context canceled");
const Error ErrDeadlineExceeded = Error::Sentinel("context deadline exceeded");

struct Context::State {
  // Guards the other members once the state is shared; changed is waited on with it.
  std::mutex mutex;
  std::condition_variable changed;
  bool canceled = false;
  std::optional<Clock::time_point> deadline;  // earliest of own and ancestors'
  // Children to cancel with this one; an ended child takes itself out.
  std::vector<std::weak_ptr<State>> children;
  std::weak_ptr<State> parent;
};

namespace {

bool EndedLocked(const Context::State& state) {
  return state.canceled || (state.deadline && Context::Clock::now() >= *state.deadline);
}

// Drops the entries of children that are gone or have ended (called with
// the parent's lock held; a child's lock is never held while taking its
// parent's, so the order parent-then-child cannot deadlock).
void PruneChildrenLocked(Context::State& parent, const Context::State* leaving) {
  // The child pointer is declared before the lock, so the mutex is released before what may be the
  // last reference to its state goes away. The leaving child is recognised by address and dropped
  // without taking its lock.
  std::erase_if(parent.children, [leaving](const std::weak_ptr<Context::State>& weak) {
    auto child = weak.lock();
    if (!child || child.get() == leaving) return true;
    std::lock_guard lock(child->mutex);
    return EndedLocked(*child);
  });
}

void CancelState(const std::shared_ptr<Context::State>& state) {
  std::vector<std::weak_ptr<Context::State>> children;
  std::shared_ptr<Context::State> parent;
  {
    std::lock_guard lock(state->mutex);
    // Makes repeated and concurrent cancels harmless: the first caller does the work, later ones
    // return here.
    if (state->canceled) return;
    state->canceled = true;
    // The list is moved out so that the children can be cancelled without this lock. Each of them
    // locks this state again to take itself out, which would deadlock if the lock were still held.
    children.swap(state->children);
    parent = state->parent.lock();
  }
  state->changed.notify_all();
  for (auto& weak : children) {
    if (auto child = weak.lock()) CancelState(child);
  }
  if (parent) {
    std::lock_guard lock(parent->mutex);
    PruneChildrenLocked(*parent, state.get());
  }
}

const std::shared_ptr<Context::State>& BackgroundState() {
  // Allocated once and never freed, so contexts used during program exit still find it.
  static const auto* background =
      new std::shared_ptr<Context::State>(std::make_shared<Context::State>());
  return *background;
}

bool IsNeverEnding(const Context::State& state) { return &state == BackgroundState().get(); }

std::shared_ptr<Context::State> MakeChild(const std::shared_ptr<Context::State>& parent,
                                          std::optional<Context::Clock::time_point> deadline) {
  auto child = std::make_shared<Context::State>();
  bool parent_canceled = false;
  {
    std::lock_guard lock(parent->mutex);
    parent_canceled = parent->canceled;
    // The earlier deadline wins: a parent with 30 ms left turns a child's one hour into 30 ms.
    // This is why an expiring parent needs to notify nobody.
    if (parent->deadline && (!deadline || *parent->deadline < *deadline)) {
      deadline = parent->deadline;
    }
    child->deadline = deadline;
    // A parent that can never end has nothing to pass on: it keeps no list.
    if (!parent_canceled && !IsNeverEnding(*parent)) {
      // Expired children do not remove themselves, so each new child clears them out and the list
      // cannot grow without bound.
      PruneChildrenLocked(*parent, nullptr);
      parent->children.push_back(child);
      child->parent = parent;
    }
  }
  // No lock is needed, as a child of a cancelled parent was not listed and nobody else can see it
  // yet.
  if (parent_canceled) child->canceled = true;
  return child;
}

}  // namespace

Context Context::Background() { return Context(BackgroundState()); }

size_t Context::TrackedChildren() const {
  std::lock_guard lock(state_->mutex);
  return state_->children.size();
}

std::pair<Context, Context::CancelFunc> Context::WithCancel(const Context& parent) {
  auto child = MakeChild(parent.state_, std::nullopt);
  // The cancel function shares ownership of the state, so it stays valid after every Context
  // handle is gone.
  return {Context(child), [child] { CancelState(child); }};
}

std::pair<Context, Context::CancelFunc> Context::WithTimeout(const Context& parent,
                                                             Clock::duration timeout) {
  auto child = MakeChild(parent.state_, Clock::now() + timeout);
  return {Context(child), [child] { CancelState(child); }};
}

std::optional<Context::Clock::time_point> Context::Deadline() const {
  std::lock_guard lock(state_->mutex);
  return state_->deadline;
}

std::optional<Error> Context::Err() const {
  std::lock_guard lock(state_->mutex);
  if (state_->canceled) {
    // A context canceled after its deadline passed still reports the deadline.
    if (state_->deadline && Clock::now() >= *state_->deadline) return ErrDeadlineExceeded;
    return ErrCanceled;
  }
  if (state_->deadline && Clock::now() >= *state_->deadline) return ErrDeadlineExceeded;
  return std::nullopt;
}

bool Context::IsBackground() const { return state_ == Background().state_; }

bool Context::Done() const { return Err().has_value(); }

bool Context::WaitFor(Clock::duration timeout) const {
  std::unique_lock lock(state_->mutex);
  auto until = Clock::now() + timeout;
  // Waiting past the deadline would be pointless, since no notification comes when it passes.
  if (state_->deadline && *state_->deadline < until) until = *state_->deadline;
  // The predicate covers spurious wakeups and a cancel that came before the wait began.
  state_->changed.wait_until(lock, until, [&] { return state_->canceled; });
  if (state_->canceled) return true;
  return state_->deadline && Clock::now() >= *state_->deadline;
}

}  // namespace zarvo
