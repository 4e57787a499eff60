/*
 * Checks that lines of JSON exported by one engine can be imported by another, and how an import
 * treats input it cannot use. ExportSample fills engine_ with a fixed set and returns its export
 * as text. The round trip feeds that text into other_, a second engine on its own empty database.
 * Both engines get the same clock_, so moving it between export and import tells times that were
 * copied from times set anew. Tests of bad, overlong or secret-bearing input write their own text,
 * import it into engine_ and then count the rows left behind.
 */
#include <gtest/gtest.h>

#include <sstream>

#include "base/json.h"
#include "brisel/engine_fixture.h"

namespace ardun::brisel {
namespace {

using namespace std::chrono_literals;

class ExportTest : public EngineTest {
 protected:
  // A second, empty database and engine to import into.
  void SetUp() override {
    EngineTest::SetUp();
    auto db = store::DB::Open(":memory:", clock_);
    ASSERT_TRUE(db);
    other_db_ = std::move(*db);
    auto e = Engine::New(other_db_.get(), clock_);
    ASSERT_TRUE(e);
    other_ = std::move(*e);
  }
  void TearDown() override {
    // The engine was given a raw pointer to the database, so it has to be destroyed first.
    other_.reset();
    other_db_.reset();
  }

  // Three interactions and two knowledge items.
  std::string ExportSample() {
    Ingest("What is the tallest mountain?", "Mount Everest, at 8,849 metres.");
    clock_.Advance(1s);
    Ingest("I live in Oslo", "Lovely city.");
    clock_.Advance(1s);
    EXPECT_TRUE(
        engine_->Ingest(ctx_, "play some jazz", "Playing jazz.", "voice", ReplyKind::kModel));
    // Success here only means that no error occurred, since Learn also succeeds when it merges an
    // item. The count of five lines below proves that both items were stored.
    EXPECT_TRUE(engine_->Learn(ctx_, "fact", "user.location", "The user lives in Oslo.", 1.5));
    EXPECT_TRUE(engine_->Learn(ctx_, "qa", "What is the tallest mountain?", "Mount Everest.", 1));
    std::ostringstream out;
    int64_t lines = 0;
    EXPECT_TRUE(engine_->Export(ctx_, out, &lines));
    EXPECT_EQ(lines, 5);
    return out.str();
  }

  Status Import(Engine& e, const std::string& text, int64_t* lines) {
    std::istringstream in(text);
    return e.Import(ctx_, in, lines);
  }

  // getline drops the line feed and yields nothing after the last one, so five terminated lines
  // give five elements.
  std::vector<std::string> Lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }

