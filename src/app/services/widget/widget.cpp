#include "app/services/widget/widget.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <csignal>
#include <utility>

#include "platform/process.h"

extern char** environ;

namespace ardun::app {

void to_json(Json& j, const WidgetStatus& s) {
  j = Json::object();
  j["available"] = s.available;
  j["running"] = s.running;
  j["widgetVisible"] = s.widgetVisible;
  j["mainVisible"] = s.mainVisible;
  j["speaker"] = s.speaker;
}

const std::set<std::string, std::less<>>& WidgetKeys() {
  static const std::set<std::string, std::less<>> keys = {
      "widgetEnabled", "widgetShow",   "widgetSize",   "widgetOpacity", "widgetBubbles", "widgetX",
      "widgetY",       "widgetPlaced", "speakReplies", "autoEmotions",  "mode"};
  return keys;
}

// ---- The core's share: the stored status and the installed actions.

void App::SetWidgetStatus(const WidgetStatus& st) {
  {
    std::lock_guard lock(wmu_);
    if (st == wst_) return;
    wst_ = st;
  }
  Emit("widget:state", Json(st));
}

WidgetStatus App::GetWidgetStatus() const {
  std::lock_guard lock(wmu_);
  return wst_;
}

void App::SetWidgetControl(std::function<Status(std::string_view)> fn) {
  std::lock_guard lock(wmu_);
  wcontrol_ = std::move(fn);
}

Status App::WidgetControl(std::string_view action) {
  std::function<Status(std::string_view)> fn;
  {
    std::lock_guard lock(wmu_);
    fn = wcontrol_;
  }
  if (!fn) return Error("the floating widget is only available in the desktop app");
  return fn(action);
}

// ---- The supervisor.

// One started widget process. The waiter owns the Child (and so the only
// waitpid); everyone else ends it by its process group id, so no two threads
// touch the Child object.
struct WidgetSupervisor::Proc {
  pid_t pid = 0;
  std::atomic<bool> done{false};  // the waiter has finished
};

struct WidgetSupervisor::Hook {
  std::mutex mu;  // held while a subscriber call runs, so Stop waits for it
  WidgetSupervisor* self = nullptr;
};

namespace {

std::string SelfExe() {
  char buf[PATH_MAX];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// Ends the widget and everything it started (its web processes) at once.
void HardKill(pid_t pid) {
  if (pid <= 0) return;
  if (::kill(-pid, SIGKILL) != 0) ::kill(pid, SIGKILL);
}

}  // namespace

WidgetSupervisor::WidgetSupervisor(App& core, MainWindow& win, Options options)
    : core_(core),
      win_(win),
      opts_(std::move(options)),
      clock_(opts_.clock != nullptr ? *opts_.clock : RealClock()),
      hook_(std::make_shared<Hook>()) {
  hook_->self = this;
}

WidgetSupervisor::~WidgetSupervisor() { Stop(); }

void WidgetSupervisor::Start() {
  {
    std::lock_guard lock(mu_);
    if (started_ || closing_) return;
    started_ = true;
  }
  if (!opts_.address.empty()) {
    core_.WidgetAvailable = true;
    core_.SetWidgetControl([this](std::string_view action) { return Control(action); });
  }
  std::weak_ptr<Hook> weak = hook_;
  core_.Settings->OnChange([weak](const settings::Settings&) {
    auto h = weak.lock();
    if (!h) return;
    std::lock_guard lock(h->mu);
    if (h->self != nullptr) h->self->Sync();
  });
  Sync();
  Refresh();
  loop_ = std::thread([this] {
    std::unique_lock lock(mu_);
    while (!closing_) {
      auto woken = [this] { return closing_ || dirty_; };
      if (opts_.status_period > std::chrono::milliseconds::zero())
        cv_.wait_for(lock, opts_.status_period, woken);
      else
        cv_.wait(lock, woken);
      if (closing_) break;
      dirty_ = false;
      lock.unlock();
      Tick();
      lock.lock();
    }
  });
}

void WidgetSupervisor::Refresh() {
  {
    std::lock_guard lock(mu_);
    dirty_ = true;
  }
  cv_.notify_all();
}

void WidgetSupervisor::Stop() {
  {
    std::lock_guard lock(hook_->mu);
    hook_->self = nullptr;
  }
  core_.SetWidgetControl(nullptr);
  std::shared_ptr<Proc> child;
  std::vector<std::pair<std::thread, std::shared_ptr<Proc>>> threads;
  {
    std::lock_guard lock(mu_);
    if (closing_ && threads_.empty() && !loop_.joinable()) return;
    want_ = false;
    closing_ = true;
    child = std::move(cmd_);
    threads.swap(threads_);
  }
  cv_.notify_all();
  // Not recorded in killed_: its waiter sees closing_ and neither counts nor
  // restarts.
  if (child) HardKill(child->pid);
  if (loop_.joinable()) loop_.join();
  for (auto& w : threads) w.first.join();
}

void WidgetSupervisor::Sync() {
  std::lock_guard serial(sync_mu_);
  settings::Settings s = core_.Settings->Get();
  bool want = s.setup_done && s.widget_enabled && s.widget_show != "never";
  bool held = false;
  {
    std::lock_guard lock(mu_);
    want_ = want;
    if (closing_) return;
    held = cmd_ != nullptr;
  }
  if (want && !held) spawn();
  if (!want && held) kill();
  // A settings write may change what the pages are told even when the
  // process stays as it is (widgetShow between "always" and "minimized").
  Refresh();
}

// REQUIRES: sync_mu_ held.
void WidgetSupervisor::spawn() {
  std::string program = opts_.program.empty() ? SelfExe() : opts_.program;
  if (program.empty() || opts_.address.empty()) return;
  platform::Command c;
  c.argv = {program, "--widget"};
  std::vector<std::string> env;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) env.emplace_back(*e);
  // The token travels in the child's environment only (never its command
  // line, which every user can read); the widget removes it at once.
  env.push_back("ARDUN_IPC=" + opts_.address);
  env.push_back("ARDUN_IPC_TOKEN=" + opts_.token);
  env.push_back("ARDUN_PARENT=" + std::to_string(::getpid()));
  c.env = std::move(env);
  auto started = platform::Child::Start(c);
  if (!started) return;  // tried again at the next sync
  auto p = std::make_shared<Proc>();
  p->pid = started->pid();
  auto child = std::make_shared<platform::Child>(std::move(*started));

