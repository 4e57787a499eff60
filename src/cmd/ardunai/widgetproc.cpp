/*
 * Runs the floating widget's window in its own process and carries its page's calls to the main
 * process over loopback HTTP. RunWidget takes the address and token from the environment, opens
 * the window and binds the page to Dispatch, which works on the window itself or passes a named
 * call to WidgetBridge::Call. Meanwhile a relay thread sits in WidgetBridge::Events, forwards the
 * main process's event stream to the page and closes the window once that process stays
 * unreachable. One mutex guards both the idle HTTP clients and the pointer to the streaming one.
 * Cancel needs that pointer to break a blocked read, so it must run before the relay is joined.
 */
#include "cmd/ardunai/widgetproc.h"

#include <httplib.h>
#include <stdlib.h>
#include <string.h>

#include <cstdio>
#include <thread>

#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "platform/datadir.h"
#include "platform/desktop.h"
#include "platform/window.h"
#include "rpc/server.h"
#include "store/files.h"
#include "webview/webview.h"

namespace ardun::shell {

// ---- Hand-over.

Result<HandOver> ReadHandOver() {
  HandOver h;
  if (const char* v = std::getenv("ARDUN_IPC")) h.address = v;
  if (char* v = std::getenv("ARDUN_IPC_TOKEN")) {
    h.token = v;
    // The environment block stays readable in /proc/PID/environ after
    // unsetenv; overwrite the value there too.
    ::memset(v, 0, ::strlen(v));
  }
  ::unsetenv("ARDUN_IPC_TOKEN");
  if (const char* v = std::getenv("ARDUN_PARENT")) {
    char* end = nullptr;
    long n = std::strtol(v, &end, 10);
    // The parent is optional: "77" gives 77, while "x7", "7x" or "0" leave the field untouched and
    // the hand-over can still succeed.
    if (end != v && *end == '\0' && n > 0 && n <= INT32_MAX) h.parent = static_cast<pid_t>(n);
  }
  size_t colon = h.address.rfind(':');
  bool ok = colon != std::string::npos && h.address.substr(0, colon) == "127.0.0.1" &&
            colon + 1 < h.address.size() && h.token.size() == 64;
  if (!ok) return Error("bad hand-over from the main process");
  return h;
}

// ---- The bridge's calls.

namespace {

// Used as the socket's read and write timeout, so it bounds each wait for data rather than the
// call's total time.
std::chrono::seconds DeadlineFor(std::string_view method) {
  if (method == "Send") return std::chrono::seconds(900);
  if (method == "TTSSpeak" || method == "Transcribe" || method == "VoiceListenOnce")
    return std::chrono::seconds(90);
  return std::chrono::seconds(120);
}

constexpr std::string_view kNotResponding = "Ardun is not responding";

}  // namespace

WidgetBridge::WidgetBridge(HandOver h) : h_(std::move(h)) {}

WidgetBridge::~WidgetBridge() = default;

// Hands out the most recently returned client, or a new one when none is idle. Ownership moves to
// the caller, so two concurrent calls never share a connection.
std::unique_ptr<httplib::Client> WidgetBridge::take() {
  {
    std::lock_guard lock(mu_);
    if (!idle_.empty()) {
      auto c = std::move(idle_.back());
      idle_.pop_back();
      return c;
    }
  }
  auto c = std::make_unique<httplib::Client>("http://" + h_.address);
  c->set_connection_timeout(std::chrono::seconds(3));
  c->set_keep_alive(true);
  return c;
}

// Takes back a client whose exchange completed. With four already idle, the extra one is destroyed
// and its connection closes.
void WidgetBridge::give(std::unique_ptr<httplib::Client> c) {
  std::lock_guard lock(mu_);
  if (idle_.size() < 4) idle_.push_back(std::move(c));
}

// Returns the JSON text of the answer's "result", or an error to show in the page. Both checks
// come before a client is taken, so a refused call causes no traffic and is not counted in
// requests_.
Result<std::string> WidgetBridge::Call(std::string_view method, std::string_view args) {
  if (!rpc::WidgetMethods().contains(method))
    return Error("not available in the widget: " + std::string(method));
  if (args.size() > kMaxArgs) return Error("request too large");
  // Done before the request goes out, so the permission is in place when the main process handles
  // it. An unknown parent (0) skips it.
  if (method == "WidgetShowMain" && h_.parent > 0) platform::AllowForeground(h_.parent);
  std::string body = args.empty() ? "[]" : std::string(args);

  auto client = take();
  auto deadline = DeadlineFor(method);
  // Set on every call because a pooled client keeps its last values: after a "Send" it would
  // otherwise make a "Transcribe" wait up to 900 seconds instead of 90.
  client->set_read_timeout(deadline);
  client->set_write_timeout(deadline);
  httplib::Headers headers = {{"X-Ardun-Token", h_.token}};
  std::string answer;
  bool too_long = false;
  ++requests_;
  httplib::Request req;
  req.method = "POST";
  req.path = "/api/" + std::string(method);
  req.headers = headers;
  req.body = std::move(body);
  req.set_header("Content-Type", "application/json");
  // Collects the body whatever the status. The size is checked before appending, so the answer
  // never grows past kMaxAnswer; returning false aborts the transfer, and too_long then tells this
  // case from a lost connection.
  req.content_receiver = [&](const char* data, size_t n, uint64_t, uint64_t) {
    if (answer.size() + n > kMaxAnswer) {
      too_long = true;
      return false;
    }
    answer.append(data, n);
    return true;
  };
  httplib::Response res;
  httplib::Error err = httplib::Error::Success;
  bool sent = client->send(req, res, err);
  // The client is not given back here: it is destroyed on return, so a broken or half-read
  // connection cannot reach a later call.
  if (!sent || too_long) {
    if (too_long) return Error("bad response from Ardun");
    return Error(std::string(kNotResponding));
  }
  give(std::move(client));
  // A refusal carries its reason as plain text, not JSON: "not allowed\n" becomes the error "not
  // allowed".
  if (res.status != 200) return Error(std::string(text::TrimSpace(answer)));
  auto j = json::Parse(answer);
  if (!j || !j->is_object()) return Error("bad response from Ardun");
  std::string error;
  // A missing, null or empty "error" means success; a value of another type makes the whole answer
  // malformed.
  if (auto e = j->find("error"); e != j->end() && !e->is_null()) {
    if (!e->is_string()) return Error("bad response from Ardun");
    error = e->get<std::string>();
  }
  if (!error.empty()) return Error(error);
  auto r = j->find("result");
  return r == j->end() ? std::string("null") : json::Dump(*r);
}

// ---- The relay.

void WidgetBridge::Cancel() {
  // The flag is set before the lock is taken. Events tests it under the same lock before
  // publishing its client, so either Events sees the flag or this call finds the client to stop.
  cancel_ = true;
  std::lock_guard lock(mu_);
  if (live_ != nullptr) live_->stop();
}

// Blocks the calling thread, which also runs emit. Returns true after kMaxFailures passes in a row
// without a stream, false when cancelled; the flag is not reset here, so a cancelled bridge stays
// cancelled.
bool WidgetBridge::Events(const EmitFn& emit, std::chrono::milliseconds retry) {
  const std::atomic<bool>& stop = cancel_;
  int failures = 0;
  while (!stop) {
    httplib::Client c("http://" + h_.address);
    {
      std::lock_guard lock(mu_);
      if (stop) return false;
      live_ = &c;
    }
    c.set_connection_timeout(std::chrono::seconds(3));
    // The stream may stay quiet for long; the main process going away closes
    // the connection, which ends the read at once.
    c.set_read_timeout(std::chrono::hours(24 * 365));
    std::string line;
    bool streamed = false;
    ++requests_;
    c.Get(
        "/events", {{"X-Ardun-Token", h_.token}},
        [&](const httplib::Response& r) {
          // Another status aborts the request and counts as a failed pass. The connected event
          // therefore goes out once per accepted stream, reconnections included.
          if (r.status != 200) return false;
          streamed = true;
          emit("widget:connected", "true");
          return true;
        },
        [&](const char* data, size_t n) {
          // Chunks may split a line anywhere, so the partial line lives outside this callback:
          // "da" followed by "ta: {...}\n" still yields one event.
          for (size_t i = 0; i < n; ++i) {
            if (stop) return false;
            char ch = data[i];
            if (ch != '\n') {
              if (line.size() >= kMaxLine) return false;  // ends the stream
              line.push_back(ch);
              continue;
            }
            if (!line.empty() && line.back() == '\r') line.pop_back();
            // Each data line is taken as one complete event. Comments, blank lines, other fields
            // and undecodable data are dropped without ending the stream.
            if (line.starts_with("data: ")) {
              auto j = json::Parse(std::string_view(line).substr(6));
              if (j && j->is_object()) {
                auto name = j->find("name");
                if (name != j->end() && name->is_string()) {
                  std::string nm = name->get<std::string>();
                  if (!nm.empty() && nm.size() <= 64) {
                    auto d = j->find("data");
                    emit(nm, d == j->end() ? std::string("null") : json::Dump(*d));
                  }
                }
              }
            }
            line.clear();
          }
          return true;
        });
    {
      std::lock_guard lock(mu_);
      // Cleared under the lock before the client goes out of scope, so Cancel cannot call stop()
      // on a destroyed object.
      live_ = nullptr;
    }
    // The reset precedes the increment below, so the pass whose stream just ended already counts
    // as the first failure; kMaxFailures - 1 more give up.
    if (streamed) failures = 0;
    if (stop) return false;
    if (++failures >= kMaxFailures) return true;
    for (auto slept = std::chrono::milliseconds(0); slept < retry && !stop;
         slept += std::chrono::milliseconds(20)) {
      // Sleeps in slices so that a cancel is noticed within about 20 ms. A retry of 5 ms sleeps
      // once for 5 ms; one of 50 ms takes three slices, 60 ms.
      std::this_thread::sleep_for(std::min(std::chrono::milliseconds(20), retry));
    }
  }
  return false;
}

// Keeps the first 16 plausible areas in their order. Rejected ones do not use up a place: three
// bad areas followed by 17 good ones leave the first 16 good ones.
std::vector<platform::HitArea> KeepHitAreas(const std::vector<platform::HitArea>& areas) {
  std::vector<platform::HitArea> kept;
  for (const auto& a : areas) {
    if (kept.size() == 16) break;
    const auto& r = a.R;
    if (r.W < 1 || r.W > 4096 || r.H < 1 || r.H > 4096) continue;
    if (r.X < -512 || r.X > 8192 || r.Y < -512 || r.Y > 8192) continue;
    kept.push_back(a);
  }
  return kept;
}

// ---- The window.

namespace {

constexpr int kWidth = 168, kHeight = 196;

// The embedded pages with "index.html" opening the widget page.
class WidgetFS final : public webview::AssetFS {
 public:
  explicit WidgetFS(std::shared_ptr<const webview::AssetFS> base) : base_(std::move(base)) {}
  Result<webview::Asset> Open(std::string_view name) const override {
    return base_->Open(name == "index.html" ? "widget.html" : name);
  }

