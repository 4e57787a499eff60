// What the main process runs beside its window for the floating widget and
// the keyboard: the global shortcuts over the platform's hotkey service and
// the widget supervisor, both driving the main window.
//
// Started once by the start-up hook after the core and the loopback server,
// stopped by the shutdown hook before the server and the core.
#pragma once

#include <memory>
#include <string>

#include "app/app.h"

namespace ardun::platform {
class Hotkeys;
}
namespace ardun::webview {
class Window;
}
namespace ardun::app {
class Shortcuts;
class WidgetSupervisor;
class MainWindow;
}  // namespace ardun::app

namespace ardun::shell {

class WidgetHost {
 public:
  // REQUIRES: `core` and `win` outlive the host.
  WidgetHost(app::App& core, webview::Window& win);
  ~WidgetHost();  // Stop()
  WidgetHost(const WidgetHost&) = delete;
  WidgetHost& operator=(const WidgetHost&) = delete;

  // Registers the shortcuts (a missing X display leaves them off) and starts
  // the supervisor with the server's address and token (empty: no server, so
  // no widget).
  void Start(const std::string& address, const std::string& token);
  // Releases the shortcuts, kills the widget and ends the status loop.
  void Stop();

 private:
  app::App& core_;
  webview::Window& view_;
  std::unique_ptr<app::MainWindow> win_;
  std::unique_ptr<app::WidgetSupervisor> widget_;
  std::shared_ptr<app::Shortcuts> keys_;
  std::unique_ptr<platform::Hotkeys> hk_;
};

}  // namespace ardun::shell
