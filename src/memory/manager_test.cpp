/*
 * Checks the manager against a real SQLite store in memory, with a fake clock and a fake embedder
 * so that ages and similarities are under the test's control. The tests write through the
 * fixture's Remember helper, move the clock to age entries, then call the manager and read the
 * rows back from the store. Expected scores are worked out by hand from the weights in Recall.
 * Setting the embedder's fail flag or its fixed vectors steers which vector path and which merges
 * a test sees.
 */
#include "memory/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>

namespace ardun::memory {
namespace {

using std::chrono::hours;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Answers with a fixed vector for the texts it knows, fails when told to, and
// otherwise uses the hashed vector.
class FakeEmbedder : public embed::Embedder {
 public:
  Result<std::vector<std::vector<float>>> Embed(const Context&,
                                                const std::vector<std::string>& texts) override {
    // Checked before the lookup, so a failing embedder also fails for texts listed in fixed.
    if (fail) return Error("embedder offline");
    std::vector<std::vector<float>> out;
    for (const std::string& t : texts) {
      auto it = fixed.find(t);
      out.push_back(it != fixed.end() ? it->second : embed::Vector(t));
    }
    return out;
  }
  std::string Name() const override { return "fake"; }

  bool fail = false;
  // Keyed by the exact text the manager passes on, which for Remember is the trimmed and cut
  // content.
  std::map<std::string, std::vector<float>> fixed;
};

class ManagerTest : public ::testing::Test {
 protected:
  // Built from the bottom up, because the store takes a reference to the database and the manager
  // one to the store.
  void SetUp() override {
    db_ = std::move(*store::DB::Open(":memory:", clock_));
    store_ = std::move(*NewSQLiteStore(*db_, clock_));
    mgr_ = std::make_unique<Manager>(*store_, embedder_, clock_);
  }

  std::string Remember(std::string_view kind, std::string_view content, double importance = 0.5) {
    auto id = mgr_->Remember(ctx_, kind, content, importance, "", "test");
    // EXPECT rather than ASSERT, which cannot be used in a function returning a value; a failure
    // yields an empty id.
    EXPECT_TRUE(id.has_value()) << id.error().message();
    return id.value_or("");
  }

  FakeClock clock_;
  FakeEmbedder embedder_;
  Context ctx_ = Context::Background();
  // Members are destroyed in reverse order, so the manager goes before the store, the store before
  // its database, and the clock and embedder last.
  std::unique_ptr<store::DB> db_;
  std::unique_ptr<SQLiteStore> store_;
  std::unique_ptr<Manager> mgr_;
};

TEST_F(ManagerTest, RememberValidatesAndClamps) {
  auto r = mgr_->Remember(ctx_, "fact", " \t\n ", 0.5, "", "user");
  EXPECT_EQ(r.error().message(), "empty memory");
  r = mgr_->Remember(ctx_, "note", "x", 0.5, "", "user");
  EXPECT_EQ(r.error().message(), "unknown memory kind \"note\"");
  r = mgr_->Remember(ctx_, "no\"te\n", "x", 0.5, "", "user");
  // A quote and a newline in the kind come back escaped in the message.
  EXPECT_EQ(r.error().message(), "unknown memory kind \"no\\\"te\\n\"");

  EXPECT_DOUBLE_EQ(store_->Get(ctx_, Remember("fact", "high", 1.7))->importance, 1.0);
  EXPECT_DOUBLE_EQ(store_->Get(ctx_, Remember("fact", "low", -2))->importance, 0.0);

  // Trimmed, and cut on a character boundary at 20,000 bytes.
  std::string long_text = "  " + std::string(19999, 'a') + "é tail";
  // After trimming, the two bytes of "é" are numbers 20,000 and 20,001, so the cut would split it
  // and drops it whole. If the leading spaces counted, only 19,998 letters would be left.
  Entry e = *store_->Get(ctx_, Remember("semantic", long_text));
  EXPECT_EQ(e.content, std::string(19999, 'a'));
  EXPECT_EQ(e.created, clock_.UnixMillis());
  EXPECT_EQ(e.source, "test");
}

TEST_F(ManagerTest, RememberTwiceReinforces) {
  std::string a = Remember("fact", "The user's cat is named Miso", 0.6);
  // Differs in case, punctuation and the possessive ending, yet must give the same hash as the
  // first text.
  std::string b = Remember("fact", "the user cat is named miso!", 0.6);
  EXPECT_EQ(a, b);
  EXPECT_EQ(store_->Get(ctx_, a)->hits, 1);
  // Texts without words merge only with the same text.
  std::string p1 = Remember("fact", "🎉🎉");
  std::string p2 = Remember("fact", "🐶");
  EXPECT_NE(p1, p2);
  EXPECT_EQ(Remember("fact", " 🎉🎉 "), p1);
}

TEST_F(ManagerTest, RecallScoresWithAFakeClock) {
  std::string old = Remember("fact", "The user plays the cello", 0.9);
  // Thirty days bring the first entry's recency down to 0.5, while the second starts at 1.
  clock_.Advance(hours(24 * 30));
  std::string fresh = Remember("fact", "The user owns a bicycle", 0.2);

  RecallOptions opts;
  auto got = mgr_->Recall(ctx_, "  ", opts);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 2u);
  // Empty query: importance and recency only.
  EXPECT_EQ((*got)[0].id, old);
  // 0.54 + 0.2 = 0.74 against 0.12 + 0.4 = 0.52, so importance outweighs the month of age.
  EXPECT_NEAR((*got)[0].score, 0.6 * 0.9 + 0.4 * 0.5, 1e-12);
  EXPECT_NEAR((*got)[1].score, 0.6 * 0.2 + 0.4 * 1.0, 1e-12);
  // Both were touched: used now, one more hit.
  EXPECT_EQ(store_->Get(ctx_, old)->accessed, clock_.UnixMillis());
  EXPECT_EQ(store_->Get(ctx_, old)->hits, 1);