  std::lock_guard lock(mu_);
  if (closing_) {
    // Stop came while the child started: it never becomes the widget.
    HardKill(p->pid);
    (void)child->Wait();
    return;
  }
  // Waiters that have finished are joined here, so a long session that turns
  // the widget on and off keeps no dead threads.
  std::erase_if(threads_, [](auto& w) {
    if (!w.second->done) return false;
    w.first.join();
    return true;
  });
  cmd_ = p;
  threads_.emplace_back(std::thread([this, p, child] {
                          (void)child->Wait();
                          waiter(p);
                        }),
                        p);
}

// REQUIRES: sync_mu_ held.
void WidgetSupervisor::kill() {
  std::shared_ptr<Proc> child;
  {
    std::lock_guard lock(mu_);
    child = std::move(cmd_);
    if (child) killed_ = child;
  }
  if (child) HardKill(child->pid);
}

void WidgetSupervisor::waiter(std::shared_ptr<Proc> p) {
  bool restart = false;
  {
    std::lock_guard lock(mu_);
    if (cmd_ == p) cmd_.reset();
    bool by_kill = killed_ == p;
    if (by_kill) killed_.reset();
    auto now = clock_.Now();
    std::erase_if(crashes_, [&](Clock::TimePoint t) { return now - t >= kCrashWindow; });
    if (want_ && !closing_ && !by_kill) crashes_.push_back(now);
    restart = want_ && !closing_ && crashes_.size() <= kMaxRestarts;
  }
  Refresh();
  if (restart && pause(opts_.restart_delay)) Sync();
  p->done = true;
}

bool WidgetSupervisor::pause(std::chrono::milliseconds d) {
  std::unique_lock lock(mu_);
  return !cv_.wait_for(lock, d, [this] { return closing_; });
}

Status WidgetSupervisor::Control(std::string_view action) {
  if (action == "restart") {
    {
      std::lock_guard serial(sync_mu_);
      {
        std::lock_guard lock(mu_);
        crashes_.clear();
      }
      kill();
    }
    if (pause(opts_.restart_pause)) Sync();
    return Ok();
  }
  if (action == "show-main") {
    win_.Restore();
    return Ok();
  }
  return Error("unknown widget action \"" + std::string(action) + "\"");
}

void WidgetSupervisor::Tick() {
  std::lock_guard serial(tick_mu_);
  settings::Settings s = core_.Settings->Get();
  bool minimised = win_.Minimised();
  bool running = Running();
  WidgetStatus st;
  st.available = core_.WidgetAvailable.load();
  st.running = running;
  st.widgetVisible = running && s.widget_enabled &&
                     (s.widget_show == "always" || (s.widget_show == "minimized" && minimised));
  st.mainVisible = !minimised;
  st.speaker = st.widgetVisible && minimised ? "widget" : "main";
  core_.SetWidgetStatus(st);
}

bool WidgetSupervisor::Running() const {
  std::lock_guard lock(mu_);
  return cmd_ != nullptr;
}

pid_t WidgetSupervisor::Pid() const {
  std::lock_guard lock(mu_);
  return cmd_ ? cmd_->pid : 0;
}

size_t WidgetSupervisor::Crashes() const {
  std::lock_guard lock(mu_);
  return crashes_.size();
}

}  // namespace ardun::app
