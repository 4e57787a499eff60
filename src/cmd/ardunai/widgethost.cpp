#include "cmd/ardunai/widgethost.h"

#include <cstdio>

#include "app/services/widget/shortcuts.h"
#include "app/services/widget/widget.h"
#include "platform/hotkeys.h"
#include "webview/webview.h"

namespace ardun::shell {
namespace {

class WindowOps final : public app::MainWindow {
 public:
  explicit WindowOps(webview::Window& w) : w_(w) {}
  bool Minimised() const override { return w_.IsMinimised(); }
  void Restore() override { w_.Present(); }
  void Minimise() override { w_.Minimise(); }

 private:
  webview::Window& w_;
};

}  // namespace

WidgetHost::WidgetHost(app::App& core, webview::Window& win)
    : core_(core), view_(win), win_(std::make_unique<WindowOps>(win)) {}

WidgetHost::~WidgetHost() { Stop(); }

void WidgetHost::Start(const std::string& address, const std::string& token) {
  app::WidgetSupervisor::Options o;
  o.address = address;
  o.token = token;
  widget_ = std::make_unique<app::WidgetSupervisor>(core_, *win_, o);
  keys_ = std::make_shared<app::Shortcuts>(core_, *win_, widget_.get());
  // The service calls back on threads of its own; they keep the shortcuts
  // alive until the service is closed.
  std::weak_ptr<app::Shortcuts> weak = keys_;
  auto hk = platform::NewHotkeys([weak](const std::string& action) {
    if (auto k = weak.lock()) k->Fire(action);
  });
  if (hk) {
    hk_ = std::move(*hk);
    keys_->Start([this](const app::Shortcuts::Map& m) { return hk_->Set(m); });
  } else {
    std::fprintf(stderr, "Ardun AI: global shortcuts are off: %s\n", hk.error().message().c_str());
  }
  widget_->Start();
  // The pages learn at once which window speaks when the window is
  // minimised or restored; nothing polls for it.
  view_.OnMinimisedChange([w = widget_.get()] { w->Refresh(); });
}

void WidgetHost::Stop() {
  view_.OnMinimisedChange(nullptr);
  if (keys_) keys_->Stop();
  if (hk_) hk_->Close();
  if (widget_) widget_->Stop();
}

}  // namespace ardun::shell
