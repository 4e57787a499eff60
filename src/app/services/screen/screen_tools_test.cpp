// The screen tools, finger drag's pointer commands and the camera look,
// against a private X server where input and capture are real.
#include "app/services/screen/screen_tools.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <turbojpeg.h>

#include <algorithm>
#include <array>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "app/api_test_util.h"
#include "app/services/screen/hand.h"
#include "base/encoding.h"
#include "model_fakes.h"
#include "platform/input.h"
#include "platform/test_util.h"
#include "tools/fake_approver.h"

// Last, and without its Status macro, which would hide ardun::Status.
#include <X11/Xlib.h>
#undef Status

namespace ardun::app {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(MapPoint, ScaledShotsOfSeveralMonitorsMapToTheVirtualScreen) {
  // A 2560×1440 primary monitor with a 1920×1080 one to its left.
  platform::Shot s;
  s.X = -1920;
  s.W = 4480;
  s.H = 1440;
  // 4480 / 1280 = 3.5, and 1440 / 3.5 = 411.4 gives the height of 411.
  s.Scale = 3.5;
  s.Width = 1280;
  s.Height = 411;
  // The last picture pixel maps to trunc(1279 × 3.5) - 1920 = 4476 - 1920 = 2556 and 410 × 3.5 =
  // 1435, a little short of the screen's edge because one picture pixel covers 3.5 screen pixels.
  const struct {
    int64_t x, y;
    int sx, sy;
  } ok[] = {{0, 0, -1920, 0}, {1279, 410, 2556, 1435}, {1, 1, -1917, 3}};
  for (const auto& c : ok) {
    auto p = MapPoint(s, c.x, c.y);
    ASSERT_TRUE(p) << c.x;
    EXPECT_EQ(*p, std::make_pair(c.sx, c.sy)) << c.x << "," << c.y;
  }
  // One pixel past the right and bottom edges, then one before the left and top edges.
  for (auto [x, y] : {std::pair<int64_t, int64_t>{1280, 0}, {0, 411}, {-1, 5}, {5, -1}}) {
    auto p = MapPoint(s, x, y);
    ASSERT_FALSE(p) << x << "," << y;
    EXPECT_EQ(p.error().message(), "x,y must be inside the 1280x411 screenshot");
  }
}

TEST(KeyRefused, CtrlAltDeleteAndCombinationsThatLeaveTheSession) {
  for (const char* k :
       {"Ctrl+Alt+Delete", "ctrl + alt + del", "CTRL+ALT+DEL", "ctrl+alt+backspace",
        "Alt+Ctrl+BackSpace", "ctrl+alt+f1", "alt + ctrl + F12", "alt+printscreen"}) {
    EXPECT_TRUE(KeyRefused(k)) << k;
  }
  // "Alt+Ctrl+Delete" passes because the Delete check compares one fixed key order, while
  // Backspace and the function keys above are refused in either order. F13 lies just past the
  // refused function keys.
  for (const char* k :
       {"Alt+Ctrl+Delete", "ctrl+c", "ctrl+alt+f13", "ctrl+f1", "printscreen", "Win", "Enter"}) {
    EXPECT_FALSE(KeyRefused(k)) << k;
  }
}

TEST(HandPoint, SpansTheVirtualScreenEdgeToEdge) {
  platform::Rect vs{-1920, 0, 4480, 1440};
  EXPECT_EQ(*HandPoint(vs, 0, 0), std::make_pair(-1920, 0));
  EXPECT_EQ(*HandPoint(vs, 1, 1), std::make_pair(2559, 1439));
  // 0.5 × 4479 = 2239.5 and 0.5 × 1439 = 719.5; both are truncated before the offset is added.
  EXPECT_EQ(*HandPoint(vs, 0.5, 0.5), std::make_pair(-1920 + 2239, 719));
  for (auto [a, b] : {std::pair{1.0001, 0.0}, {0.0, -0.1}, {std::nan(""), 0.5}}) {
    auto p = HandPoint(vs, a, b);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), "position out of range");
  }
  // The position is valid here, so it is the zero width that is refused; otherwise the scale
  // factor W - 1 would be -1.
  EXPECT_EQ(HandPoint({0, 0, 0, 10}, 0.5, 0.5).error().message(), "screen unavailable");
  EXPECT_EQ(HandNotches(35), 20);
  // Truncated to -35 first, then limited to -20.
  EXPECT_EQ(HandNotches(-35.9), -20);
  EXPECT_EQ(HandNotches(0.6), 0);
  EXPECT_EQ(HandNotches(-2.7), -2);
}