  std::unique_ptr<store::DB> other_db_;
  std::unique_ptr<Engine> other_;
};

TEST_F(ExportTest, ExportWritesInteractionsThenKnowledge) {
  auto lines = Lines(ExportSample());
  ASSERT_EQ(lines.size(), 5u);
  // Matching the raw prefix also pins the key order: "t" comes first, and "id" leads the payload.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(lines[i].starts_with(R"({"t":"i","i":{"id":"ai_)"));
  for (int i = 3; i < 5; ++i) EXPECT_TRUE(lines[i].starts_with(R"({"t":"k","k":{"id":"ak_)"));
  auto first = json::Parse(lines[2]);
  ASSERT_TRUE(first);
  const Json& i = (*first)["i"];
  EXPECT_EQ(i.size(), 5u);  // no vector or rid
  EXPECT_EQ(i["prompt"], "play some jazz");
  EXPECT_EQ(i["source"], "voice");
  // The clock has not moved since the third exchange was logged, so its time is still the current
  // one.
  EXPECT_EQ(i["ts"], clock_.UnixMillis());
  auto item = json::Parse(lines[3]);
  ASSERT_TRUE(item);
  EXPECT_EQ((*item)["k"].size(), 7u);  // no score, hash or vector
  EXPECT_EQ((*item)["k"]["weight"], 1.5);
}

TEST_F(ExportTest, RoundTripAndSecondImportAddsNoDuplicates) {
  const std::string file = ExportSample();
  clock_.Advance(1h);
  int64_t lines = 0;
  ASSERT_TRUE(Import(*other_, file, &lines));
  EXPECT_EQ(lines, 5);

  // Interactions come back with their ids and times, and feed the graph.
  std::ostringstream again;
  int64_t n = 0;
  ASSERT_TRUE(other_->Export(ctx_, again, &n));
  auto src = Lines(file), dst = Lines(again.str());
  ASSERT_EQ(dst.size(), 5u);
  // Whole lines are compared, so a changed id, time or field order would show.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(dst[i], src[i]);
  Stats st;
  ASSERT_TRUE(other_->Stats(ctx_, &st));
  EXPECT_EQ(st.interactions, 3);
  EXPECT_EQ(st.pending, 3);  // the next pass consumes them
  EXPECT_GT(st.concepts, 0);

  // Items keep kind, subject, content and weight, with new ids and times.
  auto items = other_->ListKnowledge(ctx_, "", 10, 0);
  ASSERT_TRUE(items);
  ASSERT_EQ(items->size(), 2u);
  // The two items differ in kind, so keying by kind makes the order of the list irrelevant.
  std::map<std::string, Knowledge> by_kind;
  for (const auto& k : *items) by_kind[k.kind] = k;
  EXPECT_EQ(by_kind["fact"].subject, "user.location");
  EXPECT_EQ(by_kind["fact"].content, "The user lives in Oslo.");
  EXPECT_EQ(by_kind["fact"].weight, 1.5);
  EXPECT_EQ(by_kind["fact"].created, clock_.UnixMillis());
  EXPECT_EQ(by_kind["qa"].subject, "What is the tallest mountain?");
  EXPECT_EQ(by_kind["qa"].weight, 1.0);
  // The fact was learned first, so it is the first knowledge line, src[3]. Its old id must not be
  // reused.
  EXPECT_EQ(src[3].find(by_kind["fact"].id), std::string::npos);

  ASSERT_TRUE(Import(*other_, file, &lines));
  EXPECT_EQ(lines, 5);
  ASSERT_TRUE(other_->Stats(ctx_, &st));
  EXPECT_EQ(st.interactions, 3);
  EXPECT_EQ(st.knowledge, 2);
  items = other_->ListKnowledge(ctx_, "", 10, 0);
  ASSERT_TRUE(items);
  // The second import reinforces by half the imported weight, as Learn does: 1.5 + 0.75 = 2.25 and
  // 1 + 0.5 = 1.5.
  for (const auto& k : *items) EXPECT_EQ(k.weight, k.kind == "fact" ? 2.25 : 1.5);
}

TEST_F(ExportTest, SkippedLinesAreNotCountedAndABadLineIsReportedByItsNumber) {
  const std::string text =
      "\n"
      R"({"t":"i","i":{"id":"ai_1","ts":5,"prompt":"hello","response":"hi","source":"chat"}})"
      "\r\n   \n"
      R"({"t":"x","i":{"id":"ai_9","ts":5,"prompt":"skipped","response":"skipped"}})"
      "\n"
      R"({"t":"ii"})"
      "\n"
      R"({"t":"k"})"
      "\n"
      R"({"t":"k","k":{"kind":"fact","subject":"s","content":"The sky is blue.","weight":1}})"
      "\n"
      R"({"t":"i","i":{"id":"ai_2","ts":6,"prompt":"bye","response":"ciao","source":"chat"}})"
      "\n"
      R"({"t":"i","i":{"id":"ai_3",)"
      "\n"
      R"({"t":"i","i":{"id":"ai_4","ts":7,"prompt":"late","response":"never","source":"chat"}})"
      "\n";
  int64_t lines = 0;
  auto s = Import(*engine_, text, &lines);
  ASSERT_FALSE(s);
  EXPECT_TRUE(s.error().message().starts_with("line 4: ")) << s.error().message();
  EXPECT_EQ(lines, 3);
  // What was stored before the bad line stays, and ai_4 after it is not read.
  EXPECT_EQ(Count("SELECT COUNT(*) FROM brisel_interactions"), 2);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM brisel_knowledge"), 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM brisel_interactions WHERE prompt='skipped'"), 0);
}

