// The real program with its floating widget on an X server and window manager
// of the test's own (Xvfb and openbox, so that nothing else on the shared test
// display sees its shortcuts or its windows): the widget shows at its corner,
// kept above, its input shape equal to the hit areas the page sent; the run
// token reaches neither a command line nor the web processes' environment; a
// global shortcut pressed with xdotool minimises the main window; and once the
// main process is gone the widget ends by itself with exit code 0.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "app/app.h"
#include "base/context.h"
#include "base/json.h"
#include "platform/geometry.h"
#include "platform/process.h"
#include "platform/window.h"

// clang-format off
#include <X11/Xlib.h>
#include <X11/extensions/shape.h>
// clang-format on

namespace ardun::shell {
namespace {

using namespace std::chrono_literals;
constexpr auto kWindowPatience = 90s;

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

bool Wait(const std::function<bool()>& done, std::chrono::seconds limit = kWindowPatience) {
  for (auto end = std::chrono::steady_clock::now() + limit; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(100ms)) {
    if (done()) return true;
  }
  return done();
}

// A command's standard output on `display` ("" when it failed).
std::string RunOn(const std::string& display, std::vector<std::string> argv) {
  platform::Command c;
  c.argv = std::move(argv);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    if (!std::string_view(*e).starts_with("DISPLAY=")) env.emplace_back(*e);
  }
  env.push_back("DISPLAY=" + display);
  c.env = env;
  auto r = platform::RunCommand(Context::Background(), c, 30s);
  return r && r->exit_code == 0 ? r->out : "";
}

// The processes whose parent is `pid`.
std::vector<pid_t> ChildrenOf(pid_t pid) {
  std::vector<pid_t> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string stat = ReadFile(e.path().string() + "/stat");
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    int ppid = 0;
    char state = 0;
    if (std::sscanf(stat.c_str() + close + 1, " %c %d", &state, &ppid) == 2 && ppid == pid)
      out.push_back(std::stoi(name));
  }
  return out;
}

std::string Proc(pid_t pid, const char* what) {
  return ReadFile("/proc/" + std::to_string(pid) + "/" + what);
}