// A thread that runs the jobs it is handed, one at a time, each before Run returns.
class Worker {
 public:
  Worker()
      : thread_([this] {
          std::unique_lock lock(mu_);
          for (;;) {
            // A job that is waiting is run even when quit_ is already set; the thread ends only
            // when no job is left.
            cv_.wait(lock, [&] { return job_ || quit_; });
            if (!job_) return;
            // The job runs with mu_ held, so it must not call Run on its own worker. Clearing job_
            // afterwards is what Run waits for.
            job_();
            job_ = nullptr;
            cv_.notify_all();
          }
        }) {}
  // The lock is released before the join, since the thread needs mu_ to wake up and see quit_.
  ~Worker() {
    {
      std::lock_guard lock(mu_);
      quit_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  // Returns only after the job has finished, so jobs may capture the caller's locals by reference.
  // Meant for one caller at a time: a second one could replace job_ before the thread has taken
  // it.
  void Run(std::function<void()> job) {
    std::unique_lock lock(mu_);
    job_ = std::move(job);
    cv_.notify_all();
    cv_.wait(lock, [&] { return !job_; });
  }
  std::thread::id id() const { return thread_.get_id(); }

 private:
  std::mutex mu_;  // guards job_ and quit_
  std::condition_variable cv_;
  std::function<void()> job_;
  bool quit_ = false;
  // Declared last, so the mutex, the condition variable and the flags are constructed before the
  // thread starts to use them.
  std::thread thread_;
};

TEST(ShotTable, AFullTableDropsTheScreenshotPutLongestAgo) {
  ShotTable table(2);
  // The workers stay alive for the whole test. The id of a thread that has ended can be reused,
  // which would make two threads share one entry.
  std::array<Worker, 3> workers;
  // Ordered by falling thread id, so the oldest entry is never the one with the lowest id.
  std::array<Worker*, 3> w = {&workers[0], &workers[1], &workers[2]};
  // w[0] gets the highest id and w[2] the lowest. A table that evicted in map order would drop
  // w[1] on the third put, and the first check below would fail.
  std::sort(w.begin(), w.end(), [](Worker* a, Worker* b) { return b->id() < a->id(); });
  auto put = [&](int i) {
    w[i]->Run([&table, i] {
      platform::Shot s;
      s.Width = 100 + i;
      // One real pixel, so that finding the image empty later proves that Put removed it.
      s.image = {1, 1, {0, 0, 0, 255}};
      table.Put(s);
    });
  };
  // Which screenshot each thread still has: its width, or 0 for none.
  auto widths = [&] {
    std::array<int, 3> got{};
    for (int i = 0; i < 3; ++i) {
      // Get looks up the calling thread, so each question has to be asked on the worker itself.
      w[i]->Run([&table, &got, i] {
        auto s = table.Get();
        got[i] = s ? s->Width : 0;
        if (s) {
          EXPECT_TRUE(s->image.rgba.empty());  // only the geometry is kept
        }
      });
    }
    return got;
  };
  put(0);
  put(1);
  // The two entries of w[0] and w[1] fill the table, so this put evicts w[0], the older one.
  put(2);
  EXPECT_EQ(widths(), (std::array<int, 3>{0, 101, 102}));
  // A new screenshot of a thread makes it the newest.
  put(1);
  // The entry of w[1] was renewed and now has seq 3, while w[2] still has seq 2, so w[2] is
  // evicted.
  put(0);
  EXPECT_EQ(widths(), (std::array<int, 3>{100, 101, 0}));
}

// An App whose tools and facade act on a private 2560×1600 X screen, so
// screenshots are taken at half size (1280×800, scale 2).
class ScreenTest : public APIFixture {
 protected:
  // The private X server has to run before a connection is opened and before the App is made. A
  // machine without an X display skips the test; other start failures fail it.
  void SetUp() override {
    std::string why = display_.Start("2560x1600x24");
    if (why == "no X display") GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    dpy_ = XOpenDisplay(nullptr);
    ASSERT_NE(dpy_, nullptr);
    AppTest::SetUp();
    Options o = TestOptions();
    // No pause between an action and its follow-up screenshot, which keeps the tests fast.
    o.screen_settle = std::chrono::milliseconds(0);
    // A derived fixture must set capture_ before it calls this SetUp; when it is empty, the real
    // screen is captured.
    if (capture_) o.capture_screen = capture_;
    MakeAPI(std::move(o));
  }
  void TearDown() override {
    APIFixture::TearDown();
    // Still null when SetUp was skipped or failed early, because TearDown runs in those cases too.
    if (dpy_) XCloseDisplay(dpy_);
  }

  // Executes on the calling thread, so the screenshot it uses or stores is that thread's entry in
  // the ShotTable.
  tools::Outcome Tool(std::string_view name, Json args) {
    return app_->Tools->Execute(Context::Background(), name, tools::Args(std::move(args)),
                                {.mode = "act", .source = "chat", .approver = &approver_});
  }

  // A red window over the screen's top-left 400×200 pixels that reports wheel turns.
  void Paint() {
    win_ = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), 0, 0, 400, 200, 0, 0, 0xff0000);
    XSelectInput(dpy_, win_, ExposureMask | ButtonPressMask);
    XMapWindow(dpy_, win_);
    XEvent ev;
    // Drawing into a window has no effect until it is on screen, so the first Expose event is
    // awaited. XSync then waits until the server has handled the clear, so a later capture finds
    // the window red.
    do XWindowEvent(dpy_, win_, ExposureMask, &ev);
    while (ev.type != Expose);
    XClearWindow(dpy_, win_);
    XSync(dpy_, False);
  }
  // The wheel-up (button 4) and wheel-down (5) presses the window received.
  std::pair<int, int> Wheel() {
    std::pair<int, int> n;
    // Brings the events the server has already produced into the local queue, so XPending doesn't
    // miss any of them.
    XSync(dpy_, False);
    // Reading the events removes them, so each call counts the turns since the one before. Tests
    // also call Wheel() just to start again from zero.
    while (XPending(dpy_)) {
      XEvent ev;
      XNextEvent(dpy_, &ev);
      if (ev.type != ButtonPress) continue;
      if (ev.xbutton.button == 4) ++n.first;
      if (ev.xbutton.button == 5) ++n.second;
    }
    return n;
  }
  platform::Pointer Pointer() {
    auto p = platform::PointerPosition();
    EXPECT_TRUE(p) << p.error().message();
    return p ? *p : platform::Pointer{};
  }