TEST_F(ExportTest, WrongTypesAndPollutedKeysAreBadLines) {
  const std::string bad[] = {
      R"({"t":1})", R"({"t":"i","i":{"id":5}})", R"({"t":"k","k":{"constructor":"x"}})",
      R"([1,2,3])", R"({"t":"i","i":[1]})",      R"({"t":"i"} trailing)",
  };
  for (const auto& line : bad) {
    SCOPED_TRACE(line);
    // Starts at -1 to show that the count is written even when the first line fails.
    int64_t lines = -1;
    auto s = Import(*engine_, line + "\n", &lines);
    ASSERT_FALSE(s);
    EXPECT_TRUE(s.error().message().starts_with("line 1: ")) << s.error().message();
    EXPECT_EQ(lines, 0);
  }
}

TEST_F(ExportTest, ImportRedactsAndCutsAsIngestionDoes) {
  const std::string key = PlantedKey();
  // The key starts after 19,991 characters. With the ten of [REDACTED] in its place the prompt has
  // 20,001, one more than the 20,000 that are kept.
  Json i = {{"t", "i"},
            {"i",
             {{"id", "ai_x"},
              {"ts", 1},
              {"prompt", std::string(19'990, 'p') + " " + key},
              {"response", "here: " + key},
              {"source", "chat"}}}};
  Json k = {
      {"t", "k"},
      {"k",
       {{"kind", "fact"}, {"subject", "key " + key}, {"content", "It is " + key}, {"weight", 1}}}};
  Json blank = {{"t", "i"}, {"i", {{"id", "ai_blank"}, {"prompt", " "}, {"response", ""}}}};
  int64_t lines = 0;
  ASSERT_TRUE(
      Import(*engine_, json::Dump(i) + "\n" + json::Dump(k) + "\n" + json::Dump(blank), &lines));
  // The blank exchange counts as a line taken although it leaves no row.
  EXPECT_EQ(lines, 3);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM brisel_interactions"), 1);  // the blank one is not stored

  std::ostringstream out;
  int64_t n = 0;
  ASSERT_TRUE(engine_->Export(ctx_, out, &n));
  const std::string all = out.str();
  EXPECT_EQ(all.find("QQQQ"), std::string::npos);
  EXPECT_NE(all.find("here: [REDACTED]"), std::string::npos);
  auto row = db_->QueryRow("SELECT length(prompt) FROM brisel_interactions");
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Int(0), 20'000);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM brisel_concepts WHERE term LIKE '%qqqq%'"), 0);
}

TEST_F(ExportTest, OverlongLineEndsTheImport) {
  std::string text = R"({"t":"k","k":{"kind":"fact","content":"first","weight":1}})";
  text += "\n";
  text += R"({"t":"k","k":{"kind":"fact","content":")";
  // 9 MiB of content in an otherwise well-formed object, so it is the length that ends the import.
  // The first item is kept.
  text.append(9 << 20, 'x');
  text += R"("}})";
  int64_t lines = 0;
  auto s = Import(*engine_, text, &lines);
  ASSERT_FALSE(s);
  EXPECT_EQ(lines, 1);
  EXPECT_EQ(Count("SELECT COUNT(*) FROM brisel_knowledge"), 1);
}

TEST_F(ExportTest, LastLineWithoutLineFeedIsRead) {
  int64_t lines = 0;
  ASSERT_TRUE(
      Import(*engine_, R"({"t":"k","k":{"kind":"fact","content":"tail","weight":1}})", &lines));
  EXPECT_EQ(lines, 1);
  // Empty input is a success, and the count left by the previous import is overwritten with 0.
  ASSERT_TRUE(Import(*engine_, "", &lines));
  EXPECT_EQ(lines, 0);
}

TEST_F(ExportTest, FailedWriteIsReported) {
  ExportSample();
  std::ostringstream out;
  // With badbit set beforehand, writes to the stream fail, and Export has to notice this from the
  // stream's state.
  out.setstate(std::ios::badbit);
  int64_t lines = 0;
  EXPECT_FALSE(engine_->Export(ctx_, out, &lines));
}

}  // namespace
}  // namespace ardun::brisel
