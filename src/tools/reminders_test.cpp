/*
 * Drives Reminders against a real database file in a fresh temporary folder, with a fake clock
 * that decides what counts as due. Most tests call Due directly with a chosen time, so a pass runs
 * on the test's own thread and its outcome can be checked at once; the last one lets the loop call
 * it. The notify and fire hooks append to two lists under one mutex, because the loop runs them on
 * another thread. Database and store are opened and closed as a pair, which lets a test imitate a
 * restart on the same file.
 */
#include "tools/reminders.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "store/db.h"

namespace ardun::tools {
namespace {

using namespace std::chrono_literals;
using std::chrono::system_clock;

class RemindersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ardun-tools-XXXXXX").string();
    // mkdtemp writes the final name over the X's in place, so the string must be mutable and dir_
    // can be taken from it only afterwards.
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    Open();
  }
  void TearDown() override {
    Close();
    std::filesystem::remove_all(dir_);
  }
  // Also called a second time on the same file by the restart test, so creating the table must
  // leave existing rows alone.
  void Open() {
    auto db = store::DB::Open(dir_ + "/ardun.db", clock_);
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    ASSERT_TRUE(CreateRemindersTable(*db_));
    rem_ = std::make_unique<Reminders>(
        db_.get(),
        [this](const std::string& title, const std::string& body) {
          std::lock_guard<std::mutex> l(mu_);
          notified_.push_back(title + ": " + body);
        },
        clock_);
    rem_->SetOnFire([this](const Reminder& r) {
      std::lock_guard<std::mutex> l(mu_);
      fired_.push_back(r);
    });
  }
  // The store goes first: it holds a raw pointer to the database, and its destructor waits for a
  // running pass that may still be using it.
  void Close() {
    rem_.reset();
    db_.reset();
  }
  std::vector<std::string> Notified() {
    std::lock_guard<std::mutex> l(mu_);
    return notified_;
  }
  std::vector<Reminder> Fired() {
    std::lock_guard<std::mutex> l(mu_);
    return fired_;
  }
  // A failed add is recorded but does not end the test; the caller then gets a default Reminder
  // with an empty id.
  Reminder Add(std::string_view text, system_clock::time_point at) {
    auto r = rem_->Add(ctx_, text, at);
    EXPECT_TRUE(r) << r.error().message();
    return r.value_or(Reminder{});
  }

  Context ctx_ = Context::Background();
  std::string dir_;
  FakeClock clock_;
  std::unique_ptr<store::DB> db_;
  std::unique_ptr<Reminders> rem_;
  std::mutex mu_;  // guards notified_ and fired_
  std::vector<std::string> notified_;
  std::vector<Reminder> fired_;
};

TEST_F(RemindersTest, AddValidatesAndListsUpcomingInDueOrder) {
  auto now = clock_.Now();
  Reminder later = Add("  later  ", now + 2h);
  Reminder sooner = Add("sooner", now + 1h);
  EXPECT_TRUE(later.id.starts_with("r_"));
  EXPECT_EQ(later.text, "later");
  EXPECT_FALSE(later.fired);
  EXPECT_EQ(later.at, clock_.UnixMillis() + 2 * 3600 * 1000);
  Json want = {{"id", later.id}, {"text", "later"}, {"at", later.at}, {"fired", false}};
  EXPECT_EQ(Json(later), want);

  // Trimming comes before the length check, so three spaces count as length 0, below the minimum
  // of 1.
  EXPECT_EQ(rem_->Add(ctx_, "   ", now).error().code(), "invalid_text");
  EXPECT_FALSE(rem_->Add(ctx_, std::string(501, 'x'), now));

  auto list = rem_->List(ctx_, false);
  ASSERT_TRUE(list);
  // Exactly two rows also shows that the two refused texts stored nothing.
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, sooner.id);
  EXPECT_EQ((*list)[1].id, later.id);
}

TEST_F(RemindersTest, DueFiresEachReminderOnceAtItsTime) {
  auto start = clock_.Now();
  Reminder past = Add("past", start - 1min);
  Reminder soon = Add("soon", start + 30s);

  auto pass = rem_->Due(ctx_, start);
  ASSERT_TRUE(pass);
  ASSERT_EQ(pass->size(), 1u);
  EXPECT_EQ((*pass)[0].id, past.id);
  EXPECT_EQ(Notified(), (std::vector<std::string>{"Reminder: past"}));
  ASSERT_EQ(Fired().size(), 1u);
  EXPECT_EQ(Fired()[0].id, past.id);
  // The hook receives the copy read before the update, so fired is still false although the row is
  // already marked.
  EXPECT_FALSE(Fired()[0].fired);

  // The limit is inclusive: at 29 seconds the reminder due at 30 is left alone, at 30 it fires.
  EXPECT_TRUE(rem_->Due(ctx_, start + 29s)->empty());
  EXPECT_EQ(rem_->Due(ctx_, start + 30s)->size(), 1u);
  EXPECT_TRUE(rem_->Due(ctx_, start + 1h)->empty());  // never twice
  EXPECT_EQ(Notified().size(), 2u);

  EXPECT_TRUE(rem_->List(ctx_, false)->empty());
  auto all = rem_->List(ctx_, true);
  ASSERT_EQ(all->size(), 2u);
  EXPECT_TRUE((*all)[0].fired && (*all)[1].fired);
  EXPECT_EQ((*all)[1].id, soon.id);
}