  platform::testing::PrivateDisplay display_;
  Display* dpy_ = nullptr;
  Window win_ = 0;
  tools::FakeApprover approver_;
  std::function<Result<platform::Shot>(int)> capture_;
};

// The RGB of pixel (x, y) of a JPEG data URL.
std::vector<int> PixelOf(const std::string& url, int x, int y) {
  auto bytes = encoding::Base64Decode(url.substr(url.find(',') + 1));
  if (!bytes) return {};
  tjhandle h = tjInitDecompress();
  int w = 0, ht = 0, sub = 0, cs = 0;
  auto* src = reinterpret_cast<const unsigned char*>(bytes->data());
  tjDecompressHeader3(h, src, bytes->size(), &w, &ht, &sub, &cs);
  std::vector<unsigned char> rgb(static_cast<size_t>(w) * ht * 3);
  // A pitch of 0 means rows without padding, which the index below relies on: in a picture 1280
  // wide, pixel (100, 50) starts at (50 × 1280 + 100) × 3 = 192300.
  tjDecompress2(h, src, bytes->size(), rgb.data(), w, 0, ht, TJPF_RGB, 0);
  tjDestroy(h);
  const unsigned char* p = &rgb[(static_cast<size_t>(y) * w + x) * 3];
  return {p[0], p[1], p[2]};
}

