// The real program under the X server of the test run (xvfb-run): its window,
// its bound object, the loopback RPC server it starts, a second launch, a close
// request as a window manager sends it, and the failed starts.
#include <gtest/gtest.h>
#include <httplib.h>
#include <poll.h>
#include <re2/re2.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/temp_dir_test_util.h"
#include "base/context.h"
#include "base/json.h"
#include "cmd/ardunai/shell.h"
#include "platform/capture.h"
#include "platform/process.h"
#include "rpc/method_table.h"
#include "store/db.h"

// Xlib defines macros such as Status and Bool: it comes after every header of
// the program.
// clang-format off
#include <X11/Xlib.h>
#include <X11/Xatom.h>
// clang-format on

namespace ardun::shell {
namespace {

using namespace std::chrono_literals;

// Generous: a loaded 2-core machine takes seconds for the web process alone.
constexpr auto kPatience = 90s;

bool HaveDisplay() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

using TempDir = ardun::testutil::TempDir;

// The environment of a test launch: this one's, with the data folder, the
// runtime folder (where the single-instance lock lives) and the hooks set, and
// DISPLAY removed when `display` is false.
std::vector<std::string> LaunchEnv(const std::string& data, const std::string& runtime,
                                   bool display = true) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    std::string_view v = *e;
    if (v.starts_with("ARDUN_") || v.starts_with("XDG_RUNTIME_DIR=")) continue;
    if (v.starts_with("ASAN_OPTIONS=")) continue;  // set below
    if (!display && v.starts_with("DISPLAY=")) continue;
    env.emplace_back(v);
  }
  env.push_back("ARDUN_DATA_DIR=" + data);
  env.push_back("XDG_RUNTIME_DIR=" + runtime);
  env.push_back("ARDUN_NO_DIALOG=1");
  env.push_back("ARDUN_TEST_HOOKS=1");
  // In a sanitizer build the leak checker would report GTK's and WebKit's
  // process-lifetime allocations at exit and change the exit code this test
  // asserts; the program's own faults still abort it.
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (asan != nullptr ? asan : "") + ":detect_leaks=0");
  return env;
}

struct Ran {
  int code = -1;
  std::string out, err;
};

// Runs the program to its end (bounded by kPatience).
Ran RunProgram(std::vector<std::string> args, std::vector<std::string> env) {
  platform::Command cmd;
  cmd.argv = {ARDUNAI_PROGRAM};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  cmd.env = std::move(env);
  Ran r;
  auto done = platform::RunCommand(Context::Background(), cmd, kPatience);
  if (!done) {
    r.err = done.error().message();
    return r;
  }
  r.code = done->exit_code;
  r.out = done->out;
  r.err = done->err;
  return r;
}