TEST_F(RemindersTest, HookThatThrowsDoesNotStopThePassOrRefire) {
  // Replaces the fixture's recording hook. Notify runs before this hook for each reminder, so two
  // notices prove that the first throw did not end the pass.
  rem_->SetOnFire([](const Reminder&) { throw std::runtime_error("hook failed"); });
  Add("one", clock_.Now());
  Add("two", clock_.Now());
  auto pass = rem_->Due(ctx_, clock_.Now());
  ASSERT_TRUE(pass);
  EXPECT_EQ(pass->size(), 2u);
  EXPECT_EQ(Notified().size(), 2u);
  EXPECT_TRUE(rem_->Due(ctx_, clock_.Now())->empty());
}

TEST_F(RemindersTest, UnfiredRemindersSurviveARestart) {
  Reminder r = Add("after restart", clock_.Now() + 1h);
  Close();
  clock_.Advance(2h);
  Open();
  auto pass = rem_->Due(ctx_, clock_.Now());
  ASSERT_TRUE(pass);
  ASSERT_EQ(pass->size(), 1u);
  EXPECT_EQ((*pass)[0].id, r.id);
  // The list belongs to the fixture and outlives Close, so a single entry means the notice came
  // once across both stores.
  EXPECT_EQ(Notified(), (std::vector<std::string>{"Reminder: after restart"}));
}

TEST_F(RemindersTest, CancelRemovesFiredAndUnfired) {
  Reminder a = Add("a", clock_.Now());
  Reminder b = Add("b", clock_.Now() + 1h);
  // Fires only the first reminder, leaving one fired and one unfired row to cancel.
  ASSERT_TRUE(rem_->Due(ctx_, clock_.Now()));
  ASSERT_TRUE(rem_->Cancel(ctx_, a.id));
  ASSERT_TRUE(rem_->Cancel(ctx_, b.id));
  auto again = rem_->Cancel(ctx_, b.id);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "no such reminder");
  EXPECT_TRUE(rem_->List(ctx_, true)->empty());
}

TEST_F(RemindersTest, ListStopsAt500) {
  ASSERT_TRUE(db_->Transaction([&](store::Tx& tx) -> Status {
    // Due times fall as rows go in, from 510 down to 1, so insertion order cannot pass for due
    // order. The cap then drops the latest ten, 501 to 510.
    for (int i = 0; i < 510; ++i)
      TRY(tx.Exec("INSERT INTO reminders VALUES(?,?,?,0)", {"r" + std::to_string(i), "t", 510 - i}));
    return Ok();
  }));
  auto list = rem_->List(ctx_, false);
  ASSERT_EQ(list->size(), 500u);
  EXPECT_EQ(list->front().at, 1);
  EXPECT_EQ(list->back().at, 500);
}

TEST_F(RemindersTest, LoopStartsOnceFiresDueRemindersAndStops) {
  EXPECT_FALSE(rem_->Alive());
  rem_->Stop();  // without Start: nothing happens
  // A short tick so the loop's passes come quickly; the fake clock decides what is due.
  rem_ = std::make_unique<Reminders>(
      db_.get(),
      [this](const std::string& title, const std::string& body) {
        std::lock_guard<std::mutex> l(mu_);
        notified_.push_back(title + ": " + body);
      },
      clock_, 5ms);
  Add("loop", clock_.Now() + 1min);
  rem_->Start();
  rem_->Start();
  EXPECT_TRUE(rem_->Alive());
  clock_.Advance(1min);
  // Waits at most 6000 × 5 ms, about 30 seconds, and leaves as soon as the loop's thread has
  // delivered the notice.
  for (int i = 0; i < 6000 && Notified().empty(); ++i) std::this_thread::sleep_for(5ms);
  EXPECT_EQ(Notified(), (std::vector<std::string>{"Reminder: loop"}));
  rem_->Stop();
  EXPECT_FALSE(rem_->Alive());
  rem_->Start();  // a stopped loop can start again
  EXPECT_TRUE(rem_->Alive());
  rem_->Stop();
  // Passes after the restart find the row already marked fired, so the count stays at one.
  EXPECT_EQ(Notified().size(), 1u);
}

}  // namespace
}  // namespace ardun::tools
