/*
 * Tests the web view package from the inside out: first the text, asset and single-instance
 * helpers, then the caret's rest against GTK's settings, then real windows on an X display. A
 * window test builds Options with TestOptions, whose dispatcher feeds a Recorder, and plays its
 * scenario in on_startup on a worker while the test's own thread sits in Run. The scenario stores
 * what it saw in locals and ends with Close; the expectations on them follow once Run has
 * returned. A Watchdog is created after the Window and before Run, so a stuck scenario still ends.
 * Tests that need a display skip themselves when DISPLAY is unset or empty.
 */
#include "base/temp_dir_test_util.h"
#include "webview/webview.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <thread>

#include "base/context.h"
#include "base/json.h"
#include "platform/process.h"
#include "webview/caret.h"
#include "webview/instance.h"

// The permission test drives the window's web view in-process.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#if defined(__SANITIZE_ADDRESS__)
// GTK, fontconfig and WebKit keep process-lifetime allocations that the leak
// checker would report; the window code's own leaks are not what these tests hunt.
extern "C" const char* __asan_default_options() { return "detect_leaks=0"; }
#endif

namespace ardun::webview {
namespace {

using namespace std::chrono_literals;

// Generous: the web process alone takes about half a second on an idle machine.
constexpr auto kPatience = 60s;

bool HaveDisplay() {
  const char* d = std::getenv("DISPLAY");
  return d && *d;
}

// Folds a failure to run the tool into an ordinary result, with exit code -1 and the error's text
// in `err`, so callers look at one type only. A run is limited to 30 s.
platform::RunResult RunTool(std::vector<std::string> argv,
                            std::optional<std::vector<std::string>> env = std::nullopt) {
  platform::Command cmd;
  cmd.argv = std::move(argv);
  cmd.env = std::move(env);
  auto r = platform::RunCommand(Context::Background(), cmd, 30s);
  if (!r) {
    platform::RunResult failed;
    failed.exit_code = -1;
    failed.err = r.error().message();
    return failed;
  }
  return *r;
}

// The bound calls the page made, in arrival order per method.
class Recorder {
 public:
  // The returned function captures this recorder, so the recorder must outlive the window that
  // uses it. Each call is stored before it is answered: once the page has its answer, Wait already
  // finds the call.
  Dispatcher Dispatch() {
    return [this](const std::string& method, const std::string& args, Reply reply) {
      {
        // The lock covers only the two maps. Waking the waiter and replying happen without it, so
        // the reply never runs under mu_.
        std::lock_guard lock(mu_);
        calls_[method].push_back(args);
        threads_[method] = std::this_thread::get_id();
      }
      cv_.notify_all();
      // Echo hands the argument array back unchanged, which is already JSON: a call with "a\"b"
      // and 2 resolves to that two-element array. The quotes in Fail's text check that an error
      // message reaches the page unharmed.
      if (method == "Echo")
        reply(args);
      else if (method == "Fail")
        reply(Error("it failed \"badly\""));
      else
        reply(std::string("null"));
    };
  }

  // The arguments of the first call of `method`, waiting for it.
  std::optional<Json> Wait(const std::string& method) {
    // Gives nullopt when nothing arrived within kPatience or the arguments do not parse. The call
    // stays in the list, so waiting again for the same method returns the same first call at once.
    std::unique_lock lock(mu_);
    if (!cv_.wait_for(lock, kPatience, [&] { return !calls_[method].empty(); }))
      return std::nullopt;
    auto j = json::Parse(calls_[method].front());
    return j ? std::optional<Json>(*j) : std::nullopt;
  }

  // Holds the thread of the latest call. For a method that was never called this is a default id,
  // which equals no running thread, so a test should first make sure that the call arrived.
  std::thread::id ThreadOf(const std::string& method) {
    std::lock_guard lock(mu_);
    return threads_[method];
  }

 private:
  std::mutex mu_;  // guards calls_ and threads_
  std::condition_variable cv_;
  std::map<std::string, std::vector<std::string>> calls_;
  std::map<std::string, std::thread::id> threads_;
};

using TempDir = ardun::testutil::TempDir;

Options TestOptions(Recorder& rec, const std::string& profile) {
  Options o;
  o.title = "Webview Test \xE2\x9C\x93";
  o.width = 640;
  o.height = 480;
  o.min_width = 320;
  o.min_height = 240;
  o.wm_class = "ArdunWebviewTest";
  // One level below the temporary folder, so that the window has to create the folder itself and
  // its owner-only mode can be checked afterwards.
  o.profile_dir = profile + "/webview";
  o.assets = ResourceFS("/ardun/webview-test");
  o.methods = {"Ready", "Echo", "Fail", "Burst", "After"};
  o.dispatch = rec.Dispatch();
  // on_startup occupies one worker for the whole scenario while it waits for the page's calls, so
  // at least one more is needed to run those calls.
  o.workers = 2;
  return o;
}

// Closes the window if a scenario hangs, so a failure never outlives the test.
class Watchdog {
 public:
  // The wait of 100 s is longer than kPatience, so a single wait that times out is reported by its
  // own test before this steps in. The first Close may start before_close; the second closes at
  // once, even if that hook hangs.
  explicit Watchdog(Window& w)
      : thread_([this, &w] {
          std::unique_lock lock(mu_);
          // The predicate also covers a destructor that set done_ before this thread began to
          // wait: the wait then returns true without sleeping.
          if (!cv_.wait_for(lock, 100s, [this] { return done_; })) {
            fired_ = true;
            w.Close();
            w.Close();
          }
        }) {}
  // Joins the thread, which uses the window by reference. Declaring the watchdog after the window
  // makes it go first, so the reference stays valid.
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool fired() {
    std::lock_guard lock(mu_);
    return fired_;
  }

