/*
 * Runs the SQLite memory store through its public calls, with a new in-memory database for each
 * fixture test and a fake clock that the tests advance by hand. Rows go in through the fixture's
 * Put, which builds an entry with Make, embeds its text and calls Upsert; the tests then read them
 * back with Get, List, Candidates or Scan. The database has to be open before the store is built
 * on it, so SetUp does both in that order. The Hash and NewID tests stand apart and need no
 * database.
 */
#include "memory/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <set>

#include "embed/embed.h"

namespace ardun::memory {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::MatchesRegex;

// Members are destroyed in reverse order of declaration, so store_ goes before db_, and both go
// before the clock_ they were given. Keep that order when adding members.
class StoreTest : public ::testing::Test {
 protected:
  // A fatal assertion here makes googletest skip the test body, which is why the tests can use
  // store_ without a null check.
  void SetUp() override {
    auto db = store::DB::Open(":memory:", clock_);
    ASSERT_TRUE(db.has_value()) << db.error().message();
    db_ = std::move(*db);
    auto s = NewSQLiteStore(*db_, clock_);
    ASSERT_TRUE(s.has_value()) << s.error().message();
    store_ = std::move(*s);
  }

  // Builds an entry without storing it, for tests that call Upsert themselves and look at its
  // whole result. The hash is computed from the entry's own fields, as the parameters have been
  // moved from by then.
  Entry Make(std::string kind, std::string content, double importance = 0.5) {
    Entry e;
    e.id = NewID("m", clock_);
    e.kind = std::move(kind);
    e.content = std::move(content);
    e.importance = importance;
    e.created = e.accessed = clock_.UnixMillis();
    e.hash = Hash(e.kind, e.content);
    return e;
  }

  // Returns the id that Upsert reports. For a text that is already stored this is the earlier
  // row's id, not the one Make generated. A failed Upsert marks the test as failed and yields an
  // empty string.
  std::string Put(std::string kind, std::string content, double importance = 0.5) {
    Entry e = Make(std::move(kind), std::move(content), importance);
    auto up = store_->Upsert(ctx_, e, embed::Vector(e.content));
    EXPECT_TRUE(up.has_value()) << up.error().message();
    return up ? up->id : "";
  }

  FakeClock clock_;
  Context ctx_ = Context::Background();
  std::unique_ptr<store::DB> db_;
  std::unique_ptr<SQLiteStore> store_;
};

TEST(Hash, SameWordsSameKindShareAHash) {
  // The possessive ending, the case, the full stop and the double space all drop out, so both
  // texts come down to the same words.
  EXPECT_EQ(Hash("fact", "The user's dog is called Rex."),
            Hash("fact", "the user  dog IS called rex"));
  EXPECT_NE(Hash("fact", "dog"), Hash("preference", "dog"));
  EXPECT_NE(Hash("fact", "dog"), Hash("fact", "cat"));
  // MatchesRegex has to match the whole string, so this also fixes the length at 32 digits.
  EXPECT_THAT(Hash("fact", "x"), MatchesRegex("[0-9a-f]{32}"));
}

TEST(Hash, TextWithoutWordsOnlyMatchesTheSameText) {
  // Neither text holds a word. Were words the sole input, all of these would hash like the empty
  // text and unrelated memories would merge.
  EXPECT_NE(Hash("fact", "🎉🎉"), Hash("fact", "🐶"));
  EXPECT_NE(Hash("fact", "!!!"), Hash("fact", "???"));
  EXPECT_EQ(Hash("fact", " 🎉  🐶 "), Hash("fact", "🎉 🐶"));
  EXPECT_NE(Hash("fact", "🎉"), Hash("fact", ""));
}

TEST(NewID, FormAndUniqueness) {
  std::set<std::string> seen;
  for (int i = 0; i < 200; ++i) {
    std::string id = NewID("m");
    EXPECT_THAT(id, MatchesRegex("m_[0-9a-f]+_[0-9a-f]{8}"));
    EXPECT_TRUE(seen.insert(id).second);
  }
  FakeClock clock;
  // A fixed clock fixes the middle part of the id, so it can be spelled out; the last eight digits
  // still vary and are checked by form alone.
  EXPECT_THAT(NewID("rule", clock), MatchesRegex("rule_18867251edfa0000_[0-9a-f]{8}"));
}

TEST_F(StoreTest, UpsertOfTheSameMemoryReinforcesTheFirst) {
  std::string first = Put("fact", "The user likes green tea", 0.6);
  clock_.Advance(std::chrono::minutes(5));
  // This entry has an id of its own, but its hash equals the first one's, because case, the hyphen
  // and the exclamation mark do not count.
  Entry again = Make("fact", "the USER likes green-tea!", 0.7);
  auto up = store_->Upsert(ctx_, again, embed::Vector(again.content));
  ASSERT_TRUE(up.has_value());
  EXPECT_EQ(up->id, first);
  EXPECT_FALSE(up->inserted);

  auto e = store_->Get(ctx_, first);
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->hits, 1);
  // The larger of the stored 0.6 and the new 0.7, plus 0.02, makes 0.72.
  EXPECT_DOUBLE_EQ(e->importance, 0.72);
  EXPECT_EQ(e->accessed, clock_.UnixMillis());
  EXPECT_EQ(e->content, "The user likes green tea");  // the first text stays

