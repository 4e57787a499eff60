#include "security/rate_limiter.h"

#include <gtest/gtest.h>

#include <thread>

#include "security/errors.h"

namespace ardun::security {
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

TEST(RateLimiterTest, BurstThenRefillAtTheRate) {
  FakeClock clock;
  RateLimiter l(40, 10, clock);
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(l.Allow("send")) << i;
  EXPECT_FALSE(l.Allow("send"));
  // 40 per minute is one token every 1.5 s: two seconds give exactly one.
  clock.Advance(seconds(2));
  EXPECT_TRUE(l.Allow("send"));
  EXPECT_FALSE(l.Allow("send"));
  // The third of a token left over counts toward the next one.
  clock.Advance(milliseconds(900));
  EXPECT_FALSE(l.Allow("send"));
  clock.Advance(milliseconds(200));
  EXPECT_TRUE(l.Allow("send"));
  // A long pause refills no more than the burst.
  clock.Advance(std::chrono::hours(1));
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(l.Allow("send")) << i;
  EXPECT_FALSE(l.Allow("send"));
}

TEST(RateLimiterTest, KeysHaveSeparateBuckets) {
  FakeClock clock;
  RateLimiter l(60, 2, clock);
  EXPECT_TRUE(l.Allow("a"));
  EXPECT_TRUE(l.Allow("a"));
  EXPECT_FALSE(l.Allow("a"));
  EXPECT_TRUE(l.Allow("b"));
  EXPECT_TRUE(l.Allow("b"));
  EXPECT_FALSE(l.Allow("b"));
  EXPECT_EQ(l.Limits().keys, 2);
}

TEST(RateLimiterTest, CheckRefusesWithRateLimited) {
  FakeClock clock;
  RateLimiter l(1, 1, clock);
  EXPECT_TRUE(l.Check("k").has_value());
  Status s = l.Check("k");
  ASSERT_FALSE(s.has_value());
  EXPECT_TRUE(IsSecurityError(s.error()));
  EXPECT_EQ(s.error().message(), "security: rate_limited: too many requests, slow down a little");
}

TEST(RateLimiterTest, ManyKeysResetTheMap) {
  FakeClock clock;
  RateLimiter l(1, 1, clock);
  EXPECT_TRUE(l.Allow("old"));
  EXPECT_FALSE(l.Allow("old"));
  for (int i = 0; i < 10000; ++i) ASSERT_TRUE(l.Allow("k" + std::to_string(i)));
  EXPECT_EQ(l.Limits().keys, 10001);
  EXPECT_TRUE(l.Allow("fresh"));  // the map held more than 10,000 keys: forgotten
  EXPECT_EQ(l.Limits().keys, 1);
  EXPECT_TRUE(l.Allow("old"));  // starts again with a full burst
}

TEST(RateLimiterTest, SetLimitsDefaultsAndLimitsReport) {
  FakeClock clock;
  RateLimiter l(40, 10, clock);
  EXPECT_EQ(l.Limits().per_minute, 40);
  EXPECT_EQ(l.Limits().burst, 10);
  EXPECT_TRUE(l.Allow("x"));
  l.SetLimits(0, 0);
  auto info = l.Limits();
  EXPECT_EQ(info.per_minute, 60);
  EXPECT_EQ(info.burst, 60);
  EXPECT_EQ(info.keys, 1);
  l.SetLimits(120, 0);
  EXPECT_EQ(l.Limits().burst, 120);
  l.SetLimits(-5, 3);
  EXPECT_EQ(l.Limits().per_minute, 60);
  EXPECT_EQ(l.Limits().burst, 3);
}

TEST(RateLimiterTest, LoweredBurstCapsExistingBucketsAtNextRefill) {
  FakeClock clock;
  RateLimiter l(60, 10, clock);
  EXPECT_TRUE(l.Allow("k"));  // 9 left
  l.SetLimits(60, 2);
  EXPECT_TRUE(l.Allow("k"));
  EXPECT_TRUE(l.Allow("k"));
  EXPECT_FALSE(l.Allow("k"));
}

TEST(RateLimiterTest, ClockGoingBackwardsDoesNotRefill) {
  FakeClock clock;
  RateLimiter l(60, 1, clock);
  EXPECT_TRUE(l.Allow("k"));
  clock.Advance(-std::chrono::hours(1));
  EXPECT_FALSE(l.Allow("k"));
  clock.Advance(seconds(1));
  EXPECT_TRUE(l.Allow("k"));
}

TEST(RateLimiterTest, ConcurrentCallersNeverExceedTheBurst) {
  FakeClock clock;
  RateLimiter l(1, 100, clock);
  std::atomic<int> allowed{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 100; ++i) {
        if (l.Allow("shared")) ++allowed;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(allowed.load(), 100);
}

TEST(RateLimiterTest, FactoryUsesTheRealClock) {
  RateLimiter l = NewRateLimiter(40, 2);
  EXPECT_TRUE(l.Allow("k"));
  EXPECT_TRUE(l.Allow("k"));
  EXPECT_FALSE(l.Allow("k"));
}

}  // namespace
}  // namespace ardun::security