// JPEG is lossy, so each channel may be off by up to 40; a different number of channels is a
// mismatch.
bool Near(const std::vector<int>& got, const std::vector<int>& want) {
  if (got.size() != want.size()) return false;
  for (size_t i = 0; i < got.size(); ++i)
    if (std::abs(got[i] - want[i]) > 40) return false;
  return true;
}

TEST_F(ScreenTest, LookThenClickScrollAndKeysThroughTheRequestsOwnScreenshot) {
  Paint();
  // Nothing has been captured on this thread yet, so there is no geometry to map the point
  // through.
  auto early = Tool("computer.click", {{"x", 10}, {"y", 10}});
  ASSERT_TRUE(early.failed());
  EXPECT_EQ(early.error->message(), "take a screenshot first (screen.look)");

  auto look = Tool("screen.look", Json::object());
  ASSERT_FALSE(look.failed()) << look.error->message();
  EXPECT_EQ(look.result.output, "Screenshot attached (1280x800).");
  ASSERT_EQ(look.result.images.size(), 1u);
  const std::string& img = look.result.images[0];
  EXPECT_THAT(img, StartsWith("data:image/jpeg;base64,"));
  EXPECT_TRUE(Near(PixelOf(img, 100, 50), {255, 0, 0}));  // screen (200, 100): the window
  EXPECT_TRUE(Near(PixelOf(img, 300, 50), {0, 0, 0}));    // screen (600, 100): the black root

  // Another request, on its own thread, has no screenshot of its own yet.
  std::thread other([&] {
    auto o = Tool("computer.click", {{"x", 10}, {"y", 10}});
    ASSERT_TRUE(o.failed());
    EXPECT_EQ(o.error->message(), "take a screenshot first (screen.look)");
  });
  other.join();

  auto click = Tool("computer.click", {{"x", 100}, {"y", 50}});
  ASSERT_FALSE(click.failed()) << click.error->message();
  EXPECT_EQ(click.result.output, "Clicked left at 100,50. New screenshot attached (1280x800).");
  EXPECT_EQ(click.result.images.size(), 1u);
  // The picture is half the screen's size, so (100, 50) lands on (200, 100).
  platform::Pointer at = Pointer();
  EXPECT_EQ(at.x, 200);
  EXPECT_EQ(at.y, 100);
  EXPECT_FALSE(at.left_down);
  ASSERT_FALSE(approver_.Requests().empty());
  // The approval request shows screenshot pixels, not the mapped screen position.
  EXPECT_EQ(approver_.Requests().back().summary, "Single-click at 100,50");
  EXPECT_EQ(approver_.Requests().back().target, "mouse");

  auto outside = Tool("computer.click", {{"x", 1280}, {"y", 5}});
  ASSERT_TRUE(outside.failed());
  EXPECT_EQ(outside.error->message(), "x,y must be inside the 1280x800 screenshot");
  // 1279 and 799 are the last pixels inside the picture; one more, as in the click above, is
  // refused.
  EXPECT_FALSE(Tool("computer.click", {{"x", 1279}, {"y", 799}}).failed());

  // Discards the events of the clicks so far, so the count below covers only the scrolling.
  Wheel();
  // The amount of 100 is limited to 30. The point maps to (40, 60), inside the red window, which
  // is why the window receives the turns.
  auto scroll = Tool("computer.scroll", {{"x", 20}, {"y", 30}, {"amount", 100}});
  ASSERT_FALSE(scroll.failed()) << scroll.error->message();
  EXPECT_THAT(scroll.result.output, StartsWith("Scrolled 30. New screenshot attached"));
  at = Pointer();
  EXPECT_EQ(std::make_pair(at.x, at.y), std::make_pair(40, 60));
  auto down = Tool("computer.scroll", Json::object());  // three notches down where the cursor is
  ASSERT_FALSE(down.failed());
  EXPECT_THAT(down.result.output, StartsWith("Scrolled -3."));
  // 30 notches up from the first call and 3 down from the second, whose amount defaulted to -3.
  EXPECT_EQ(Wheel(), std::make_pair(30, 3));

  for (const char* k : {"ctrl + alt + del", "Ctrl+Alt+F2", "ctrl+alt+backspace"}) {
    auto key = Tool("computer.key", {{"keys", k}});
    ASSERT_TRUE(key.failed()) << k;
    EXPECT_EQ(key.error->message(), "that shortcut can't be sent by software");
  }
  // This passes KeyRefused, so the error comes from the platform's own parsing of the combination.
  auto bad = Tool("computer.key", {{"keys", "ctrl+nosuchkey"}});
  ASSERT_TRUE(bad.failed());
  EXPECT_THAT(bad.error->message(), HasSubstr("unknown key"));
  auto enter = Tool("computer.key", {{"keys", "Enter"}});
  ASSERT_FALSE(enter.failed()) << enter.error->message();
  EXPECT_THAT(enter.result.output, StartsWith("Pressed Enter. New screenshot"));
}

