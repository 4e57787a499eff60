#include "app/services/widget/widget.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <sstream>

#include "app/api.h"
#include "app/app_test_util.h"
#include "app/services/widget/shortcuts.h"
#include "platform/hotkeys.h"
#include "platform/process.h"

namespace ardun::app {
namespace {

using namespace std::chrono_literals;

class FakeWindow : public MainWindow {
 public:
  bool Minimised() const override { return minimised; }
  void Restore() override {
    minimised = false;
    ++restores;
  }
  void Minimise() override {
    minimised = true;
    ++minimises;
  }
  std::atomic<bool> minimised{false};
  std::atomic<int> restores{0}, minimises{0};
};

const std::string kToken(64, 'a');

// A stand-in widget program: records one line per start (its arguments, the
// hand-over it received, its pid), then exits with 1 unless the file "stay"
// exists, in which case it waits to be killed.
class WidgetTest : public AppTest {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    Make();
    script_ = root_ + "/widget.sh";
    log_ = root_ + "/starts.log";
    std::ofstream(script_) << "#!/bin/sh\n"
                           << "echo \"$* ${ARDUN_IPC} ${#ARDUN_IPC_TOKEN} ${ARDUN_PARENT} $$\" >> '"
                           << log_ << "'\n"
                           << "[ -e '" << root_ << "/stay' ] && exec sleep 600\n"
                           << "exit 1\n";
    ::chmod(script_.c_str(), 0700);
  }
  void TearDown() override {
    sup_.reset();
    AppTest::TearDown();
  }

  void Want(const char* show = "always") {
    Json p = {{"setupDone", true}, {"widgetEnabled", true}, {"widgetShow", show}};
    ASSERT_TRUE(app_->Settings->Patch(json::Dump(p)).has_value());
  }
  void Stay() { std::ofstream(root_ + "/stay") << ""; }

  WidgetSupervisor& Supervise(std::string address = "127.0.0.1:5") {
    WidgetSupervisor::Options o;
    o.program = script_;
    o.address = std::move(address);
    o.token = kToken;
    o.clock = &clock_;
    o.restart_delay = 1ms;
    o.restart_pause = 1ms;
    o.status_period = 1h;  // no periodic pass within a test
    sup_ = std::make_unique<WidgetSupervisor>(*app_, win_, o);
    return *sup_;
  }

  std::vector<std::string> Starts() {
    std::ifstream in(log_);
    std::vector<std::string> lines;
    for (std::string l; std::getline(in, l);) lines.push_back(l);
    return lines;
  }
  static pid_t PidOf(const std::string& line) { return std::stoi(line.substr(line.rfind(' '))); }

