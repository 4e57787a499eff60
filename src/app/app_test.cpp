/*
 * Drives an App through creation, startup, shutdown, events, notifications and reminders, and
 * checks what can be observed from outside. Fakes put into the App's service pointers append to
 * one CallLog, so the order of calls across services can be compared as a single list. Other
 * results come from the recorded events, the audit rows and the App's own state. The fakes keep a
 * reference to the log, which lives in the test body while the App is destroyed later in TearDown,
 * so nothing may call a fake after its test ends.
 */
#include "app/app.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include "app/app_test_util.h"

namespace ardun::app {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// Writes what the core asks of the later services into one shared log.
struct CallLog {
  // Guards `calls`: the cloud loop writes from another thread while the test reads.
  std::mutex mu;
  std::vector<std::string> calls;
  void Add(std::string c) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(c));
  }
  // Returns a copy made under the lock, so the caller can search or erase entries while services
  // go on writing.
  std::vector<std::string> Get() {
    std::lock_guard lock(mu);
    return calls;
  }
};

struct FakeAuto final : AutomationEngine {
  explicit FakeAuto(CallLog& l) : log(l) {}
  void Start() override { log.Add("auto.start"); }
  void Stop() override { log.Add("auto.stop"); }
  // Puts event and payload into one entry, so a test can compare both as a single string.
  int Fire(std::string_view event, const Json& data) override {
    log.Add("auto.fire " + std::string(event) + " " + data.dump());
    return 0;
  }
  bool Alive() const override { return false; }
  int OnVoice(std::string_view) override { return 0; }
  automation::Engine* Rules() override { return nullptr; }
  CallLog& log;
};

struct FakeHooks final : WebhookServer {
  explicit FakeHooks(CallLog& l) : log(l) {}
  // Logs the port before refusing it, so the failed attempt stays visible. Any port but 0 counts
  // as taken, which forces the core into its second try: 47621 fails, then 0 succeeds.
  Status Start(int port) override {
    log.Add("hooks.start " + std::to_string(port));
    if (port != 0) return Error("address already in use");
    return Ok();
  }
  void Stop() override { log.Add("hooks.stop"); }
  int Port() const override { return 0; }
  std::string URLFor(std::string_view) const override { return ""; }
  CallLog& log;
};

struct FakeVoice final : VoiceListener {
  explicit FakeVoice(CallLog& l) : log(l) {}
  Status Start(std::string_view name) override {
    log.Add("voice.start " + std::string(name));
    running = true;
    return Ok();
  }
  void Stop() override {
    log.Add("voice.stop");
    running = false;
  }
  bool Running() const override { return running; }
  CallLog& log;
  std::atomic<bool> running = false;
};

// Stands in for two services at once; the name prefix tells them apart, as in "healer.start 45000"
// and "pro.start 60000".
struct FakePeriodic final : PeriodicService {
  FakePeriodic(CallLog& l, std::string n) : log(l), name(std::move(n)) {}
  void Start(std::chrono::milliseconds period) override {
    log.Add(name + ".start " + std::to_string(period.count()));
  }
  void Stop() override { log.Add(name + ".stop"); }
  CallLog& log;
  std::string name;
};

struct FakeAccount final : Account {
  explicit FakeAccount(CallLog& l) : log(l) {}
  // The two entries bracket a blocking wait: "cloud.loop" proves the loop was entered,
  // "cloud.loop.end" that cancelling the context got it out again.
  void CloudLoop(const Context& ctx) override {
    log.Add("cloud.loop");
    (void)ctx.WaitFor(std::chrono::hours(1));  // ends only when Shutdown cancels it
    log.Add("cloud.loop.end");
  }
  void CloudShutdown() override { log.Add("cloud.shutdown"); }
  CallLog& log;
};

TEST_F(AppTest, NewCreatesTheDataFolderDatabaseVaultAndSettings) {
  App& a = Make();
  struct stat st {};
  ASSERT_EQ(stat(dir_.c_str(), &st), 0);
  // The mask drops the file type bits that stat also puts in st_mode, leaving the permissions:
  // access for the owner and nobody else.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/ardun.db"));
  EXPECT_TRUE(std::filesystem::exists(dir_ + "/vault.key"));
  // The test options supply a null key protector, so this round trip also shows that the vault
  // works without one.
  EXPECT_TRUE(a.Vault->Set("provider:openai", "sk-test-key").has_value());
  EXPECT_EQ(a.Vault->Get("provider:openai"), "sk-test-key");
  EXPECT_EQ(a.Settings->Get().assistant_name, "Ardun");
  EXPECT_FALSE(a.isLocked());
  EXPECT_NE(a.Reg->Get("openai"), nullptr);
  EXPECT_NE(a.Brisel, nullptr);  // the engine exists in every build
  EXPECT_FALSE(a.Tools->List().empty());
  EXPECT_TRUE(a.Features.HasFeature("fs.read"));
  EXPECT_EQ(a.Router.Cache->Len(), 0);
#if ARDUN_DEVELOPER
  // Fatal on null, because the next check dereferences the result.
  ASSERT_NE(a.Reg->Get("brisel"), nullptr);
  EXPECT_TRUE(a.Reg->Get("brisel")->Config().Enabled);
  EXPECT_EQ(a.Router.Offline, "brisel");
#else
  EXPECT_EQ(a.Reg->Get("brisel"), nullptr);
  EXPECT_EQ(a.Router.Offline, "");
#endif
}

