// Events to the pages: the sink, the lock's filter and the core's notify.
#include <array>

#include "app/app.h"

namespace ardun::app {

namespace {

// What the lock screen may still show.
constexpr std::array<std::string_view, 20> kUnlockedFields = {
    "assistantName",   "theme",        "autoEmotions",   "expressiveness", "widgetEnabled",
    "widgetShow",      "widgetSize",   "widgetOpacity",  "widgetBubbles",  "widgetX",
    "widgetY",         "widgetPlaced", "characterColor", "characterShape", "characterSize",
    "characterOutfit", "sounds",       "volume",         "mode",           "style"};

// The events that pass while the app is locked ("settings" in reduced form).
constexpr std::array<std::string_view, 3> kLockedEvents = {"locked", "settings", "widget:state"};

// Blanks a value but keeps its JSON type, so a reader expecting a string or list still gets one:
// "Ziz" becomes "", true becomes false, ["a"] becomes []. Null stays null.
Json zeroOf(const Json& v) {
  switch (v.type()) {
    case Json::value_t::boolean:
      return false;
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
      return 0;
    case Json::value_t::number_float:
      return 0.0;
    case Json::value_t::string:
      return "";
    case Json::value_t::array:
      return Json::array();
    case Json::value_t::object:
      return Json::object();
    default:
      return nullptr;
  }
}

template <size_t N>
bool contains(const std::array<std::string_view, N>& list, std::string_view v) {
  for (auto x : list) {
    if (x == v) return true;
  }
  return false;
}

}  // namespace

// Hidden keys are blanked, not dropped, so the record keeps its shape. A key missing from
// kUnlockedFields is hidden by default, so a new setting stays private until it is listed. Input
// that is not an object gives {}.
Json ReducedSettings(const Json& settings) {
  if (!settings.is_object()) return Json::object();
  Json out = Json::object();
  for (const auto& [key, value] : settings.items()) {
    out[key] = contains(kUnlockedFields, key) ? value : zeroOf(value);
  }
  return out;
}

Json ReducedSettings(const settings::Settings& s) { return ReducedSettings(Json(s)); }

void App::SetEmitter(EmitFunc fn) {
  std::lock_guard lock(mu_);
  emitFn_ = std::move(fn);
}

void App::SetDialogs(Dialogs* d) {
  std::lock_guard lock(mu_);
  dialogs_ = d;
}

Dialogs* App::GetDialogs() const {
  std::lock_guard lock(mu_);
  return dialogs_;
}

// Copies the sink and the lock flag under mu_, then calls the sink with mu_ released, so a sink
// that calls back into the App does not meet a mutex this thread already holds. Without a sink the
// event is dropped.
void App::Emit(std::string_view name, const Json& payload) {
  EmitFunc fn;
  bool locked = false;
  {
    std::lock_guard lock(mu_);
    fn = emitFn_;
    locked = locked_;
  }
  if (!fn) return;
  if (!locked) {
    fn(name, payload);
    return;
  }
  if (!contains(kLockedEvents, name)) return;
  if (name == "settings") {
    // Settings hold private fields, so this payload is reduced. The other permitted events pass
    // with their payload unchanged.
    fn(name, ReducedSettings(payload));
    return;
  }
  fn(name, payload);
}

void App::notify(const std::string& title, const std::string& body) {
  Emit("notify", Json{{"title", title}, {"body", body}});
  // The page event above goes out regardless of these checks. The notifications setting and Focus
  // hold back only showNotify.
  if (!Settings->Get().notifications) return;
  if (Focus && Focus->Muted()) return;
  if (showNotify) showNotify(title, body);
}

}  // namespace ardun::app
