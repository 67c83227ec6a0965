/*
 * Checks how a Context ends and how errors keep their cause on the way up. The Context tests cover
 * cancellation running from parent to child, deadlines, hooks and a sleep woken early. The last
 * test uses two small functions, Half and Quarter, to send an error through TRY.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/error.h"

namespace {

using namespace std::chrono_literals;
using base::Context;

// Cancelling the background context has no effect, so code that shares it cannot end it for
// others.
TEST(Context, BackgroundNeverEnds) {
  Context bg = Context::Background();
  bg.Cancel();
  EXPECT_FALSE(bg.done());
  EXPECT_FALSE(bg.err().has_value());
  EXPECT_FALSE(bg.deadline().has_value());
}

TEST(Context, CancelReachesDescendantsNotParent) {
  Context parent = Context::WithCancel(Context::Background());
  Context child = Context::WithCancel(parent);
  // The hour is far off, so only the cancelled parent can have ended this one.
  Context grandchild = Context::WithTimeout(child, 1h);
  child.Cancel();
  EXPECT_FALSE(parent.done());
  ASSERT_TRUE(child.done());
  ASSERT_TRUE(grandchild.done());
  EXPECT_EQ(grandchild.err()->message(), "context canceled");
  EXPECT_TRUE(grandchild.err()->Is(base::Kind::Canceled));
}

TEST(Context, DeadlineEndsWithDeadlineError) {
  Context c = Context::WithTimeout(Context::Background(), 20ms);
  // The 20ms deadline cuts the five-second sleep short, and Sleep returns the reason.
  auto r = c.Sleep(5s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context deadline exceeded");
  EXPECT_TRUE(r.error().IsCancellation());
  // A child inherits the earlier deadline and its reason.
  Context child = Context::WithTimeout(c, 1h);
  EXPECT_TRUE(child.done());
  EXPECT_EQ(child.err()->message(), "context deadline exceeded");
}

TEST(Context, ChildDeadlineNeverLaterThanParent) {
  Context parent = Context::WithTimeout(Context::Background(), 1s);
  Context child = Context::WithTimeout(parent, 1h);
  ASSERT_TRUE(child.deadline().has_value());
  // The child asked for an hour but gets the parent's one second.
  EXPECT_EQ(*child.deadline(), *parent.deadline());
}

TEST(Context, HooksRunOnceAndCanBeReleased) {
  Context c = Context::WithCancel(Context::Background());
  std::atomic<int> ran{0}, released{0};
  // The returned handle keeps the hook registered, so it must be held in a variable.
  auto keep = c.OnDone([&] { ++ran; });
  {
    // This handle is destroyed at the closing brace, before Cancel, so its hook must not run.
    auto gone = c.OnDone([&] { ++released; });
  }
  c.Cancel();
  c.Cancel();
  EXPECT_EQ(ran.load(), 1);
  EXPECT_EQ(released.load(), 0);
  // Registering on an ended context runs at once.
  auto late = c.OnDone([&] { ++ran; });
  EXPECT_EQ(ran.load(), 2);
}

TEST(Context, SleepWakesOnCancelFromAnotherThread) {
  Context c = Context::WithCancel(Context::Background());
  // The lambda holds a copy of c; cancelling the copy ends the original as well.
  std::thread t([c] {
    std::this_thread::sleep_for(20ms);
    c.Cancel();
  });
  auto r = c.Sleep(1h);
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "context canceled");
}

base::Result<int> Half(int v) {
  if (v % 2) return base::Fail(base::Errorf("odd value {}", v));
  return v / 2;
}

base::Result<int> Quarter(int v) {
  int h = TRY(Half(v));
  return TRY(Half(h));
}

TEST(Error, TryAndWrapKeepCause) {
  // 8 is halved to 4 and then to 2. 6 is halved to 3, and the second Half refuses that.
  EXPECT_EQ(*Quarter(8), 2);
  EXPECT_EQ(Quarter(6).error().message(), "odd value 3");
  base::Error wrapped = base::Wrapf(base::CanceledError(), "cdp {}: ", "Page.navigate");
  EXPECT_EQ(wrapped.message(), "cdp Page.navigate: context canceled");
  // The added prefix changes the message but not the kind.
  EXPECT_TRUE(wrapped.IsCancellation());
  EXPECT_FALSE(base::Error("plain").IsCancellation());
}

}  // namespace