  // A query: the similar and matching entry wins despite its low importance.
  got = mgr_->Recall(ctx_, "Does the user own a bicycle?", opts);
  ASSERT_TRUE(got.has_value());
  ASSERT_FALSE(got->empty());
  // The first recall touched both entries, so their recency is equal now. Similarity and keyword
  // have to make up the 0.12 * (0.9 - 0.2) = 0.084 that importance gives the other entry.
  EXPECT_EQ((*got)[0].id, fresh);
  EXPECT_GT((*got)[0].score, 0.5);
}

TEST_F(ManagerTest, RecallLimitsAndFilters) {
  for (int i = 0; i < 30; ++i) Remember("episodic", "exchange about topic " + std::to_string(i));
  Remember("fact", "important fact", 0.95);
  // With 31 entries stored, a size of 8 shows that a limit out of range becomes the default and is
  // not clamped to the nearest bound.
  for (int limit : {0, 201, -1}) {
    RecallOptions opts;
    opts.limit = limit;
    EXPECT_EQ(mgr_->Recall(ctx_, "topic", opts)->size(), 8u) << limit;
  }
  RecallOptions opts;
  opts.limit = 200;
  // The 30 exchanges have the helper's default importance of 0.5, so this filter and not the limit
  // leaves one entry.
  opts.min_importance = 0.9;
  auto got = mgr_->Recall(ctx_, "", opts);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].content, "important fact");
  EXPECT_EQ(json::Dump(Json((*got)[0])).find("\"score\":") != std::string::npos, true);
}

TEST_F(ManagerTest, FailingEmbedderFallsBackToTheHashedVector) {
  // Set before storing, so the entry and the query both get hashed vectors and remain comparable.
  embedder_.fail = true;
  std::string id = Remember("fact", "The user lives in Lisbon");
  RecallOptions opts;
  auto got = mgr_->Recall(ctx_, "Where does the user live? Lisbon", opts);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].id, id);
  EXPECT_GT((*got)[0].score, 0.3);  // the vector counted, not just keyword and importance
}

TEST_F(ManagerTest, ContextForBudgetAndCut) {
  std::string pref = Remember("preference", "The user prefers short answers", 0.8);
  Remember("fact", "The user works as a nurse in Porto", 0.7);
  Remember("episodic", "Talked about the nurse shifts in Porto", 0.5);

  auto c = mgr_->ContextFor(ctx_, "What does the user do in Porto as a nurse?", 0);
  ASSERT_TRUE(c.has_value());
  // The order of AllKinds, not of the lines: the preference is written first but listed second.
  EXPECT_THAT(c->kinds, ElementsAre("episodic", "preference", "fact"));
  EXPECT_TRUE(c->text.starts_with("- [preference] The user prefers short answers\n"));
  EXPECT_THAT(c->text, HasSubstr("- [fact] The user works as a nurse in Porto\n"));
  // The preference is also a general result but is written once.
  EXPECT_EQ(c->text.find("short answers"), c->text.rfind("short answers"));

  // Two tokens hold nothing: "- [fact] " alone has 9 bytes and already costs (9 + 3) / 4 = 3.
  c = mgr_->ContextFor(ctx_, "nurse", 2);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->text, "");
  EXPECT_THAT(c->kinds, IsEmpty());

  // Room for the preference line (12 tokens) and nothing more: the walk ends
  // at the first general entry that does not fit.
  c = mgr_->ContextFor(ctx_, "nurse Porto", 13);
  // The line has 46 bytes with its newline, so it costs (46 + 3) / 4 = 12 and leaves 1 of the 13
  // tokens.
  EXPECT_EQ(c->text, "- [preference] The user prefers short answers\n");
  EXPECT_THAT(c->kinds, ElementsAre("preference"));
}

