/*
 * Checks the engine's read side against a real database: the statistics, the concept graph, the
 * paged knowledge list and the JSON these records turn into. Tests fill the tables through the
 * fixture's engine or by direct SQL, then compare what GetStats, Graph and ListKnowledge return.
 * Time comes from the fixture's clock, so expected timestamps and newest-first order can be worked
 * out exactly.
 */
#include <gtest/gtest.h>

#include <set>

#include "base/json.h"
#include "brisel/engine_fixture.h"

namespace ardun::brisel {
namespace {

using namespace std::chrono_literals;

class StatsTest : public EngineTest {
 protected:
  void AddConcepts(int n) {
    // ASSERT_TRUE leaves only this helper when it fails; the calling test still runs on.
    ASSERT_TRUE(db_->Transaction([&](store::Tx& tx) -> Status {
      for (int i = 0; i < n; ++i) {
        // freq cycles through 1 to 7, so many terms tie: term0 gets 1, term6 gets 7 and term7 gets
        // 1 again.
        TRY(tx.Exec("INSERT INTO brisel_concepts(term,freq,last) VALUES(?,?,?)",
                    {"term" + std::to_string(i), 1 + i % 7, i}));
      }
      return Ok();
    }));
  }
  void AddKnowledge(int n, std::string_view kind = "fact") {
    for (int i = 0; i < n; ++i) {
      // A step per item gives each one its own timestamp, which the ordering and lastLearn checks
      // count on.
      clock_.Advance(1ms);
      ASSERT_TRUE(
          engine_->Learn(ctx_, kind, "s", std::string(kind) + " item " + std::to_string(i), 1));
    }
  }
};

TEST_F(StatsTest, EmptyDatabase) {
  auto st = GetStats();
  EXPECT_EQ(st.interactions, 0);
  EXPECT_EQ(st.knowledge, 0);
  EXPECT_EQ(st.concepts, 0);
  EXPECT_EQ(st.edges, 0);
  EXPECT_EQ(st.pending, 0);
  EXPECT_EQ(st.lastLearn, 0);
  // With no interactions there is nothing to divide by, and progress counts as complete rather
  // than as zero.
  EXPECT_EQ(st.progress, 1.0);
  EXPECT_EQ(st.level, 1);
  EXPECT_FALSE(st.loopRunning);
  EXPECT_TRUE(st.byKind.empty());
  // The whole string is compared, so key order and the decimal in 1.0 are part of what is checked.
  EXPECT_EQ(json::Dump(Json(st)),
            R"({"interactions":0,"knowledge":0,"concepts":0,"edges":0,"pending":0,"lastLearn":0,)"
            R"("progress":1.0,"level":1,"loopRunning":false,"byKind":{}})");
  engine_->Start(1h);
  EXPECT_TRUE(GetStats().loopRunning);
  engine_->Stop();
}

TEST_F(StatsTest, ProgressAndKinds) {
  for (int i = 0; i < 100; ++i) Ingest("garden number " + std::to_string(i), "hi");
  // 75 of the 100 interactions are consumed, which leaves 25 pending and gives 75 / 100 = 0.75
  // below.
  EXPECT_EQ(Pass(75).processed, 75);
  AddKnowledge(2, "qa");
  AddKnowledge(1, "summary");
  auto st = GetStats();
  EXPECT_EQ(st.interactions, 100);
  EXPECT_EQ(st.pending, 25);
  EXPECT_DOUBLE_EQ(st.progress, 0.75);
  EXPECT_EQ(st.knowledge, 3);
  EXPECT_EQ(st.byKind, (std::map<std::string, int64_t>{{"qa", 2}, {"summary", 1}}));
  EXPECT_GT(st.concepts, 0);
  EXPECT_GT(st.edges, 0);
  EXPECT_EQ(st.lastLearn, clock_.UnixMillis() - 3);  // the pass ran before the three items
}

TEST_F(StatsTest, LevelGrowsWithEveryFactorOfThree) {
  struct Case {
    int concepts;
    int knowledge;
    int level;
  };
  // m = concepts / 10 + knowledge: below 10 level 1, 10–29 level 2, 30–89 level 3, 90–269 level 4.
  const Case cases[] = {{0, 9, 1},   {99, 0, 1}, {0, 10, 2},   {100, 0, 2},
                        {50, 24, 2}, {0, 30, 3}, {200, 68, 3}, {0, 90, 4}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.concepts << " concepts, " << c.knowledge << " items");
    // Both tables are emptied so that counts do not add up from case to case. For {200, 68} m is
    // 20 + 68 = 88, just inside level 3.
    ASSERT_TRUE(db_->Exec("DELETE FROM brisel_concepts"));
    ASSERT_TRUE(db_->Exec("DELETE FROM brisel_knowledge"));
    AddConcepts(c.concepts);
    AddKnowledge(c.knowledge);
    EXPECT_EQ(GetStats().level, c.level);
  }
}

TEST_F(StatsTest, GraphStaysWithinItsBounds) {
  AddConcepts(400);
  // Edges among every pair of the first 40 terms and to terms outside any top list.
  ASSERT_TRUE(db_->Transaction([&](store::Tx& tx) -> Status {
    for (int i = 0; i < 40; ++i) {
      for (int j = i + 1; j < 40; ++j) {
        std::string a = "term" + std::to_string(i), b = "term" + std::to_string(j);
        // Names compare as text, so i < j is not enough: for 2 and 10, "term10" sorts before
        // "term2" and the two are swapped.
        if (b < a) std::swap(a, b);
        TRY(tx.Exec("INSERT INTO brisel_edges(a,b,weight) VALUES(?,?,?)", {a, b, i + j}));
      }
    }
    // Its weight beats every pair above, whose largest is 38 + 39 = 77, yet zzz-outside has no
    // concept row. Choosing edges by weight alone would let it in.
    TRY(tx.Exec("INSERT INTO brisel_edges(a,b,weight) VALUES('term1','zzz-outside',1000)"));
    return Ok();
  }));
  // Zero, negative and too large sizes must all act like the plain request for 80; 300 further
  // down is still honoured as given.
  for (int n : {0, -5, 1000, 80}) {
    SCOPED_TRACE(n);
    std::vector<GraphNode> nodes;
    std::vector<GraphEdge> edges;
    ASSERT_TRUE(engine_->Graph(ctx_, n, &nodes, &edges));
    EXPECT_EQ(nodes.size(), 80u);
    EXPECT_LE(edges.size(), 320u);
    // Terms 6, 13, 20, 27 and 34 have the top frequency of 7, shared by only 57 of the 400 terms,
    // so they make the top 80 and their pairs supply edges.
    EXPECT_FALSE(edges.empty());
    std::set<std::string> ids;
    for (size_t i = 0; i < nodes.size(); ++i) {
      ids.insert(nodes[i].id);
      if (i > 0) {
        EXPECT_GE(nodes[i - 1].freq, nodes[i].freq);  // most frequent first
      }
    }
    for (size_t i = 0; i < edges.size(); ++i) {
      EXPECT_TRUE(ids.contains(edges[i].a) && ids.contains(edges[i].b))
          << edges[i].a << " " << edges[i].b;
      if (i > 0) {
        EXPECT_GE(edges[i - 1].w, edges[i].w);  // strongest first
      }
    }
  }
  std::vector<GraphNode> nodes;
  std::vector<GraphEdge> edges;
  ASSERT_TRUE(engine_->Graph(ctx_, 300, &nodes, &edges));
  EXPECT_EQ(nodes.size(), 300u);
  ASSERT_TRUE(engine_->Graph(ctx_, 2, &nodes, &edges));
  EXPECT_EQ(nodes.size(), 2u);
  // The edge limit scales with the nodes at four for each: 320 for 80 above, 8 for 2 here.
  EXPECT_LE(edges.size(), 8u);
}

TEST_F(StatsTest, GraphOfAnEmptyDatabaseIsEmpty) {
  // The vectors start filled to prove that Graph replaces their contents instead of appending or
  // leaving them alone.
  std::vector<GraphNode> nodes{{"stale", 1}};
  std::vector<GraphEdge> edges{{"a", "b", 1}};
  ASSERT_TRUE(engine_->Graph(ctx_, 10, &nodes, &edges));
  EXPECT_TRUE(nodes.empty());
  EXPECT_TRUE(edges.empty());
}

TEST_F(StatsTest, ListKnowledgePagesNewestFirst) {
  AddKnowledge(130);
  AddKnowledge(3, "qa");
  // Limits outside 1 to 500 fall back to a page of 100, while 500 itself is accepted below.
  for (int limit : {0, -1, 501}) {
    auto page = engine_->ListKnowledge(ctx_, "", limit, 0);
    ASSERT_TRUE(page);
    EXPECT_EQ(page->size(), 100u) << limit;
  }
  auto all = engine_->ListKnowledge(ctx_, "", 500, 0);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 133u);
  EXPECT_EQ((*all)[0].content, "qa item 2");
  for (size_t i = 1; i < all->size(); ++i) EXPECT_GE((*all)[i - 1].updated, (*all)[i].updated);

