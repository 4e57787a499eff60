// Tests against a real X server. Each test starts a private Xvfb (when one is
// installed), so synthetic input of parallel tests never meets; without a
// DISPLAY at all the tests skip.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/encoding.h"
#include "platform/capture.h"
#include "platform/hotkeys.h"
#include "platform/input.h"
#include "platform/process.h"
#include "platform/test_util.h"
#include "platform/window.h"

// Last, and without its Status macro, which would hide ardun::Status.
#include <X11/XKBlib.h>
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/extensions/shape.h>
#undef Status

namespace ardun::platform {
namespace {

using namespace std::chrono_literals;
using testing::ScopedEnv;

// Polls `done` until it holds or a generous limit passes.
bool Eventually(const std::function<bool()>& done, std::chrono::milliseconds limit = 10s) {
  // The steady clock keeps a change of the system time from stretching or cutting the wait. The
  // condition is tried at least once, even with a limit of zero.
  auto end = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Gives each test a display and its own client connection, dpy_, separate from those the tested
// functions open. TearDown closes dpy_ before the members are destroyed, so the connection ends
// before display_ goes away.
class XTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why = display_.Start("1280x800x24");
    // Only a missing DISPLAY skips the test; a private server that fails to start is a failure.
    // Without Xvfb installed the reason is empty and the test runs on the session's display.
    if (why == "no X display") GTEST_SKIP() << why;
    ASSERT_EQ(why, "");
    // A null name makes Xlib read DISPLAY, so this has to follow Start, which points the variable
    // at the private server.
    dpy_ = XOpenDisplay(nullptr);
    ASSERT_NE(dpy_, nullptr);
  }
  void TearDown() override {
    // TearDown also runs after SetUp skipped or failed, when dpy_ may still be null.
    if (dpy_) XCloseDisplay(dpy_);
  }

  // A mapped window of this process with the given class, painted `colour`.
  Window MakeWindow(const char* cls, int x, int y, int w, int h, unsigned long colour,
                    long pid = getpid()) {
    Window win = XCreateSimpleWindow(dpy_, DefaultRootWindow(dpy_), x, y, w, h, 0, 0, colour);
    XClassHint hint{const_cast<char*>(cls), const_cast<char*>(cls)};
    XSetClassHint(dpy_, win, &hint);
    // The pid is a long because Xlib reads format-32 data as long. Passing another number makes
    // the window look like another program's.
    XChangeProperty(dpy_, win, XInternAtom(dpy_, "_NET_WM_PID", False), XA_CARDINAL, 32,
                    PropModeReplace, reinterpret_cast<unsigned char*>(&pid), 1);
    // Events are selected before the window is mapped; otherwise the Expose that the loop below
    // waits for could be missed and the wait would not end.
    XSelectInput(dpy_, win,
                 ExposureMask | ButtonPressMask | ButtonReleaseMask | KeyPressMask |
                     KeyReleaseMask | StructureNotifyMask);
    XMapWindow(dpy_, win);
    XEvent ev;
    do XWindowEvent(dpy_, win, ExposureMask, &ev);
    while (ev.type != Expose);
    XClearWindow(dpy_, win);
    XSync(dpy_, False);
    return win;
  }

  // Events for `win` that arrive until `done` holds for them (or 10 s pass).
  std::vector<XEvent> Collect(const std::function<bool(const std::vector<XEvent>&)>& done) {
    // Key and button events of any window on this connection are kept and other types dropped. On
    // a timeout the partial list is returned, so the caller's comparison shows what was missing.
    std::vector<XEvent> got;
    auto end = std::chrono::steady_clock::now() + 10s;
    while (!done(got) && std::chrono::steady_clock::now() < end) {
      while (XPending(dpy_)) {
        XEvent ev;
        XNextEvent(dpy_, &ev);
        // The server announces a changed keyboard map this way. Without the refresh, XLookupString
        // would translate later keys with the old map.
        if (ev.type == MappingNotify) XRefreshKeyboardMapping(&ev.xmapping);
        if (ev.type == KeyPress || ev.type == KeyRelease || ev.type == ButtonPress ||
            ev.type == ButtonRelease)
          got.push_back(ev);
      }
      std::this_thread::sleep_for(5ms);
    }
    return got;
  }