TEST_F(ScreenTest, ToolTriesAndRuleRunsForgetTheirScreenshotWhenTheyEnd) {
  Paint();
  ASSERT_EQ(Call("UpdateSettings", {{{"mode", "auto"}}}).error, "");
  // Succeeds only when no entry is stored for the current thread, since a remaining one would map
  // (100, 50) and let the click through.
  auto no_shot = [&] {
    auto click = Tool("computer.click", {{"x", 100}, {"y", 50}});
    ASSERT_TRUE(click.failed());
    EXPECT_EQ(click.error->message(), "take a screenshot first (screen.look)");
  };

  // The tool list's Try dialog: the next request this server thread serves has no screenshot.
  Reply look = Call("ToolRun", {"screen.look", Json::object()});
  ASSERT_EQ(look.error, "");
  EXPECT_EQ(look.result["output"], "Screenshot attached (1280x800).");
  no_shot();

  // A rule run by hand: its click maps through its own look, then its screenshot goes with it.
  Json act = Json::array(
      {{{"type", "tool"}, {"tool", "screen.look"}},
       {{"type", "tool"}, {"tool", "computer.click"}, {"args", {{"x", 100}, {"y", 50}}}}});
  Reply saved = Call("RuleSave", Json::array({{{"name", "look and click"},
                                               {"mode", "auto"},
                                               {"trigger", {{"type", "manual"}}},
                                               {"actions", act}}}));
  ASSERT_EQ(saved.error, "");
  std::thread approve([&] {  // the click is high risk: it waits for the user
    ASSERT_TRUE(Eventually([&] { return !app_->PendingApprovals().empty(); }));
    EXPECT_TRUE(app_->ResolveApproval(app_->PendingApprovals()[0].id, "once").has_value());
  });
  // Blocks until the click has been approved, so the approval has to come from the thread started
  // above.
  Reply run = Call("RuleRun", Json::array({saved.result["id"]}));
  approve.join();
  ASSERT_EQ(run.error, "") << run.result;
  EXPECT_THAT(run.result.get<std::string>(), HasSubstr("2. tool: Clicked left at 100,50."));
  // (100, 50) doubled: the click was mapped through the screenshot taken by the rule's first
  // action.
  platform::Pointer at = Pointer();
  EXPECT_EQ(std::make_pair(at.x, at.y), std::make_pair(200, 100));
  no_shot();
}

