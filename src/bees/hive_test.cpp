#include "bees/hive.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace ardun::bees {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

// Waits up to 30 s for `done`.
bool Eventually(const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

// A gate the runner waits at until the test opens it (or its context ends).
class Gate {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Returns false when `ctx` ended first.
  bool Wait(const Context& ctx) {
    std::unique_lock lock(mu_);
    ++waiting_;
    cv_.notify_all();
    while (!open_ && !ctx.Done()) cv_.wait_for(lock, std::chrono::milliseconds(5));
    --waiting_;
    return open_;
  }
  int Waiting() {
    std::lock_guard lock(mu_);
    return waiting_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
  int waiting_ = 0;
};

class HiveTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/hive_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    auto db = store::DB::Open(dir_ + "/ardun.db", clock_);
    ASSERT_TRUE(db.has_value());
    db_ = std::move(*db);
  }
  void TearDown() override {
    hive_.reset();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  Hive& Make(Runner r) {
    hive_.reset();
    auto h = Hive::New(db_.get(), std::move(r), clock_);
    EXPECT_TRUE(h.has_value());
    hive_ = std::move(*h);
    hive_->FirstDelay = std::chrono::milliseconds(1);
    hive_->OnUpdate = [this](const Bee& b) {
      std::lock_guard lock(mu_);
      updates_.push_back(b);
    };
    return *hive_;
  }
  std::vector<Bee> Updates() {
    std::lock_guard lock(mu_);
    return updates_;
  }
  Bee MustCreate(Hive& h, std::string name = "Watcher", bool start = false) {
    auto b = h.Create(name, "check the inbox", 60, "", "", start);
    EXPECT_TRUE(b.has_value()) << b.error().message();
    return b.value_or(Bee{});
  }

  FakeClock clock_;
  std::string dir_;
  std::unique_ptr<store::DB> db_;
  std::unique_ptr<Hive> hive_;
  std::mutex mu_;
  std::vector<Bee> updates_;
};

Runner Echo() {
  return [](const Context&, const Bee& b) -> Result<std::string> { return "did " + b.task; };
}

TEST_F(HiveTest, CreateValidatesInOrderAndAppliesDefaults) {
  Hive& h = Make(Echo());
  struct Case {
    std::string name, task;
    int64_t interval;
    std::string mode, want;
  } cases[] = {
      {"   ", "check", 60, "safe", "name"},
      {"n", "ab", 60, "safe", "task"},
      {"n", "abc", 29, "safe", "interval must be between 30 seconds and 7 days"},
      {"n", "abc", 604801, "safe", "interval must be between 30 seconds and 7 days"},
      {"n", "abc", 30, "yolo", "unknown mode"},
      {"n", "abc", 30, "Safe", "unknown mode"},
  };
  for (const auto& c : cases) {
    auto b = h.Create(c.name, c.task, c.interval, c.mode, "", false);
    ASSERT_FALSE(b.has_value()) << c.name << "/" << c.task;
    EXPECT_THAT(b.error().message(), HasSubstr(c.want));
  }
  auto lo = h.Create("  Lo  ", "  abc ", 30, "", "", false);
  ASSERT_TRUE(lo.has_value());
  EXPECT_EQ(lo->name, "Lo");
  EXPECT_EQ(lo->task, "abc");
  EXPECT_EQ(lo->mode, "safe");
  EXPECT_EQ(lo->color, "#FFB35C");
  EXPECT_EQ(lo->status, "paused");
  EXPECT_EQ(lo->created, clock_.UnixMillis());
  EXPECT_THAT(lo->id, StartsWith("bee_"));
  EXPECT_TRUE(h.Create("Hi", "abc", 604800, "act", "#00aa00", false).has_value());
  EXPECT_TRUE(Updates().empty());  // a create without start reports nothing

  Json j = *lo;
  std::vector<std::string> keys;
  for (auto& [k, v] : j.items()) keys.push_back(k);
  EXPECT_THAT(keys, ::testing::ElementsAre("id", "name", "task", "intervalSec", "mode", "color",
                                           "status", "busy", "runs", "errors", "lastRun", "nextRun",
                                           "lastResult", "created"));
}

TEST_F(HiveTest, TheFiftyFirstBeeIsRefused) {
  Hive& h = Make(Echo());
  for (int i = 0; i < 50; ++i) MustCreate(h, "b" + std::to_string(i));
  auto b = h.Create("one more", "abc", 60, "", "", false);
  ASSERT_FALSE(b.has_value());
  EXPECT_EQ(b.error().message(), "hive is full (50 bees)");
  EXPECT_EQ(h.List().size(), 50u);
}

TEST_F(HiveTest, RunsAreLoggedRedactedCutAndTrimmed) {
  std::string next = "ok";
  bool fail = false, crash = false;
  Hive& h = Make([&](const Context&, const Bee&) -> Result<std::string> {
    if (crash) throw std::runtime_error("boom");
    if (fail) return Error("model unavailable");
    return next;
  });
  Bee b = MustCreate(h);

  next = std::string(8001, 'x');
  auto r = h.RunNow(Context::Background(), b.id);
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->ok);
  EXPECT_EQ(r->output, std::string(8000, 'x') + "…");
  Bee after = *h.Get(b.id);
  EXPECT_EQ(after.lastResult, std::string(300, 'x') + "…");
  EXPECT_EQ(after.runs, 1);
  EXPECT_EQ(after.lastRun, clock_.UnixMillis());
  EXPECT_FALSE(after.busy);

  next = "key sk-ant-api03-abcdefghijklmnopqrstuvwxyz0123456789";
  r = h.RunNow(Context::Background(), b.id);
  EXPECT_THAT(r->output, HasSubstr("[REDACTED]"));
  EXPECT_THAT(r->output, ::testing::Not(HasSubstr("abcdefghijklmnop")));

  fail = true;
  r = h.RunNow(Context::Background(), b.id);
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->output, "error: model unavailable");
  crash = true;
  r = h.RunNow(Context::Background(), b.id);
  EXPECT_EQ(r->output, "error: bee crashed and was recovered");
  after = *h.Get(b.id);
  EXPECT_EQ(after.runs, 4);
  EXPECT_EQ(after.errors, 2);

  crash = fail = false;
  next = "ok";
  for (int i = 0; i < 197; ++i) ASSERT_TRUE(h.RunNow(Context::Background(), b.id).has_value());
  auto count = db_->QueryRow("SELECT COUNT(*) FROM bee_runs WHERE bee=?", {b.id});
  EXPECT_EQ(count->Int(0), 200);  // 201 runs, the newest 200 kept
  for (int n : {0, 500}) EXPECT_EQ(h.Logs(b.id, n)->size(), 50u);
  auto logs = h.Logs(b.id, 200);
  ASSERT_EQ(logs->size(), 200u);
  EXPECT_EQ(logs->back().output, "key [REDACTED]");  // the first run was trimmed
  const Json want = {{"bee", b.id},
                     {"ts", clock_.UnixMillis()},
                     {"ok", true},
                     {"output", "ok"},
                     {"ms", logs->front().ms}};
  EXPECT_EQ(Json(logs->front()).dump(), want.dump());

  ASSERT_TRUE(h.Remove(b.id).has_value());
  EXPECT_TRUE(h.Logs(b.id, 50)->empty());
  EXPECT_TRUE(h.Logs("bee_never", 50)->empty());
  EXPECT_EQ(h.Get(b.id).error().message(), "bee not found");
  EXPECT_EQ(Updates().back().status, "stopped");
}