  testing::PrivateDisplay display_;
  Display* dpy_ = nullptr;
};

TEST_F(XTest, CaptureSeesAPaintedWindowAtTheRightScale) {
  MakeWindow("Painted", 100, 50, 200, 100, 0xff0000);
  auto cap = CaptureScreen();
  ASSERT_TRUE(cap) << cap.error().message();
  ASSERT_EQ(cap->image.width, 1280);
  ASSERT_EQ(cap->image.height, 800);
  auto px = [&](const Image& img, int x, int y) {
    // Pixels are four bytes each in rows without padding, so (x, y) starts at (y * width + x) * 4.
    const uint8_t* p = &img.rgba[(static_cast<size_t>(y) * img.width + x) * 4];
    return std::vector<int>{p[0], p[1], p[2], p[3]};
  };
  // The window covers x 100 to 299 and y 50 to 149, so x 150 is inside and x 99 is the last column
  // before its left edge.
  EXPECT_EQ(px(cap->image, 150, 80), (std::vector<int>{255, 0, 0, 255}));
  EXPECT_EQ(px(cap->image, 99, 80), (std::vector<int>{0, 0, 0, 255}));

  // 1280 / 640 gives the scale of 2, which also halves the height from 800 to 400.
  auto shot = CaptureScaled(640);
  ASSERT_TRUE(shot) << shot.error().message();
  EXPECT_EQ(shot->Scale, 2.0);
  EXPECT_EQ(shot->Width, 640);
  EXPECT_EQ(shot->Height, 400);
  EXPECT_EQ(shot->W, 1280);
  // Scaled (60, 30) maps back to the screen point (120, 60): inside the window.
  EXPECT_EQ(px(shot->image, 60, 30), (std::vector<int>{255, 0, 0, 255}));
  // Scaled column 49 stands for screen columns 98 and 99, so no red from column 100 may bleed into
  // it.
  EXPECT_EQ(px(shot->image, 49, 30), (std::vector<int>{0, 0, 0, 255}));

  // A limit wider than the screen must not enlarge the picture.
  auto unscaled = CaptureScaled(4000);
  ASSERT_TRUE(unscaled);
  EXPECT_EQ(unscaled->Scale, 1.0);
  EXPECT_EQ(unscaled->Width, 1280);

  auto jpeg = JPEGDataURL(shot->image, 70);
  ASSERT_TRUE(jpeg) << jpeg.error().message();
  const std::string prefix = "data:image/jpeg;base64,";
  ASSERT_EQ(jpeg->data_url.substr(0, prefix.size()), prefix);
  auto decoded = encoding::Base64Decode(jpeg->data_url.substr(prefix.size()));
  ASSERT_TRUE(decoded);
  EXPECT_EQ(*decoded, jpeg->bytes);
  // These two bytes are the start-of-image marker that opens a JPEG file.
  EXPECT_EQ(jpeg->bytes.substr(0, 2), "\xff\xd8");
}

TEST_F(XTest, ClickScrollAndTypingReachAWindow) {
  Window win = MakeWindow("Client", 0, 0, 400, 300, 0xffffff);
  // Key events go to the focused window, and a bare server has no window manager to set the focus.
  XSetInputFocus(dpy_, win, RevertToParent, CurrentTime);
  XSync(dpy_, False);

  ASSERT_TRUE(Click(120, 80, "right", true));
  ASSERT_TRUE(Click(10, 10, "Middle", false));  // only lower-case names choose
  ASSERT_TRUE(Scroll(-2));
  auto presses = [](const std::vector<XEvent>& evs) {
    std::vector<unsigned> b;
    for (const auto& e : evs)
      if (e.type == ButtonPress) b.push_back(e.xbutton.button);
    return b;
  };
  auto got = Collect([&](const auto& evs) { return presses(evs).size() >= 5; });
  // X numbers the buttons 1 left, 3 right and 5 wheel down. The double right click gives 3, 3;
  // "Middle" is not recognised and falls back to a single left click; Scroll(-2) gives two presses
  // of 5.
  EXPECT_EQ(presses(got), (std::vector<unsigned>{3, 3, 1, 5, 5}));
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0].xbutton.x, 120);
  EXPECT_EQ(got[0].xbutton.y, 80);

  ASSERT_TRUE(TypeText("aB\né€"));
  ASSERT_TRUE(KeyCombo("ctrl + shift + s"));
  auto keys = Collect([](const auto& evs) { return evs.size() >= 16; });
  // Pressed keysyms, and releases of Control and S (marked with a high bit).
  constexpr KeySym kUp = 1ul << 31;
  // The expected 0x10020ac is 0x1000000 plus the code point 0x20AC of the euro sign. Bit 31 lies
  // above every keysym expected here, so a marked release cannot be mistaken for a press.
  std::vector<KeySym> typed;
  for (auto& e : keys) {
    KeySym ks = NoSymbol;
    char buf[8];
    XLookupString(&e.xkey, buf, sizeof buf, &ks, nullptr);
    if (e.type == KeyPress) typed.push_back(ks);
    // A released S reads as s or S depending on whether Shift is still down, so both are recorded
    // as S.
    if (e.type == KeyRelease && (ks == XK_Control_L || ks == XK_s || ks == XK_S))
      typed.push_back((ks == XK_Control_L ? XK_Control_L : XK_S) | kUp);
  }
  // Shift is pressed around the capital B; é is Latin-1, € a Unicode keysym;
  // S is released before Control.
  EXPECT_EQ(typed,
            (std::vector<KeySym>{XK_a, XK_Shift_L, XK_B, XK_Return, XK_eacute, 0x10020ac,
                                 XK_Control_L, XK_Shift_L, XK_S, XK_S | kUp, XK_Control_L | kUp}));
}

