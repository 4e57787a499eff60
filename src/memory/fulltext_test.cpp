// The recall candidates ranked by the in-memory postings must be the rows and
// scores SQLite's bm25() query gives, on random corpora written through the
// store's own inserts, updates and deletes.
#include "memory/fulltext.h"

#include <gtest/gtest.h>

#include <random>
#include <set>
#include <string>
#include <vector>

#include "embed/embed.h"
#include "memory/store.h"

namespace ardun::memory {
namespace {

// Words with case, diacritics, digits and apostrophes: several fold to one
// FTS5 token ("Café", "cafe", "CAFÉ"), and "o'brien" is a two-token phrase
// that the postings leave to SQL.
const std::vector<std::string> kFTVocab = {
    "cafe",   "Café",   "CAFÉ",   "naïve", "naive", "lisbon", "trip",    "planning", "dog",
    "rex",    "garden", "piano",  "42",    "2024",  "über",   "uber",    "o'brien",  "tea",
    "coffee", "Zoë",    "zoe",    "ß",     "straße", "ärger", "mountain", "river",   "book",
    "x",      "Tokyo",  "tokyo",  "blue",  "green", "walk",   "run",     "sleep",    "ice"};
const std::vector<std::string> kFTKinds = {"episodic", "fact", "preference", "semantic"};

std::string FTRandomText(std::mt19937& rng) {
  // Skewed picks so some words match most rows and others a few.
  std::geometric_distribution<size_t> pick(0.12);
  std::uniform_int_distribution<int> len(0, 14);
  std::string s;
  const int n = len(rng);
  for (int i = 0; i < n; ++i) {
    if (i) s += (rng() % 7 == 0) ? ", " : " ";
    s += kFTVocab[pick(rng) % kFTVocab.size()];
  }
  if (s.empty() || rng() % 5 == 0) s += " " + std::to_string(rng() % 1000);
  return s;
}

struct FTRanked {
  std::string id;
  double keyword;
};

class FullTextTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_.reset();  // before its database
    db_ = std::move(*store::DB::Open(":memory:", clock_));
    store_ = std::move(*NewSQLiteStore(*db_, clock_));
  }

  std::string Put(std::mt19937& rng) {
    Entry e;
    e.id = NewID("m", clock_);
    e.kind = kFTKinds[rng() % kFTKinds.size()];
    e.content = FTRandomText(rng);
    e.importance = static_cast<double>(rng() % 11) / 10;
    e.created = e.accessed = clock_.UnixMillis();
    e.hash = Hash(e.kind, e.content);
    auto up = store_->Upsert(ctx_, e, embed::Vector(e.content));
    EXPECT_TRUE(up.has_value());
    return up ? up->id : "";
  }

  // Random inserts (some repeating a text, which reinforces it), content
  // rewrites, kind and importance changes and deletes.
  void Churn(std::mt19937& rng, int ops, std::vector<std::string>& ids) {
    for (int i = 0; i < ops; ++i) {
      clock_.Advance(std::chrono::milliseconds(7));
      const unsigned op = rng() % 10;
      if (op < 6 || ids.empty()) {
        ids.push_back(Put(rng));
        continue;
      }
      const size_t at = rng() % ids.size();
      auto e = store_->Get(ctx_, ids[at]);
      if (!e) continue;
      if (op < 8) {
        if (op == 6) e->content = FTRandomText(rng);
        e->kind = kFTKinds[rng() % kFTKinds.size()];
        e->importance = static_cast<double>(rng() % 11) / 10;
        e->hash = Hash(e->kind, e->content);
        (void)store_->Update(ctx_, *e, embed::Vector(e->content));  // may clash on the hash
      } else {
        ASSERT_TRUE(store_->Delete(ctx_, ids[at]));
        ids.erase(ids.begin() + static_cast<std::ptrdiff_t>(at));
      }
    }
  }

  // The full-text part of the candidates as the SQL query ranks them.
  std::vector<FTRanked> FromSQL(const std::string& query, const RecallOptions& opts, int pool) {
    std::vector<FTRanked> out;
    const std::string fts = embed::FTSQuery(query, 12);
    if (fts.empty()) return out;
    store::Args args{fts};
    std::string sql =
        "SELECT m.id, bm25(memories_fts) AS r FROM memories_fts JOIN memories m ON m.rid = "
        "memories_fts.rowid WHERE memories_fts MATCH ?";
    if (!opts.kinds.empty()) {
      sql += " AND m.kind IN (";
      for (size_t i = 0; i < opts.kinds.size(); ++i) {
        sql += i ? ",?" : "?";
        args.emplace_back(opts.kinds[i]);
      }
      sql += ")";
    }
    sql += " AND m.importance >= ? ORDER BY r, m.rid LIMIT ?";
    args.emplace_back(opts.min_importance);
    args.emplace_back(pool);
    auto rows = db_->Query(sql, args);
    EXPECT_TRUE(rows.has_value()) << rows.error().message();
    double best = 0;
    for (const auto& r : *rows) {
      out.push_back({r.Text(0), -r.Real(1)});
      best = std::max(best, -r.Real(1));
    }
    for (auto& c : out) c.keyword /= best;
    return out;
  }

