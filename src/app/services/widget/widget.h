// The main process's side of the floating widget: the supervisor that starts
// the widget process (this program again with "--widget") exactly when the
// settings ask for it, stops it when they no longer do, restarts it after
// unexpected exits up to a limit, and tells the pages whether the widget runs
// and shows and which window speaks ("widget:state") whenever one of these
// may have changed: a settings write, a start or exit of the widget, and a
// `Refresh` (the shell's call when the main window is minimised or restored).
// Nothing runs while nothing changes.
//
// Threads: `Sync` runs in every task that writes settings (as a settings
// subscriber), in the bound calls `WidgetRestart`/`WidgetShowMain` and in the
// waiter threads, one waiter per started child; status passes run on the
// status thread. Syncs are serialised, so two at once never start two widgets
// or lose one; so are status passes, so an older status never replaces a newer
// one. `mu_` is held only to read and
// write the fields; children are started and killed outside it. `Stop` ends
// the status loop and every waiter before it returns; after it nothing starts
// again.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/app.h"
#include "app/services/widget/widget_status.h"
#include "base/clock.h"
#include "base/error.h"

namespace ardun::app {

// The settings keys `WidgetPatch` accepts.
const std::set<std::string, std::less<>>& WidgetKeys();

// The main window as the shell drives it. Safe from any thread.
class MainWindow {
 public:
  virtual ~MainWindow() = default;
  virtual bool Minimised() const = 0;
  // Restores from minimised, shows and brings the window forward.
  virtual void Restore() = 0;
  virtual void Minimise() = 0;
};

class WidgetSupervisor {
 public:
  struct Options {
    // The widget program; empty: this process's own executable.
    std::string program;
    // The loopback server's "127.0.0.1:PORT" and the run token; an empty
    // address means no server, so no widget is ever started.
    std::string address;
    std::string token;
    // Measures the 10-minute window of unexpected exits; null: the real clock.
    const Clock* clock = nullptr;
    std::chrono::milliseconds restart_delay{2000};  // after an unexpected exit
    std::chrono::milliseconds restart_pause{300};   // between kill and start on "restart"
    // A status pass this often besides those on changes; zero: none.
    std::chrono::milliseconds status_period{0};
  };

  // Unexpected exits within this window are counted; after kMaxRestarts of
  // them the widget stays down until a settings change or a restart.
  static constexpr std::chrono::minutes kCrashWindow{10};
  static constexpr size_t kMaxRestarts = 5;

  // REQUIRES: `core` and `win` outlive the supervisor.
  WidgetSupervisor(App& core, MainWindow& win, Options options);
  ~WidgetSupervisor();  // Stop()
  WidgetSupervisor(const WidgetSupervisor&) = delete;
  WidgetSupervisor& operator=(const WidgetSupervisor&) = delete;

  // Marks the widget available (when there is a server), installs the widget
  // actions into the core, subscribes to settings changes, syncs once and
  // starts the status loop. Call once.
  void Start();
  // Kills a running widget (neither counted nor restarted), ends the status
  // loop and the waiters. Idempotent; final.
  void Stop();

  // Makes the widget process match the settings: started when setupDone,
  // widgetEnabled and widgetShow other than "never" all hold, killed otherwise.
  void Sync();
  // The widget actions "restart" (clears the exit count, kills, waits, syncs)
  // and "show-main"; anything else: "unknown widget action %q".
  Status Control(std::string_view action);
  // One pass of the status loop: computes the status and hands it to the core.
  void Tick();
  // Asks the status thread for a pass soon (the window was minimised or
  // restored). Cheap and safe from any thread, the GTK thread included.
  void Refresh();

  // Whether a widget process is held, and its process id (0 for none).
  bool Running() const;
  pid_t Pid() const;
  // Unexpected exits counted within the window.
  size_t Crashes() const;

 private:
  struct Proc;
  void spawn();
  void kill();
  void waiter(std::shared_ptr<Proc> p);
  // Sleeps up to `d`; false when Stop came first.
  bool pause(std::chrono::milliseconds d);

  App& core_;
  MainWindow& win_;
  const Options opts_;
  const Clock& clock_;

  std::mutex sync_mu_;     // one Sync at a time, spawn and kill included
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  std::shared_ptr<Proc> cmd_;     // the running widget process
  std::shared_ptr<Proc> killed_;  // the process kill is ending, until its exit is seen
  bool want_ = false;
  bool closing_ = false;
  bool started_ = false;
  bool dirty_ = false;  // a status pass is wanted
  std::mutex tick_mu_;  // one status pass at a time
  std::vector<Clock::TimePoint> crashes_;
  // Waiters with their processes; joined by Stop, or by a later spawn once done.
  std::vector<std::pair<std::thread, std::shared_ptr<Proc>>> threads_;
  std::thread loop_;

  // Cleared by Stop so that a settings write after it reaches nothing.
  struct Hook;
  std::shared_ptr<Hook> hook_;
};

}  // namespace ardun::app