TEST_F(AppTest, NewFailsClearlyWhenTheDataFolderCannotBeMade) {
  // A regular file where a parent folder should be: refused even for root.
  std::ofstream(root_ + "/file") << "x";
  dir_ = root_ + "/file/data";
  auto a = App::New(dir_, TestOptions());
  ASSERT_FALSE(a.has_value());
  // Pins just the prefix with the folder's path; the reason after the colon is left open.
  EXPECT_THAT(a.error().message(), StartsWith("data folder " + dir_ + ": "));
}

TEST_F(AppTest, StartupRunsOnceAndShutdownStopsInOrderBeforeTheDatabaseCloses) {
  Options o = TestOptions();
  App& a = Make(std::move(o));
  CallLog log;
  a.Auto = std::make_unique<FakeAuto>(log);
  a.Hooks = std::make_unique<FakeHooks>(log);
  a.Voice = std::make_unique<FakeVoice>(log);
  a.Healer = std::make_unique<FakePeriodic>(log, "healer");
  a.Pro = std::make_unique<FakePeriodic>(log, "pro");
  a.Cloud = std::make_unique<FakeAccount>(log);
  auto s = a.Settings->Get();
  // Saving this setting makes the core react at once, so the log and the fake are put back to a
  // clean state before Startup is measured.
  s.wake_word = true;
  ASSERT_TRUE(a.Settings->Set(s).has_value());
  events_.Clear();
  log.calls.clear();  // the settings reaction started the listener already
  static_cast<FakeVoice*>(a.Voice.get())->running = false;

  Context ctx = Context::Background().WithCancel();
  a.Startup(ctx);
  // The repeated call must add nothing: the audit count below expects one start row, and the call
  // list holds a single set of starts.
  a.Startup(ctx);
  ASSERT_TRUE(a.AppContext().has_value());
  EXPECT_TRUE(a.Rem->Alive());
#if ARDUN_DEVELOPER
  EXPECT_TRUE(a.Brisel->Running());
#else
  EXPECT_FALSE(a.Brisel->Running());
#endif
  // The loop runs on its own thread, so its entry can come after Startup returns. Shutting down
  // before it was entered would leave "cloud.loop.end" unproven.
  ASSERT_TRUE(Eventually([&] {
    auto c = log.Get();
    return std::find(c.begin(), c.end(), "cloud.loop") != c.end();
  }));
  int starts = 0;
  // Each comparison adds 0 or 1, so the sum is the number of start rows written by the app.
  for (const auto& r : Audit(*a.DB)) starts += r.action == "start" && r.actor == "app";
  EXPECT_EQ(starts, 1);

  a.Shutdown();
  a.Shutdown();
  EXPECT_FALSE(a.Rem->Alive());
  EXPECT_FALSE(a.Brisel->Running());
  auto calls = log.Get();
  // This entry may land anywhere among the start calls, depending on thread timing, so it is taken
  // out before the exact order is compared. "cloud.loop.end" stays in and has to come last.
  std::erase(calls, "cloud.loop");
  EXPECT_THAT(calls,
              ElementsAre("auto.start", "hooks.start 47621", "hooks.start 0", "voice.start Ardun",
                          "healer.start 45000", "pro.start 60000", "cloud.shutdown", "voice.stop",
                          "healer.stop", "pro.stop", "auto.stop", "hooks.stop", "cloud.loop.end"));
  EXPECT_FALSE(a.DB->RecentAudit(1).has_value());  // closed

  // The App's own handle is closed by now, so the file is opened afresh. Rows come newest first:
  // the stop row at index 0 proves it was written before the database closed.
  auto db = store::DB::Open(dir_ + "/ardun.db");
  ASSERT_TRUE(db.has_value());
  auto rows = Audit(**db);
  ASSERT_GE(rows.size(), 2u);
  EXPECT_EQ(rows[0].actor + " " + rows[0].action + " " + rows[0].detail, "app stop 1.2.2");
  EXPECT_EQ(rows[1].actor + " " + rows[1].action + " " + rows[1].detail, "app start 1.2.2");
}

TEST_F(AppTest, ShutdownWithoutStartupClosesTheDatabase) {
  App& a = Make();
  a.Shutdown();
  EXPECT_FALSE(a.AppContext().has_value());
  EXPECT_FALSE(a.DB->RecentAudit(1).has_value());
  a.Startup(Context::Background());  // after Shutdown nothing starts again
  EXPECT_FALSE(a.Rem->Alive());
}