  // Candidates and SQL agree row for row: the same ids in the same order with
  // bit-identical normalised scores (ties in rowid order on both sides).
  void ExpectSame(const std::string& query, const RecallOptions& opts, int pool) {
    SCOPED_TRACE("query: " + query);
    auto want = FromSQL(query, opts, pool);
    auto got = store_->Candidates(ctx_, query, opts, pool);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    ASSERT_GE(got->size(), want.size());
    for (size_t i = 0; i < want.size(); ++i) {
      ASSERT_EQ((*got)[i].id, want[i].id) << "rank " << i;
      ASSERT_EQ((*got)[i].keyword, want[i].keyword) << "rank " << i;
    }
    // What follows are the recent rows, never full-text matches.
    for (size_t i = want.size(); i < got->size(); ++i) EXPECT_EQ((*got)[i].keyword, 0);
    compared_ += want.size();
  }

  void CompareMany(std::mt19937& rng, int queries) {
    for (int q = 0; q < queries; ++q) {
      std::string query;
      const int words = 1 + static_cast<int>(rng() % 5);
      for (int w = 0; w < words; ++w) query += kFTVocab[rng() % kFTVocab.size()] + " ";
      RecallOptions opts;
      const unsigned shape = rng() % 4;
      if (shape == 1) opts.kinds = {kFTKinds[rng() % kFTKinds.size()]};
      if (shape == 2) opts.kinds = {"fact", "preference", "no-such-kind"};
      if (shape == 3) opts.min_importance = 0.5;
      const int pool = (rng() % 2) ? 400 : 1 + static_cast<int>(rng() % 20);
      ExpectSame(query, opts, pool);
      if (HasFatalFailure()) return;
    }
  }

  FakeClock clock_;
  Context ctx_ = Context::Background();
  std::unique_ptr<store::DB> db_;
  std::unique_ptr<SQLiteStore> store_;
  size_t compared_ = 0;
};

TEST_F(FullTextTest, RandomCorporaRankAsTheSQLQuery) {
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE("seed " + std::to_string(seed));
    SetUp();
    std::mt19937 rng(seed);
    std::vector<std::string> ids;
    Churn(rng, 400, ids);
    // Until the postings are filled SQL answers (and the first recall starts
    // filling them in the background)...
    CompareMany(rng, 3);
    ASSERT_TRUE(store_->FillIndex(ctx_));
    // ...then the postings do...
    CompareMany(rng, 12);
    // ...and the store's later writes keep them in step.
    Churn(rng, 200, ids);
    CompareMany(rng, 20);
    if (HasFatalFailure()) return;
  }
  EXPECT_GT(compared_, 1500u);  // the corpora really produce matches to compare
}

TEST_F(FullTextTest, WritesOutsideTheStoreAreNoticed) {
  std::mt19937 rng(9);
  std::vector<std::string> ids;
  Churn(rng, 150, ids);
  ASSERT_TRUE(store_->FillIndex(ctx_));
  CompareMany(rng, 5);
  // A row written straight into the tables, as an import might: the totals
  // no longer match the postings, so SQL answers while they are read again.
  auto ins = db_->Exec(
      "INSERT INTO memories(id,kind,content,importance,created,accessed,hash) "
      "VALUES('m_raw','fact','lisbon lisbon trip',0.5,1,1,'rawhash')");
  ASSERT_TRUE(ins.has_value());
  ASSERT_TRUE(db_->Exec("INSERT INTO memories_fts(rowid, content) VALUES(?, ?)",
                        {ins->last_insert_id, "lisbon lisbon trip"}));
  ExpectSame("lisbon trip", {}, 400);
  auto got = store_->Candidates(ctx_, "lisbon trip", {}, 400);
  ASSERT_TRUE(got.has_value());
  bool seen = false;
  for (const auto& c : *got) seen = seen || c.id == "m_raw";
  EXPECT_TRUE(seen);
  ASSERT_TRUE(store_->FillIndex(ctx_));
  CompareMany(rng, 10);
}

TEST(FullTextIndex, QueryTermsAreFTS5Tokens) {
  auto tok = FTSTokenizer::New();
  ASSERT_TRUE(tok.has_value()) << tok.error().message();
  FullTextIndex index(std::move(*tok));
  auto terms = index.QueryTerms(R"("Café" OR "ÜBER" OR "42")");
  ASSERT_TRUE(terms.has_value());
  EXPECT_EQ(*terms, (std::vector<std::string>{"cafe", "uber", "42"}));
  // A phrase of two tokens and forms this code never writes go to SQL.
  EXPECT_FALSE(index.QueryTerms(R"("o'brien")").has_value());
  EXPECT_FALSE(index.QueryTerms(R"("a" AND "b")").has_value());
  EXPECT_FALSE(index.QueryTerms(R"("a""b")").has_value());
  EXPECT_FALSE(index.QueryTerms(R"("a)").has_value());
}

TEST(FullTextIndex, AveragesRecordIsRead) {
  // Rows 300 (a two-byte varint), then 5 and 70000 tokens in two columns.
  const std::string rec = std::string("\x82\x2c\x05\x84\xa2\x70", 6);
  auto t = ParseFTSAverages(rec, 2);
  ASSERT_TRUE(t.has_value());
  EXPECT_EQ(t->rows, 300);
  EXPECT_EQ(t->tokens, 70005);
  EXPECT_FALSE(ParseFTSAverages(std::string("\x82", 1), 1).has_value());
  EXPECT_EQ(ParseFTSAverages("", 1)->rows, 0);
}

}  // namespace
}  // namespace ardun::memory