TEST_F(XTest, HitAreasShapeTheInputRegion) {
  Window win = MakeWindow(std::string(kWidgetWindowClass).c_str(), 10, 10, 200, 150, 0x00ff00);
  // The third area has no width and must add nothing to the shape.
  std::vector<HitArea> areas = {
      {{5, 5, 50, 40}, false}, {{100, 60, 80, 80}, true}, {{0, 0, 0, 10}, false}};
  ASSERT_TRUE(SetHitAreas(kWidgetWindowClass, areas));
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(dpy_, win, ShapeInput, &count, &ordering);
  // The server may return the same region cut into different rectangles, so both lists are painted
  // onto a 200 × 150 bitmap and compared by pixel. Clamping to the window keeps every index inside
  // the bitmap.
  auto raster = [](auto&& each) {
    std::vector<bool> bits(200 * 150);
    each([&](int x, int y, int w, int h) {
      for (int yy = std::max(0, y); yy < std::min(150, y + h); ++yy)
        for (int xx = std::max(0, x); xx < std::min(200, x + w); ++xx) bits[yy * 200 + xx] = true;
    });
    return bits;
  };
  auto have = raster([&](auto fill) {
    for (int i = 0; i < count; ++i) fill(rects[i].x, rects[i].y, rects[i].width, rects[i].height);
  });
  if (rects) XFree(rects);
  auto want = raster([&](auto fill) {
    for (const Rect& r : HitRectangles(areas)) fill(r.X, r.Y, r.W, r.H);
  });
  EXPECT_EQ(have, want);
  // The index is y * 200 + x, so the four probes are the points (10,10), (140,100), (101,61) and
  // (20,120).
  EXPECT_TRUE(have[10 * 200 + 10]);    // inside the rectangle
  EXPECT_TRUE(have[100 * 200 + 140]);  // centre of the ellipse
  EXPECT_FALSE(have[61 * 200 + 101]);  // corner of the ellipse's box
  EXPECT_FALSE(have[120 * 200 + 20]);

  ASSERT_TRUE(SetHitAreas(kWidgetWindowClass, {}));
  rects = XShapeGetRectangles(dpy_, win, ShapeInput, &count, &ordering);
  // The count is asserted first because the lines below read rects[0].
  ASSERT_EQ(count, 1);
  EXPECT_EQ(rects[0].width, 1);
  EXPECT_EQ(rects[0].height, 1);
  XFree(rects);
}