TEST_F(AppTest, ShutdownDeniesAWaitingApprovalOfARunningToolCall) {
  App& a = Make();
  tools::Tool t;
  t.name = "test.touch";
  t.description = "changes something";
  // High risk makes the registry ask for approval even in "act" mode, which is the wait this test
  // needs.
  t.risk = "high";
  std::atomic<bool> ran = false;
  t.handler = [&](const Context&, const tools::Args&) -> tools::Outcome {
    ran = true;
    return tools::Result{};
  };
  ASSERT_TRUE(a.Tools->Register(t).has_value());
  a.Startup(Context::Background());

  // Written by the thread and read after the join, so it needs no lock.
  std::optional<Error> failure;
  std::thread run([&] {
    // The App itself is the approver, which is why the request shows up in PendingApprovals.
    tools::ExecOptions opts{.mode = "act", .source = "chat", .approver = &a};
    failure = a.Tools->Execute(Context::Background(), "test.touch", {}, opts).error;
  });
  // Shutdown must find the call already waiting; otherwise the test would not cover the denial of
  // a pending request.
  ASSERT_TRUE(Eventually([&] { return a.PendingApprovals().size() == 1; }));
  a.Shutdown();
  // Execute has to return for this join to finish, so a request left unanswered by Shutdown would
  // hang here.
  run.join();
  EXPECT_FALSE(ran);
  ASSERT_TRUE(failure.has_value());
  EXPECT_EQ(failure->code(), "user_denied");
  EXPECT_TRUE(a.PendingApprovals().empty());
}

TEST_F(AppTest, HotkeyFailuresAreStoredAndSent) {
  App& a = Make();
  // Before the first report there is no value at all, which differs from a report with an empty
  // map.
  EXPECT_FALSE(a.HotkeyFailures().has_value());
  a.SetHotkeyFailures({{"talk", "Ctrl+Alt+Space"}});
  ASSERT_TRUE(a.HotkeyFailures().has_value());
  EXPECT_EQ(a.HotkeyFailures()->at("talk"), "Ctrl+Alt+Space");
  auto ev = events_.All();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].first, "hotkeys");
  EXPECT_EQ(ev[0].second, (Json{{"talk", "Ctrl+Alt+Space"}}));
}

TEST_F(AppTest, EventsReachTheSinkInOrderAndNotBeforeItIsSet) {
  // Built without Make, which sets the sink straight away and would leave no moment for an early
  // event.
  auto a = App::New(dir_, TestOptions());
  ASSERT_TRUE(a.has_value());
  (*a)->Emit("dropped", 1);
  (*a)->SetEmitter(events_.Sink());
  (*a)->Emit("one", 1);
  (*a)->notify("Reminder", "tea");
  (*a)->Emit("three");
  auto ev = events_.All();
  // Three, not four: an event sent before the sink is set is lost, not queued for later.
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0].first, "one");
  EXPECT_EQ(ev[1].first, "notify");
  EXPECT_EQ(ev[1].second, (Json{{"title", "Reminder"}, {"body", "tea"}}));
  EXPECT_EQ(ev[2].first, "three");
  // An event emitted without a payload arrives as JSON null.
  EXPECT_TRUE(ev[2].second.is_null());
}

TEST_F(AppTest, NotifyShowsTheDesktopNotificationOnlyWhenNotificationsAreOn) {
  App& a = Make();
  int shown = 0;
  a.showNotify = [&](const std::string&, const std::string&) { ++shown; };
  a.notify("t", "b");
  ASSERT_TRUE(a.Settings->Patch(R"({"notifications":false})").has_value());
  a.notify("t", "b");
  EXPECT_EQ(shown, 1);
  int notifies = 0;
  for (const auto& n : events_.Names()) notifies += n == "notify";
  // Two calls give two events but one desktop notification: the setting silences the desktop, not
  // the event.
  EXPECT_EQ(notifies, 2);
}

TEST_F(AppTest, AFiredReminderIsSentAndFiresTheAutomationEvent) {
  App& a = Make();
  CallLog log;
  a.Auto = std::make_unique<FakeAuto>(log);
  auto r = a.Rem->Add(Context::Background(), "stretch", clock_.Now() + std::chrono::seconds(1));
  ASSERT_TRUE(r.has_value()) << r.error().message();
  clock_.Advance(std::chrono::seconds(5));
  // Due is called directly with the fake clock's time, 4 seconds past the due moment, so no
  // running reminder service or real waiting is needed.
  ASSERT_TRUE(a.Rem->Due(Context::Background(), clock_.Now()).has_value());
  EXPECT_THAT(log.Get(), ElementsAre(R"(auto.fire reminder {"text":"stretch"})"));
  auto names = events_.Names();
  EXPECT_NE(std::find(names.begin(), names.end(), "reminder"), names.end());
  a.Auto.reset();  // it writes into `log`, which ends with this test
}

}  // namespace
}  // namespace ardun::app