  FakeWindow win_;
  std::string script_, log_;
  std::unique_ptr<WidgetSupervisor> sup_;
};

TEST_F(WidgetTest, NothingStartsBeforeSetupOrWhenShownNever) {
  Json p = {{"widgetEnabled", true}, {"widgetShow", "always"}};
  ASSERT_TRUE(app_->Settings->Patch(json::Dump(p)).has_value());
  Stay();
  auto& s = Supervise();
  s.Start();
  EXPECT_FALSE(s.Running());
  Want("never");
  EXPECT_FALSE(s.Running());
  Want("minimized");  // starts at once
  EXPECT_TRUE(s.Running());
  EXPECT_TRUE(Eventually([&] { return Starts().size() == 1; }));
}

TEST_F(WidgetTest, HandOverIsInTheEnvironmentNotOnTheCommandLine) {
  Want();
  Stay();
  auto& s = Supervise();
  s.Start();
  ASSERT_TRUE(Eventually([&] { return Starts().size() == 1; }));
  std::istringstream line(Starts()[0]);
  std::string arg, ipc, len, parent;
  line >> arg >> ipc >> len >> parent;
  EXPECT_EQ(arg, "--widget");
  EXPECT_EQ(ipc, "127.0.0.1:5");
  EXPECT_EQ(len, "64");
  EXPECT_EQ(parent, std::to_string(::getpid()));
  std::ifstream cmdline("/proc/" + std::to_string(s.Pid()) + "/cmdline");
  std::string argv((std::istreambuf_iterator<char>(cmdline)), {});
  EXPECT_EQ(argv.find(kToken), std::string::npos);
}

TEST_F(WidgetTest, RestartsFiveTimesWithinTenMinutesThenStaysDown) {
  Want();
  auto& s = Supervise();
  s.Start();
  // Six unexpected exits: the first five are each followed by a new start.
  ASSERT_TRUE(Eventually([&] { return s.Crashes() == 6 && !s.Running(); }));
  EXPECT_EQ(Starts().size(), 6u);

  // Ten minutes later the old exits no longer count: a settings change
  // starts the widget, and one unexpected exit is restarted again.
  clock_.Advance(std::chrono::minutes(10));
  Stay();
  ASSERT_TRUE(app_->Settings->Patch(R"({"widgetOpacity":0.9})").has_value());
  ASSERT_TRUE(s.Running());
  ASSERT_TRUE(Eventually([&] { return Starts().size() == 7; }));
  ::kill(PidOf(Starts()[6]), SIGKILL);
  ASSERT_TRUE(Eventually([&] { return Starts().size() == 8 && s.Running(); }));
  EXPECT_EQ(s.Crashes(), 1u);

  // Turning the widget off kills it without counting and without a restart.
  ASSERT_TRUE(app_->Settings->Patch(R"({"widgetEnabled":false})").has_value());
  EXPECT_FALSE(s.Running());
  ASSERT_TRUE(Eventually([&] { return ::kill(PidOf(Starts()[7]), 0) != 0; }));
  EXPECT_EQ(s.Crashes(), 1u);
  EXPECT_EQ(Starts().size(), 8u);
}

TEST_F(WidgetTest, UserRestartClearsTheCountAndStartsAgain) {
  Want();
  auto& s = Supervise();
  s.Start();
  ASSERT_TRUE(Eventually([&] { return s.Crashes() == 6 && !s.Running(); }));
  Stay();
  ASSERT_TRUE(s.Control("restart").has_value());
  EXPECT_TRUE(s.Running());
  EXPECT_EQ(s.Crashes(), 0u);
  EXPECT_EQ(s.Control("dance").error().message(), "unknown widget action \"dance\"");
}

TEST_F(WidgetTest, ConcurrentSyncsKeepExactlyOneWidget) {
  Stay();
  auto& s = Supervise();
  s.Start();  // setup not done: nothing yet
  Want();
  // Settings writes turning the widget off and on race with restarts and
  // plain syncs; whatever interleaving, one widget must be left.
  std::vector<std::thread> ts;
  for (int t = 0; t < 6; ++t) {
    ts.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        if (t % 3 == 0) {
          (void)app_->Settings->Patch(i % 2 ? R"({"widgetEnabled":true})"
                                            : R"({"widgetEnabled":false})");
        } else if (t % 3 == 1) {
          (void)s.Control("restart");
        } else {
          s.Sync();
        }
      }
    });
  }
  for (auto& t : ts) t.join();
  ASSERT_TRUE(app_->Settings->Patch(R"({"widgetEnabled":true})").has_value());
  auto alive = [&] {
    int n = 0;
    for (const auto& l : Starts()) n += ::kill(PidOf(l), 0) == 0 ? 1 : 0;
    return n;
  };
  // Killed widgets are reaped by their waiters, so only the held one lives.
  ASSERT_TRUE(Eventually([&] { return alive() == 1; }));
  EXPECT_TRUE(s.Running());
  EXPECT_EQ(::kill(s.Pid(), 0), 0);
}

TEST_F(WidgetTest, StopKillsTheWidgetForGood) {
  Want();
  Stay();
  auto& s = Supervise();
  s.Start();
  ASSERT_TRUE(Eventually([&] { return Starts().size() == 1; }));
  pid_t pid = s.Pid();
  s.Stop();
  EXPECT_FALSE(s.Running());
  EXPECT_NE(::kill(pid, 0), 0);  // reaped by its waiter, which Stop joined
  s.Sync();
  (void)app_->Settings->Patch(R"({"widgetOpacity":0.8})");
  EXPECT_FALSE(s.Running());
  EXPECT_EQ(Starts().size(), 1u);
  EXPECT_EQ(s.Crashes(), 0u);
}