  auto qa = engine_->ListKnowledge(ctx_, "qa", 0, 0);
  ASSERT_TRUE(qa);
  ASSERT_EQ(qa->size(), 3u);
  for (const auto& k : *qa) EXPECT_EQ(k.kind, "qa");

  // The kind filter applies before the offset: of 130 facts, skipping 100 leaves 30, fewer than
  // the 50 asked for.
  auto tail = engine_->ListKnowledge(ctx_, "fact", 50, 100);
  ASSERT_TRUE(tail);
  EXPECT_EQ(tail->size(), 30u);
  auto none = engine_->ListKnowledge(ctx_, "summary", 10, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST_F(StatsTest, RecordsSerialiseWithTheirKeys) {
  // The last field is the score; at zero it is left out of the JSON, and it appears once it is set
  // to 0.5.
  Knowledge k{"ak_1", "fact", "s", "c", 1.5, 10, 20, 0};
  EXPECT_EQ(json::Dump(Json(k)),
            R"({"id":"ak_1","kind":"fact","subject":"s","content":"c","weight":1.5,)"
            R"("created":10,"updated":20})");
  k.score = 0.5;
  EXPECT_NE(json::Dump(Json(k)).find(R"("score":0.5)"), std::string::npos);
  EXPECT_EQ(json::Dump(Json(ConsolidateResult{3, 2, 1})),
            R"({"processed":3,"learned":2,"merged":1})");
  EXPECT_EQ(json::Dump(Json(GraphNode{"tea", 4})), R"({"id":"tea","freq":4})");
  // The weight is a floating-point value, so 2 is written as 2.0.
  EXPECT_EQ(json::Dump(Json(GraphEdge{"a", "b", 2})), R"({"a":"a","b":"b","w":2.0})");
}

}  // namespace
}  // namespace ardun::brisel
