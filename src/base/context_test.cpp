#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/loop.h"

namespace ardun {
namespace {

using namespace std::chrono_literals;

TEST(ContextTest, CancelReachesChildrenButNotParents) {
  Context root = Context::Background();
  Context parent = root.WithCancel();
  Context child = parent.WithCancel();
  Context grandchild = child.WithTimeout(1h);
  EXPECT_FALSE(grandchild.Done());
  child.Cancel();
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  EXPECT_TRUE(IsCanceled(grandchild.Err().error()));
  // A child of an already cancelled context starts cancelled.
  EXPECT_TRUE(child.WithCancel().Done());
}

TEST(ContextTest, DeadlineExpiresAndIsNeverLaterThanTheParents) {
  Context parent = Context::Background().WithTimeout(20ms);
  Context child = parent.WithTimeout(1h);
  ASSERT_TRUE(child.Deadline());
  EXPECT_EQ(*child.Deadline(), *parent.Deadline());
  EXPECT_FALSE(child.WaitFor(1h));  // returns at the parent's deadline
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(IsDeadlineExceeded(child.Err().error()));
  EXPECT_EQ(child.Err().error().message(), "context deadline exceeded");
}

TEST(ContextTest, WaitWakesPromptlyOnCancelFromAnotherThread) {
  Context ctx = Context::Background().WithCancel();
  std::atomic<int> callbacks{0};
  ctx.OnCancel([&] { callbacks++; });
  uint64_t removed = ctx.OnCancel([&] { callbacks += 100; });
  ctx.RemoveOnCancel(removed);
  std::thread t([&] {
    std::this_thread::sleep_for(10ms);
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ctx.WaitFor(1h));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  t.join();
  ctx.Cancel();  // idempotent: callbacks ran once
  EXPECT_EQ(callbacks, 1);
  // A callback registered after the cancel runs at once.
  ctx.OnCancel([&] { callbacks++; });
  EXPECT_EQ(callbacks, 2);
}

TEST(ContextTest, WaitWithoutCancelReturnsTrue) {
  EXPECT_TRUE(Context::Background().WaitFor(1ms));
  EXPECT_TRUE(Context::Background().Err());
}

TEST(LoopTest, StartIsIdempotentAndStopWaitsForTheRunningPass) {
  Loop loop;
  std::atomic<int> passes{0};
  std::atomic<bool> in_pass{false};
  std::atomic<bool> finished_after_stop{false};
  ASSERT_TRUE(loop.Start(1ms, [&](const Context&) {
    in_pass = true;
    std::this_thread::sleep_for(20ms);  // a pass that does not watch the context
    passes++;
    in_pass = false;
  }, true));
  EXPECT_FALSE(loop.Start(1ms, [](const Context&) {}));
  while (!in_pass) std::this_thread::sleep_for(1ms);
  EXPECT_TRUE(loop.Running());
  loop.Stop();
  finished_after_stop = !in_pass;
  EXPECT_TRUE(finished_after_stop);
  EXPECT_FALSE(loop.Running());
  int after = passes;
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(passes, after);
  loop.Stop();  // idempotent
  // It can start again after a stop.
  EXPECT_TRUE(loop.Start(1h, [](const Context&) {}));
}

TEST(LoopTest, StopCancelsTheContextOfALongPass) {
  Loop loop;
  std::atomic<bool> started{false};
  std::atomic<bool> saw_cancel{false};
  ASSERT_TRUE(loop.Start(1ms, [&](const Context& ctx) {
    started = true;
    if (!ctx.WaitFor(1h)) saw_cancel = true;
  }, true));
  // On a loaded machine the first pass may begin late; stop only once it runs.
  while (!started) std::this_thread::sleep_for(1ms);
  loop.Stop();
  EXPECT_TRUE(saw_cancel);
}

}  // namespace
}  // namespace ardun