TEST_F(XTest, GeometryBoundsAndToolWindow) {
  // Another program's window of the same class is never touched.
  MakeWindow("Shared", 0, 0, 50, 50, 0, getpid() + 100000);
  // The class matches and only the process id differs, so it is the ownership test that refuses
  // this window.
  EXPECT_FALSE(GetWindowGeom("Shared"));
  EXPECT_FALSE(SetHitAreas("Shared", {}));

  Window win = MakeWindow("Mine", 20, 30, 300, 200, 0);
  auto g = GetWindowGeom("Mine");
  ASSERT_TRUE(g);
  // With no frame extents and no _NET_WORKAREA, as on a bare Xvfb, the outer rectangle is the
  // window itself and the work area is the full monitor.
  EXPECT_EQ(g->Window, (Rect{20, 30, 300, 200}));
  EXPECT_EQ(g->Work, (Rect{0, 0, 1280, 800}));
  EXPECT_EQ(g->Scale, 1.0);

  // 144 / 96 gives the scale of 1.5. The XSync below puts the property on the server before
  // GetWindowGeom opens its own connection and reads it.
  std::string res = "Xft.dpi:\t144\n";
  XChangeProperty(dpy_, DefaultRootWindow(dpy_), XA_RESOURCE_MANAGER, XA_STRING, 8, PropModeReplace,
                  reinterpret_cast<const unsigned char*>(res.data()), static_cast<int>(res.size()));
  XSync(dpy_, False);
  EXPECT_EQ(GetWindowGeom("Mine")->Scale, 1.5);

  EXPECT_FALSE(SetWindowBounds("Mine", 0, 0, 0, 100));
  // 8193 is the first width above the limit.
  EXPECT_FALSE(SetWindowBounds("Mine", 0, 0, 8193, 100));
  auto applied = SetWindowBounds("Mine", 1200, 10, 300, 200);
  ASSERT_TRUE(applied);
  // 1200 + 300 would pass the right edge at 1280, so x moves back to 1280 - 300 = 980 while y and
  // the size stay.
  EXPECT_EQ(*applied, (Rect{980, 10, 300, 200}));
  EXPECT_TRUE(Eventually([&] { return GetWindowGeom("Mine")->Window == *applied; }));
  // 5000 is within the accepted range but larger than the work area, so the size shrinks to fit.
  EXPECT_EQ(*SetWindowBounds("Mine", 0, 0, 5000, 5000), (Rect{0, 0, 1280, 800}));

  ASSERT_TRUE(MakeToolWindow("Mine"));
  ASSERT_TRUE(DisableNonClientDraw("Mine"));
  Atom type;
  int format;
  unsigned long n, after;
  unsigned char* data = nullptr;
  ASSERT_EQ(XGetWindowProperty(dpy_, win, XInternAtom(dpy_, "_NET_WM_STATE", False), 0, 16, False,
                               XA_ATOM, &type, &format, &n, &after, &data),
            Success);
  // Atom is an unsigned long, the same width as the items Xlib returns for format 32, so they can
  // be copied directly. The copy is made before XFree releases them.
  std::vector<Atom> states(reinterpret_cast<Atom*>(data), reinterpret_cast<Atom*>(data) + n);
  XFree(data);
  EXPECT_NE(std::find(states.begin(), states.end(),
                      XInternAtom(dpy_, "_NET_WM_STATE_SKIP_TASKBAR", False)),
            states.end());
  EXPECT_NE(
      std::find(states.begin(), states.end(), XInternAtom(dpy_, "_NET_WM_STATE_ABOVE", False)),
      states.end());
}

// Counts calls per action under a lock, so the callback may run on a different thread from the
// test that reads the counts. Asking for an action that has not fired gives 0.
class Fired {
 public:
  void operator()(const std::string& action) {
    std::lock_guard lock(mu_);
    ++count_[action];
  }
  int Count(const std::string& action) {
    std::lock_guard lock(mu_);
    return count_[action];
  }

 private:
  std::mutex mu_;
  std::map<std::string, int> count_;
};

TEST_F(XTest, HotkeyFiresOncePerPressDespiteAutoRepeat) {
  // Fast auto-repeat, so holding the keys for a moment repeats many times.
  XkbSetAutoRepeatRate(dpy_, XkbUseCoreKbd, 50, 20);
  XAutoRepeatOn(dpy_);
  // The callback holds its own shared_ptr, so the counter exists for as long as the callback does.
  auto fired = std::make_shared<Fired>();
  auto hk = NewHotkeys([fired](const std::string& a) { (*fired)(a); });
  ASSERT_TRUE(hk) << hk.error().message();
  // The spaces make "Ctrl + K" invalid here, and it is returned under its action with the text
  // unchanged. An empty combination is not reported as failed.
  auto failed = (*hk)->Set({{"open", "Ctrl+Alt+K"}, {"bad", "Ctrl + K"}, {"none", ""}});
  EXPECT_EQ(failed, (std::map<std::string, std::string>{{"bad", "Ctrl + K"}}));

  auto press = [&](bool numlock) {
    auto code = [&](KeySym ks) { return XKeysymToKeycode(dpy_, ks); };
    // Num Lock is a toggle, so one tap before the combination switches it on and another
    // afterwards switches it back. While on, it adds a modifier bit to the key event, which a grab
    // for Ctrl+Alt alone would not match.
    if (numlock)
      XTestFakeKeyEvent(dpy_, code(XK_Num_Lock), True, 0),
          XTestFakeKeyEvent(dpy_, code(XK_Num_Lock), False, 0);
    XTestFakeKeyEvent(dpy_, code(XK_Control_L), True, 0);
    XTestFakeKeyEvent(dpy_, code(XK_Alt_L), True, 0);
    XTestFakeKeyEvent(dpy_, code(XK_k), True, 0);
    XSync(dpy_, False);
    // Repeats start after 50 ms and come every 20 ms, so this hold produces about 17 of them.
    std::this_thread::sleep_for(400ms);  // held: the server repeats the key
    XTestFakeKeyEvent(dpy_, code(XK_k), False, 0);
    XTestFakeKeyEvent(dpy_, code(XK_Alt_L), False, 0);
    XTestFakeKeyEvent(dpy_, code(XK_Control_L), False, 0);
    if (numlock)
      XTestFakeKeyEvent(dpy_, code(XK_Num_Lock), True, 0),
          XTestFakeKeyEvent(dpy_, code(XK_Num_Lock), False, 0);
    XSync(dpy_, False);
  };
  press(false);
  ASSERT_TRUE(Eventually([&] { return fired->Count("open") >= 1; }));
  press(true);  // Num Lock on must not hide the combination
  ASSERT_TRUE(Eventually([&] { return fired->Count("open") >= 2; }));
  // The extra wait gives a surplus call time to arrive; without it the exact count could pass too
  // early.
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(fired->Count("open"), 2);

  (*hk)->Close();
  (*hk)->Close();
  // After two calls to Close, Set still returns and reports no failed combination.
  EXPECT_TRUE((*hk)->Set({{"open", "Ctrl+Alt+K"}}).empty());
}

