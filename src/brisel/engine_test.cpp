#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "brisel/engine_fixture.h"

namespace ardun::brisel {
namespace {

// "aaaa bbbb cccc …": words without keys, exactly `n` bytes.
std::string Filler(size_t n) {
  std::string out;
  while (out.size() < n) out += "lorem ";
  out.resize(n);
  return out;
}

TEST_F(EngineTest, NewIsIdempotentOverExistingTables) {
  Ingest("hello there friend", "hi");
  auto again = Engine::New(db_.get(), clock_);
  ASSERT_TRUE(again) << again.error().message();
  EXPECT_EQ(Count("SELECT COUNT(*) FROM brisel_interactions"), 1);
}

TEST_F(EngineTest, BlankExchangeStoresNothing) {
  Ingest("  \n\t", " ");
  EXPECT_EQ(Count("SELECT COUNT(*) FROM brisel_interactions"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM brisel_concepts"), 0);
}

TEST_F(EngineTest, OnlyRepliesAModelCompletedAreLogged) {
  const ReplyKind skipped[] = {ReplyKind::kIncomplete, ReplyKind::kOffline, ReplyKind::kLocal};
  for (auto kind : skipped) {
    ASSERT_TRUE(engine_->Ingest(ctx_, "what time is it", "It's 10:00.", "chat", kind));
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM brisel_interactions"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM brisel_concepts"), 0);

  ASSERT_TRUE(engine_->Ingest(ctx_, "  why is the sky blue  ", " Rayleigh scattering. ", "voice",
                              ReplyKind::kModel));
  auto rows =
      db_->Query("SELECT id,ts,prompt,response,source,length(vec) FROM brisel_interactions");
  ASSERT_TRUE(rows);
  ASSERT_EQ(rows->size(), 1u);
  const auto& r = (*rows)[0];
  EXPECT_TRUE(r.Text(0).starts_with("ai_"));
  EXPECT_EQ(r.Int(1), clock_.UnixMillis());
  EXPECT_EQ(r.Text(2), "why is the sky blue");
  EXPECT_EQ(r.Text(3), "Rayleigh scattering.");
  EXPECT_EQ(r.Text(4), "voice");
  EXPECT_EQ(r.Int(5), 256);
}

TEST_F(EngineTest, LongTextsAreRedactedThenCut) {
  // The key starts 15 bytes before the prompt's cut: cutting first would leave
  // a stub too short for the redaction patterns in the table.
  const std::string key = PlantedKey();
  // Built with appends: g++ 12 misreads chains of + on long strings as overflows.
  std::string prompt = Filler(19'984);
  prompt.append(" ").append(key).append(" ").append(Filler(10'000));
  std::string response = "see ";
  response.append(key).append(" ").append(Filler(45'000));
  std::string expected = Filler(19'984);
  expected.append(" [REDACTED] ").append(Filler(10'000)).resize(20'000);
  Ingest(prompt, response);

  auto row = db_->QueryRow("SELECT prompt,response FROM brisel_interactions");
  ASSERT_TRUE(row);
  const std::string stored_prompt = row->Text(0);
  const std::string stored_response = row->Text(1);
  EXPECT_LE(stored_prompt.size(), 20'000u);
  EXPECT_TRUE(stored_prompt == expected);  // too long to print
  EXPECT_EQ(stored_response.size(), 40'000u);
  EXPECT_TRUE(stored_response.starts_with("see [REDACTED] lorem"));
  for (const auto& text : {stored_prompt, stored_response}) {
    EXPECT_EQ(text.find("sk-proj"), std::string::npos);
    EXPECT_EQ(text.find("QQQQQQQQ"), std::string::npos);
  }
  EXPECT_EQ(Count("SELECT COUNT(*) FROM brisel_concepts WHERE term LIKE '%qqqq%'"), 0);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM brisel_interactions_fts WHERE brisel_interactions_fts "
                  "MATCH 'qqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqqq7x'"),
            0);
}

TEST_F(EngineTest, CutNeverSplitsACharacter) {
  // 19,999 ASCII bytes and then a two-byte character across the limit.
  std::string prompt(19'999, 'a');
  prompt.append("\xC3\xA9tail");
  Ingest(prompt, "ok");
  auto row = db_->QueryRow("SELECT prompt FROM brisel_interactions");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Text(0), std::string(19'999, 'a'));
}

TEST_F(EngineTest, TenKeywordsMakeTenConceptsAndFortyFiveEdges) {
  const std::string prompt = "alpha bravo charlie delta echo";
  const std::string response = "foxtrot golf hotel india juliet";
  Ingest(prompt, response);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM brisel_concepts"), 10);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM brisel_edges"), 45);
  EXPECT_EQ(Count("SELECT SUM(freq) FROM brisel_concepts"), 10);
  EXPECT_EQ(Count("SELECT SUM(weight) FROM brisel_edges"), 45);

  Ingest(prompt, response);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM brisel_concepts"), 10);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM brisel_edges"), 45);
  EXPECT_EQ(Count("SELECT MIN(freq) FROM brisel_concepts"), 2);
  EXPECT_EQ(Count("SELECT MIN(weight) FROM brisel_edges"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM brisel_edges WHERE NOT a < b"), 0);
}

TEST_F(EngineTest, ConceptsAreTheTopTenByCountWithoutNumbersOrLongTerms) {
  const std::string long_term(41, 'z');
  // "zulu" comes last but three times, so it outranks later single terms.
  Ingest("2024 " + long_term + " alpha bravo charlie delta echo foxtrot golf hotel india",
         "juliet kilo zulu zulu zulu 12345");
  auto rows = db_->Query("SELECT term,freq FROM brisel_concepts ORDER BY term");
  ASSERT_TRUE(rows);
  std::vector<std::string> terms;
  for (const auto& r : *rows) {
    terms.push_back(r.Text(0));
    EXPECT_EQ(r.Int(1), 1) << r.Text(0);  // several uses in one exchange count once
  }
  EXPECT_EQ(terms, (std::vector<std::string>{"alpha", "bravo", "charlie", "delta", "echo",
                                             "foxtrot", "golf", "hotel", "india", "zulu"}));
}

TEST_F(EngineTest, EdgesHoldTheSmallerTermFirst) {
  Ingest("zebra", "apple");
  auto row = db_->QueryRow("SELECT a,b,weight FROM brisel_edges");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Text(0), "apple");
  EXPECT_EQ(row->Text(1), "zebra");
  EXPECT_EQ(row->Real(2), 1.0);
}

TEST_F(EngineTest, CancelledIngestStoresNothing) {
  Context ctx = Context::Background().WithCancel();
  ctx.Cancel();
  EXPECT_FALSE(engine_->Ingest(ctx, "hello world", "reply", "chat", ReplyKind::kModel));
  EXPECT_EQ(Count("SELECT COUNT(*) FROM brisel_interactions"), 0);
}

}  // namespace
}  // namespace ardun::brisel