// Reads lines of a child's output until one contains `what`.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  std::optional<std::string> Until(std::string_view what) {
    auto end = std::chrono::steady_clock::now() + kPatience;
    for (;;) {
      size_t nl;
      while ((nl = buf_.find('\n')) != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        if (line.find(what) != std::string::npos) return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      if (left <= 0ms) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::read(fd_, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
  std::string buf_;
};

// Other tests open and close windows on the same display, so a window listed
// by XQueryTree may be gone when its property is read; Xlib's default handler
// would end the whole test program on that BadWindow.
int IgnoreXError(Display*, XErrorEvent*) { return 0; }

// The top-level window titled exactly `title`, searched by its name property.
Window FindWindow(Display* d, const std::string& title) {
  XSetErrorHandler(IgnoreXError);
  Window root = DefaultRootWindow(d), parent, *kids = nullptr;
  unsigned n = 0;
  Window found = 0;
  if (XQueryTree(d, root, &root, &parent, &kids, &n) == 0) return 0;
  Atom utf8 = XInternAtom(d, "UTF8_STRING", False);
  Atom net_name = XInternAtom(d, "_NET_WM_NAME", False);
  for (unsigned i = 0; i < n && found == 0; ++i) {
    Atom type;
    int format;
    unsigned long count, after;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(d, kids[i], net_name, 0, 256, False, utf8, &type, &format, &count,
                           &after, &data) == Success &&
        data != nullptr) {
      if (std::string(reinterpret_cast<char*>(data), count) == title) found = kids[i];
      XFree(data);
    }
  }
  if (kids != nullptr) XFree(kids);
  return found;
}

// What a window manager sends when the user clicks the close button.
void SendDeleteRequest(Display* d, Window w) {
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = w;
  ev.xclient.message_type = XInternAtom(d, "WM_PROTOCOLS", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = static_cast<long>(XInternAtom(d, "WM_DELETE_WINDOW", False));
  ev.xclient.data.l[1] = CurrentTime;
  XSendEvent(d, w, False, NoEventMask, &ev);
  XFlush(d);
}

bool HasAudit(const std::string& data, const std::string& action) {
  auto db = store::DB::Open(data + "/ardun.db");
  if (!db) return false;
  auto rows = (*db)->RecentAudit(200);
  if (!rows) return false;
  for (const auto& r : *rows) {
    if (r.actor == "app" && r.action == action) return true;
  }
  return false;
}

TEST(Entry, ArgumentsAreComparedExactlyAnywhere) {
  struct Case {
    std::vector<std::string> args;
    bool widget, autostart;
  };
  const Case cases[] = {
      {{}, false, false},
      {{"--autostart"}, false, true},
      {{"x", "--widget"}, true, false},
      {{"--autostart", "--widget"}, true, true},
      {{"--Widget", "--AUTOSTART", "--widget=1", "-widget"}, false, false},
  };
  for (const Case& c : cases) {
    Flags f = ParseArgs(c.args);
    EXPECT_EQ(f.widget, c.widget) << c.args.size();
    EXPECT_EQ(f.autostart, c.autostart) << c.args.size();
  }
}

TEST(Entry, FatalLineIsRFC3339LocalTimeThenMessage) {
  std::string line = FatalLine("Ardun AI could not start: boom");
  EXPECT_TRUE(RE2::FullMatch(
      line, R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d Ardun AI could not start: boom\n)"))
      << line;
}

TEST(Entry, TheErrorBoxNamesTheLogOnlyWhenItWasSaved) {
  EXPECT_EQ(FatalDialogText("Ardun AI could not start: boom", "/home/u/.ardun/startup-error.log"),
            "Ardun AI could not start: boom\n\nDetails were saved to:\n"
            "/home/u/.ardun/startup-error.log");
  EXPECT_EQ(FatalDialogText("Ardun AI could not start: boom", ""),
            "Ardun AI could not start: boom\n\nThe details could not be saved to the data folder.");
}

TEST(Program, OpensAnswersHandsOverAndClosesCleanly) {
  if (!HaveDisplay()) GTEST_SKIP() << "needs an X display (run under xvfb-run)";
  TempDir data, runtime;
  auto env = LaunchEnv(data.path(), runtime.path());
  platform::Command cmd;
  cmd.argv = {"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"", ARDUNAI_PROGRAM, data.path() + ".err"};
  cmd.env = env;
  auto child = platform::Child::Start(cmd, {.out = true});
  ASSERT_TRUE(child) << child.error().message();
  LineReader out(child->stdout_fd());

  // The page ran and a bound call through the method table answered.
  auto init = out.Until(" init");
  ASSERT_TRUE(init) << "the bound call never answered";
  EXPECT_EQ(init->find(" init error"), std::string::npos) << *init;

  Display* d = XOpenDisplay(nullptr);
  ASSERT_NE(d, nullptr);
  Window w = 0;
  for (auto end = std::chrono::steady_clock::now() + kPatience;
       w == 0 && std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(100ms)) {
    w = FindWindow(d, "Ardun AI");
  }
  ASSERT_NE(w, 0u) << "no window titled Ardun AI";
  XWindowAttributes attr{};
  ASSERT_NE(XGetWindowAttributes(d, w, &attr), 0);
  EXPECT_EQ(attr.width, 1440);
  EXPECT_EQ(attr.height, 900);
  EXPECT_EQ(attr.map_state, IsViewable);

  // Not blank: the page paints more than its background colour.
  std::set<uint32_t> colours;
  for (auto end = std::chrono::steady_clock::now() + 30s;
       colours.size() < 3 && std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(500ms)) {
    auto shot = platform::CaptureScreen();
    ASSERT_TRUE(shot) << shot.error().message();
    colours.clear();
    const auto& img = shot->image;
    for (int y = 0; y < img.height; y += 4) {
      for (int x = 0; x < img.width; x += 4) {
        const uint8_t* p = &img.rgba[(static_cast<size_t>(y) * img.width + x) * 4];
        colours.insert(p[0] << 16 | p[1] << 8 | p[2]);
      }
    }
  }
  EXPECT_GE(colours.size(), 3u) << "the screen holds no more than a background";

  // The loopback RPC server runs with the run token and the widget allow-list.
  auto hooks = [&]() -> std::optional<Json> {
    for (auto end = std::chrono::steady_clock::now() + kPatience;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(100ms)) {
      std::ifstream in(data.path() + "/test-hooks.json");
      std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (auto j = json::Parse(text); j && (*j)["token"].is_string()) return *j;
    }
    return std::nullopt;
  }();
  ASSERT_TRUE(hooks);
  std::string address = (*hooks)["address"].get<std::string>();
  std::string token = (*hooks)["token"].get<std::string>();
  EXPECT_EQ(token.size(), 64u);
  {
    auto colon = address.rfind(':');
    httplib::Client http(address.substr(0, colon), std::stoi(address.substr(colon + 1)));
    auto refused =
        http.Post("/api/GetSettings", {{"X-Dev-Token", "wrong"}}, "[]", "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 403);
    EXPECT_NE(refused->body.find("forbidden"), std::string::npos) << refused->body;
    auto outside =
        http.Post("/api/DeleteEverything", {{"X-Dev-Token", token}}, "[]", "application/json");
    ASSERT_TRUE(outside);
    EXPECT_EQ(outside->status, 403);
    EXPECT_NE(outside->body.find("not allowed"), std::string::npos) << outside->body;
  }

  // A second launch hands over and ends.
  Ran second = RunProgram({}, env);
  EXPECT_EQ(second.code, 0) << second.err;

  // The first close request says goodbye to the page; a second one closes at
  // once without a second goodbye.
  SendDeleteRequest(d, w);
  auto closing = out.Until(" closing");
  ASSERT_TRUE(closing) << "no app:closing event";
  EXPECT_NE(closing->find("closing true"), std::string::npos) << *closing;
  SendDeleteRequest(d, w);
  XCloseDisplay(d);
  EXPECT_FALSE(out.Until(" closing")) << "a second app:closing";
  auto code = child->Wait();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
  EXPECT_TRUE(HasAudit(data.path(), "start"));
  EXPECT_TRUE(HasAudit(data.path(), "stop"));
  std::filesystem::remove(data.path() + ".err");
}

TEST(Program, FailedStartsExitOneWithALogLine) {
  TempDir base, runtime;
  // A data folder that cannot be made (its parent is a file: this holds for
  // root too), a database that cannot be opened, and no X display.
  std::ofstream(base.path() + "/file") << "x";
  std::filesystem::create_directories(base.path() + "/dbdir/ardun.db");
  struct Case {
    const char* name;
    std::string data;
    bool display;
    const char* message;
    bool logged;
  };
  std::vector<Case> cases = {
      {"data folder under a file", base.path() + "/file/data", false,
       "Ardun AI could not start: ", false},
      {"no display", base.path() + "/nodisplay", false, "Ardun AI window error: ", true},
  };
  if (HaveDisplay())
    cases.push_back({"database is a folder", base.path() + "/dbdir", true,
                     "Ardun AI could not start: database", true});
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Ran r = RunProgram({}, LaunchEnv(c.data, runtime.path(), c.display));
    EXPECT_EQ(r.code, 1) << r.err;
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    if (!c.logged) continue;
    std::ifstream log(c.data + "/startup-error.log");
    std::string line;
    std::getline(log, line);
    EXPECT_NE(line.find(c.message), std::string::npos) << line;
    EXPECT_EQ(std::filesystem::status(c.data + "/startup-error.log").permissions() &
                  std::filesystem::perms::all,
              std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  }
}

TEST(Program, WidgetWithABadHandOverExitsTwo) {
  TempDir data, runtime;
  const std::vector<std::vector<std::string>> cases = {
      {},
      {"ARDUN_IPC=localhost:4000", "ARDUN_IPC_TOKEN=" + std::string(64, 'a')},
      {"ARDUN_IPC=127.0.0.1:", "ARDUN_IPC_TOKEN=" + std::string(64, 'a')},
      {"ARDUN_IPC=127.0.0.1:4000", "ARDUN_IPC_TOKEN=short"},
  };
  for (const auto& extra : cases) {
    auto env = LaunchEnv(data.path(), runtime.path(), false);
    env.insert(env.end(), extra.begin(), extra.end());
    Ran r = RunProgram({"--autostart", "--widget"}, env);
    EXPECT_EQ(r.code, 2) << r.err;
  }
}

TEST(DevServer, ServesPagesTokenCallsAndEvents) {
  TempDir data;
  platform::Command cmd;
  cmd.argv = {"/bin/sh", "-c", "exec \"$0\" 2>\"$1\"", DEVSERVER_PROGRAM, data.path() + "/err"};
  cmd.env = LaunchEnv(data.path() + "/core", data.path(), false);
  std::filesystem::create_directory(data.path() + "/core");
  auto child = platform::Child::Start(cmd, {.out = true});
  ASSERT_TRUE(child) << child.error().message();
  LineReader out(child->stdout_fd());
  auto url = out.Until("http://127.0.0.1:");
  ASSERT_TRUE(url) << "no base URL";
  int port = std::stoi(url->substr(std::string_view("http://127.0.0.1:").size()));
  httplib::Client http("127.0.0.1", port);
  http.set_read_timeout(30, 0);

  auto page = http.Get("/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->get_header_value("Content-Type").find("text/html"), std::string::npos);
  auto module = http.Get("/js/core/bridge.js");
  ASSERT_TRUE(module);
  EXPECT_TRUE(module->get_header_value("Content-Type").starts_with("text/javascript"));
  for (const char* outside : {"/../CMakeLists.txt", "/js/../../README.md", "/nothing.js"}) {
    auto r = http.Get(outside);
    ASSERT_TRUE(r);
    EXPECT_NE(r->status, 200) << outside;
  }

  // The token is only in the owner-only file the second line names; the
  // page's "/dev-token" answers a request that already carries it.
  auto file = out.Until("/dev-token");
  ASSERT_TRUE(file) << "no token file";
  ASSERT_EQ(*file, data.path() + "/core/dev-token");
  EXPECT_EQ(std::filesystem::status(*file).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
  std::string token;
  std::getline(std::ifstream(*file), token);
  EXPECT_EQ(token.size(), 64u);
  auto stranger = http.Get("/dev-token");
  ASSERT_TRUE(stranger);
  EXPECT_EQ(stranger->status, 403);
  EXPECT_EQ(stranger->body.find(token), std::string::npos);
  auto tok = http.Get("/dev-token", {{"X-Dev-Token", token}});
  ASSERT_TRUE(tok);
  ASSERT_EQ(tok->status, 200);
  auto j = json::Parse(tok->body);
  ASSERT_TRUE(j && (*j)["token"] == token) << tok->body;

  // Browsers are admitted: a call with fetch headers and the token reaches
  // the table; without the token it is refused.
  httplib::Headers browser = {{"X-Dev-Token", token},
                              {"Origin", url->substr(0, url->size() - 1)},
                              {"Sec-Fetch-Mode", "cors"}};
  auto refused = http.Post("/api/GetSettings", "[]", "application/json");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  auto missing = http.Post("/api/NoSuchMethodHere", browser, "[]", "application/json");
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404) << missing->body;

  // The event stream takes the token from the query and starts with its
  // greeting; a settings change (when the facade has it) arrives as an event.
  std::mutex mu;
  std::string stream;
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    httplib::Client sse("127.0.0.1", port);
    sse.set_read_timeout(60, 0);
    sse.Get("/events?token=" + token, [&](const char* d, size_t n) {
      std::lock_guard lock(mu);
      stream.append(d, n);
      return !stop.load();
    });
  });
  auto seen = [&](std::string_view what) {
    for (auto end = std::chrono::steady_clock::now() + kPatience;
         std::chrono::steady_clock::now() < end; std::this_thread::sleep_for(50ms)) {
      std::lock_guard lock(mu);
      if (stream.find(what) != std::string::npos) return true;
    }
    return false;
  };
  EXPECT_TRUE(seen(": ok"));
  auto names = MakeMethods(nullptr)->Names();
  if (std::ranges::find(names, "UpdateSettings") != names.end()) {
    auto r = http.Post("/api/UpdateSettings", browser, R"([{"theme":"dark"}])", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 200) << r->body;
    EXPECT_TRUE(seen("\"name\":\"settings\""));
  }
  stop = true;

  ::kill(child->pid(), SIGTERM);
  auto code = child->Wait();
  reader.join();
  ASSERT_TRUE(code);
  EXPECT_EQ(*code, 0);
}

}  // namespace
}  // namespace ardun::shell
