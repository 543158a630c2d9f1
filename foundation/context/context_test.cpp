#include "foundation/context/context.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "tests/support/poll.h"

namespace zarvo {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, BackgroundNeverEnds) {
  Context background = Context::Background();
  EXPECT_FALSE(background.Done());
  EXPECT_FALSE(background.Deadline());
  EXPECT_TRUE(background.IsBackground());
}

TEST(ContextTest, CancelReachesChildrenButNotParent) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  auto [child, cancel_child] = Context::WithTimeout(parent, 1h);
  auto [sibling, cancel_sibling] = Context::WithCancel(parent);
  // Cancelling one child must reach neither its parent nor its sibling.
  cancel_child();
  EXPECT_TRUE(child.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_FALSE(sibling.Done());
  cancel_parent();
  EXPECT_TRUE(sibling.Err()->Is(ErrCanceled));
  // The sibling has already ended through its parent, so this call must do nothing.
  cancel_sibling();
}

TEST(ContextTest, DeadlineEndsContextAndChildInheritsEarlierDeadline) {
  auto [parent, cancel] = Context::WithTimeout(Context::Background(), 30ms);
  auto [child, cancel_child] = Context::WithTimeout(parent, 1h);
  EXPECT_EQ(child.Deadline(), parent.Deadline());
  // Returns after about 30 ms, at the inherited deadline, well before the 5 seconds or the child's
  // own hour.
  EXPECT_TRUE(child.WaitFor(5s));
  EXPECT_TRUE(child.Err()->Is(ErrDeadlineExceeded));
  EXPECT_EQ(child.Err()->Message(), "context deadline exceeded");
  cancel();
  cancel_child();
}

TEST(ContextTest, WaitForWakesOnCancelFromAnotherThread) {
  auto [context, cancel] = Context::WithCancel(Context::Background());
  // The cancel may run before or after the wait begins; WaitFor must return true either way.
  std::thread canceler([cancel = cancel] { cancel(); });
  EXPECT_TRUE(context.WaitFor(10s));
  canceler.join();
}

TEST(ContextTest, ChildOfEndedParentStartsEnded) {
  auto [parent, cancel] = Context::WithCancel(Context::Background());
  cancel();
  // The parent's cancel has already run and will not run again, so the child must take over the
  // ended state when it is made.
  auto [child, cancel_child] = Context::WithCancel(parent);
  EXPECT_TRUE(child.Done());
  cancel_child();
}

TEST(ContextTest, EndedChildrenLeaveNoTraceInTheirParent) {
  auto [parent, cancel_parent] = Context::WithCancel(Context::Background());
  for (int i = 0; i < 1000; ++i) {
    auto [child, cancel] = Context::WithCancel(parent);
    cancel();
  }
  EXPECT_EQ(parent.TrackedChildren(), 0u);

  // Dropped without a cancel, and kept without a cancel until they expire.
  std::vector<Context> expiring;
  for (int i = 0; i < 100; ++i) {
    (void)Context::WithTimeout(parent, 1ms);
    expiring.push_back(Context::WithTimeout(parent, 1ms).first);
  }
  ASSERT_TRUE(zarvo::testing::PollUntil(
      [&] { return std::ranges::all_of(expiring, [](const Context& c) { return c.Done(); }); }));
  auto [live, cancel_live] = Context::WithCancel(parent);
  EXPECT_EQ(parent.TrackedChildren(), 1u);
  // The one still running is still reached by its parent's cancel.
  cancel_parent();
  EXPECT_TRUE(live.Done());
  cancel_live();

  // The background context never ends, so it keeps no list at all.
  for (int i = 0; i < 100; ++i) Context::WithCancel(Context::Background());
  EXPECT_EQ(Context::Background().TrackedChildren(), 0u);
}

}  // namespace
}  // namespace zarvo