TEST_F(ScreenTest, HandCommandsMoveAndPressTheRealPointer) {
  Paint();
  // Switched off: everything but "up" is refused.
  EXPECT_EQ(Call("HandControl", {"move", 0.5, 0.5}).error, "finger drag is turned off");
  // "up" is accepted even when finger drag is off, so a button that is already held can still be
  // released.
  EXPECT_EQ(Call("HandControl", {"up", 0, 0}).error, "");
  ASSERT_EQ(Call("UpdateSettings", {{{"fingerDrag", true}}}).error, "");

  ASSERT_EQ(Call("HandControl", {"move", 1, 1}).error, "");
  platform::Pointer at = Pointer();
  // 1 maps to the last pixel, 2560 - 1 and 1600 - 1, not one past the edge.
  EXPECT_EQ(std::make_pair(at.x, at.y), std::make_pair(2559, 1599));
  EXPECT_EQ(Call("HandControl", {"move", 1.0001, 0}).error, "position out of range");
  // 0.05 × 2559 = 127.95 and 0.05 × 1599 = 79.95, both truncated.
  ASSERT_EQ(Call("HandControl", {"move", 0.05, 0.05}).error, "");
  at = Pointer();
  EXPECT_EQ(std::make_pair(at.x, at.y), std::make_pair(127, 79));  // inside the window

  Wheel();
  ASSERT_EQ(Call("HandControl", {"scroll", 35, 0}).error, "");
  ASSERT_EQ(Call("HandControl", {"scroll", 0.6, 0}).error, "");
  ASSERT_EQ(Call("HandControl", {"scroll", -2.9, 0}).error, "");
  // 35 is limited to 20 up, 0.6 truncates to no turn, and -2.9 truncates to 2 down.
  EXPECT_EQ(Wheel(), std::make_pair(20, 2));
  EXPECT_EQ(Call("HandControl", {"jump", 0, 0}).error, "unknown hand action");

  ASSERT_EQ(Call("HandControl", {"down", 0, 0}).error, "");
  EXPECT_TRUE(Pointer().left_down);
  ASSERT_EQ(Call("HandControl", {"up", 0, 0}).error, "");
  EXPECT_FALSE(Pointer().left_down);

  // Locked: "down" is refused, yet a held button is still released.
  ASSERT_EQ(Call("HandControl", {"down", 0, 0}).error, "");
  ASSERT_EQ(Call("SetPIN", {"", "1234"}).error, "");
  ASSERT_TRUE(app_->Lock());
  EXPECT_EQ(Call("HandControl", {"down", 0, 0}).error, ErrLocked().message());
  EXPECT_EQ(Call("HandControl", {"move", 0.2, 0.2}).error, ErrLocked().message());
  // The refused commands left the button as it was; HandRelease is what lets it go while the app
  // is locked.
  EXPECT_TRUE(Pointer().left_down);
  EXPECT_EQ(Call("HandRelease").error, "");
  EXPECT_FALSE(Pointer().left_down);
  EXPECT_EQ(Call("ScreenCapture").error, ErrLocked().message());
}