TEST_F(XTest, CombinationHeldByAnotherClientIsReportedAndOthersStillWork) {
  KeyCode j = XKeysymToKeycode(dpy_, XK_j);
  // The test's own connection plays the other client. X lets one client at a time grab a given key
  // and modifiers on a window, and the XSync below makes sure this grab is in place before
  // NewHotkeys tries the same one.
  XGrabKey(dpy_, j, ControlMask | ShiftMask, DefaultRootWindow(dpy_), False, GrabModeAsync,
           GrabModeAsync);
  XSync(dpy_, False);
  auto fired = std::make_shared<Fired>();
  auto hk = NewHotkeys([fired](const std::string& a) { (*fired)(a); });
  ASSERT_TRUE(hk) << hk.error().message();
  auto failed = (*hk)->Set({{"taken", "Ctrl+Shift+J"}, {"free", "Ctrl+Shift+L"}});
  EXPECT_EQ(failed, (std::map<std::string, std::string>{{"taken", "Ctrl+Shift+J"}}));

  // KeyCombo takes lower-case names while the hotkey was registered as "Ctrl+Shift+L"; both mean
  // the same keys.
  ASSERT_TRUE(KeyCombo("ctrl+shift+l"));
  EXPECT_TRUE(Eventually([&] { return fired->Count("free") == 1; }));

  // A new map replaces the old one: the freed combination no longer fires.
  EXPECT_TRUE((*hk)->Set({{"other", "Alt+F5"}}).empty());
  ASSERT_TRUE(KeyCombo("ctrl+shift+l"));
  ASSERT_TRUE(KeyCombo("alt+f5"));
  // Alt+F5 is sent after the freed combination, so once it has fired the earlier keys have had
  // their turn and the count checked below is meaningful.
  EXPECT_TRUE(Eventually([&] { return fired->Count("other") == 1; }));
  EXPECT_EQ(fired->Count("free"), 1);
}

// A plain TEST, because the XTest fixture would skip when there is no display, which is the very
// case under test.
TEST(Headless, XCallsFailClearlyWithoutADisplay) {
  ScopedEnv no_display("DISPLAY", std::nullopt);
  auto cap = CaptureScreen();
  ASSERT_FALSE(cap);
  EXPECT_EQ(cap.error().message(), "no X display is available (DISPLAY is not set)");
  EXPECT_FALSE(CaptureScaled(100));
  EXPECT_FALSE(VirtualScreen());
  EXPECT_FALSE(MoveMouse(1, 1));
  EXPECT_FALSE(PointerPosition());
  EXPECT_FALSE(Click(1, 1, "left", false));
  EXPECT_FALSE(Scroll(1));
  EXPECT_FALSE(TypeText("a"));
  EXPECT_FALSE(KeyCombo("ctrl+c"));
  // The null callback is never called, since no hotkey object is created.
  auto hk = NewHotkeys(nullptr);
  ASSERT_FALSE(hk);
  EXPECT_EQ(hk.error().message(), "hotkeys: no X display is available (DISPLAY is not set)");
  // The window functions carry no error text, so only their empty or false answers can be checked.
  EXPECT_FALSE(GetWindowGeom(kWidgetWindowClass));
  EXPECT_FALSE(SetHitAreas(kWidgetWindowClass, {}));
  EXPECT_FALSE(WorkAreaFor({0, 0, 10, 10}));
}

}  // namespace
}  // namespace ardun::platform
