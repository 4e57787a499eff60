// Entry point of the desktop program's main process: builds the application
// core, runs the main window over it and stops both when the window closes.
//
// The core is built by the start-up hook, on a worker, while the web process
// starts and loads the page, so its construction (database, vault, memory,
// ...) stays off the way to the first paint. It is built only once the window
// holds the single-instance lock: a second launch hands over and never opens
// the database the running instance is using. Bound calls wait for it.
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "base/context.h"
#include "base/json.h"
#include "cmd/ardunai/shell.h"
#include "cmd/ardunai/widgethost.h"
#include "cmd/ardunai/widgetproc.h"
#include "platform/datadir.h"
#include "rpc/event_hub.h"
#include "rpc/method_table.h"
#include "store/files.h"
#include "webview/webview.h"

namespace ardun::shell {
namespace {

// The core as it is being built: filled once by the building thread.
class CoreSlot {
 public:
  void Set(Result<std::unique_ptr<app::App>> built) {
    std::lock_guard lock(mu_);
    if (built) {
      app_ = std::move(*built);
      table_ = MakeMethods(app_.get());
    } else {
      error_ = built.error().message();
    }
    done_ = true;
    cv_.notify_all();
  }
  // Waits for the build; null when it failed.
  app::App* Wait() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return done_; });
    return app_.get();
  }
  // The core when it is built, without waiting.
  app::App* Peek() {
    std::lock_guard lock(mu_);
    return app_.get();
  }
  // REQUIRES: Wait returned non-null.
  const rpc::Table& table() const { return *table_; }
  const std::string& error() const { return error_; }
  std::unique_ptr<app::App> Take() {
    std::lock_guard lock(mu_);
    table_.reset();
    return std::move(app_);
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool done_ = false;
  std::unique_ptr<app::App> app_;
  std::unique_ptr<rpc::Table> table_;
  std::string error_;
};

#if defined(ARDUN_DEVELOPER) && ARDUN_DEVELOPER
// Test hooks of the developer build (ARDUN_TEST_HOOKS set): the start page
// gets one module that reports to the process when it runs and once the
// facade's Init answered (and when "app:closing" arrives), as lines
// "hook <realtime ns> <text>" on standard output (and "core built in N ms"),
// and the RPC address and token go to "test-hooks.json" (0600) in the data
// folder.
constexpr std::string_view kHookMethod = "TestHookReport";
constexpr std::string_view kHookScript =
    "API.TestHookReport('loaded');\n"
    "__ardunRT.on('app:closing', (v) => API.TestHookReport('closing ' + JSON.stringify(v)));\n"
    "let text = 'init none';\n"
    "try {\n"
    "  if (typeof API.Init === 'function') text = 'init ' + JSON.stringify(await API.Init());\n"
    "} catch (e) {\n"
    "  text = 'init error ' + String((e && e.message) || e);\n"
    "}\n"
    "API.TestHookReport(text.slice(0, 200));\n";

bool HooksOn() {
  const char* v = std::getenv("ARDUN_TEST_HOOKS");
  return v != nullptr && *v != '\0';
}

class HookedFS final : public webview::AssetFS {
 public:
  explicit HookedFS(std::shared_ptr<const webview::AssetFS> base) : base_(std::move(base)) {}
  Result<webview::Asset> Open(std::string_view name) const override {
    if (name == "__hooks.js") return webview::Asset{kHookScript, webview::MimeType(name), nullptr};
    auto a = base_->Open(name);
    if (!a || name != "index.html") return a;
    auto page = std::make_shared<std::string>(a->data);
    size_t at = page->rfind("</body>");
    page->insert(at == std::string::npos ? page->size() : at,
                 "<script type=\"module\" src=\"__hooks.js\"></script>");
    return webview::Asset{*page, a->mime, page};
  }

 private:
  std::shared_ptr<const webview::AssetFS> base_;
};

void HookReport(const std::string& args) {
  std::string text = "?";
  if (auto j = json::Parse(args); j && j->is_array() && !j->empty() && (*j)[0].is_string())
    text = (*j)[0].get<std::string>();
  timespec ts{};
  clock_gettime(CLOCK_REALTIME, &ts);
  std::printf("hook %lld %s\n", static_cast<long long>(ts.tv_sec) * 1000000000LL + ts.tv_nsec,
              text.c_str());
  std::fflush(stdout);
}

void WriteHookFile(const std::string& dir, const Shell& shell) {
  Json j = {{"address", shell.address()}, {"token", shell.token()}};
  (void)store::atomicWrite(dir + "/test-hooks.json", json::Dump(j));
}
#else
bool HooksOn() { return false; }
#endif

