/*
 * Exercises learning at three levels: single items given to Learn, consolidation passes over
 * logged exchanges, and the background loop that runs such passes. Most tests log exchanges with
 * Ingest, run a pass, and read the resulting items back from the database with Items. A saved
 * cursor links the passes, so several tests check what is still pending after a pass that was
 * limited, cancelled or followed by a reopen. The loop tests involve a second thread: hooks change
 * the test's variables through Signal, and the test waits for them with WaitFor.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "base/json.h"
#include "brisel/engine_fixture.h"

namespace ardun::brisel {
namespace {

using namespace std::chrono_literals;

struct ItemRow {
  std::string kind;
  std::string subject;
  std::string content;
  double weight = 0;
};

class LearnTest : public EngineTest {
 protected:
  // Reads the table directly in rid order, so the indices used by the tests follow the order in
  // which items were stored.
  std::vector<ItemRow> Items() {
    auto rows = db_->Query(
        "SELECT kind,COALESCE(subject,''),content,weight FROM brisel_knowledge ORDER BY rid");
    EXPECT_TRUE(rows);
    std::vector<ItemRow> out;
    for (const auto& r : rows.value_or(std::vector<store::Row>{})) {
      out.push_back({r.Text(0), r.Text(1), r.Text(2), r.Real(3)});
    }
    return out;
  }
  // True means a new item; false means that an existing one was reinforced or nothing was stored.
  // An error also gives false, but has already failed the test.
  bool Learn(std::string_view kind, std::string_view subject, std::string_view content,
             double weight) {
    auto r = engine_->Learn(ctx_, kind, subject, content, weight);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(false);
  }
  // Ten ordinary exchanges without facts or questions.
  void IngestChatter(int n) {
    // The prompt matches no extraction rule and no question prefix ("tell the" is not "tell me"),
    // and the reply has only 9 bytes. A pass over such rows learns nothing but a possible summary.
    for (int i = 0; i < n; ++i) Ingest("tell the story number " + std::to_string(i), "Once upon");
  }
};

TEST_F(LearnTest, SameKindAndContentReinforcesByHalfTheWeight) {
  EXPECT_TRUE(Learn("fact", "user.name", "The user's name is Ana.", 1.5));
  EXPECT_FALSE(Learn("fact", "user.name", "The user's name is Ana.", 1.5));
  // Case, punctuation and spacing do not make a new item, nor does another subject.
  EXPECT_FALSE(Learn("fact", "other", "  the USER'S name is   ana ", 1.5));
  auto items = Items();
  ASSERT_EQ(items.size(), 1u);
  // Each repeat adds half of the weight passed in, not half of the stored weight, which would give
  // 1.5, 2.25, 3.375. These values are exact in binary, so comparing with == is fine.
  EXPECT_EQ(items[0].weight, 1.5 + 0.75 + 0.75);
  // Reinforcing updates only the weight and the time; the first subject and wording stay.
  EXPECT_EQ(items[0].subject, "user.name");
  EXPECT_EQ(items[0].content, "The user's name is Ana.");

  // The same content under another kind is another item; a weight of 0 counts as 1.
  EXPECT_TRUE(Learn("preference", "", "The user's name is Ana.", 0));
  EXPECT_EQ(Items().back().weight, 1.0);
}

TEST_F(LearnTest, BlankOrSecretOnlyContentStoresNothing) {
  EXPECT_FALSE(Learn("fact", "s", "   ", 1));
  EXPECT_FALSE(Learn("fact", "s", "", 1));
  // Redaction leaves a marker in place of the key, so the text is not blank and is stored.
  EXPECT_TRUE(Learn("fact", "s", "key " + PlantedKey(), 1));
  auto items = Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].content, "key [REDACTED]");
}

TEST_F(LearnTest, PassLearnsFactsAndQuestionAnswerPairs) {
  Ingest("My name is Ziz Irazidud and I live in London.", "Nice to meet you!");
  Ingest("What is the boiling point of water?", "Water boils at 100 degrees Celsius at sea level.");
  // The reply is long enough, but its leading warning sign marks it as a failed one, so no pair is
  // learned.
  Ingest("Why did it fail?", "\xE2\x9A\xA0 The provider is unreachable right now, sorry.");
  Ingest("How are you?", "Fine.");  // an answer of 20 bytes or less is no answer
  auto r = Pass();
  EXPECT_EQ(r.processed, 4);
  // Two facts come from the first prompt and one question-answer pair from the second.
  EXPECT_EQ(r.learned, 3);
  EXPECT_EQ(r.merged, 0);
  auto items = Items();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].content, "The user's name is Ziz Irazidud.");
  EXPECT_EQ(items[0].weight, 1.5);
  EXPECT_EQ(items[1].content, "The user lives in London.");
  EXPECT_EQ(items[2].kind, "qa");
  EXPECT_EQ(items[2].subject, "What is the boiling point of water?");
  EXPECT_EQ(items[2].content, "Water boils at 100 degrees Celsius at sea level.");
  EXPECT_EQ(items[2].weight, 1.0);

  // A second pass has nothing left; the same exchange again only reinforces.
  EXPECT_EQ(Pass().processed, 0);
  // The repeated exchange is a new row past the cursor, so it is processed, but its content hashes
  // to the stored key.
  Ingest("What is the boiling point of water?", "Water boils at 100 degrees Celsius at sea level.");
  r = Pass();
  EXPECT_EQ(r.processed, 1);
  EXPECT_EQ(r.learned, 0);
  EXPECT_EQ(r.merged, 1);
}

TEST_F(LearnTest, SummarizerNeedsTenExchanges) {
  std::vector<std::vector<std::string>> calls;
  engine_->SetSummarizer(
      [&](const Context& ctx, const std::vector<std::string>& excerpts) -> Result<std::string> {
        EXPECT_TRUE(ctx.Deadline().has_value());  // a summary call cannot hang a pass forever
        calls.push_back(excerpts);
        return std::string("- The user tells stories.");
      });
  IngestChatter(9);
  EXPECT_EQ(Pass().processed, 9);
  EXPECT_TRUE(calls.empty());

  // The nine exchanges of the first pass are already consumed and are not carried over, so the
  // summarizer sees exactly these ten.
  IngestChatter(10);
  auto r = Pass();
  EXPECT_EQ(r.processed, 10);
  EXPECT_EQ(r.learned, 1);
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 10u);
  EXPECT_EQ(calls[0][0], "User: tell the story number 0\nAssistant: Once upon");
  auto items = Items();
  ASSERT_EQ(items.size(), 1u);
  EXPECT_EQ(items[0].kind, "summary");
  EXPECT_EQ(items[0].subject, "conversation summary 2026-01-01");
  EXPECT_EQ(items[0].weight, 2.0);
}

TEST_F(LearnTest, FailedOrBlankSummaryCostsOnlyTheSummary) {
  for (bool fail : {true, false}) {
    engine_->SetSummarizer(
        [fail](const Context&, const std::vector<std::string>&) -> Result<std::string> {
          if (fail) return Error("disabled");
          return std::string("  \n ");
        });
    IngestChatter(10);
    auto r = Pass();
    EXPECT_EQ(r.processed, 10);
    EXPECT_EQ(r.learned, 0);
  }
  // The cursor moved past both rounds even though neither gave a summary.
  EXPECT_EQ(GetStats().pending, 0);
}

TEST_F(LearnTest, BatchLimitsAPassAndTheCursorMovesOn) {
  IngestChatter(7);
  EXPECT_EQ(Pass(5).processed, 5);
  EXPECT_EQ(GetStats().pending, 2);
  EXPECT_EQ(Pass(5).processed, 2);
  EXPECT_EQ(GetStats().pending, 0);
}

TEST_F(LearnTest, PassWithoutRowsStillAdvancesLastLearn) {
  EXPECT_EQ(GetStats().lastLearn, 0);
  clock_.Advance(1h);
  EXPECT_EQ(Pass().processed, 0);
  EXPECT_EQ(GetStats().lastLearn, clock_.UnixMillis());
  Json cursor;
  // The cursor is written only by a pass that read rows, while the time of the last pass is
  // written either way.
  EXPECT_TRUE(IsNotFound(db_->GetJSON("brisel.cursor", cursor).error()));
}

TEST_F(LearnTest, CancelledPassKeepsTheCursor) {
  Ingest("My name is Ana", "Hello Ana, nice to meet you.");
  Context cancelled = Context::Background().WithCancel();
  cancelled.Cancel();
  ConsolidateResult r;
  // The cursor is saved only near the end of a pass, so one that fails earlier leaves its rows for
  // the next. A batch of 0 selects the default size.
  EXPECT_FALSE(engine_->Consolidate(cancelled, 0, &r));
  EXPECT_EQ(GetStats().pending, 1);
  EXPECT_EQ(Pass().learned, 1);
}

TEST(LearnReopen, CursorAndLastLearnSurviveAReopen) {
  char tmpl[] = "/tmp/brisel_test_XXXXXX";
  // mkdtemp writes the chosen name over the X's, which is why the path is a writable array.
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string path = std::string(tmpl) + "/ardun.db";
  FakeClock clock;
  const Context ctx = Context::Background();
  int64_t learned_at = 0;
  {
    auto db = store::DB::Open(path, clock);
    ASSERT_TRUE(db);
    auto engine = Engine::New(db->get(), clock);
    ASSERT_TRUE(engine);
    for (int i = 0; i < 3; ++i) {
      // The number makes each preference distinct; equal texts would merge into one item instead
      // of three.
      ASSERT_TRUE((*engine)->Ingest(ctx, "I prefer tea number " + std::to_string(i), "Noted.",
                                    "chat", ReplyKind::kModel));
    }
    clock.Advance(5min);
    ConsolidateResult r;
    ASSERT_TRUE((*engine)->Consolidate(ctx, 0, &r));
    EXPECT_EQ(r.processed, 3);
    learned_at = clock.UnixMillis();
    (*engine)->Stop();
    (*db)->Close();
  }
  // Time moves on so that lastLearn can match learned_at only if it was read back from the
  // database.
  clock.Advance(1h);
  auto db = store::DB::Open(path, clock);
  ASSERT_TRUE(db);
  auto engine = Engine::New(db->get(), clock);
  ASSERT_TRUE(engine);
  Stats st;
  ASSERT_TRUE((*engine)->Stats(ctx, &st));
  EXPECT_EQ(st.lastLearn, learned_at);
  EXPECT_EQ(st.pending, 0);
  EXPECT_EQ(st.knowledge, 3);
  ConsolidateResult r;
  ASSERT_TRUE((*engine)->Consolidate(ctx, 0, &r));
  EXPECT_EQ(r.processed, 0);  // nothing is learned twice
  // The engine works through a raw pointer to the database, so it is destroyed before the database
  // is closed.
  engine->reset();
  (*db)->Close();
  std::filesystem::remove_all(tmpl);
}

// --- The loop ---

class LoopTest : public LearnTest {
 protected:
  // Waits (generously, for loaded machines) until `pred` holds.
  template <class Pred>
  bool WaitFor(Pred pred) {
    // The predicate runs with mu_ held, so it may read what Signal changes. It is tested before
    // waiting, so a signal that came earlier is not missed. Returns false after 60 seconds.
    std::unique_lock<std::mutex> l(mu_);
    return cv_.wait_for(l, 60s, pred);
  }
  void Signal(const std::function<void()>& change) {
    {
      std::lock_guard<std::mutex> l(mu_);
      change();
    }
    cv_.notify_all();
  }

  std::mutex mu_;
  std::condition_variable cv_;
};

TEST_F(LoopTest, LoopLearnsAndReportsStats) {
  std::vector<Stats> reports;
  engine_->SetOnLearn([&](const Stats& st) { Signal([&] { reports.push_back(st); }); });
  EXPECT_FALSE(engine_->Running());
  Ingest("I live in Oslo", "Lovely city.");
  engine_->Start(10ms);
  engine_->Start(10ms);  // a second start changes nothing
  EXPECT_TRUE(engine_->Running());
  ASSERT_TRUE(WaitFor([&] { return !reports.empty(); }));
  // Stop joins the loop's thread here, so the reports can be read below without the lock.
  engine_->Stop();
  EXPECT_FALSE(engine_->Running());
  // Passes that consumed nothing are not reported.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_EQ(reports[0].knowledge, 1);
  EXPECT_EQ(reports[0].pending, 0);
  EXPECT_TRUE(reports[0].loopRunning);

  // A stopped loop starts again.
  Ingest("I prefer green tea", "Noted.");
  // Stop gave up the old thread and its cancelled context, so Start creates new ones.
  engine_->Start(10ms);
  ASSERT_TRUE(WaitFor([&] { return reports.size() == 2; }));
  engine_->Stop();
  EXPECT_EQ(GetStats().knowledge, 2);
}

TEST_F(LoopTest, HookThatThrowsDoesNotEndTheLoop) {
  int calls = 0;
  // The call is signalled before the throw, so the test sees it; loopPass swallows the exception.
  engine_->SetOnLearn([&](const Stats&) {
    Signal([&] { ++calls; });
    throw std::runtime_error("hook failed");
  });
  Ingest("I live in Oslo", "Lovely city.");
  engine_->Start(10ms);
  ASSERT_TRUE(WaitFor([&] { return calls == 1; }));
  // The hook is called only after a pass that processed something, so a second call needs a new
  // exchange.
  Ingest("I live in Bergen", "Rainy city.");
  ASSERT_TRUE(WaitFor([&] { return calls == 2; }));
  EXPECT_TRUE(engine_->Running());
  engine_->Stop();
}

TEST_F(LoopTest, StopCancelsABlockedSummarizer) {
  bool entered = false;
  bool saw_cancel = false;
  engine_->SetSummarizer(
      [&](const Context& ctx, const std::vector<std::string>&) -> Result<std::string> {
        Signal([&] { entered = true; });
        ctx.WaitFor(10min);  // a model call that hangs until cancelled
        Signal([&] { saw_cancel = ctx.Done(); });
        return Error("canceled");
      });
  IngestChatter(10);
  // All ten exchanges are logged before the loop starts. A pass running in between could consume
  // some of them, and no pass would then reach the ten that the summarizer needs.
  engine_->Start(10ms);
  ASSERT_TRUE(WaitFor([&] { return entered; }));
  const auto start = std::chrono::steady_clock::now();
  engine_->Stop();
  // The summarizer's context derives from the one Stop cancels, so the wait ends early and Stop
  // does not use up its 5 seconds.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_FALSE(engine_->Running());
  EXPECT_TRUE(saw_cancel);  // Stop waited for the pass it cancelled
}

TEST_F(LoopTest, StopReturnsWhenASummarizerIgnoresCancellation) {
  // Atomic because the summarizer polls it on the loop's thread without taking mu_.
  std::atomic<bool> release{false};
  bool entered = false;
  engine_->SetSummarizer(
      [&](const Context&, const std::vector<std::string>&) -> Result<std::string> {
        Signal([&] { entered = true; });
        while (!release) std::this_thread::sleep_for(5ms);
        return std::string("late summary");
      });
  IngestChatter(10);
  engine_->Start(10ms);
  ASSERT_TRUE(WaitFor([&] { return entered; }));
  const auto start = std::chrono::steady_clock::now();
  engine_->Stop();
  const auto took = std::chrono::steady_clock::now() - start;
  // Stop spends its 5 seconds waiting for the pass, and the wait for the thread shares that
  // deadline, so the two do not add up to 10. The bound of 4 leaves some margin.
  EXPECT_GE(took, 4s);
  EXPECT_LT(took, 30s);
  EXPECT_FALSE(engine_->Running());
  // The pass is still running; destroying the engine waits for it.
  release = true;
  // The summarizer must be released first, or the join in the destructor would not end. Destroying
  // the engine here also ends the thread while the locals that the hook refers to still exist.
  engine_.reset();
}

}  // namespace
}  // namespace ardun::brisel