TEST_F(WidgetTest, StatusFollowsTheWindowAndOnlyChangesAreSent) {
  Stay();
  Want("always");
  auto& s = Supervise();
  s.Start();
  // The status thread's first pass, once the pages have it: the status is
  // stored before it is sent, so a test that cleared the events as soon as
  // the stored status changed could still receive that first event later.
  ASSERT_TRUE(Eventually([&] {
    for (const auto& [name, payload] : events_.All()) {
      if (name == "widget:state" && payload.value("running", false)) return true;
    }
    return false;
  }));
  EXPECT_EQ(json::Dump(Json(app_->GetWidgetStatus())),
            R"({"available":true,"running":true,"widgetVisible":true,"mainVisible":true,)"
            R"("speaker":"main"})");
  events_.Clear();
  s.Tick();  // identical: no event
  EXPECT_TRUE(events_.All().empty());
  win_.minimised = true;
  s.Tick();
  s.Tick();
  auto ev = events_.All();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].first, "widget:state");
  EXPECT_EQ(ev[0].second["speaker"], "widget");
  EXPECT_EQ(app_->GetWidgetStatus().speaker, "widget");

  Want("minimized");
  win_.minimised = false;
  s.Tick();
  auto st = app_->GetWidgetStatus();
  EXPECT_TRUE(st.running);
  EXPECT_FALSE(st.widgetVisible);
  EXPECT_EQ(st.speaker, "main");
}

// With no periodic pass at all the status follows each change: the first
// start, a settings write, the window minimised (the shell's Refresh) and an
// exit of the widget on its own.
TEST_F(WidgetTest, StatusIsSentOnChangesWithoutPolling) {
  Stay();
  Want("always");
  auto& s = Supervise();
  s.Start();
  auto status = [&] { return app_->GetWidgetStatus(); };
  ASSERT_TRUE(Eventually([&] { return status().running && status().widgetVisible; }));

  Want("minimized");
  ASSERT_TRUE(Eventually([&] { return !status().widgetVisible; }));
  EXPECT_EQ(status().speaker, "main");

  win_.minimised = true;
  s.Refresh();
  ASSERT_TRUE(Eventually([&] { return status().speaker == "widget"; }));
  EXPECT_FALSE(status().mainVisible);

  // Left to exit by itself, it is restarted up to the limit and then the
  // pages hear that it no longer runs.
  ASSERT_EQ(::unlink((root_ + "/stay").c_str()), 0);
  ASSERT_EQ(::kill(s.Pid(), SIGKILL), 0);
  ASSERT_TRUE(Eventually([&] { return s.Crashes() == 6 && !s.Running(); }));
  ASSERT_TRUE(Eventually([&] { return !status().running; }));
  EXPECT_FALSE(status().widgetVisible);
}

// Without the loopback server the shell offers no widget, and the status the
// pages are sent says so.
TEST_F(WidgetTest, StatusWithoutTheServerIsNotAvailable) {
  Stay();
  Want("always");
  auto& s = Supervise("");
  s.Start();
  s.Tick();
  auto st = app_->GetWidgetStatus();
  EXPECT_FALSE(st.available);
  EXPECT_FALSE(st.running);
  EXPECT_FALSE(st.widgetVisible);
}

class WidgetAPITest : public WidgetTest {
 protected:
  Result<Json> Call(const std::string& name, const Json& args) {
    API api(*app_);
    rpc::Methods<API> t(&api);
    RegisterAPI(t);
    auto r = t.Call(name, json::Dump(args));
    if (!r) return r.error();
    if (!r->error.empty()) return Error(r->error);
    return json::Parse(r->result);
  }
};

TEST_F(WidgetAPITest, PatchTakesOnlyTheWidgetKeys) {
  auto bad = Call("WidgetPatch", Json::array({{{"widgetOpacity", 0.5}, {"theme", "dark"}}}));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "the widget cannot change theme");
  EXPECT_EQ(app_->Settings->Get().widget_opacity, 1);

  auto ok = Call("WidgetPatch", Json::array({{{"widgetOpacity", 0.8}}}));
  ASSERT_TRUE(ok.has_value()) << ok.error().message();
  EXPECT_EQ((*ok)["widgetOpacity"], 0.8);
  EXPECT_EQ(app_->Settings->Get().widget_opacity, 0.8);

  ASSERT_TRUE(app_->Settings->SetPIN("1234").has_value());
  ASSERT_TRUE(app_->Lock());
  auto locked = Call("WidgetPatch", Json::array({{{"widgetOpacity", 0.7}}}));
  ASSERT_FALSE(locked.has_value());
  EXPECT_EQ(locked.error().message(), ErrLocked().message());
  // The status and the actions do not need the app unlocked.
  auto st = Call("WidgetState", Json::array());
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ((*st)["speaker"], "main");
  EXPECT_EQ((*st)["available"], false);
}

