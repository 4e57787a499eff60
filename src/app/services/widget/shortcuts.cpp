#include "app/services/widget/shortcuts.h"

#include <utility>

#include "app/services/remote/remote.h"
#include "base/json.h"

namespace ardun::app {

struct Shortcuts::Hook {
  std::mutex mu;  // held while a subscriber call runs, so Stop waits for it
  Shortcuts* self = nullptr;
};

namespace {

// The wake word as the voice page's switch sets it: refused while locked, and
// stored in the settings (whose subscriber starts or stops the listener), so
// that the next settings write or health check keeps the choice.
bool DefaultSetWake(App& core, bool on) {
  VoiceListener* v = core.Voice.get();
  if (v == nullptr) return false;
  if (!core.guard()) return v->Running();
  Json patch = {{"wakeWord", on}};
  if (on) patch["voiceEnabled"] = true;
  const bool saved = core.Settings->Patch(json::Dump(patch)).has_value();
  if (!on) {
    v->Stop();  // a mute mutes, even when the setting could not be written
  } else if (saved && !v->Running()) {
    (void)v->Start(core.Settings->Get().assistant_name);
  }
  return v->Running();
}

}  // namespace

Shortcuts::Shortcuts(App& core, MainWindow& win, const WidgetSupervisor* widget, SetWake set_wake)
    : core_(core),
      win_(win),
      widget_(widget),
      setWake_(std::move(set_wake)),
      hook_(std::make_shared<Hook>()) {
  if (!setWake_) setWake_ = [this](bool on) { return DefaultSetWake(core_, on); };
  hook_->self = this;
}

Shortcuts::~Shortcuts() { Stop(); }

void Shortcuts::Start(Register reg) {
  reg_ = std::move(reg);
  Apply();
  std::weak_ptr<Hook> weak = hook_;
  core_.Settings->OnChange([weak](const settings::Settings&) {
    auto h = weak.lock();
    if (!h) return;
    std::lock_guard lock(h->mu);
    if (h->self != nullptr) h->self->Apply();
  });
}

void Shortcuts::Stop() {
  std::lock_guard lock(hook_->mu);
  hook_->self = nullptr;
}

std::string Shortcuts::Canonical(const Map& m) {
  Json j = Json::array();
  for (const auto& [action, accel] : m) j.push_back(Json::array({action, accel}));
  return json::Dump(j);
}

void Shortcuts::Apply() {
  if (!reg_) return;
  settings::Settings s = core_.Settings->Get();
  Map wished = s.hotkeys_on ? s.hotkeys : Map{};
  std::string text = Canonical(wished);
  {
    std::lock_guard lock(mu_);
    if (applied_ && text == last_) return;
    last_ = text;
    applied_ = true;
  }
  core_.SetHotkeyFailures(reg_(wished));
}

void Shortcuts::raise() {
  bool widget_serves = win_.Minimised() && widget_ != nullptr && widget_->Running();
  if (!widget_serves) win_.Restore();
}

void Shortcuts::Fire(const std::string& action) {
  if (action == "toggle") {
    if (win_.Minimised())
      win_.Restore();
    else
      win_.Minimise();
    return;
  }
  if (action == "widget") {
    // Only the two keys are written, so a settings write racing with the
    // press is not undone by a stale copy.
    settings::Settings s = core_.Settings->Get();
    Json patch = {{"widgetEnabled", !s.widget_enabled}};
    if (!s.widget_enabled && s.widget_show == "never") patch["widgetShow"] = "minimized";
    (void)core_.Settings->Patch(json::Dump(patch));
    return;
  }
  if (action == "mute") {
    bool running = core_.Voice != nullptr && core_.Voice->Running();
    bool now = setWake_(!running);
    // The text says what was reached, which may differ from what was asked
    // (a locked app keeps the wake word off).
    core_.notify("Wake word", now ? "Listening for \"Hey Ardun\"" : "Wake word paused");
    return;
  }
  if (action == "quick" || action == "talk" || action == "look") {
    raise();
  } else if (action == "stop") {
    (void)core_.Brain->Interrupt();
    if (core_.Remote) (void)core_.Remote->stopRemote();
  }
  core_.Emit("hotkey", Json{{"action", action}, {"minimised", win_.Minimised()}});
}

}  // namespace ardun::app