TEST_F(HiveTest, ThreeRunSlotsABusyBeeRefusesAndAFourthWaits) {
  Gate gate;
  std::atomic<int> inside{0}, most{0};
  Hive& h = Make([&](const Context& ctx, const Bee&) -> Result<std::string> {
    int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    bool opened = gate.Wait(ctx);
    --inside;
    if (!opened) return ctx.Err().error();
    return "done";
  });
  std::vector<Bee> bees;
  for (int i = 0; i < 4; ++i) bees.push_back(MustCreate(h, "b" + std::to_string(i)));
  for (const auto& b : bees) h.RunInBackground(b.id);
  ASSERT_TRUE(Eventually([&] { return gate.Waiting() == 3; }));
  // The fourth waits for a slot, shown busy.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& b : bees) {
      if (!h.Get(b.id)->busy) return false;
    }
    return true;
  }));
  EXPECT_EQ(gate.Waiting(), 3);

  auto again = h.RunNow(Context::Background(), bees[0].id);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "bee is already working");

  // A caller that gives up while waiting for a slot leaves nothing behind.
  Bee fifth = MustCreate(h, "fifth");
  Context soon = Context::Background().WithTimeout(std::chrono::milliseconds(50));
  auto gave_up = h.RunNow(soon, fifth.id);
  ASSERT_FALSE(gave_up.has_value());
  EXPECT_TRUE(IsDeadlineExceeded(gave_up.error()));
  EXPECT_FALSE(h.Get(fifth.id)->busy);
  EXPECT_TRUE(h.Logs(fifth.id, 50)->empty());

  gate.Open();
  ASSERT_TRUE(Eventually([&] {
    for (const auto& b : bees) {
      if (h.Get(b.id)->runs != 1) return false;
    }
    return true;
  }));
  EXPECT_EQ(most.load(), 3);
}