TEST_F(WidgetAPITest, ActionsNeedTheDesktopShell) {
  auto r = Call("WidgetShowMain", Json::array());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "the floating widget is only available in the desktop app");
  Stay();
  Want();
  Supervise().Start();
  ASSERT_TRUE(Call("WidgetShowMain", Json::array()).has_value());
  EXPECT_EQ(win_.restores, 1);
  EXPECT_EQ((*Call("WidgetState", Json::array()))["available"], true);
}

// ---- Shortcuts.

class ShortcutsTest : public WidgetTest {
 protected:
  Shortcuts::Register Recorder() {
    return [this](const Shortcuts::Map& m) {
      registered_.push_back(m);
      Shortcuts::Map failed;
      if (m.contains("look")) failed["look"] = m.at("look");
      return failed;
    };
  }
  std::vector<Shortcuts::Map> registered_;
};

TEST_F(ShortcutsTest, RegistersOnlyWhenTheMapChanges) {
  Shortcuts sc(*app_, win_, nullptr);
  sc.Start(Recorder());
  ASSERT_EQ(registered_.size(), 1u);
  EXPECT_EQ(registered_[0], app_->Settings->Get().hotkeys);
  ASSERT_TRUE(app_->HotkeyFailures().has_value());
  EXPECT_EQ(app_->HotkeyFailures()->size(), 1u);

  events_.Clear();
  ASSERT_TRUE(app_->Settings->Patch(R"({"widgetOpacity":0.9})").has_value());
  EXPECT_EQ(registered_.size(), 1u);
  for (const auto& n : events_.Names()) EXPECT_NE(n, "hotkeys");

  ASSERT_TRUE(app_->Settings->Patch(R"({"hotkeysOn":false})").has_value());
  ASSERT_EQ(registered_.size(), 2u);
  EXPECT_TRUE(registered_[1].empty());
  EXPECT_TRUE(app_->HotkeyFailures()->empty());
  ASSERT_TRUE(app_->Settings->Patch(R"({"hotkeysOn":true})").has_value());
  EXPECT_EQ(registered_.size(), 3u);
}

TEST_F(ShortcutsTest, PressesActOnTheWindowSettingsAndPages) {
  Stay();
  Want();
  auto& sup = Supervise();
  sup.Start();
  Shortcuts sc(*app_, win_, &sup);

  sc.Fire("toggle");
  EXPECT_TRUE(win_.minimised);
  sc.Fire("toggle");
  EXPECT_FALSE(win_.minimised);

  // The widget serves while the window is minimised: "talk" leaves it down.
  win_.minimised = true;
  events_.Clear();
  sc.Fire("talk");
  EXPECT_TRUE(win_.minimised);
  // The supervisor's status thread may report "widget:state" at any time.
  auto ev = events_.All();
  std::erase_if(ev, [](const auto& e) { return e.first == "widget:state"; });
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0].first, "hotkey");
  EXPECT_EQ(ev[0].second, (Json{{"action", "talk"}, {"minimised", true}}));

  ASSERT_TRUE(app_->Settings->Patch(R"({"widgetEnabled":false,"widgetShow":"never"})"));
  EXPECT_FALSE(sup.Running());
  sc.Fire("widget");
  EXPECT_TRUE(app_->Settings->Get().widget_enabled);
  EXPECT_EQ(app_->Settings->Get().widget_show, "minimized");
  EXPECT_TRUE(sup.Running());

  // Without a voice listener the wake word cannot come on: the notice says so.
  // (The supervisor's "widget:state" reports may come in between.)
  auto notices = [&] {
    std::vector<Json> out;
    for (const auto& [name, payload] : events_.All()) {
      if (name == "notify") out.push_back(payload["body"]);
    }
    return out;
  };
  events_.Clear();
  sc.Fire("mute");
  EXPECT_EQ(notices(), std::vector<Json>{"Wake word paused"});
  Shortcuts on(*app_, win_, &sup, [](bool want) { return want; });
  events_.Clear();
  on.Fire("mute");
  EXPECT_EQ(notices(), std::vector<Json>{"Listening for \"Hey Ardun\""});
}