 private:
  std::mutex mu_;  // guards done_ and fired_
  std::condition_variable cv_;
  bool done_ = false;
  bool fired_ = false;
  // Declared last so that the mutex, the condition variable and both flags are initialised before
  // the thread that uses them starts.
  std::thread thread_;
};

// ---- without a window ----------------------------------------------------------

TEST(MimeType, ServesModulesWasmFontsImagesAndData) {
  // "a.MJS" checks that case is ignored, and "dir.js/file" that a dot in a folder's name does not
  // count as the file's extension.
  struct Case {
    const char* name;
    const char* mime;
  } cases[] = {
      {"js/app.js", "text/javascript; charset=utf-8"},
      {"a.MJS", "text/javascript; charset=utf-8"},
      {"vendor/x.wasm", "application/wasm"},
      {"index.html", "text/html; charset=utf-8"},
      {"style.css", "text/css; charset=utf-8"},
      {"data.json", "application/json"},
      {"font.woff2", "font/woff2"},
      {"img/a.png", "image/png"},
      {"img/a.svg", "image/svg+xml"},
      {"model.tflite", "application/octet-stream"},
      {"noext", "application/octet-stream"},
      {"dir.js/file", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(MimeType(c.name), c.mime) << c.name;
}

TEST(PagePolicy, ReadsThePolicyAPageDeclaresForItself) {
  // A policy element without a content attribute, or with one whose quote never closes, counts as
  // no policy rather than as a partial one.
  const struct {
    const char* html;
    const char* policy;
  } cases[] = {
      {R"(<meta charset="utf-8"><meta http-equiv="Content-Security-Policy" content="img-src 'self'">)",
       "img-src 'self'"},
      {R"(<META HTTP-EQUIV="content-security-policy" CONTENT="default-src 'none'">)",
       "default-src 'none'"},
      {R"(<meta name="viewport" content="width=device-width">)", ""},
      {R"(<meta http-equiv="Content-Security-Policy">)", ""},
      {R"(<meta http-equiv="Content-Security-Policy" content="unterminated)", ""},
      {"no markup at all", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(PagePolicy(c.html), c.policy) << c.html;
}

TEST(JSString, EscapesEverythingThatCouldEndTheLiteralOrTheScript) {
  // Holds std::string rather than char pointers because one input contains a NUL: "nul\0x" is
  // given with its length of 5, where a plain literal would end after three characters. The last
  // case shows that valid non-ASCII text passes through unescaped.
  struct Case {
    std::string in;
    std::string out;
  } cases[] = {
      {"plain", "\"plain\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"</script><!--", "\"\\u003c/script\\u003e\\u003c!--\""},
      {"l1\nl2\r\t", "\"l1\\nl2\\r\\t\""},
      {"\xE2\x80\xA8|\xE2\x80\xA9", "\"\\u2028|\\u2029\""},
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
      {"bad\xFF", "\"bad\xEF\xBF\xBD\""},
      {"\xC3\xA9\xE2\x82\xAC", "\"\xC3\xA9\xE2\x82\xAC\""},
  };
  for (const auto& c : cases) EXPECT_EQ(JSString(c.in), c.out) << c.in;
}

TEST(ResourceFS, OpensEmbeddedFilesAndRefusesPathsOutsideTheFolder) {
  auto fs = ResourceFS("/ardun/webview-test");
  auto page = fs->Open("index.html");
  ASSERT_TRUE(page) << page.error().message();
  EXPECT_NE(page->data.find("main.js"), std::string_view::npos);
  EXPECT_EQ(page->mime, "text/html; charset=utf-8");
  // Even "./index.html" and "index.html/", which a file system would resolve or reject in its own
  // way, must give the plain not-found error: a name has one accepted spelling.
  for (const char* bad : {"missing.js", "", "/index.html", "../testdata/index.html", "./index.html",
                          "a//b", "index.html/"}) {
    auto r = fs->Open(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(IsNotFound(r.error())) << bad;
  }
  auto dist = DistFS()->Open("index.html");
  ASSERT_TRUE(dist);
  EXPECT_NE(dist->data.find("<title>Ardun AI</title>"), std::string_view::npos);
}

class InstanceLockTest : public ::testing::Test {
 protected:
  // The process id keeps test processes running side by side from meeting on one lock. Tests
  // within a process share the id, so each must have released its lock by its end.
  std::string id_ = "ardun-webview-test-" + std::to_string(::getpid());
};

TEST_F(InstanceLockTest, SecondAcquireHandsItsLaunchToTheHolder) {
  std::mutex mu;
  std::condition_variable cv;
  std::optional<SecondLaunch> got;
  // The handler runs on the holder's own thread, so `got` is written under mu and the test waits
  // on cv for it.
  auto first = InstanceLock::Acquire(id_, {}, [&](SecondLaunch l) {
    std::lock_guard lock(mu);
    got = std::move(l);
    cv.notify_all();
  });
  ASSERT_TRUE(first) << first.error().message();
  // Two separate questions: the Result says whether Acquire worked, the pointer inside whether
  // this caller holds the lock. A null pointer means that the launch was handed over.
  ASSERT_TRUE(*first);
  struct stat st {};
  ASSERT_EQ(::stat((*first)->path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // An argument with a space and an empty one show that the arguments arrive as separate strings,
  // neither joined, split nor dropped.
  auto second = InstanceLock::Acquire(id_, {"--open", "a b", ""}, nullptr);
  ASSERT_TRUE(second) << second.error().message();
  EXPECT_FALSE(*second);  // handed over
  // The launch may have been delivered before this point; the predicate sees `got` filled and does
  // not wait.
  std::unique_lock lock(mu);
  ASSERT_TRUE(cv.wait_for(lock, 20s, [&] { return got.has_value(); }));
  EXPECT_EQ(got->args, (std::vector<std::string>{"--open", "a b", ""}));
  EXPECT_EQ(got->cwd, std::filesystem::current_path().string());
  // The handler takes mu as well, so mu is released before the reset below ends the thread that
  // runs it.
  lock.unlock();

  first->reset();  // released: the next launch holds the lock again
  auto third = InstanceLock::Acquire(id_, {}, nullptr);
  ASSERT_TRUE(third);
  EXPECT_TRUE(*third);
}

// Without a runtime folder the lock lives in a folder of the user's own, so a
// name planted first in /tmp (by another user, or as a link) changes nothing.
TEST_F(InstanceLockTest, WithoutARuntimeFolderNoSharedNameCanBeTakenFirst) {
  // A home folder of the test's own, so the lock folder is created from nothing and the user's
  // real cache folder stays untouched.
  const std::string home = ::testing::TempDir() + "instance-home-" + std::to_string(::getpid());
  std::filesystem::create_directories(home);
  const std::string planted = "/tmp/" + id_ + "-" + std::to_string(::getuid()) + ".lock";
  // The link points to a path that should not exist. Opening the lock through this name would fail
  // or land elsewhere, while a lock kept under the home folder never meets it.
  ASSERT_EQ(::symlink("/nowhere", planted.c_str()), 0);
  if (::getuid() == 0) {
    // As root, a file of another user's is the real squat.
    ::unlink(planted.c_str());
    // Only root can give a file away, hence the check of the user id. The file replaces the link
    // and then belongs to user id 4242.
    int fd = ::open(planted.c_str(), O_CREAT | O_WRONLY, 0644);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::fchown(fd, 4242, 4242), 0);
    ::close(fd);
  }
  // `old` stays nullopt for a variable that was not set, which differs from one set to an empty
  // string.
  struct Env {
    const char* name;
    std::optional<std::string> old;
  } env[] = {{"XDG_RUNTIME_DIR", {}}, {"XDG_CACHE_HOME", {}}, {"HOME", {}}};
  for (Env& e : env) {
    // Copies the value into a string, because the pointer from getenv need not stay valid once the
    // environment is changed below.
    if (const char* v = std::getenv(e.name)) e.old = v;
  }
  ::unsetenv("XDG_RUNTIME_DIR");
  ::unsetenv("XDG_CACHE_HOME");
  ::setenv("HOME", home.c_str(), 1);
  {
    // The inner scope releases this lock before the environment is restored and the home folder is
    // deleted.
    auto held = InstanceLock::Acquire(id_, {}, nullptr);
    ASSERT_TRUE(held) << held.error().message();
    ASSERT_TRUE(*held);
    EXPECT_EQ((*held)->path(), home + "/.cache/single-instance/" + id_ + ".lock");
    struct stat st {};
    ASSERT_EQ(::stat((home + "/.cache/single-instance").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A second launch still finds the first.
    auto second = InstanceLock::Acquire(id_, {"again"}, nullptr);
    // The environment is still the changed one here, so both calls work out the same path; that is
    // how the second launch reaches the first.
    ASSERT_TRUE(second) << second.error().message();
    EXPECT_FALSE(*second);
  }
  for (const Env& e : env) {
    if (e.old) ::setenv(e.name, e.old->c_str(), 1);
  }
  ::unlink(planted.c_str());
  std::filesystem::remove_all(home);
}

TEST_F(InstanceLockTest, RefusesIdentifiersThatWouldChangeThePath) {
  // "../x" and "a/b" would lead to another folder. ".hidden" consists of permitted characters only
  // and is refused for its leading dot.
  for (const char* bad : {"", "../x", "a/b", ".hidden", "a b"}) {
    auto r = InstanceLock::Acquire(bad, {}, nullptr);
    EXPECT_FALSE(r) << bad;
  }
}

TEST(RuntimeHint, NamesTheLinuxPackageOnlyForWebViewErrors) {
  // The hint depends on the error's text alone. A display error does not name the web view, so it
  // gets no advice to install something that would not help.
  EXPECT_EQ(RuntimeHint("cannot start the WebKit web process"),
            "Install the WebKitGTK web view runtime (Debian package libwebkit2gtk-4.1-0).");
  EXPECT_NE(RuntimeHint("WEBKITGTK missing"), "");
  EXPECT_EQ(RuntimeHint("no X display is available (DISPLAY is not set)"), "");
}

TEST(Window, WithoutDisplayFailsWithAClearError) {
  // The probe runs as a child with a copy of this environment less DISPLAY, so the variable stays
  // set for the other tests of this process. The "=" in the prefix keeps variables whose names
  // merely begin with DISPLAY.
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e)
    if (!std::string_view(*e).starts_with("DISPLAY=")) env.emplace_back(*e);
  auto r = RunTool({WEBVIEW_PROBE}, env);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("no X display is available"), std::string::npos) << r.err;
}

// The caret of a focused field rests as a GTK field's does: blinking stops once
// the desktop's timeout has passed without input and resumes at the next
// input; a desktop that does not blink, or never stops, is left as it is.
TEST(CaretRest, StopsBlinkingAfterTheDesktopsTimeoutAndResumesAtInput) {
  if (!HaveDisplay()) GTEST_SKIP() << "no X display";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  GtkSettings* settings = gtk_settings_get_default();
  // Reads the setting back from GTK, so the checks see what a GTK field would see and not only
  // what CaretRest says of itself.
  auto blinks = [&] {
    gboolean on = FALSE;
    g_object_get(settings, "gtk-cursor-blink", &on, nullptr);
    return on == TRUE;
  };
  // The test's clock counts in microseconds, while GTK's timeout setting is in seconds.
  constexpr int64_t kSecond = 1000000;
  struct Case {
    const char* desktop;
    gboolean blink;
    gint timeout_s;
    bool rests;
  };
  for (const Case& c : {Case{"blinks, stops after 10 s", TRUE, 10, true},
                        Case{"does not blink", FALSE, 10, false},
                        Case{"never stops", TRUE, G_MAXINT, false}}) {
    SCOPED_TRACE(c.desktop);
    // Stands in for the desktop's choice and has to be set before CaretRest is built, which is to
    // find it in place.
    g_object_set(settings, "gtk-cursor-blink", c.blink, "gtk-cursor-blink-timeout", c.timeout_s,
                 nullptr);
    int64_t now = 0;
    {
      // The clock is a function that reads `now`, so the test moves time by assignment and needs
      // no sleeping.
      CaretRest rest(settings, [&] { return now; });
      // One microsecond short of the timeout: at 9,999,999 the caret still blinks, at 10,000,000
      // it rests.
      now = 10 * kSecond - 1;
      rest.Check();
      EXPECT_FALSE(rest.Resting());
      EXPECT_EQ(blinks(), c.blink == TRUE);
      now = 10 * kSecond;
      rest.Check();
      EXPECT_EQ(rest.Resting(), c.rests);
      // For the three cases in turn this expects false (resting), false (the desktop never
      // blinked) and true (no end to the blinking).
      EXPECT_EQ(blinks(), c.blink == TRUE && !c.rests);

      // Input brings the desktop's own setting back, and the count starts again.
      now = 30 * kSecond;
      rest.Input();
      EXPECT_FALSE(rest.Resting());
      EXPECT_EQ(blinks(), c.blink == TRUE);
      // Input came at 30 s, so 39 s is 9 s of quiet and too early, while 40 s makes the full 10 s.
      // Counting from the start instead would already rest at 39 s.
      now = 39 * kSecond;
      rest.Check();
      EXPECT_FALSE(rest.Resting());
      now = 40 * kSecond;
      rest.Check();
      EXPECT_EQ(rest.Resting(), c.rests);
    }
    // Closing the window leaves the desktop's setting as it found it.
    EXPECT_EQ(blinks(), c.blink == TRUE);
  }
  // The settings object is shared by the whole process, so the test's values are taken back before
  // a later test opens a window.
  gtk_settings_reset_property(settings, "gtk-cursor-blink");
  gtk_settings_reset_property(settings, "gtk-cursor-blink-timeout");
}

// ---- a real window ---------------------------------------------------------------

class WindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A skip in SetUp also keeps the test's body from running, so the tests below need no check of
    // their own.
    if (!HaveDisplay()) GTEST_SKIP() << "no X display";
  }
  // As members of the fixture, the recorder and the folder outlive the Window, which is a local of
  // the test's body.
  Recorder rec_;
  TempDir dir_;
};

TEST_F(WindowTest, PageTalksToTheShellInBothDirections) {
  Options o = TestOptions(rec_, dir_.path());
  std::vector<std::string> opened;
  // The callback runs on the GTK thread, while the scenario reads the list from a worker.
  std::mutex mu;  // guards opened
  o.open_external = [&](const std::string& url) {
    std::lock_guard lock(mu);
    opened.push_back(url);
  };
  int hooks = 0;
  bool hook_done = false, waited_for_hook = false;
  std::optional<Json> ready, burst, after;
  std::string xprop, xwininfo, moved;
  // Starts as an error, so a scenario that ends before reading the placement fails with "not read"
  // instead of comparing zeros.
  Result<Window::Placement> placed = Error("not read");
  // Mixes what could end a string literal, a template literal, a line or a script element, to show
  // that event text reaches the page as data.
  const std::string hostile = "q\"uote' </script> \xE2\x80\xA8 \xE2\x80\xA9 back\\slash\nline ${x}";

  o.on_startup = [&](Window& w) {
    // The page's first call shows that its script is running; the events below are sent only after
    // that.
    ready = rec_.Wait("Ready");
    std::string xid = std::to_string(w.NativeID());
    // The X tools ask the display server, so the title, class and size are checked as other
    // programs see them and not as GTK remembers them.
    xprop = RunTool({"xprop", "-id", xid, "_NET_WM_NAME", "WM_CLASS"}).out;
    xwininfo = RunTool({"xwininfo", "-id", xid}).out;
    // All events come from one thread, so their order is defined and the page must see i run from
    // 0 to 199.
    for (int i = 0; i < 200; ++i) {
      Json payload = {{"i", i}, {"t", hostile}};
      w.Emit("burst", json::Dump(payload));
    }
    burst = rec_.Wait("Burst");
    // Dragging the page's title bar moves the window (GTK moves it itself
    // when no window manager runs).
    for (auto until = std::chrono::steady_clock::now() + kPatience;
         std::chrono::steady_clock::now() < until;) {
      // One complete drag: press at (500, 60) inside the window, move by 10,10 and then by 30,20,
      // release. The pauses give the window time to react to each step. In all the pointer travels
      // 40 pixels right and 30 down.
      RunTool({"xdotool",
               "windowraise",
               xid,
               "mousemove",
               "--window",
               xid,
               "500",
               "60",
               "mousedown",
               "1",
               "sleep",
               "0.3",
               "mousemove_relative",
               "10",
               "10",
               "sleep",
               "0.3",
               "mousemove_relative",
               "30",
               "20",
               "sleep",
               "0.3",
               "mouseup",
               "1",
               "sleep",
               "0.3"});
      moved = RunTool({"xwininfo", "-id", xid}).out;
      // Any left edge other than 0 counts as moved. If the patience runs out, `moved` keeps the
      // last reading and the expectation after Run fails with it.
      if (moved.find("Absolute upper-left X:  0\n") == std::string::npos) break;
    }
    // The script's own attempt to leave.
    w.Emit("navigate", "null");
    // Waiting for After puts the script's attempt behind us before the mouse clicks the link.
    after = rec_.Wait("After");
    // A real click on the page's link. Windows of tests running in parallel
    // share the display (all at its corner, without a window manager), so
    // raise ours first and try again until the click has landed.
    for (auto until = std::chrono::steady_clock::now() + kPatience;
         std::chrono::steady_clock::now() < until;) {
      RunTool({"xdotool", "windowraise", xid, "mousemove", "--window", xid, "100", "100", "click",
               "1"});
      // The sleep comes before the lock, so the GTK thread can add the link meanwhile. Several
      // clicks may land, which is why the test later looks at the first entry and not at the
      // count.
      std::this_thread::sleep_for(1s);
      std::lock_guard lock(mu);
      if (!opened.empty()) break;
    }
    // The shell places the window itself where the platform cannot.
    w.SetPlacement(37, 41, 500, 420);
    // The move takes effect some time after the call, so the placement is polled. The loop does
    // not wait for the height; the expectation after Run compares all four numbers of the last
    // reading.
    for (auto until = std::chrono::steady_clock::now() + kPatience;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
      placed = w.GetPlacement();
      if (placed && placed->x == 37 && placed->y == 41 && placed->w == 500) break;
    }
    w.Close();
  };
  // The sleep makes a missing wait visible: a shutdown that did not wait for this hook would copy
  // hook_done while it is still false.
  o.before_close = [&](Window&) {
    ++hooks;
    std::this_thread::sleep_for(200ms);
    hook_done = true;
  };
  o.on_shutdown = [&] { waited_for_hook = hook_done; };
  Window w(std::move(o));
  Watchdog dog(w);
  auto end = w.Run();
  ASSERT_TRUE(end) << end.error().message();
  EXPECT_EQ(*end, RunEnd::kClosed);
  // Checked before the results, because a scenario cut short by the watchdog leaves them half
  // filled.
  ASSERT_FALSE(dog.fired());

  EXPECT_NE(xprop.find("\"Webview Test \xE2\x9C\x93\""), std::string::npos) << xprop;
  EXPECT_NE(xprop.find("\"ArdunWebviewTest\""), std::string::npos) << xprop;
  EXPECT_NE(xwininfo.find("Width: 640"), std::string::npos) << xwininfo;
  EXPECT_NE(xwininfo.find("Height: 480"), std::string::npos) << xwininfo;

  EXPECT_EQ(moved.find("Absolute upper-left X:  0\n"), std::string::npos) << moved;

  // The page loaded its modules, got a 404 and JSON, and the bound calls
  // answered from a worker.
  ASSERT_TRUE(ready);
  const Json& info = (*ready)[0];
  EXPECT_EQ(info["tag"], "module-ok");
  EXPECT_EQ(info["origin"], "ardun://app");
  EXPECT_EQ(info["missing"], 404);
  EXPECT_EQ(info["jsonType"], "application/json");
  EXPECT_EQ(info["json"], Json({{"x", 1}}));
  EXPECT_EQ(info["unknown"], "undefined");
  // The options have been moved into the window, so the expected policy comes from a fresh
  // Options; TestOptions leaves that field at its default.
  EXPECT_EQ(info["policy"], Options{}.csp);
  ASSERT_TRUE(placed) << placed.error().message();
  EXPECT_EQ(std::vector<int>({placed->x, placed->y, placed->w, placed->h}),
            std::vector<int>({37, 41, 500, 420}));
  EXPECT_GT(placed->screen_w, 0);
  EXPECT_GT(placed->screen_h, 0);
  // A page that declares its own policy is served with that one in place of the window's.
  EXPECT_EQ(info["ownPolicy"], "default-src 'self'; img-src 'self' data: https://pictures.example");
  // The default policy permits scripts from the app itself and WebAssembly, but neither inline
  // script nor eval, so both attempts must come back false.
  EXPECT_EQ(info["inline"], false);
  EXPECT_EQ(info["eval"], false);
  EXPECT_EQ(info["echo"], Json::array({"a\"b", 2}));
  EXPECT_EQ(info["fail"], "it failed \"badly\"");
  EXPECT_NE(rec_.ThreadOf("Ready"), std::this_thread::get_id());

  // 200 events arrived in order with their text intact.
  ASSERT_TRUE(burst);
  // The recorded JSON is the array of the call's arguments; its first element is the list of
  // events the page collected.
  const Json& got = (*burst)[0];
  ASSERT_EQ(got.size(), 200u);
  for (int i = 0; i < 200; ++i) {
    EXPECT_EQ(got[i]["i"], i);
    EXPECT_EQ(got[i]["t"], hostile) << i;
  }

  // Leaving the app was refused; the link went to the desktop instead.
  ASSERT_TRUE(after);
  EXPECT_EQ((*after)[0], "ardun://app/index.html");
  EXPECT_EQ((*after)[1], true);  // the same document
  ASSERT_FALSE(opened.empty());
  EXPECT_EQ(opened[0], "http://127.0.0.1:47999/outside");

  EXPECT_EQ(hooks, 1);
  EXPECT_TRUE(waited_for_hook);
  struct stat st {};
  ASSERT_EQ(::stat((dir_.path() + "/webview").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(WindowTest, SecondCloseRequestClosesWithoutWaitingForTheHook) {
  Options o = TestOptions(rec_, dir_.path());
  std::mutex mu;
  std::condition_variable cv;
  int hooks = 0;
  bool entered = false, released = false, closed_during_hook = false;
  // Waiting for `entered` puts the second request in the middle of the running hook. Without it
  // both requests could come before the hook has started.
  o.on_startup = [&](Window& w) {
    rec_.Wait("Ready");
    w.Close();
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, kPatience, [&] { return entered; });
    }
    w.Close();
  };
  o.before_close = [&](Window&) {
    std::unique_lock lock(mu);
    ++hooks;
    entered = true;
    cv.notify_all();
    // Only on_shutdown sets `released`, and that runs after the window has gone. A window that
    // waited for this hook would therefore leave it to time out and the flag false. The wait gives
    // up mu, so the other hooks can take it.
    closed_during_hook = cv.wait_for(lock, kPatience, [&] { return released; });
  };
  o.on_shutdown = [&] {
    std::lock_guard lock(mu);
    released = true;
    cv.notify_all();
  };
  Window w(std::move(o));
  Watchdog dog(w);
  auto end = w.Run();
  ASSERT_TRUE(end) << end.error().message();
  ASSERT_FALSE(dog.fired());
  // The second request closes the window and must not start the hook again.
  EXPECT_EQ(hooks, 1);
  EXPECT_TRUE(closed_during_hook);
}

TEST_F(WindowTest, SecondLaunchHandsOverAndTheFirstIsTold) {
  Options o = TestOptions(rec_, dir_.path());
  const std::string id = "ardun-webview-test-window-" + std::to_string(::getpid());
  o.instance_id = id;
  std::mutex mu;
  std::condition_variable cv;
  std::optional<SecondLaunch> launch;
  bool on_gtk_thread = false;
  int probe_exit = -1;
  std::string probe_err;
  // Run is called on this thread, which makes it the GTK thread, so the handler can compare its
  // own thread with it.
  auto main_thread = std::this_thread::get_id();
  o.on_second_launch = [&](Window&, const SecondLaunch& l) {
    std::lock_guard lock(mu);
    // Copies the launch, which the handler gets by reference and the test reads after Run.
    launch = l;
    on_gtk_thread = std::this_thread::get_id() == main_thread;
    cv.notify_all();
  };
  o.on_startup = [&](Window& w) {
    // A real second process. The probe takes "--id" and its value for itself, so only "hello" and
    // "world" are handed over, and it exits with 0 without opening a window.
    auto r = RunTool({WEBVIEW_PROBE, "--id", id, "hello", "world"});
    probe_exit = r.exit_code;
    probe_err = r.err;
    {
      std::unique_lock lock(mu);
      cv.wait_for(lock, kPatience, [&] { return launch.has_value(); });
    }
    w.Close();
  };
  Window w(std::move(o));
  Watchdog dog(w);
  auto end = w.Run();
  ASSERT_TRUE(end) << end.error().message();
  ASSERT_FALSE(dog.fired());
  EXPECT_EQ(probe_exit, 0) << probe_err;
  ASSERT_TRUE(launch);
  EXPECT_EQ(launch->args, (std::vector<std::string>{"hello", "world"}));
  EXPECT_EQ(launch->cwd, std::filesystem::current_path().string());
  EXPECT_TRUE(on_gtk_thread);
}

TEST_F(WindowTest, ClipboardAndDialogsAnswerWorkers) {
  // The file chooser keeps its settings; without a session bus, in memory.
  ::setenv("GSETTINGS_BACKEND", "memory", 1);
  Options o = TestOptions(rec_, dir_.path());
  // The process id in the title lets the window search find this process's dialog on a display
  // shared with other tests.
  const std::string title = "Pick one " + std::to_string(::getpid());
  Status set = Ok();
  // Each starts as an error, so a call that never ran is not taken for an empty answer.
  Result<std::string> text = Error("not run"), cancelled = Error("not run"),
                      abandoned = Error("not run");
  o.on_startup = [&](Window& w) {
    set = w.SetClipboardText("copied \xE2\x9C\x93");
    text = w.ClipboardText();
    // Cancel (Escape) is an empty path without an error.
    std::thread esc([&] {
      // Begins before OpenFile because that call blocks this worker until the dialog is answered.
      // The pauses alone give the dialog 30 s to appear (120 times 250 ms).
      for (int i = 0; i < 120; ++i) {
        auto found = RunTool({"xdotool", "search", "--name", title});
        if (found.exit_code == 0 && !found.out.empty()) {
          // The search prints one window id per line; the first is used.
          std::string win = found.out.substr(0, found.out.find('\n'));
          RunTool({"xdotool", "windowfocus", "--sync", win, "key", "Escape"});
          std::this_thread::sleep_for(500ms);
          // A key press can miss its window, so the thread is done only when the dialog can no
          // longer be found; otherwise it tries again.
          auto again = RunTool({"xdotool", "search", "--name", title});
          if (again.exit_code != 0 || again.out.empty()) return;
        }
        std::this_thread::sleep_for(250ms);
      }
    });
    cancelled = w.OpenFile(title, "*.txt;*.md");
    // The second dialog's title contains the first one's, so this thread must have ended before
    // that dialog opens, or its Escape could cancel it.
    esc.join();
    // A dialog still open when the window goes answers with an error.
    std::thread closer([&] {
      for (int i = 0; i < 120; ++i) {
        auto found = RunTool({"xdotool", "search", "--name", title + " 2"});
        if (found.exit_code == 0 && !found.out.empty()) break;
        std::this_thread::sleep_for(250ms);
      }
      // Also reached when the dialog was never found, so that SaveFile does not block the scenario
      // for good.
      w.Close();
    });
    abandoned = w.SaveFile(title + " 2", "notes.txt");
    closer.join();
  };
  Window w(std::move(o));
  Watchdog dog(w);
  auto end = w.Run();
  ASSERT_TRUE(end) << end.error().message();
  ASSERT_FALSE(dog.fired());
  EXPECT_TRUE(set) << set.error().message();
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(*text, "copied \xE2\x9C\x93");
  ASSERT_TRUE(cancelled) << cancelled.error().message();
  EXPECT_EQ(*cancelled, "");
  EXPECT_FALSE(abandoned);
  // The Window object still exists here but its window has closed, so the call must answer with an
  // error instead of waiting for a loop that no longer runs.
  EXPECT_EQ(w.ClipboardText().error().message(), "the window is not open");
}

// ---- camera and microphone ------------------------------------------------------

// Runs `fn` on the GTK thread (the window's loop runs the default main context)
// and waits for it; false when it did not run in time.
bool OnGtkThread(std::function<void()> fn) {
  // Shared by the caller and the job, so a job that runs only after the wait was given up still
  // has a promise to fulfil.
  auto done = std::make_shared<std::promise<void>>();
  auto ran = done->get_future();
  struct Job {
    std::function<void()> fn;
    std::shared_ptr<std::promise<void>> done;
  };
  // The null context is the default one, which the window's loop runs. G_SOURCE_REMOVE makes the
  // job run once, and the last argument frees the Job afterwards.
  g_main_context_invoke_full(
      nullptr, G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        auto* job = static_cast<Job*>(p);
        job->fn();
        job->done->set_value();
        return G_SOURCE_REMOVE;
      },
      new Job{std::move(fn), done}, [](gpointer p) { delete static_cast<Job*>(p); });
  return ran.wait_for(kPatience) == std::future_status::ready;
}

// The web view of this process's window. REQUIRES: the GTK thread.
WebKitWebView* TheView() {
  WebKitWebView* view = nullptr;
  // The caller owns the list but not the windows in it, so only the list is freed. Windows without
  // a child, or whose child is something else, are passed over; with no match the result is null.
  GList* windows = gtk_window_list_toplevels();
  for (GList* l = windows; l; l = l->next) {
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(l->data));
    if (child && WEBKIT_IS_WEB_VIEW(child)) view = WEBKIT_WEB_VIEW(child);
  }
  g_list_free(windows);
  return view;
}

// Shows about:blank (the one page outside the app the window may show) and
// waits until it has loaded.
bool LeaveTheApp() {
  // The call only starts the load, so the loop below polls for its end.
  if (!OnGtkThread([] { webkit_web_view_load_uri(TheView(), "about:blank"); })) return false;
  for (auto until = std::chrono::steady_clock::now() + kPatience;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(50ms)) {
    bool there = false;
    if (!OnGtkThread([&] {
          WebKitWebView* v = TheView();
          const char* uri = webkit_web_view_get_uri(v);
          // Both conditions are needed: the view can already report the new address while the page
          // is still loading.
          there = uri && std::string_view(uri) == "about:blank" && !webkit_web_view_is_loading(v);
        }))
      return false;
    if (there) return true;
  }
  return false;
}

// What the page the view shows gets when it asks for the camera: "allowed",
// the refusal's name, or "no media devices". WebKit's stand-in devices take
// the place of a webcam, which the test machine may not have.
std::string AskForCamera() {
  using Answer = std::promise<std::string>;
  auto answer = std::make_shared<Answer>();
  auto got = answer->get_future();
  // Only starts the script. Its answer comes through a later callback on the GTK thread, so this
  // thread waits on a second future and the GTK thread stays free to run the page.
  bool started = OnGtkThread([answer] {
    WebKitWebView* view = TheView();
    webkit_settings_set_enable_mock_capture_devices(webkit_web_view_get_settings(view), TRUE);
    // The body of an async function, hence the bare `return` and `await`. A refusal is caught and
    // returned by name, so it arrives as an ordinary value; the tracks are stopped so that the
    // capture ends.
    static constexpr char kAsk[] = R"(
      if (!navigator.mediaDevices) return 'no media devices';
      try {
        const stream = await navigator.mediaDevices.getUserMedia({video: true});
        stream.getTracks().forEach((t) => t.stop());
        return 'allowed';
      } catch (e) {
        return e.name;
      })";
    webkit_web_view_call_async_javascript_function(
        view, kAsk, -1, nullptr, nullptr, nullptr, nullptr,
        [](GObject* source, GAsyncResult* res, gpointer p) {
          // Takes over the heap copy of the shared pointer passed as user data and frees it when
          // the callback ends, whichever branch ran.
          std::unique_ptr<std::shared_ptr<Answer>> a(static_cast<std::shared_ptr<Answer>*>(p));
          GError* err = nullptr;
          // Gives null and fills `err` when the script could not run; the text then begins with
          // "script failed" and matches none of the expected answers.
          JSCValue* v = webkit_web_view_call_async_javascript_function_finish(
              WEBKIT_WEB_VIEW(source), res, &err);
          std::string text;
          if (v) {
            char* s = jsc_value_to_string(v);
            text = s;
            g_free(s);
            g_object_unref(v);
          } else {
            text = std::string("script failed: ") + (err ? err->message : "");
            g_clear_error(&err);
          }
          (*a)->set_value(text);
        },
        new std::shared_ptr<Answer>(answer));
  });
  if (!started || got.wait_for(kPatience) != std::future_status::ready) return "no answer";
  return got.get();
}

TEST_F(WindowTest, CameraIsGrantedOnlyToTheAppsOwnPagesAndOnlyWhenAllowed) {
  const struct {
    const char* name;
    bool allow_user_media;
    bool leave;  // ask from a page outside the app
    const char* want;
  } cases[] = {
      {"the app's page", true, false, "allowed"},
      {"the app's page of a window without camera", false, false, "NotAllowedError"},
      // The navigation policy lets the window show no other origin; its one
      // page outside the app is no secure context and cannot even ask.
      {"a page outside the app", true, true, "no media devices"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Wait returns the first call ever recorded, so a recorder shared between the cases would
    // report the previous window's Ready before the new page had loaded.
    Recorder rec;
    // A profile folder for each case keeps stored data of one window from reaching the next.
    const std::string profile = dir_.path() + "/" + std::to_string(++n);
    std::filesystem::create_directory(profile);
    Options o = TestOptions(rec, profile);
    o.allow_user_media = c.allow_user_media;
    std::string got = "not asked";
    o.on_startup = [&](Window& w) {
      // Asks only once the page has reported and, where the case wants it, the view has left the
      // app. If either fails, "not asked" remains and the comparison names it. The window is
      // closed in any event.
      if (rec.Wait("Ready") && (!c.leave || LeaveTheApp())) got = AskForCamera();
      w.Close();
    };
    Window w(std::move(o));
    Watchdog dog(w);
    auto end = w.Run();
    ASSERT_TRUE(end) << end.error().message();
    ASSERT_FALSE(dog.fired());
    EXPECT_EQ(got, c.want);
  }
}

}  // namespace
}  // namespace ardun::webview