TEST_F(ManagerTest, ContextForLeavesOutLowScores) {
  // Old, unimportant and unrelated: scores far below 0.18 for this query.
  Remember("episodic", "A chat about gardening tomatoes", 0.0);
  // After 3000 days recency is 1 / 101 and adds less than 0.001; importance adds 0. The large
  // budget below rules out lack of room as the cause of the empty text.
  clock_.Advance(hours(24 * 3000));
  auto c = mgr_->ContextFor(ctx_, "quantum physics lecture", 5000);
  ASSERT_TRUE(c.has_value());
  EXPECT_EQ(c->text, "");
}

TEST_F(ManagerTest, ContextLinesAreOneLineAndCut) {
  // Runs of whitespace, newlines included, shrink to one space, and the 500 letters push the
  // content past the 400 characters a line may hold.
  Remember("preference", "likes\n\n  tabs   over spaces " + std::string(500, 'x'), 0.9);
  auto c = mgr_->ContextFor(ctx_, "", 5000);
  ASSERT_TRUE(c.has_value());
  EXPECT_TRUE(c->text.starts_with("- [preference] likes tabs over spaces xxx"));
  EXPECT_TRUE(c->text.ends_with("x…\n"));
}

TEST_F(ManagerTest, ConsolidateKeepsTheMoreImportantOrTheNewer) {
  // One vector for the five texts makes their cosine 1 whatever the wording, so kind, importance
  // and age alone decide the merges.
  std::vector<float> same = embed::Vector("shared vector");
  embedder_.fixed = {{"older text", same},
                     {"newer text", same},
                     {"equal one", same},
                     {"equal two", same},
                     {"other kind", same}};
  std::string older = Remember("fact", "older text", 0.7);
  // Gives the later survivor a hit of its own, so the sum of hits can be told from a plain reset.
  ASSERT_TRUE(store_->Touch(ctx_, {older}).has_value());  // hits 1
  clock_.Advance(hours(1));
  std::string newer = Remember("fact", "newer text", 0.5);
  Remember("semantic", "equal one", 0.4);
  // The clock does not move between the two equal entries, so the check below also relies on Scan
  // listing the later stored one first.
  std::string equal_two = Remember("semantic", "equal two", 0.4);
  Remember("episodic", "other kind", 0.4);

  ConsolidateResult res;
  // -1 and 0 select the defaults, a threshold of 0.92 and 2000 entries per kind.
  ASSERT_TRUE(mgr_->Consolidate(ctx_, -1, 0, res).has_value());
  EXPECT_EQ(res.scanned, 5);
  EXPECT_EQ(res.merged, 2);
  EXPECT_EQ(json::Dump(res), R"({"scanned":5,"merged":2})");

  Entry kept = *store_->Get(ctx_, older);
  // The older entry comes second in the scan but wins with 0.7 over 0.5, then gains 0.05.
  EXPECT_NEAR(kept.importance, 0.75, 1e-12);
  // Its own hit, none from the absorbed entry, and one for the merge.
  EXPECT_EQ(kept.hits, 1 + 0 + 1);
  EXPECT_EQ(kept.content, "older text");
  EXPECT_FALSE(store_->Get(ctx_, newer).has_value());
  // Equal importance: the newer survives.
  auto sem = store_->List(ctx_, "semantic", 10, 0);
  ASSERT_EQ(sem->size(), 1u);
  EXPECT_EQ((*sem)[0].id, equal_two);
  // Different kinds never merge.
  EXPECT_EQ(store_->List(ctx_, "episodic", 10, 0)->size(), 1u);
}

TEST_F(ManagerTest, ConsolidateLeavesDissimilarAndWordlessEntries) {
  Remember("fact", "The user has two sisters");
  Remember("fact", "The capital of Peru is Lima");
  // The two emoji have no words to hash; that shared lack must not make them count as
  // near-duplicates.
  Remember("fact", "🎉");
  Remember("fact", "🐶");
  ConsolidateResult res;
  ASSERT_TRUE(mgr_->Consolidate(ctx_, 0.92f, 5000, res).has_value());
  EXPECT_EQ(res.scanned, 4);
  EXPECT_EQ(res.merged, 0);
}

}  // namespace
}  // namespace ardun::memory