// A wake-word listener that only records whether it runs.
struct MuteTestVoice final : VoiceListener {
  Status Start(std::string_view) override {
    running = true;
    return Ok();
  }
  void Stop() override { running = false; }
  bool Running() const override { return running; }
  std::atomic<bool> running = false;
};

TEST_F(ShortcutsTest, MuteStoresTheWakeWordAndIsRefusedWhileLocked) {
  app_->Voice = std::make_unique<MuteTestVoice>();
  ASSERT_TRUE(app_->Settings->Patch(R"({"voiceEnabled":true,"wakeWord":true})"));
  ASSERT_TRUE(app_->Voice->Running());
  Shortcuts sc(*app_, win_, nullptr);

  // Muting is a choice the settings keep: the next settings write does not
  // start the listener again.
  auto notice = [&] {
    Json body;
    for (const auto& [name, payload] : events_.All()) {
      if (name == "notify") body = payload["body"];
    }
    return body;
  };
  events_.Clear();
  sc.Fire("mute");
  EXPECT_FALSE(app_->Voice->Running());
  EXPECT_FALSE(app_->Settings->Get().wake_word);
  EXPECT_EQ(notice(), "Wake word paused");
  ASSERT_TRUE(app_->Settings->Patch(R"({"widgetOpacity":0.8})"));
  EXPECT_FALSE(app_->Voice->Running());

  sc.Fire("mute");
  EXPECT_TRUE(app_->Voice->Running());
  EXPECT_TRUE(app_->Settings->Get().wake_word);

  // While locked the hotkey changes nothing: the lock has stopped the
  // listener, and the wake word setting stays as the user left it.
  ASSERT_TRUE(app_->Settings->SetPIN("1234").has_value());
  ASSERT_TRUE(app_->Lock());
  ASSERT_FALSE(app_->Voice->Running());
  sc.Fire("mute");
  EXPECT_FALSE(app_->Voice->Running());
  EXPECT_TRUE(app_->Settings->Get().wake_word);
  app_->Voice.reset();
}

// ---- With the X server (xvfb-run in CI).

bool HaveDisplay() {
  const char* d = std::getenv("DISPLAY");
  return d != nullptr && *d != '\0';
}

TEST_F(ShortcutsTest, XPressTogglesTheWindowAndATakenComboIsAFailure) {
  if (!HaveDisplay()) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  // Another client holds Ctrl+Alt+K first.
  auto other = platform::NewHotkeys([](const std::string&) {});
  ASSERT_TRUE(other.has_value()) << other.error().message();
  ASSERT_TRUE((*other)->Set({{"grab", "Ctrl+Alt+Shift+F10"}}).empty());

  std::shared_ptr<Shortcuts> sc = std::make_shared<Shortcuts>(*app_, win_, nullptr);
  auto hk = platform::NewHotkeys([sc](const std::string& a) { sc->Fire(a); });
  ASSERT_TRUE(hk.has_value()) << hk.error().message();
  ASSERT_TRUE(app_->Settings->Patch(
      R"({"hotkeys":{"toggle":"Ctrl+Alt+Shift+F9","look":"Ctrl+Alt+Shift+F10"}})"));
  sc->Start([&](const Shortcuts::Map& m) { return (*hk)->Set(m); });
  ASSERT_TRUE(app_->HotkeyFailures().has_value());
  EXPECT_EQ(*app_->HotkeyFailures(), (Shortcuts::Map{{"look", "Ctrl+Alt+Shift+F10"}}));

  platform::Command press;
  press.argv = {"xdotool", "key", "ctrl+alt+shift+F9"};
  auto r = platform::RunCommand(Context::Background(), press, 10s);
  ASSERT_TRUE(r.has_value() && r->exit_code == 0) << (r ? r->err : r.error().message());
  EXPECT_TRUE(Eventually([&] { return win_.minimises.load() == 1; }));
  (*hk)->Close();
  sc->Stop();
}

}  // namespace
}  // namespace ardun::app
