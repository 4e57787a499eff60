/*
 * Exercises recall, prompt context and offline answers through the engine's public calls, on top
 * of the database that EngineTest sets up. Small hand-written sets of knowledge pin down scores,
 * limits, budgets and the reply chosen at each threshold. Where a result hangs on a computed
 * similarity, the test first asserts that the score lies on the side it needs, so a change in the
 * vectors shows up as a failed precondition. The random corpus test checks the in-memory ranking
 * against a plain SQL query, adding and forgetting items between rounds so that both catching up
 * and refilling take place.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "brisel/engine_fixture.h"
#include "embed/embed.h"

namespace ardun::brisel {
namespace {

// Wraps the engine calls so that a failure is reported with the engine's own message and the tests
// can work with plain values.
class RecallTest : public EngineTest {
 protected:
  // ASSERT_TRUE leaves only this helper, so after a failed Learn the calling test still runs on.
  void Learn(std::string_view kind, std::string_view subject, std::string_view content,
             double weight = 1) {
    auto r = engine_->Learn(ctx_, kind, subject, content, weight);
    ASSERT_TRUE(r) << r.error().message();
  }
  // Uses EXPECT because ASSERT needs a function returning void. On an error the test sees an empty
  // list.
  std::vector<Knowledge> Recall(std::string_view text, int n,
                                const std::vector<std::string>& kinds = {}) {
    auto r = engine_->Recall(ctx_, text, n, kinds);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(std::vector<Knowledge>{});
  }
  providers::ChatResult Answer(std::string_view question,
                               std::vector<std::string>* pieces = nullptr,
                               const Context* ctx = nullptr) {
    providers::ChatRequest req;
    // The question sits between an older user message and an empty assistant message. Taking the
    // first user message, or simply the last message, would therefore give a wrong answer.
    req.Messages = {{"user", "an older question about penguins", {}},
                    {"assistant", "an older reply", {}},
                    {"user", std::string(question), {}},
                    {"assistant", "", {}}};
    providers::DeltaFunc delta;
    // Without pieces the callback stays empty, which also covers the path where Answer streams
    // nothing.
    if (pieces) delta = [pieces](std::string_view p) { pieces->emplace_back(p); };
    providers::ChatResult res;
    auto s = engine_->Answer(ctx ? *ctx : ctx_, req, delta, &res);
    EXPECT_TRUE(s) << s.error().message();
    return res;
  }
};

TEST_F(RecallTest, ScoresBlendSimilarityAndWeight) {
  Learn("fact", "user.pet", "The user has a cat named Miso.", 1);
  // Weight 30 adds the full 0.25 and weight 1 adds 0.025. The lead of 0.225 equals 0.3 of
  // similarity, so this item comes first unless its text is that much further from the query.
  Learn("fact", "user.pet", "The user's cat Miso likes tuna.", 30);
  Learn("fact", "user.car", "The user drives a red bicycle.", 1);
  auto items = Recall("what is my cat called", 10);
  ASSERT_EQ(items.size(), 2u);  // only rows sharing a term are candidates
  for (const auto& k : items) {
    EXPECT_GT(k.score, 0);
    // The two parts add up to at most 1; the margin is for rounding in the cosine.
    EXPECT_LE(k.score, 1.0 + 1e-6);
    EXPECT_TRUE(k.id.starts_with("ak_"));
  }
  EXPECT_GE(items[0].score, items[1].score);
  // A weight of 30 is capped at the full 0.25.
  EXPECT_EQ(items[0].content, "The user's cat Miso likes tuna.");
}

TEST_F(RecallTest, CountAndKindLimits) {
  // Makes ten qa items for even numbers and ten facts for odd ones. With the preference below
  // there are 21 items, 11 of them not qa.
  for (int i = 0; i < 20; ++i) {
    Learn(i % 2 ? "fact" : "qa", "garden", "garden note number " + std::to_string(i));
  }
  Learn("preference", "garden", "The user prefers a wild garden.");
  // Values just outside and far outside 1 to 100 all fall back to 6 rather than to the nearest
  // limit.
  for (int n : {0, -1, 101, 500}) EXPECT_EQ(Recall("garden", n).size(), 6u) << n;
  EXPECT_EQ(Recall("garden", 100).size(), 21u);
  EXPECT_EQ(Recall("garden", 1).size(), 1u);
  auto only = Recall("garden", 100, {"fact", "preference"});
  EXPECT_EQ(only.size(), 11u);
  for (const auto& k : only) EXPECT_NE(k.kind, "qa");
  EXPECT_TRUE(Recall("!!! ???", 6).empty());  // no usable terms
  // Unlike the line above, this query has a usable term and does reach the search, but no item
  // contains it.
  EXPECT_TRUE(Recall("zeppelin", 6).empty());
}

TEST_F(RecallTest, ForgottenItemsLeaveTheIndex) {
  Learn("fact", "s", "The user collects stamps.");
  auto items = Recall("stamps", 6);
  ASSERT_EQ(items.size(), 1u);
  // Forget has to remove the item from the table and from the full-text index; the recall below
  // shows that neither still yields it.
  ASSERT_TRUE(engine_->Forget(ctx_, items[0].id));
  EXPECT_TRUE(Recall("stamps", 6).empty());
  EXPECT_TRUE(engine_->Forget(ctx_, "ak_unknown"));  // no error for an unknown id
  // The index stays consistent: the same content can be learned anew.
  Learn("fact", "s", "The user collects stamps.");
  EXPECT_EQ(Recall("stamps", 6).size(), 1u);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM brisel_knowledge"), 1);
}

TEST_F(RecallTest, BuildContextFormatsLinesWithinTheBudget) {
  Learn("qa", "How do I reset the router?", "Hold the router reset button for ten seconds.", 10);
  Learn("fact", "router", "The user's router sits in the hallway.", 10);
  auto text = engine_->BuildContext(ctx_, "router reset", 0);
  ASSERT_TRUE(text);
  EXPECT_NE(text->find("- (qa) Q: How do I reset the router? A: Hold the router reset button for "
                       "ten seconds.\n"),
            std::string::npos);
  EXPECT_NE(text->find("- (fact) The user's router sits in the hallway.\n"), std::string::npos);

  // A budget smaller than the first line gives nothing; a line costs (bytes + 3) / 4.
  auto tiny = engine_->BuildContext(ctx_, "router reset", 5);
  ASSERT_TRUE(tiny);
  EXPECT_EQ(*tiny, "");
  auto items = Recall("router reset", 12);
  ASSERT_EQ(items.size(), 2u);
  // The newline belongs to the line and is paid for, hence the + 1.
  const size_t first_line = text->find('\n') + 1;
  // The limit is inclusive: a budget equal to the cost of the first line admits that line and
  // leaves nothing for the second.
  auto exact = engine_->BuildContext(ctx_, "router reset", static_cast<int>((first_line + 3) / 4));
  ASSERT_TRUE(exact);
  EXPECT_EQ(*exact, text->substr(0, first_line));

  auto none = engine_->BuildContext(ctx_, "", 0);
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");
}

TEST_F(RecallTest, BuildContextSkipsWeakItems) {
  // A long item sharing one word with the query scores below 0.2.
  Learn("fact", "misc",
        "Quantum chromodynamics describes gluons binding quarks inside protons, neutrons and "
        "mesons, with asymptotic freedom at high energies and the weather",
        0.1);
  auto items = Recall("weather", 6);
  ASSERT_EQ(items.size(), 1u);
  ASSERT_LT(items[0].score, 0.2);
  auto text = engine_->BuildContext(ctx_, "weather", 0);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "");
}

TEST_F(RecallTest, AnswerKnowsNothingOnAnEmptyBase) {
  std::vector<std::string> pieces;
  auto res = Answer("What is the capital of France?", &pieces);
  EXPECT_EQ(res.Text, kDontKnowReply);
  // Pins the length of the fixed reply, so an edit to its text fails here too.
  EXPECT_EQ(res.Text.size(), 226u);
  EXPECT_EQ(res.Provider, "brisel");
  EXPECT_EQ(res.Model, "brisel-v1");
  EXPECT_EQ(res.FinishReason, "stop");
  EXPECT_EQ(res.PromptTokens, 0);
  EXPECT_EQ(res.CompletionTokens, 0);
  EXPECT_FALSE(res.Cached);

  // Pieces end after each blank and join to the reply.
  std::string joined;
  for (size_t i = 0; i < pieces.size(); ++i) {
    joined += pieces[i];
    if (i + 1 < pieces.size()) {
      EXPECT_EQ(pieces[i].back(), ' ');
    }
    // Every piece but the last holds exactly one space, which the check above places at its end;
    // the last holds none.
    EXPECT_EQ(std::count(pieces[i].begin(), pieces[i].end(), ' '), i + 1 < pieces.size() ? 1 : 0);
  }
  EXPECT_EQ(joined, res.Text);

  // With no user message the question stays empty, and the call still succeeds with the fixed
  // reply.
  providers::ChatRequest no_user;
  no_user.Messages = {{"assistant", "hello", {}}};
  providers::ChatResult res2;
  ASSERT_TRUE(engine_->Answer(ctx_, no_user, {}, &res2));
  EXPECT_EQ(res2.Text, kDontKnowReply);
}

TEST_F(RecallTest, AnswerGivesAStrongQuestionAnswerPairWordForWord) {
  // Weight 10 earns the full 0.25, so a similarity of about 0.5 is enough to pass 0.62. The line
  // break and double spaces show whether the content is returned untouched.
  Learn("qa", "What is the capital of France?", "Paris.\n  It has been since 987.", 10);
  // An item holding exactly the question outscores the pair.
  Learn("fact", "", "What is the capital of France?", 50);
  auto items = Recall("What is the capital of France?", 6);
  ASSERT_EQ(items.size(), 2u);
  // The pair must rank second here, otherwise the test would not show that Answer looks past the
  // first item.
  ASSERT_EQ(items[0].kind, "fact");
  ASSERT_GT(items[1].score, 0.62);
  auto res = Answer("What is the capital of France?");
  EXPECT_EQ(res.Text, "Paris.\n  It has been since 987.");
}

TEST_F(RecallTest, AnswerListsRelatedItemsAboveTheThreshold) {
  Learn("qa", "tea brewing time", "Steep green tea for two minutes only.", 1);
  Learn("fact", "tea", "The user drinks green tea every morning.", 1);
  // The low weight and the long text on other matters keep this item under 0.3, so it is recalled
  // but must be left out of the reply.
  Learn("fact", "tea",
        "Tea plantations cover the hills of Darjeeling, where monsoon rains fall "
        "and pickers climb terraces at dawn.",
        0.1);
  auto items = Recall("green tea", 6);
  ASSERT_EQ(items.size(), 3u);
  ASSERT_GT(items[0].score, 0.3);
  ASSERT_LE(items[0].score, 0.62);  // no pair is strong enough to answer alone
  size_t related = 0;
  // Adds 1 for each item at or above the threshold. Since the items are sorted, these are the
  // first ones in the list, as the loop below relies on.
  for (const auto& k : items) related += k.score >= 0.3;
  ASSERT_EQ(related, 2u);
  ASSERT_LT(items[2].score, 0.3);

  auto res = Answer("green tea");
  std::string want = "Here's what I've learned that relates to that:\n";
  for (size_t i = 0; i < related; ++i) {
    const auto& k = items[i];
    // The texts are single lines shorter than the limits Answer passes to OneLine, so they can be
    // compared uncut.
    want += k.kind == "qa" ? "- " + k.subject + " \xE2\x86\x92 " + k.content + "\n"
                           : "- " + k.content + "\n";
  }
  EXPECT_EQ(res.Text, want);
}

TEST_F(RecallTest, CancelledContextStopsTheStreamButNotTheReply) {
  Context cancelled = Context::Background().WithCancel();
  // Cancelled before the call, so the streaming loop ends at its first check and no piece is sent.
  cancelled.Cancel();
  std::vector<std::string> pieces;
  providers::ChatRequest req;
  req.Messages = {{"user", "", {}}};  // no terms: no database call
  providers::ChatResult res;
  ASSERT_TRUE(engine_->Answer(
      cancelled, req, [&](std::string_view p) { pieces.emplace_back(p); }, &res));
  EXPECT_TRUE(pieces.empty());
  EXPECT_EQ(res.Text, kDontKnowReply);
}

TEST_F(RecallTest, ProviderAnswersThroughTheEngine) {
  providers::Config cfg;
  cfg.ID = "brisel";
  cfg.Label = "Brisel V1 (self-learning)";
  cfg.DefaultModel = "brisel-v1";
  cfg.Enabled = true;
  cfg.Local = true;
  // The provider holds a bare pointer to the fixture's engine, which outlives this local variable.
  auto p = NewProvider(engine_.get(), cfg);
  EXPECT_EQ(p->ID(), "brisel");
  EXPECT_TRUE(p->Configured());
  providers::ChatRequest req;
  req.Messages = {{"user", "anything at all", {}}};
  providers::ChatResult res;
  ASSERT_TRUE(p->Chat(ctx_, req, {}, &res));
  EXPECT_EQ(res.Text, kDontKnowReply);
  EXPECT_EQ(res.Provider, "brisel");
}


// The candidates ranked by the in-memory postings are the ones the SQL bm25
// query picks (ties in rowid order), so Recall returns the same items with the
// same scores, on a random corpus over two columns, after deletions too.
TEST_F(RecallTest, RandomCorpusRanksAsTheSQLQuery) {
  // Words that differ only in accents or case, an apostrophe, digits and a single letter make the
  // in-memory tokenizer prove that it splits and folds text as the table's does.
  const std::vector<std::string> vocab = {
      "Café", "cafe",  "naïve", "lisbon", "trip",  "planning", "dog",    "garden", "piano",
      "42",   "über",  "uber",  "tea",    "Zoë",   "zoe",      "straße", "river",  "book",
      "blue", "green", "walk",  "sleep",  "o'neil", "mountain", "ice",   "x"};
  const std::vector<std::string> kinds = {"fact", "preference", "qa", "summary"};
  // The fixed seed makes a failing run repeatable with the same library.
  std::mt19937 rng(17);
  // Favours the front of the vocabulary: index 0 comes up with a chance of 0.15, index 1 with
  // about 0.13, and so on down. Common words thus match many rows and late ones few.
  std::geometric_distribution<size_t> pick(0.15);
  auto words = [&](int max) {
    std::string s;
    // Gives 0 to max words, so subjects may be empty.
    const int n = static_cast<int>(rng() % static_cast<unsigned>(max + 1));
    for (int i = 0; i < n; ++i) s += vocab[pick(rng) % vocab.size()] + " ";
    return s;
  };
  auto learn = [&](int count) {
    for (int i = 0; i < count; ++i) {
      clock_.Advance(std::chrono::milliseconds(3));
      (void)engine_->Learn(ctx_, kinds[rng() % kinds.size()], words(4),
                           words(12) + std::to_string(rng() % 5000),
                           1 + static_cast<double>(rng() % 20));
    }
  };
  // The expected result, from the SQL query with rowid breaking bm25 ties.
  auto expected = [&](const std::string& text, int n, const std::vector<std::string>& want) {
    std::vector<Knowledge> out;
    const std::string match = embed::FTSQuery(text, 12);
    if (match.empty()) return out;
    store::Args args{match};
    std::string sql =
        "SELECT k.id,k.kind,COALESCE(k.subject,''),k.content,k.weight,k.created,k.updated,k.vec "
        "FROM brisel_knowledge_fts JOIN brisel_knowledge k ON k.rid=brisel_knowledge_fts.rowid "
        "WHERE brisel_knowledge_fts MATCH ?";
    if (!want.empty()) {
      sql += " AND k.kind IN (";
      for (size_t i = 0; i < want.size(); ++i) {
        sql += i ? ",?" : "?";
        args.emplace_back(want[i]);
      }
      sql += ")";
    }
    // The rowid decides ties both in the order and at the cut after 300 rows; without it the
    // expected list would not be definite.
    sql += " ORDER BY bm25(brisel_knowledge_fts), k.rid LIMIT 300";
    auto rows = db_->Query(sql, args);
    EXPECT_TRUE(rows) << rows.error().message();
    const std::vector<float> q = embed::Vector(text);
    for (const auto& r : *rows) {
      Knowledge k{r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Real(4), r.Int(5), r.Int(6), 0};
      // Must stay the same formula as in Recall, since the scores are compared for exact equality.
      k.score = 0.75 * embed::Cosine(q, embed::Dequantize(r.Text(7))) +
                0.25 * std::min(k.weight / 10, 1.0);
      out.push_back(std::move(k));
    }
    std::stable_sort(out.begin(), out.end(),
                     [](const Knowledge& a, const Knowledge& b) { return a.score > b.score; });
    if (out.size() > static_cast<size_t>(n)) out.resize(static_cast<size_t>(n));
    return out;
  };
  size_t compared = 0;
  auto compare = [&](int queries) {
    for (int i = 0; i < queries; ++i) {
      // The word added at the end keeps the query from being empty when words returns nothing.
      const std::string text = words(5) + vocab[rng() % vocab.size()];
      std::vector<std::string> want;
      // About a third of the queries ask for a single kind, which tests the tag filter as well.
      if (rng() % 3 == 0) want = {kinds[rng() % kinds.size()]};
      const int n = (rng() % 2) ? 100 : 6;
      SCOPED_TRACE("query: " + text);
      auto got = Recall(text, n, want);
      auto exp = expected(text, n, want);
      // ASSERT leaves only the lambda, so later rounds still run after a mismatch.
      ASSERT_EQ(got.size(), exp.size());
      for (size_t j = 0; j < exp.size(); ++j) {
        ASSERT_EQ(got[j].id, exp[j].id) << "rank " << j;
        ASSERT_EQ(got[j].score, exp[j].score) << "rank " << j;
      }
      compared += exp.size();
    }
  };
  learn(500);
  compare(20);
  learn(100);  // added after the postings were filled
  compare(15);
  // Forgetting items shows in the table's totals and refills the postings.
  auto victims = db_->Query("SELECT id FROM brisel_knowledge ORDER BY rid LIMIT 30 OFFSET 100");
  ASSERT_TRUE(victims);
  for (const auto& r : *victims) ASSERT_TRUE(engine_->Forget(ctx_, r.Text(0)));
  learn(20);
  compare(15);
  // Guards against a test that passes because most of the lists it compared were empty.
  EXPECT_GT(compared, 1000u);
}

}  // namespace
}  // namespace ardun::brisel