TEST_F(ScreenTest, LookAtScreenSendsTheScreenshotWithTheDefaultQuestion) {
  fakes::FakeModelServer fake(fakes::Protocol::kOllama);
  ASSERT_TRUE(fake.Start());
  Json entry = {{"enabled", true}, {"baseUrl", fake.BaseURL()}, {"defaultModel", "fake-model"}};
  ASSERT_EQ(Call("UpdateSettings", Json::array({{{"providers", {{"ollama", entry}}}}})).error, "");
  // Until the request ends, the capture is its screenshot: a click maps through it.
  Result<std::pair<int, int>> during = Error("the request never ended");
  auto forget = app_->Brain->RunEnded;
  // Maps the point before calling the original hook; the other way round, the screenshot would
  // already be forgotten. (640, 400) at scale 2 gives (1280, 800).
  app_->Brain->RunEnded = [&] {
    during = app_->mapPoint(tools::Args({{"x", 640}, {"y", 400}}));
    forget();
  };
  // A question of blanks only counts as none, so the default question is sent.
  Reply r = Call("LookAtScreen", {"  ", ""});
  ASSERT_EQ(r.error, "");
  ASSERT_TRUE(during) << during.error().message();
  EXPECT_EQ(*during, std::make_pair(1280, 800));
  EXPECT_EQ(r.result["text"], "Hello, world!");
  bool asked = false;
  // The raw request body is searched, so the line breaks of the prompt appear in their
  // JSON-escaped form, a backslash followed by n.
  for (const auto& req : fake.server().Requests()) {
    asked = asked || req.body.find(
                         "Look at my screen. Briefly tell me what you see and how you "
                         "can help.\\n\\n[The user attached a picture") != std::string::npos;
  }
  EXPECT_TRUE(asked);
  auto rows = Audit(*app_->DB);
  auto it = std::find_if(rows.begin(), rows.end(), [](auto& a) { return a.action == "screen"; });
  ASSERT_NE(it, rows.end());
  EXPECT_EQ(it->actor, "user");
  EXPECT_EQ(it->detail, "capture");
  EXPECT_EQ(it->outcome, "look at my screen");
  // Server threads are pooled: the next request this thread serves, and a
  // picture the page took for itself, leave it without a screenshot.
  auto after = app_->mapPoint(tools::Args({{"x", 640}, {"y", 400}}));
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().message(), "take a screenshot first (screen.look)");
  // A capture for the page succeeds but stores no geometry, so mapping a point still fails
  // afterwards.
  ASSERT_EQ(Call("ScreenCapture").error, "");
  EXPECT_FALSE(app_->mapPoint(tools::Args({{"x", 640}, {"y", 400}})));
}

class FailingFollowUpTest : public ScreenTest {
 protected:
  void SetUp() override {
    capture_ = [this](int) -> Result<platform::Shot> {
      // The first capture succeeds and later ones fail, which lets an action run with a valid
      // earlier screenshot but no follow-up.
      if (++captures_ > 1) return Error("the screen is locked");
      platform::Shot s;
      // 2 × 2 pixels of four bytes each, all opaque white.
      s.image = {2, 2, std::vector<uint8_t>(16, 255)};
      s.W = s.H = s.Width = s.Height = 2;
      return s;
    };
    // Comes last because the base SetUp copies capture_ into the App's options.
    ScreenTest::SetUp();
  }
  int captures_ = 0;
};

TEST_F(FailingFollowUpTest, AnActionStillSucceedsWithoutItsScreenshot) {
  ASSERT_FALSE(Tool("screen.look", Json::object()).failed());
  auto typed = Tool("computer.type", {{"text", "hi"}});
  ASSERT_FALSE(typed.failed()) << typed.error->message();
  EXPECT_TRUE(typed.result.ok);
  // The failed follow-up capture appears only in the text; the result itself stays a success
  // without images.
  EXPECT_EQ(typed.result.output, "Typed text (no screenshot: the screen is locked)");
  EXPECT_TRUE(typed.result.images.empty());
  // The failed capture did not replace the last screenshot: (1, 1) still fits it.
  auto click = Tool("computer.click", {{"x", 1}, {"y", 1}, {"double", "yes"}, {"button", "right"}});
  ASSERT_FALSE(click.failed()) << click.error->message();
  EXPECT_EQ(click.result.output, "Clicked right at 1,1 (no screenshot: the screen is locked)");
  EXPECT_EQ(approver_.Requests().back().summary, "Double-click at 1,1");
  // Asked for directly, the same capture failure is returned as the error.
  EXPECT_EQ(Call("ScreenCapture").error, "the screen is locked");
}

}  // namespace
}  // namespace ardun::app