TEST_F(HiveTest, StatusChangesLoopsAndCounters) {
  std::atomic<int> runs{0};
  Hive& h = Make([&](const Context&, const Bee&) -> Result<std::string> {
    ++runs;
    return Error("nothing to do");
  });
  Bee b = MustCreate(h, "Looper", true);
  EXPECT_EQ(b.status, "running");
  ASSERT_TRUE(Eventually([&] { return h.Get(b.id)->runs == 1; }));
  // After the first run the loop waits the interval (60 s) and shows when.
  ASSERT_TRUE(Eventually([&] { return h.Get(b.id)->nextRun == clock_.UnixMillis() + 60000; }));
  EXPECT_TRUE(h.Alive());

  auto paused = h.Pause(b.id);
  EXPECT_EQ(paused->status, "paused");
  EXPECT_EQ(paused->nextRun, 0);
  EXPECT_EQ(paused->runs, 1);
  EXPECT_EQ(paused->errors, 1);

  // Updating a running bee restarts its loop: the next run comes after the
  // short first wait, not the old interval.
  ASSERT_TRUE(h.Start(b.id).has_value());
  // The second run must be recorded before the update: a restarted loop whose
  // first turn finds the bee still busy skips it and waits the whole interval.
  ASSERT_TRUE(Eventually([&] {
    auto now = h.Get(b.id);
    return now->runs == 2 && !now->busy;
  }));
  auto updated = h.Update(b.id, "Looper", "a new task", 3600, "act", "");
  ASSERT_TRUE(updated.has_value());
  EXPECT_EQ(updated->color, "#FFB35C");  // an empty colour keeps the old one
  EXPECT_EQ(updated->status, "running");
  ASSERT_TRUE(Eventually([&] { return runs.load() == 3; }));

  auto stopped = h.Stop(b.id);
  EXPECT_EQ(stopped->status, "stopped");
  EXPECT_EQ(stopped->runs, 0);
  EXPECT_EQ(stopped->errors, 0);
  EXPECT_EQ(stopped->nextRun, 0);
  EXPECT_EQ(h.Start("bee_missing").error().message(), "bee not found");
  EXPECT_EQ(h.Pause("bee_missing").error().message(), "bee not found");
  EXPECT_EQ(h.Stop("bee_missing").error().message(), "bee not found");
  EXPECT_EQ(h.Remove("bee_missing").error().message(), "bee not found");
}

TEST_F(HiveTest, RestartClearsBusyAndResumeOrHealRestartsRunningBees) {
  Json saved = Json::array();
  Bee running;
  running.id = "bee_a";
  running.name = "A";
  running.task = "abc";
  running.intervalSec = 60;
  running.mode = "safe";
  running.status = "running";
  running.busy = true;
  running.runs = 7;
  Bee paused = running;
  paused.id = "bee_b";
  paused.status = "paused";
  saved.push_back(running);
  saved.push_back(paused);
  ASSERT_TRUE(db_->PutJSON("bees.v1", saved).has_value());

  std::atomic<int> runs{0};
  Hive& h = Make([&](const Context&, const Bee& b) -> Result<std::string> {
    EXPECT_EQ(b.id, "bee_a");
    ++runs;
    return "ok";
  });
  EXPECT_FALSE(h.Get("bee_a")->busy);
  EXPECT_EQ(h.Get("bee_a")->runs, 7);
  EXPECT_FALSE(h.Alive());  // running but no loop until Resume
  h.Heal();
  EXPECT_TRUE(h.Alive());
  ASSERT_TRUE(Eventually([&] { return runs.load() == 1; }));
  h.Shutdown();
  EXPECT_EQ(h.Get("bee_a")->status, "running");  // starts again with the next Resume

  Json stored;
  ASSERT_TRUE(db_->GetJSON("bees.v1", stored).has_value());
  EXPECT_EQ(stored.size(), 2u);
}

TEST_F(HiveTest, ShutdownEndsRunsInFlightBeforeReturning) {
  Gate never;
  std::atomic<int> ended{0};
  Hive& h = Make([&](const Context& ctx, const Bee&) -> Result<std::string> {
    never.Wait(ctx);
    ++ended;
    return ctx.Err().error();
  });
  Bee manual = MustCreate(h, "manual");
  Bee looped = MustCreate(h, "looped", true);
  h.RunInBackground(manual.id);
  ASSERT_TRUE(Eventually([&] { return never.Waiting() == 2; }));
  h.Shutdown();
  EXPECT_EQ(ended.load(), 2);
  // Both runs were recorded before Shutdown returned, so the database can close.
  EXPECT_EQ(h.Logs(manual.id, 50)->size(), 1u);
  EXPECT_EQ(h.Logs(looped.id, 50)->size(), 1u);
  EXPECT_EQ(h.Logs(manual.id, 50)->front().output, "error: context canceled");
  // Nothing starts after shutdown.
  h.RunInBackground(manual.id);
  ASSERT_TRUE(h.Start(manual.id).has_value());
  hive_.reset();
}

}  // namespace
}  // namespace ardun::bees
