// The farewell window of the real program under an X display, in a temporary
// home with a fake core uninstaller: the keyboard starts the run, the page
// follows the status file to the end, and the window closes with exit code 0.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/datadir.h"
#include "platform/process.h"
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
  const std::pair<std::string, std::regex> refs[] = {
      {std::string(page->data), std::regex(R"re((?:src|href|poster)="([^"]+)")re")},
      {std::string(script->data), std::regex(R"re(from '\./([^']+)')re")},
  };
  for (const auto& [text, ref] : refs) {
    for (std::sregex_iterator m(text.begin(), text.end(), ref), end; m != end; ++m) {
      named.push_back((*m)[1]);
    }
  }
  EXPECT_NE(std::ranges::find(named, "logic.js"), named.end());
  for (const std::string& name : named) EXPECT_TRUE(assets->Open(name)) << name;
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

}  // namespace
}  // namespace ardun::uninstall