  // Importance saturates at 1; a lower newcomer keeps the stored one + 0.02.
  Entry high = Make("fact", "the user likes green tea", 0.99);
  // Here 0.99 + 0.02 would give 1.01, so the cap takes effect. An empty vector is accepted for a
  // text that is already stored.
  ASSERT_TRUE(store_->Upsert(ctx_, high, {}).has_value());
  EXPECT_DOUBLE_EQ(store_->Get(ctx_, first)->importance, 1.0);

  // Another kind is another memory.
  EXPECT_NE(Put("preference", "The user likes green tea"), first);
}

TEST_F(StoreTest, GetListDeleteAndStats) {
  EXPECT_EQ(store_->Get(ctx_, "m_nope").error().message(), "memory not found");
  EXPECT_TRUE(IsNotFound(store_->Get(ctx_, "m_nope").error()));
  auto empty = store_->List(ctx_, "", 10, 0);
  ASSERT_TRUE(empty.has_value());
  EXPECT_THAT(*empty, IsEmpty());
  auto st = store_->Stats(ctx_);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(json::Dump(*st), R"({"total":0,"byKind":{},"store":"sqlite"})");

  for (int i = 0; i < 120; ++i) Put("episodic", "exchange number " + std::to_string(i));
  std::string fact = Put("fact", "the sky is blue");
  // A limit outside the range falls back to 100 and is not clamped: 501 gives 100 rows, not 500.
  // The 121 stored rows make the difference visible.
  for (int limit : {0, 501, -3}) EXPECT_EQ(store_->List(ctx_, "", limit, 0)->size(), 100u);
  // A negative offset counts as 0. The clock has not moved since the first Put, so the order of
  // these rows cannot come from their timestamps alone.
  auto newest = store_->List(ctx_, "", 2, -5);
  ASSERT_EQ(newest->size(), 2u);
  EXPECT_EQ((*newest)[0].id, fact);
  EXPECT_EQ((*newest)[1].content, "exchange number 119");
  // Of 120 episodic rows, skipping 100 leaves 20. It also shows that 500 is still a valid limit.
  EXPECT_EQ(store_->List(ctx_, "episodic", 500, 100)->size(), 20u);

  st = store_->Stats(ctx_);
  EXPECT_EQ(st->total, 121);
  EXPECT_EQ(st->by_kind.at("episodic"), 120);

  EXPECT_TRUE(store_->Delete(ctx_, fact).has_value());
  EXPECT_TRUE(store_->Delete(ctx_, fact).has_value());  // already gone: no error
  EXPECT_FALSE(store_->Get(ctx_, fact).has_value());
}

TEST_F(StoreTest, UpdateRewritesFieldsAndRefusesAnotherEntrysHash) {
  std::string a = Put("fact", "alpha fact");
  std::string b = Put("fact", "beta fact");
  Entry e = *store_->Get(ctx_, a);
  e.content = "alpha fact revised";
  e.hash = Hash(e.kind, e.content);
  e.hits = 7;
  ASSERT_TRUE(store_->Update(ctx_, e, embed::Vector(e.content)).has_value());
  // Update writes the hit count it is given, whereas Upsert and Touch count up from the stored
  // one.
  EXPECT_EQ(store_->Get(ctx_, a)->hits, 7);
  // The full-text index follows the edit.
  auto c = store_->Candidates(ctx_, "revised", {}, 400);
  ASSERT_TRUE(c.has_value());
  ASSERT_FALSE(c->empty());
  EXPECT_EQ(c->front().id, a);
  EXPECT_DOUBLE_EQ(c->front().keyword, 1.0);

  // The entry keeps a's id and text and borrows just b's hash, so the refusal can come from
  // nothing else.
  e.hash = store_->Get(ctx_, b)->hash;
  EXPECT_FALSE(store_->Update(ctx_, e, {}).has_value());
}