TEST(WidgetWindow, ShowsShapedAboveAndEndsWithTheMainProcess) {
  for (const char* tool : {"Xvfb", "openbox", "xdotool", "xprop"}) {
    if (!platform::LookPath(tool)) GTEST_SKIP() << tool << " is not installed";
  }
  // Orphans come to this process, so the widget's exit code can be read.
  ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);

  std::string tmpl = (std::filesystem::temp_directory_path() / "ardun-widget-XXXXXX").string();
  std::string root = ::mkdtemp(tmpl.data());
  std::string data = root + "/data", runtime = root + "/run";
  std::filesystem::create_directories(runtime);
  std::filesystem::permissions(runtime, std::filesystem::perms::owner_all);
  {
    app::Options o;
    o.key_protector = [] { return std::unique_ptr<secrets::KeyProtector>(); };
    auto a = app::App::New(data, o);
    ASSERT_TRUE(a) << a.error().message();
    ASSERT_TRUE((*a)->Settings->Patch(
        R"({"setupDone":true,"widgetEnabled":true,"widgetShow":"always","startWithOS":false})"));
  }

  // The X server and the window manager.
  platform::Command xc;
  xc.argv = {"Xvfb", "-displayfd", "1", "-screen", "0", "1920x1080x24", "-nolisten", "tcp"};
  auto xvfb = platform::Child::Start(xc, {.out = true});
  ASSERT_TRUE(xvfb) << xvfb.error().message();
  std::string number;
  for (char ch; number.empty() || number.back() != '\n';) {
    if (::read(xvfb->stdout_fd(), &ch, 1) != 1) break;
    number.push_back(ch);
  }
  ASSERT_FALSE(number.empty());
  std::string display = ":" + number.substr(0, number.size() - 1);
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v = *e;
    if (v.starts_with("ARDUN_") || v.starts_with("XDG_RUNTIME_DIR=") || v.starts_with("DISPLAY=") ||
        v.starts_with("ASAN_OPTIONS="))
      continue;
    env.emplace_back(v);
  }
  env.push_back("DISPLAY=" + display);
  platform::Command wm;
  wm.argv = {"openbox", "--sm-disable"};
  wm.env = env;
  auto openbox = platform::Child::Start(wm);
  ASSERT_TRUE(openbox) << openbox.error().message();
  // On a loaded machine the window manager has been seen to give up during its
  // start; it is started again (a few times) rather than failing the test.
  std::string wm_exits;
  ASSERT_TRUE(Wait([&] {
    if (auto code = openbox->TryWait(); code && wm_exits.size() < 12) {
      wm_exits += std::to_string(*code) + " ";
      if (auto again = platform::Child::Start(wm)) openbox = std::move(again);
      return false;
    }
    return RunOn(display, {"xprop", "-root", "_NET_SUPPORTING_WM_CHECK"}).find("window id") !=
           std::string::npos;
  })) << "openbox exit codes: " << wm_exits;

  env.push_back("ARDUN_DATA_DIR=" + data);
  env.push_back("XDG_RUNTIME_DIR=" + runtime);
  env.push_back("ARDUN_NO_DIALOG=1");
  env.push_back("ARDUN_TEST_HOOKS=1");
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":detect_leaks=0");
  platform::Command pc;
  pc.argv = {ARDUNAI_PROGRAM};
  pc.env = env;
  auto main = platform::Child::Start(pc);
  ASSERT_TRUE(main) << main.error().message();

  // The widget window, shown by its page.
  std::string wid;
  ASSERT_TRUE(Wait([&] {
    wid =
        RunOn(display, {"xdotool", "search", "--onlyvisible", "--classname", "ArdunWidgetWindow"});
    return !wid.empty();
  })) << "the widget never showed";
  wid = wid.substr(0, wid.find('\n'));
  std::string hits;
  ASSERT_TRUE(Wait([&] {
    hits = ReadFile(data + "/test-widget-hits.json");
    return hits.size() > 2;
  })) << "the page sent no hit areas";

  std::string state = RunOn(display, {"xprop", "-id", wid, "_NET_WM_STATE"});
  EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
  // Kept above the main window: last in the window manager's stacking order.
  // (The screen is larger than the main window: a window covering the whole
  // screen would count as full-screen and be stacked above everything.)
  ASSERT_TRUE(Wait(
      [&] {
        std::string stack = RunOn(display, {"xprop", "-root", "_NET_CLIENT_LIST_STACKING"});
        char hex[32];
        std::snprintf(hex, sizeof hex, "0x%lx", std::stoul(wid));
        size_t at = stack.rfind(hex);
        return stack.find(',') != std::string::npos && at != std::string::npos &&
               stack.find(',', at) == std::string::npos;
      },
      30s))
      << "the widget is not on top";

  Display* d = XOpenDisplay(display.c_str());
  ASSERT_NE(d, nullptr);
  Window w = std::stoul(wid);
  // At its corner: 18 px from the right and 14 px from the bottom of the
  // work area (openbox leaves the whole screen: no panels).
  int x = 0, y = 0;
  XWindowAttributes a{};
  ASSERT_TRUE(Wait(
      [&] {
        Window child;
        XTranslateCoordinates(d, w, DefaultRootWindow(d), 0, 0, &x, &y, &child);
        XGetWindowAttributes(d, w, &a);
        return x == 1920 - 168 - 18 && y == 1080 - 196 - 14 && a.width == 168 && a.height == 196;
      },
      30s))
      << "the widget is not at its corner: " << x << "," << y << " " << a.width << "x" << a.height;

  // The input shape is exactly the union of the page's hit areas.
  auto areas =
      json::Parse(ReadFile(data + "/test-widget-hits.json"))->get<std::vector<platform::HitArea>>();
  ASSERT_FALSE(areas.empty());
  auto want = platform::HitRectangles(areas);
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(d, w, ShapeInput, &count, &ordering);
  std::vector<platform::Rect> got;
  for (int i = 0; i < count; ++i)
    got.push_back({rects[i].x, rects[i].y, rects[i].width, rects[i].height});
  if (rects != nullptr) XFree(rects);
  // The server keeps a region in its own banded form: compare the pixels.
  auto pixels = [](const std::vector<platform::Rect>& rs) {
    std::vector<bool> px(400 * 400);
    for (const auto& r : rs) {
      for (int y = std::max(0, r.Y); y < std::min(400, r.Y + r.H); ++y)
        for (int x = std::max(0, r.X); x < std::min(400, r.X + r.W); ++x) px[y * 400 + x] = true;
    }
    return px;
  };
  EXPECT_FALSE(got.empty());
  EXPECT_TRUE(pixels(got) == pixels(want)) << "the input shape differs from the hit areas";

  if (const char* shot = std::getenv("ARDUN_WIDGET_SCREENSHOT"); shot != nullptr && *shot != '\0')
    RunOn(display, {"import", "-window", "root", shot});

  // The token: on no command line, in no web process's environment.
  Json hooks = *json::Parse(ReadFile(data + "/test-hooks.json"));
  std::string token = hooks["token"].get<std::string>();
  ASSERT_EQ(token.size(), 64u);
  pid_t widget = 0;
  for (pid_t p : ChildrenOf(main->pid())) {
    if (Proc(p, "cmdline").find("--widget") != std::string::npos) widget = p;
  }
  ASSERT_GT(widget, 0);
  std::vector<pid_t> procs = {widget};
  for (pid_t p : ChildrenOf(widget)) procs.push_back(p);
  EXPECT_GE(procs.size(), 2u) << "no web process under the widget";
  for (pid_t p : procs) {
    EXPECT_EQ(Proc(p, "cmdline").find(token), std::string::npos) << p;
    EXPECT_EQ(Proc(p, "environ").find(token), std::string::npos) << p;
  }

  // A global shortcut (the default toggle) minimises the main window.
  RunOn(display, {"xdotool", "key", "ctrl+alt+v"});
  ASSERT_TRUE(Wait(
      [&] {
        std::string ids = RunOn(display, {"xdotool", "search", "--name", "^Ardun AI$"});
        if (ids.empty()) return false;
        std::string st =
            RunOn(display, {"xprop", "-id", ids.substr(0, ids.find('\n')), "WM_STATE"});
        return st.find("Iconic") != std::string::npos;
      },
      30s))
      << "the shortcut did not minimise the main window";
  XCloseDisplay(d);

  // The main process dies; the widget notices and ends with 0.
  ::kill(main->pid(), SIGKILL);
  (void)main->Wait();
  int status = -1;
  pid_t got_pid = 0;
  ASSERT_TRUE(Wait(
      [&] {
        got_pid = ::waitpid(widget, &status, WNOHANG);
        return got_pid == widget;
      },
      60s))
      << "the widget outlived the main process";
  EXPECT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);

  KillTree(*openbox);
  (void)openbox->Wait();
  KillTree(*xvfb);
  (void)xvfb->Wait();
  // Web processes of the widget that outlived it were handed to this process.
  while (::waitpid(-1, nullptr, WNOHANG) > 0) {
  }
  std::error_code ec;
  std::filesystem::remove_all(root, ec);
}

}  // namespace
}  // namespace ardun::shell
