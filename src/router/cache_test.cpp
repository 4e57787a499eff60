/*
 * Checks the digest that `Key` makes and the expiry, eviction and counting rules of `Cache`. The
 * key test varies its inputs and compares the digests; the cache tests run on a fake clock, so a
 * 15-minute lifetime passes without waiting. Order matters inside each test, since lookups and
 * stores change the recency and the counters that later lines check.
 */
#include "router/cache.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace ardun::router {
namespace {

using providers::ChatRequest;
using providers::ChatResult;

ChatRequest Req(std::string text, std::vector<std::string> images = {}) {
  ChatRequest r;
  r.Messages.push_back({"user", std::move(text), std::move(images)});
  return r;
}

TEST(CacheKey, WhatTheKeyDependsOn) {
  ChatRequest base = Req("hi");
  const std::string k = Key("p", "m", base);
  EXPECT_EQ(k.size(), 64u);
  EXPECT_EQ(k.find_first_not_of("0123456789abcdef"), std::string::npos);

  // The request's own Model field is not part of the key.
  ChatRequest other_model = base;
  other_model.Model = "something-else";
  EXPECT_EQ(Key("p", "m", other_model), k);

  // Everything else is, and field boundaries cannot be shifted.
  ChatRequest temp = base;
  temp.Temperature = 0.0;
  ChatRequest tokens = base;
  tokens.MaxTokens = 16;
  ChatRequest sys = base;
  sys.System = "be brief";
  ChatRequest role = base;
  role.Messages[0].Role = "assistant";
  ChatRequest two = base;
  // An empty second message must still change the key, so the number of messages counts, not just
  // their joined text.
  two.Messages.push_back({"user", "", {}});
  // Key("pm", "") joins to the same letters as Key("p", "m"), so only kept boundaries tell them
  // apart. The bytes \xff and \xfe, neither valid in UTF-8, must not collapse into one
  // replacement.
  std::set<std::string> keys = {
      k,
      Key("q", "m", base),
      Key("p", "n", base),
      Key("pm", "", base),
      Key("p", "m", temp),
      Key("p", "m", tokens),
      Key("p", "m", sys),
      Key("p", "m", role),
      Key("p", "m", two),
      Key("p", "m", Req("hi", {"data:image/png;base64,AAAA"})),
      Key("p", "m", Req("hi", {"data:image/png;base64,AAAB"})),
      Key("p", "m", Req("hi\"")),
      Key("p", "m", Req("hi\xff")),
      Key("p", "m", Req("hi\xfe")),
  };
  // The set merges equal strings, so 14 keys in and 14 left means that no two variants collide.
  EXPECT_EQ(keys.size(), 14u);
  EXPECT_EQ(Key("p", "m", Req("hi", {"data:image/png;base64,AAAA"})),
            Key("p", "m", Req("hi", {"data:image/png;base64,AAAA"})));
}

class CacheTest : public ::testing::Test {
 protected:
  static ChatResult Reply(std::string text) {
    ChatResult r;
    r.Text = std::move(text);
    r.Provider = "p";
    return r;
  }
  FakeClock clock_;
  Cache cache_{256, std::chrono::minutes(15), clock_};
};

TEST_F(CacheTest, HitMissAndExpiry) {
  ChatResult out;
  EXPECT_FALSE(cache_.Get("k", &out));
  cache_.Put("k", Reply("hello"));
  ASSERT_TRUE(cache_.Get("k", &out));
  EXPECT_EQ(out.Text, "hello");
  EXPECT_TRUE(out.Cached);

  // One nanosecond short of 15 minutes is a hit, the full 15 minutes a miss; the hit in between
  // does not extend the lifetime.
  clock_.Advance(std::chrono::minutes(15) - std::chrono::nanoseconds(1));
  EXPECT_TRUE(cache_.Get("k", &out));
  clock_.Advance(std::chrono::nanoseconds(1));
  EXPECT_FALSE(cache_.Get("k", &out));
  // `out` still held "hello" from the last hit, so a miss must reset it.
  EXPECT_EQ(out.Text, "");
  EXPECT_FALSE(out.Cached);
  EXPECT_EQ(cache_.Len(), 0);
  // Hits at the second and third lookup, misses at the first and fourth.
  EXPECT_EQ(cache_.Stats(), std::make_pair(int64_t{2}, int64_t{2}));

  // Counters survive Clear.
  cache_.Put("a", Reply("a"));
  cache_.Clear();
  EXPECT_EQ(cache_.Len(), 0);
  EXPECT_FALSE(cache_.Get("a", &out));
  EXPECT_EQ(cache_.Stats(), std::make_pair(int64_t{2}, int64_t{3}));
}

TEST_F(CacheTest, PutRefreshesExpiryAndRecency) {
  cache_.Put("k", Reply("old"));
  clock_.Advance(std::chrono::minutes(10));
  cache_.Put("k", Reply("new"));
  EXPECT_EQ(cache_.Len(), 1);
  clock_.Advance(std::chrono::minutes(10));
  ChatResult out;
  // Now 20 minutes after the first Put but 10 after the second, within the 15-minute lifetime.
  ASSERT_TRUE(cache_.Get("k", &out));
  EXPECT_EQ(out.Text, "new");
}

TEST_F(CacheTest, EvictsTheLeastRecentlyUsed) {
  auto key = [](int i) { return "k" + std::to_string(i); };
  // 257 stores into 256 places push out k0, the oldest.
  for (int i = 0; i < 257; ++i) cache_.Put(key(i), Reply(key(i)));
  ChatResult out;
  EXPECT_EQ(cache_.Len(), 256);
  EXPECT_FALSE(cache_.Get(key(0), &out));
  EXPECT_TRUE(cache_.Get(key(1), &out));

  // A lookup in between keeps the first key; the second goes instead.
  Cache c(256, std::chrono::minutes(15), clock_);
  for (int i = 0; i < 256; ++i) c.Put(key(i), Reply(key(i)));
  EXPECT_TRUE(c.Get(key(0), &out));
  c.Put(key(256), Reply(key(256)));
  EXPECT_EQ(c.Len(), 256);
  EXPECT_TRUE(c.Get(key(0), &out));
  EXPECT_FALSE(c.Get(key(1), &out));
  EXPECT_TRUE(c.Get(key(2), &out));

  // Re-putting an existing key moves it to the front without growing.
  c.Put(key(2), Reply("again"));
  c.Put(key(3), Reply("again"));
  // k2 was looked up and k3 just stored again, so k4 is now the oldest and makes room for k1000.
  c.Put(key(1000), Reply("x"));
  EXPECT_EQ(c.Len(), 256);
  EXPECT_TRUE(c.Get(key(3), &out));
  EXPECT_FALSE(c.Get(key(4), &out));
}

}  // namespace
}  // namespace ardun::router
