// The farewell window under an X display, in a temporary home with a fake core
// uninstaller: the real program (the keyboard starts the run, the page follows
// the status file to the end, the window closes with exit code 0), and a table
// of runs watched inside this process, where the events sent to the page can
// be counted. Besides, the page names only files it is built with.
#include "cmd/ardununinstall/window.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <sstream>
#include <string_view>
#include <thread>

#include "platform/datadir.h"
#include "platform/process.h"
#include "re2/re2.h"
#include "webview/webview.h"

// The farewell page's built-in assets (generated from the folder "assets").
extern "C" struct _GResource* ardun_uninstall_assets_get_resource(void);

namespace ardun::uninstall {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

void WriteFile(const std::string& path, std::string_view bytes) {
  fs::create_directories(fs::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << bytes;
}
std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string Tool(std::vector<std::string> argv) {
  platform::Command cmd;
  cmd.argv = std::move(argv);
  auto r = platform::RunCommand(Context::Background(), cmd, 20s);
  return r ? r->out : "";
}

// Polls `done` every 200 ms for up to a minute.
bool Eventually(const std::function<bool()>& done) {
  for (auto until = std::chrono::steady_clock::now() + 60s; std::chrono::steady_clock::now() < until;
       std::this_thread::sleep_for(200ms)) {
    if (done()) return true;
  }
  return done();
}

// Every file the page names (in its markup and in its script's imports) is
// among the built-in assets: a missing one is a request that fails on every
// start and a feature that never works.
TEST(FarewellPage, NamesOnlyFilesItIsBuiltWith) {
  (void)ardun_uninstall_assets_get_resource();
  auto assets = webview::ResourceFS("/ardun/uninstall");
  auto page = assets->Open("index.html");
  ASSERT_TRUE(page);
  auto script = assets->Open("app.js");
  ASSERT_TRUE(script);
  std::vector<std::string> named;
  const RE2 attribute(R"re((?:src|href|poster)="([^"]+)")re");
  const RE2 import(R"re(from '\./([^']+)')re");
  const std::pair<std::string_view, const RE2*> refs[] = {
      {page->data, &attribute},
      {script->data, &import},
  };
  for (const auto& [text, ref] : refs) {
    re2::StringPiece rest(text.data(), text.size());
    std::string name;
    while (RE2::FindAndConsume(&rest, *ref, &name)) named.push_back(name);
  }
  EXPECT_NE(std::ranges::find(named, "logic.js"), named.end());
  for (const std::string& name : named) EXPECT_TRUE(assets->Open(name)) << name;
}

// The footer names the product site the goodbye page opens, not a fixed one.
TEST(FarewellPage, FooterNamesTheSiteSetting) {
  struct Case {
    std::string site, shown;
  } cases[] = {
      {"https://ardun.example", "ardun.example"},
      {"http://127.0.0.1:9/", "127.0.0.1:9"},
      {"https://x.test/<b>&\"", "x.test/&lt;b&gt;&amp;&quot;"},
  };
  for (const Case& c : cases) {
    auto page = farewellAssets(c.site)->Open("index.html");
    ASSERT_TRUE(page);
    const std::string html(page->data);
    EXPECT_NE(html.find("<span id=\"foot-site\">" + c.shown + "</span></footer>"),
              std::string::npos)
        << c.site;
    if (c.site.find("ardun.example") == std::string::npos) {
      EXPECT_EQ(html.find("ardun.example"), std::string::npos) << c.site;
    }
  }
  // The other files are served unchanged.
  auto script = farewellAssets("http://127.0.0.1:9")->Open("app.js");
  ASSERT_TRUE(script);
  (void)ardun_uninstall_assets_get_resource();
  EXPECT_EQ(script->data, webview::ResourceFS("/ardun/uninstall")->Open("app.js")->data);
}

class FarewellWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    const char* d = std::getenv("DISPLAY");
    if (d == nullptr || *d == '\0') GTEST_SKIP() << "no X display";
    char tmpl[] = "/tmp/uninstall_window.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    home_ = root_ + "/home";
    scratch_ = home_ + "/.local/share/" + std::string(platform::AppName());
    status_ = scratch_ + "/setup/uninstall-status.txt";
    fs::create_directories(root_ + "/tmp");
    fs::create_directories(root_ + "/run");
    fs::permissions(root_ + "/run", fs::perms::owner_all);
    // The program runs in place from a folder of its own (its web view
    // profile goes there), as a temporary copy would.
    fs::create_directories(root_ + "/app");
    fs::copy_file(UNINSTALL_PROGRAM, root_ + "/app/ardununinstall");
    fs::permissions(root_ + "/app/ardununinstall", fs::perms::owner_all);
    // The goodbye page goes to this stand-in for the desktop's opener.
    WriteFile(root_ + "/bin/xdg-open", "#!/bin/sh\necho \"$1\" >> \"" + root_ + "/opened\"\n");
    fs::permissions(root_ + "/bin/xdg-open", fs::perms::owner_all);
  }
  void TearDown() override {
    if (!root_.empty()) fs::remove_all(root_);
  }

  void Core(const std::string& body) {
    const std::string core = home_ + "/.local/share/Programs/Ardun AI/uninst-core";
    WriteFile(core, "#!/bin/sh\necho \"$@\" > \"" + root_ + "/core-args\"\nS=\"" + status_ +
                        "\"\nmkdir -p \"$(dirname \"$S\")\"\n" + body + "\n");
    fs::permissions(core, fs::perms::owner_all);
  }

  platform::Child Start() {
    std::vector<std::string> env;
    for (char** e = environ; *e != nullptr; ++e) {
      std::string_view kv = *e;
      for (std::string_view drop : {"HOME=", "TMPDIR=", "PATH=", "XDG_DATA_HOME=", "XDG_CONFIG_HOME=",
                                    "ARDUN_UNINSTALL_FORCE_CLASSIC=", "ARDUN_SITE=",
                                    "XDG_RUNTIME_DIR="}) {
        if (kv.starts_with(drop)) kv = {};
      }
      if (!kv.empty()) env.emplace_back(kv);
    }
    const char* path = std::getenv("PATH");
    env.push_back("HOME=" + home_);
    env.push_back("TMPDIR=" + root_ + "/tmp");
    env.push_back("PATH=" + root_ + "/bin:" + (path ? path : "/usr/bin:/bin"));
    env.push_back("ARDUN_SITE=http://127.0.0.1:9");
    // The single-instance lock lives here: tests running side by side do not
    // hand over to each other's window.
    env.push_back("XDG_RUNTIME_DIR=" + root_ + "/run");
    platform::Command cmd;
    cmd.argv = {root_ + "/app/ardununinstall", "--staged"};
    cmd.env = env;
    cmd.dir = root_;
    auto child = platform::Child::Start(cmd);
    EXPECT_TRUE(child) << (child ? "" : child.error().message());
    return child ? std::move(*child) : platform::Child{};
  }

  // The X ids of the farewell windows of process `pid` (found by their title);
  // other tests' windows on the same display are left alone.
  static std::vector<std::string> Windows(pid_t pid) {
    std::istringstream out(Tool({"xdotool", "search", "--all", "--pid", std::to_string(pid),
                                 "--name", "^Ardun AI Uninstall$"}));
    std::vector<std::string> ids;
    for (std::string id; std::getline(out, id);) {
      if (!id.empty()) ids.push_back(id);
    }
    return ids;
  }

  // Presses `key` in the farewell window of process `pid` until `done`.
  bool PressUntil(pid_t pid, const std::string& key, const std::function<bool()>& done) {
    return Eventually([&] {
      for (const std::string& id : Windows(pid)) {
        Tool({"xdotool", "windowraise", id, "windowfocus", id, "key", key});
      }
      std::this_thread::sleep_for(300ms);
      return done();
    });
  }

  // Presses Escape until the program ends: its exit code, or none (and the
  // program killed) when its window stayed open.
  std::optional<int> EscapeUntilClosed(platform::Child& child) {
    std::optional<int> code;
    if (PressUntil(child.pid(), "Escape", [&] { return (code = child.TryWait()).has_value(); }))
      return code;
    platform::KillTree(child);
    ADD_FAILURE() << "the window did not close";
    return std::nullopt;
  }

  std::string root_, home_, scratch_, status_;
};

// The whole number after `label` in xwininfo's answer; -1 when missing.
int Field(const std::string& text, std::string_view label) {
  size_t at = text.find(label);
  if (at == std::string::npos) return -1;
  at += label.size();
  while (at < text.size() && text[at] == ' ') ++at;
  int n = -1;
  std::from_chars(text.data() + at, text.data() + text.size(), n);
  return n;
}

TEST_F(FarewellWindow, OpensCentredOnTheScreenInTheDarkTheme) {
  const std::string screen = Tool({"xwininfo", "-root"});
  const int sw = Field(screen, "Width:"), sh = Field(screen, "Height:");
  if (sw <= 1200 || sh <= 760) GTEST_SKIP() << "the screen is no larger than the window";
  platform::Child child = Start();
  ASSERT_TRUE(child.started());
  std::string id, info;
  ASSERT_TRUE(Eventually([&] {
    auto ids = Windows(child.pid());
    if (ids.empty()) return false;
    id = ids.front();
    info = Tool({"xwininfo", "-id", id});
    return info.find("IsViewable") != std::string::npos;
  }));
  EXPECT_EQ(Field(info, "Width:"), 1200) << info;
  EXPECT_EQ(Field(info, "Height:"), 760) << info;
  EXPECT_EQ(Field(info, "Absolute upper-left X:"), (sw - 1200) / 2) << info;
  EXPECT_EQ(Field(info, "Absolute upper-left Y:"), (sh - 760) / 2) << info;
  const std::string variant = Tool({"xprop", "-id", id, "_GTK_THEME_VARIANT"});
  EXPECT_NE(variant.find("\"dark\""), std::string::npos) << variant;

  EXPECT_EQ(EscapeUntilClosed(child), 0);
}

TEST_F(FarewellWindow, RunsTheCoreToTheEndAndClosesWithZero) {
  Core("echo 'progress|30|Closing Ardun' > \"$S\"; sleep 0.6; "
       "echo 'progress|80|Shortcuts' >> \"$S\"; sleep 0.6; echo 'done|100|Bye' >> \"$S\"; exit 0");
  platform::Child child = Start();
  ASSERT_TRUE(child.started());
  // A second start while the window is open hands over to it and ends with 0.
  ASSERT_TRUE(Eventually([&] { return !Windows(child.pid()).empty(); }));
  platform::Child second = Start();
  auto second_code = second.Wait();
  ASSERT_TRUE(second_code);
  EXPECT_EQ(*second_code, 0);
  EXPECT_FALSE(fs::exists(root_ + "/core-args"));

  // Enter on the focused "Uninstall Ardun" starts the silent run, data kept.
  ASSERT_TRUE(PressUntil(child.pid(), "Return", [&] { return fs::exists(root_ + "/core-args"); }));
  EXPECT_EQ(ReadFile(root_ + "/core-args"), "/S /KEEPDATA=1 /STATUS\n");
  // "done": the scratch folder goes and the goodbye page opens, once.
  ASSERT_TRUE(Eventually([&] { return !fs::exists(scratch_) && fs::exists(root_ + "/opened"); }));
  std::this_thread::sleep_for(1s);
  EXPECT_EQ(ReadFile(root_ + "/opened"), "http://127.0.0.1:9/bye\n");

  // Escape closes the finished window; the program ends with 0.
  EXPECT_EQ(EscapeUntilClosed(child), 0);
}

TEST_F(FarewellWindow, ReportsTheCoresErrorAndStillEndsWithZero) {
  Core("echo 'progress|20|Closing Ardun' > \"$S\"; sleep 0.4; echo 'error|40|disk is full' >> \"$S\"; "
       "sleep 5");
  platform::Child child = Start();
  ASSERT_TRUE(child.started());
  ASSERT_TRUE(PressUntil(child.pid(), "Return", [&] { return fs::exists(root_ + "/core-args"); }));
  // The error is logged; the scratch folder (holding the log) stays.
  const std::string log = scratch_ + "/setup/uninstall-error.log";
  ASSERT_TRUE(Eventually([&] { return ReadFile(log).ends_with(" uninstall: disk is full\n"); }))
      << ReadFile(log);
  EXPECT_EQ(EscapeUntilClosed(child), 0);
  EXPECT_FALSE(fs::exists(root_ + "/opened"));
}

// One run of a fake core, watched from this process: what the core does, the
// "Keep my data" option at the start, and what must come of it.
struct RunCase {
  const char* name;
  const char* core;  // the fake core's script; $S is the status file
  bool keep;
  const char* args;                 // the core's command line
  std::vector<std::string> events;  // every event sent to the page, in order
  const char* log;                  // the log's last line, "" for no log
  bool waits_grace;                 // the outcome comes no sooner than the grace
};

void PrintTo(const RunCase& c, std::ostream* os) { *os << c.name; }

const RunCase kRuns[] = {
    {.name = "UntickedOptionAsksTheCoreToRemoveTheData",
     .core = "echo 'done|100|Bye' > \"$S\"",
     .keep = false,
     .args = "/S /KEEPDATA=0 /STATUS\n",
     .events = {R"(uninstall:progress {"pct":2,"text":"Preparing"})", "uninstall:done {}"},
     .log = "",
     .waits_grace = false},
    {.name = "UnchangedStatusLineIsSentOnce",
     .core = "echo 'progress|30|Closing Ardun' > \"$S\"; for i in 1 2 3 4 5 6; do sleep 0.25; "
             "echo 'progress|30|Closing Ardun' >> \"$S\"; done; echo 'done|100|Bye' >> \"$S\"",
     .keep = true,
     .args = "/S /KEEPDATA=1 /STATUS\n",
     .events = {R"(uninstall:progress {"pct":2,"text":"Preparing"})",
                R"(uninstall:progress {"pct":30,"text":"Closing Ardun"})", "uninstall:done {}"},
     .log = "",
     .waits_grace = false},
    {.name = "CoreEndingWithoutFinalStageIsAnErrorAfterTheGrace",
     .core = "echo 'progress|20|Closing Ardun' > \"$S\"; exit 7",
     .keep = true,
     .args = "/S /KEEPDATA=1 /STATUS\n",
     .events = {R"(uninstall:progress {"pct":2,"text":"Preparing"})",
                R"(uninstall:progress {"pct":20,"text":"Closing Ardun"})",
                R"(uninstall:error {"message":"Uninstall stopped unexpectedly (code 7)."})"},
     .log = " uninstall: Uninstall stopped unexpectedly (code 7).\n",
     .waits_grace = true},
};

// Switches this process to an X server of its own, started once and kept for
// the process's life (GTK stays connected to the first display it opened).
// Other tests' windows on the shared display would take the focus, the
// pointer and the pixels read back. False when no server could be started.
bool OwnDisplay() {
  static platform::Child server;
  static bool ok = [] {
    platform::Command cmd;
    cmd.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1280x800x24", "-nolisten", "tcp"};
    cmd.die_with_parent = true;
    auto child = platform::Child::Start(cmd, {.out = true});
    if (!child) return false;
    server = std::move(*child);
    // The server writes its display number once it accepts clients.
    std::string number;
    pollfd pfd{server.stdout_fd(), POLLIN, 0};
    char c = 0;
    while (::poll(&pfd, 1, 20000) == 1 && ::read(pfd.fd, &c, 1) == 1 && c != '\n') number += c;
    if (number.empty() || c != '\n') return false;
    setenv("DISPLAY", (":" + number).c_str(), 1);
    return true;
  }();
  return ok;
}

// The window runs in this process, so that the events it sends can be
// counted; the keyboard and the mouse drive it as a person would.
class FarewellRun : public FarewellWindow, public ::testing::WithParamInterface<RunCase> {
 protected:
  void SetUp() override {
    FarewellWindow::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (!OwnDisplay()) GTEST_SKIP() << "Xvfb could not be started";
    // The window's single-instance lock and the goodbye page's opener come
    // from this process's environment.
    for (const char* name : {"PATH", "XDG_RUNTIME_DIR"}) {
      const char* v = std::getenv(name);
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    const char* path = std::getenv("PATH");
    setenv("PATH", (root_ + "/bin:" + (path ? path : "/usr/bin:/bin")).c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (root_ + "/run").c_str(), 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value)
        setenv(name.c_str(), value->c_str(), 1);
      else
        unsetenv(name.c_str());
    }
    FarewellWindow::TearDown();
  }

  // The colour at (x, y) of window `id`, as red, green and blue.
  static std::array<int, 3> Pixel(const std::string& id, int x, int y) {
    const std::string out =
        Tool({"import", "-window", id, "-crop",
              "1x1+" + std::to_string(x) + "+" + std::to_string(y), "-depth", "8", "txt:-"});
    std::array<int, 3> rgb{-1, -1, -1};
    if (size_t at = out.find("0,0: ("); at != std::string::npos)
      std::sscanf(out.c_str() + at, "0,0: (%d,%d,%d", &rgb[0], &rgb[1], &rgb[2]);
    return rgb;
  }

  // Unticks "Keep my data" with the mouse. The box's own click works before
  // the page's script has run, unlike keys, whose target the script moves.
  bool Untick() {
    // The middle of the box in the fixed-size window: filled with the accent
    // colour while ticked, light while not.
    constexpr int kX = 710, kY = 303;
    auto ticked = [](std::array<int, 3> c) { return c[0] < 170 && c[1] < 100 && c[2] > 200; };
    auto unticked = [](std::array<int, 3> c) { return c[0] > 200 && c[1] > 200 && c[2] > 200; };
    std::string id;
    if (!Eventually([&] {
          auto ids = Windows(getpid());
          return !ids.empty() && ticked(Pixel(id = ids.front(), kX, kY));
        }))
      return false;
    // One click only: a busy page repaints late, and a second click would tick
    // the box again.
    Tool({"xdotool", "mousemove", "--window", id, std::to_string(kX), std::to_string(kY), "click",
          "1"});
    return Eventually([&] { return unticked(Pixel(id, kX, kY)); });
  }

  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};

TEST_P(FarewellRun, FollowsTheCoreToItsOutcome) {
  const RunCase& c = GetParam();
  Core(c.core);
  Paths p;
  p.local = home_ + "/.local/share";
  p.scratch = scratch_;
  p.setup = scratch_ + "/setup";
  p.status = status_;
  p.log = p.setup + "/uninstall-error.log";
  p.registry = scratch_ + "/install-dir";
  p.programs = p.local + "/Programs/Ardun AI";
  UIOptions o;
  o.profile_dir = root_ + "/app/webview";
  o.site = "http://127.0.0.1:9";
  o.limits = {.deadline = 30s, .grace = 1500ms, .poll = 100ms};
  using Steady = std::chrono::steady_clock;
  std::mutex mu;  // guards the three below
  std::vector<std::string> events;
  Steady::time_point first, last;
  o.on_event = [&](std::string_view name, std::string_view payload) {
    std::lock_guard lock(mu);
    last = Steady::now();
    if (events.empty()) first = last;
    events.push_back(std::string(name) + " " + std::string(payload));
  };

  // GTK runs on this thread; the driver presses keys meanwhile.
  std::atomic<bool> closed{false};
  std::thread driver([&] {
    const pid_t me = getpid();
    if (!c.keep) {
      EXPECT_TRUE(Untick()) << "the option could not be unticked";
    }
    // One Enter at a time, each given two seconds to start the run: an Enter
    // that reached the page late would press "Try again" after a quick end.
    auto begun = [&] {
      std::lock_guard lock(mu);
      return !events.empty();
    };
    EXPECT_TRUE(Eventually([&] {
      for (const std::string& id : Windows(me)) {
        Tool({"xdotool", "windowraise", id, "windowfocus", id, "key", "Return"});
      }
      for (int i = 0; i < 20 && !begun(); ++i) std::this_thread::sleep_for(100ms);
      return begun();
    })) << "the run did not start";
    // Escape is ignored while the run goes on, so this also waits for its end.
    if (!PressUntil(me, "Escape", [&] { return closed.load(); })) {
      std::fprintf(stderr, "the window did not close\n");
      std::_Exit(1);
    }
  });
  Status shown = runUI(p, o);
  closed = true;
  driver.join();
  ASSERT_TRUE(shown) << shown.error().message();

  EXPECT_EQ(ReadFile(root_ + "/core-args"), c.args);
  EXPECT_EQ(events, c.events);
  const std::string log = ReadFile(p.log);
  if (*c.log == '\0') {
    EXPECT_EQ(log, "");
  } else {
    EXPECT_TRUE(log.ends_with(c.log)) << log;
  }
  if (c.waits_grace) {
    EXPECT_GE(last - first, o.limits.grace);
  }
}

INSTANTIATE_TEST_SUITE_P(Runs, FarewellRun, ::testing::ValuesIn(kRuns),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace ardun::uninstall