int Main(const std::vector<std::string>& args) {
  Flags flags = ParseArgs(args);
  if (flags.widget) return RunWidget(args);

  // The data folder first, owner-only, so that neither the web view's profile
  // nor the core creates it with looser rights.
  auto dir = platform::CreateDataDir();
  if (!dir) fatal("Ardun AI could not start: " + dir.error().message());

  CoreSlot core;
  std::atomic<bool> building{false};
  // Held by the start-up hook for its whole run, so that the shutdown hook
  // (on the GTK thread after a quick close) waits for it or keeps it from
  // starting at all.
  std::mutex startup_mu;
  bool shut = false;  // guarded by startup_mu
  rpc::EventHub hub;
  std::unique_ptr<Shell> shell;        // made once the table exists
  std::unique_ptr<WidgetHost> widget;  // shortcuts and the widget, beside the shell
  std::unique_ptr<Dialogs> dialogs;
  std::atomic<bool> closing{false};
  const bool hooks = HooksOn();
  (void)hooks;  // read by the developer build's hooks only

  webview::Options o;
  o.title = "Ardun AI";
  o.width = 1440;
  o.height = 900;
  o.min_width = 1080;
  o.min_height = 680;
  o.start = flags.autostart ? webview::StartState::kMinimised : webview::StartState::kNormal;
  o.background = {237, 231, 250, 255};
  o.context_menu = false;
  o.profile_dir = *dir + "/webview";
  o.assets = webview::DistFS();
  o.bound_name = "API";
  o.methods = MakeMethods(nullptr)->Names();
  o.allow_user_media = true;
  o.instance_id = std::string(kInstanceID);
  o.args = args;
  o.automation = flags.automation;
#if defined(ARDUN_DEVELOPER) && ARDUN_DEVELOPER
  if (hooks) {
    o.assets = std::make_shared<HookedFS>(o.assets);
    o.methods.emplace_back(kHookMethod);
  }
#endif

  o.dispatch = [&](const std::string& method, const std::string& argv, webview::Reply reply) {
#if defined(ARDUN_DEVELOPER) && ARDUN_DEVELOPER
    if (hooks && method == kHookMethod) {
      HookReport(argv);
      reply(std::string("null"));
      return;
    }
#endif
    if (core.Wait() == nullptr) {
      reply(Error("Ardun core is not available"));
      return;
    }
    auto r = core.table().Call(method, argv);
    if (!r) {
      reply(r.error());
    } else if (!r->error.empty()) {
      reply(Error(r->error));
    } else {
      reply(std::move(r->result));
    }
  };

  o.on_startup = [&](webview::Window& w) {
    std::lock_guard lock(startup_mu);
    if (shut) return;
    building = true;
    [[maybe_unused]] auto t0 = std::chrono::steady_clock::now();
    core.Set(app::App::New(*dir));
#if defined(ARDUN_DEVELOPER) && ARDUN_DEVELOPER
    if (hooks) {
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
          std::chrono::steady_clock::now() - t0);
      HookReport(json::Dump(Json::array({"core built in " + std::to_string(ms.count()) + " ms"})));
    }
#endif
    app::App* app = core.Wait();
    if (app == nullptr) {
      closing = true;  // nothing to say goodbye with
      w.Close();
      return;
    }
    dialogs = std::make_unique<Dialogs>(w);
    app->SetDialogs(dialogs.get());
    app->SetEmitter([&w, &hub](std::string_view name, const Json& payload) {
      w.Emit(name, json::Dump(payload));
      hub.Emit(name, payload);
    });
    // An installer or a roll-back that has started ends this program the
    // orderly way, as the close button does.
    if (app->Update) app->Update->SetQuitHook([&w] { w.Close(); });
    Context ctx = Context::Background();
    app->Startup(ctx);
    shell = std::make_unique<Shell>(core.table(), hub);
    if (Status s = shell->start(ctx); !s) {
      std::fprintf(stderr, "Ardun AI: %s\n", s.error().message().c_str());
    }
    widget = std::make_unique<WidgetHost>(*app, w);
    widget->Start(shell->address(), shell->token());
#if defined(ARDUN_DEVELOPER) && ARDUN_DEVELOPER
    if (hooks) WriteHookFile(app->DataDir, *shell);
#endif
  };

  o.before_close = [&](webview::Window& w) {
    if (closing.exchange(true)) return;
    // To the main page only: it stops speaking and says goodbye meanwhile.
    w.Emit("app:closing", "true");
    std::this_thread::sleep_for(std::chrono::milliseconds(700));
  };

  o.on_shutdown = [&] {
    std::lock_guard lock(startup_mu);
    shut = true;
    if (!building) {
      // No core will come: bound calls still waiting for one are answered.
      core.Set(Error("the window closed before the core was built"));
      return;
    }
    if (widget) widget->Stop();
    if (shell) shell->stop();
    if (app::App* app = core.Wait()) app->Shutdown();
  };

  o.on_second_launch = [&](webview::Window& w, const webview::SecondLaunch&) {
    app::App* app = core.Peek();
    if (app != nullptr && app->AppContext()) w.Present();
  };

  webview::Window window(std::move(o));
  auto end = window.Run();
  widget.reset();
  shell.reset();
  if (!end) {
    core.Take().reset();  // stops and closes the core before the process ends
    std::string text = end.error().message();
    if (std::string hint = webview::RuntimeHint(text); !hint.empty()) text += "\n" + hint;
    fatal("Ardun AI window error: " + text);
  }
  if (building && core.Wait() == nullptr) {
    fatal("Ardun AI could not start: " + core.error());
  }
  core.Take().reset();
  return 0;
}

}  // namespace
}  // namespace ardun::shell

int main(int argc, char** argv) {
  ardun::shell::LimitMallocArenas();
  return ardun::shell::Main(std::vector<std::string>(argv + 1, argv + argc));
}