 private:
  std::shared_ptr<const webview::AssetFS> base_;
};

// The platform's geometry of the widget window; when it cannot find the
// window, where the shell's window is, with the whole current screen as the
// work area.
platform::WindowGeom Geom(webview::Window* win) {
  if (auto g = platform::GetWindowGeom(platform::kWidgetWindowClass)) return *g;
  platform::WindowGeom g;
  g.Scale = 1;
  if (win) {
    if (auto p = win->GetPlacement()) {
      g.Window = {p->x, p->y, p->w, p->h};
      g.Work = {0, 0, p->screen_w, p->screen_h};
    }
  }
  return g;
}

template <class T>
std::string Dump(const T& v) {
  Json j = v;
  return json::Dump(j);
}

// One bound call of the widget page.
void Dispatch(WidgetBridge& bridge, webview::Window* win, const std::string& method,
              const std::string& argv, const webview::Reply& reply) {
  // The arguments arrive as one JSON array, read by position. Every branch below must answer
  // through reply, including those that return early.
  auto args = json::Parse(argv);
  if (!args || !args->is_array()) {
    reply(Error("bad arguments"));
    return;
  }
  const Json& a = *args;
  try {
    if (method == "Call") {
      // A missing or non-string argument becomes "". The bridge then refuses an empty method name,
      // and sends an empty body as "[]".
      std::string m = a.size() > 0 && a[0].is_string() ? a[0].get<std::string>() : "";
      std::string body = a.size() > 1 && a[1].is_string() ? a[1].get<std::string>() : "";
      auto r = bridge.Call(m, body);
      if (!r) {
        reply(r.error());
        return;
      }
      reply(std::move(*r));  // decoded once, by the page runtime, like every answer
    } else if (method == "Show") {
      platform::MakeToolWindow(platform::kWidgetWindowClass);
      platform::DisableNonClientDraw(platform::kWidgetWindowClass);
      win->Show();
      // The shell maps the window on its own thread; the page places the
      // window right after this answer, which the mapping would undo.
      for (int i = 0; i < 100 && !platform::WindowMapped(platform::kWidgetWindowClass); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      // Reached after at most 100 waits of 20 ms, about two seconds, even if the window was never
      // seen mapped.
      win->SetKeepAbove(true);
      // Showing may restore the window's styles; apply them once more.
      platform::MakeToolWindow(platform::kWidgetWindowClass);
      platform::DisableNonClientDraw(platform::kWidgetWindowClass);
      reply(std::string("null"));
    } else if (method == "Hide") {
      win->Hide();
      reply(std::string("null"));
    } else if (method == "Geom") {
      reply(Dump(Geom(win)));
    } else if (method == "SetBounds") {
      int v[4] = {0, 0, 0, 0};
      for (size_t i = 0; i < 4; ++i) {
        // Fractions are cut off, so 168.9 becomes 168. A missing or non-numeric value stays 0,
        // which for a width or height fails the range check below.
        if (i < a.size() && a[i].is_number()) v[i] = static_cast<int>(a[i].get<double>());
      }
      if (v[2] < 60 || v[2] > 4000 || v[3] < 60 || v[3] > 4000) {
        // A size out of range moves nothing; the page gets the current rectangle back instead of
        // an error.
        reply(Dump(Geom(win).Window));
        return;
      }
      if (auto r =
              platform::SetWindowBounds(platform::kWidgetWindowClass, v[0], v[1], v[2], v[3])) {
        reply(Dump(*r));
        return;
      }
      // The platform could not place it: the shell places it at the wished
      // rectangle fitted into the screen.
      platform::Rect fitted = platform::ClampRect({v[0], v[1], v[2], v[3]}, Geom(win).Work);
      win->SetPlacement(fitted.X, fitted.Y, fitted.W, fitted.H);
      reply(Dump(fitted));
    } else if (method == "SetHitAreas") {
      std::vector<platform::HitArea> areas;
      // An absent or non-array argument gives an empty list, which is still passed to the platform
      // rather than refused.
      if (a.size() > 0 && a[0].is_array()) areas = a[0].get<std::vector<platform::HitArea>>();
      auto kept = KeepHitAreas(areas);
      platform::SetHitAreas(platform::kWidgetWindowClass, kept);
#if defined(ARDUN_DEVELOPER) && ARDUN_DEVELOPER
      // Test hooks: the window tests compare the input shape with what was sent.
      if (const char* hooks = std::getenv("ARDUN_TEST_HOOKS"); hooks != nullptr && *hooks != '\0') {
        if (auto dir = platform::DataDir()) {
          // Writes the filtered list, the same one the platform was given, not the page's raw
          // input.
          Json j = kept;
          (void)store::atomicWrite(*dir + "/test-widget-hits.json", json::Dump(j));
        }
      }
#endif
      reply(std::string("null"));
    } else if (method == "Clipboard") {
      auto t = win->ClipboardText();
      if (!t) {
        reply(t.error());
        return;
      }
      // The cut applies to the text before it is quoted as a JSON string, so escapes can make the
      // answer longer than 20000 bytes.
      reply(json::Dump(Json(std::string(utf8::CutBytes(*t, 20000)))));
    } else {
      reply(Error("no such method"));
    }
  } catch (const std::exception&) {
    // A conversion that throws, such as a hit area of the wrong form, becomes an answer to the
    // page instead of escaping into the window's code.
    reply(Error("bad arguments"));
  }
}

}  // namespace

int RunWidget(const std::vector<std::string>& args) {
  auto h = ReadHandOver();
  if (!h) {
    std::fprintf(stderr, "Ardun widget: %s\n", h.error().message().c_str());
    return kExitBadHandOver;
  }
  // Declared before the window and the relay thread, which both use it by reference, so it is
  // destroyed after them.
  WidgetBridge bridge(*h);
  auto dist = webview::DistFS();
  if (!dist || !dist->Open("widget.html")) {
    std::fprintf(stderr, "Ardun widget: the embedded pages are missing\n");
    return kExitNoAssets;
  }

  std::thread relay;
  // The dispatch callback captures this variable by reference and reads it at each call; it is
  // filled in once the window exists, before Run.
  webview::Window* window = nullptr;

  webview::Options o;
  o.title = "Ardun widget";
  o.width = kWidth;
  o.height = kHeight;
  // Frameless, so the user has no border to resize it by; resizable for the
  // window manager, which would otherwise refuse the page's own sizes.
  o.resizable = true;
  o.start = webview::StartState::kHidden;
  o.background = {0, 0, 0, 0};
  o.translucent = true;
  o.keep_above = true;
  o.tool_window = true;
  o.wm_class = std::string(platform::kWidgetWindowClass);
  o.context_menu = false;
  if (auto dir = platform::CreateDataDir()) o.profile_dir = *dir + "/webview-widget";
  o.assets = std::make_shared<WidgetFS>(dist);
  o.start_page = "widget.html";
  o.bound_name = "WidgetBridge";
  // These names must match the branches in Dispatch: a new method needs an entry in both places.
  o.methods = {"Call", "Show", "Hide", "Geom", "SetBounds", "SetHitAreas", "Clipboard"};
  o.dispatch = [&](const std::string& method, const std::string& argv, webview::Reply reply) {
    Dispatch(bridge, window, method, argv, reply);
  };
  o.instance_id = std::string(kWidgetInstanceID);
  o.args = args;
  o.on_startup = [&](webview::Window& w) {
    // The thread holds references to the window and the bridge, so it must be joined before either
    // is destroyed.
    relay = std::thread([&bridge, &w] {
      bool gone =
          bridge.Events([&w](std::string_view name, std::string_view json) { w.Emit(name, json); });
      // The main process is gone (or never answered): the widget ends.
      if (gone) w.Close();
    });
  };
  o.on_shutdown = [&] { bridge.Cancel(); };

  webview::Window win(std::move(o));
  window = &win;
  auto end = win.Run();
  // Repeats the shutdown hook's cancel in case Run returned without that hook; without a cancel,
  // the join could wait on a quiet stream. A second cancel does no harm.
  bridge.Cancel();
  if (relay.joinable()) relay.join();
  // Checked only after the join, because returning with the thread still joinable would terminate
  // the process.
  if (!end) {
    std::fprintf(stderr, "Ardun widget: %s\n", end.error().message().c_str());
    return kExitNoWindow;
  }
  // Both an ordinary close and the loss of the main process end here with 0.
  return 0;
}

}  // namespace ardun::shell