TEST_F(StoreTest, CandidatesJoinFullTextAndRecentRowsOnce) {
  std::string tea = Put("fact", "The user drinks green tea every morning", 0.8);
  std::string coffee = Put("preference", "The user dislikes coffee", 0.4);
  std::string walk = Put("episodic", "Talked about a walk in the park", 0.5);

  auto c = store_->Candidates(ctx_, "what tea do I drink?", {}, 400);
  ASSERT_TRUE(c.has_value());
  // The tea row qualifies twice, by its text and by being recent. Joining the two queries without
  // dropping repeats would give four rows.
  ASSERT_EQ(c->size(), 3u);
  EXPECT_EQ((*c)[0].id, tea);  // the full-text match first, taken once
  EXPECT_DOUBLE_EQ((*c)[0].keyword, 1.0);
  EXPECT_EQ((*c)[0].vec.size(), embed::kDims);
  // A tolerance instead of equality leaves room for small rounding differences in the stored
  // vector.
  EXPECT_GT(embed::Cosine((*c)[0].vec, embed::Vector("The user drinks green tea every morning")),
            0.99f);
  EXPECT_DOUBLE_EQ((*c)[1].keyword, 0.0);

  // Keywords that match nothing, and a query with no tokens: recent rows only.
  for (const char* q : {"zebra quantum", "?!", ""}) {
    c = store_->Candidates(ctx_, q, {}, 400);
    ASSERT_TRUE(c.has_value());
    EXPECT_EQ(c->size(), 3u) << q;
    for (const Candidate& x : *c) EXPECT_EQ(x.keyword, 0.0);
  }

  // Kind and importance filters apply to both queries.
  RecallOptions opts;
  opts.kinds = {"preference", "episodic"};
  opts.min_importance = 0.45;
  // All three texts match the query. Tea fails on its kind, coffee on its importance of 0.4, and
  // walk passes both with 0.5.
  c = store_->Candidates(ctx_, "coffee tea walk", opts, 400);
  ASSERT_TRUE(c.has_value());
  ASSERT_EQ(c->size(), 1u);
  EXPECT_EQ((*c)[0].id, walk);
}

TEST_F(StoreTest, TouchAndScan) {
  std::string a = Put("fact", "first fact");
  clock_.Advance(std::chrono::seconds(1));
  std::string b = Put("fact", "second fact");
  Put("episodic", "other kind");
  // An empty list of ids is a success, not an error.
  EXPECT_TRUE(store_->Touch(ctx_, {}).has_value());
  clock_.Advance(std::chrono::hours(1));
  // An id listed twice counts twice, so one call takes the hits from 0 to 2.
  ASSERT_TRUE(store_->Touch(ctx_, {a, a}).has_value());
  EXPECT_EQ(store_->Get(ctx_, a)->hits, 2);
  EXPECT_EQ(store_->Get(ctx_, a)->accessed, clock_.UnixMillis());

  // The visitor may delete while scanning; entries come newest first.
  std::vector<std::string> seen;
  ASSERT_TRUE(store_
                  ->Scan(ctx_, "fact", 10,
                         [&](const Entry& e, const std::vector<float>& v) {
                           seen.push_back(e.id);
                           EXPECT_EQ(v.size(), embed::kDims);
                           // The visitor's status decides whether the scan goes on; a success
                           // moves it to the next entry.
                           return store_->Delete(ctx_, e.id);
                         })
                  .has_value());
  EXPECT_THAT(seen, ElementsAre(b, a));
  EXPECT_EQ(store_->Stats(ctx_)->total, 1);

  // An error from the visitor ends the scan and reaches the caller with its message unchanged.
  auto stop = store_->Scan(ctx_, "episodic", 10, [](const Entry&, const std::vector<float>&) {
    return Status(Error("stop here"));
  });
  ASSERT_FALSE(stop.has_value());
  EXPECT_EQ(stop.error().message(), "stop here");
}

TEST_F(StoreTest, QueriesWithQuotesAndOperatorsAreData) {
  Put("fact", "He said \"NEAR\" and OR AND NOT * ^ (brackets)");
  // Passed on raw, these would be broken expressions or a column filter in SQLite's full-text
  // syntax. The test asks just that the query succeeds, not which rows it finds.
  for (const char* q : {"\"NEAR\" OR", "AND NOT * ^ (", "content:x", "o'brien's \"quote"}) {
    auto c = store_->Candidates(ctx_, q, {}, 400);
    EXPECT_TRUE(c.has_value()) << q << ": " << c.error().message();
  }
}

}  // namespace
}  // namespace ardun::memory
