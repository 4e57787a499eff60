/*
 * Drives the balancer through its public calls and reads it back through Score and Snapshot. A
 * fake clock makes the cool-down exact without waiting, and a last test runs requests from several
 * threads to show that no count is lost.
 */
#include "router/balancer.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "base/json.h"

namespace ardun::router {
namespace {

class BalancerTest : public ::testing::Test {
 protected:
  // Finishes one request with each outcome in turn.
  void Run(std::string_view id, std::initializer_list<bool> outcomes) {
    // Each request finishes before the next begins, so Run leaves the in-flight count as it found
    // it.
    for (bool ok : outcomes) lb_.Begin(id)(ok);
  }
  // Gives an all-zero row with an empty Provider when there is no record, so zeros alone do not
  // prove that one exists.
  EPStatus Row(std::string_view id) const {
    for (const auto& r : lb_.Snapshot()) {
      if (r.Provider == id) return r;
    }
    return {};
  }
  // Must be declared before lb_, which keeps a reference to it: members are built in this order
  // and destroyed in reverse.
  FakeClock clock_;
  Balancer lb_{clock_};
};

TEST_F(BalancerTest, ThreeFailuresInARowCoolDown) {
  EXPECT_TRUE(lb_.Enabled());
  EXPECT_EQ(lb_.Score("p"), 0);
  Run("p", {false, false, false});
  EXPECT_EQ(lb_.Score("p"), 1e9);
  EXPECT_TRUE(Row("p").CoolingDown);
  Json j = Row("p");
  EXPECT_EQ(json::Dump(j), R"({"provider":"p","inflight":0,"ok":0,"fail":3,"coolingDown":true})");

  clock_.Advance(std::chrono::seconds(29));
  EXPECT_EQ(lb_.Score("p"), 1e9);
  clock_.Advance(std::chrono::seconds(1));
  // The cool-down ends exactly at 30 seconds. The score is 0 although all 3 requests failed,
  // because fewer than 9 have finished.
  EXPECT_EQ(lb_.Score("p"), 0);
  EXPECT_FALSE(Row("p").CoolingDown);

  // A success during a cool-down ends it at once.
  Run("q", {false, false, false});
  Run("q", {true});
  EXPECT_EQ(lb_.Score("q"), 0);

  // The run restarts after a success.
  Run("r", {false, false, true, false, false});
  EXPECT_FALSE(Row("r").CoolingDown);
  EXPECT_LT(lb_.Score("r"), 1e9);
}

TEST_F(BalancerTest, ScoreCountsInflightAndTheFailureShare) {
  // Alternating outcomes never make three failures in a row, so no cool-down hides the score.
  Run("p", {true, false, true, false, true, false, true, false});  // 8 finished
  EXPECT_EQ(lb_.Score("p"), 0);
  Run("p", {true});  // 9: 4 failures of 9
  EXPECT_DOUBLE_EQ(lb_.Score("p"), 4.0 / 9.0);
  auto a = lb_.Begin("p");
  auto b = lb_.Begin("p");
  EXPECT_DOUBLE_EQ(lb_.Score("p"), 2 + 4.0 / 9.0);
  EXPECT_EQ(Row("p").Inflight, 2);
  a(true);
  b(false);
  EXPECT_EQ(Row("p").Inflight, 0);
  EXPECT_EQ(Row("p").OK, 6);
  EXPECT_EQ(Row("p").Fail, 5);
}

TEST_F(BalancerTest, SwitchingOffForgetsEverything) {
  Run("p", {false, false, false});
  auto late = lb_.Begin("p");
  lb_.SetEnabled(false);
  EXPECT_FALSE(lb_.Enabled());
  EXPECT_TRUE(lb_.Snapshot().empty());
  // A request that finishes afterwards starts a fresh record, never below 0.
  late(false);
  EPStatus row = Row("p");
  EXPECT_EQ(row.Inflight, 0);
  EXPECT_EQ(row.Fail, 1);
  EXPECT_FALSE(row.CoolingDown);

  // Switching off again drops the record the late callback created while balancing was already
  // off.
  lb_.SetEnabled(false);
  lb_.SetEnabled(true);
  EXPECT_TRUE(lb_.Snapshot().empty());
  EXPECT_EQ(lb_.Score("p"), 0);
}

TEST_F(BalancerTest, ConcurrentRequestsAreAllCounted) {
  constexpr int kThreads = 4, kEach = 500;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) {
        auto done = lb_.Begin("p");
        (void)lb_.Score("p");
        // Each thread alternates outcomes over 500 requests, so 250 succeed whatever t is, and the
        // four together give 1000. Cool-down is not checked, since it depends on how the threads
        // interleave.
        done((i + t) % 2 == 0);
      }
    });
  }
  for (auto& th : threads) th.join();
  EPStatus row = Row("p");
  EXPECT_EQ(row.Inflight, 0);
  EXPECT_EQ(row.OK + row.Fail, kThreads * kEach);
  EXPECT_EQ(row.OK, kThreads * kEach / 2);
}

}  // namespace
}  // namespace ardun::router
