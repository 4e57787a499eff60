// The bound methods that only the Settings page needs.
#include "app/api.h"
#include "settings/settings.h"

namespace ardun::app {

void to_json(Json& j, const HotkeyInfo& h) {
  j = Json::object();
  j["actions"] = h.actions;
  j["defaults"] = h.defaults;
  j["failed"] = h.failed;
  j["global"] = h.global;
}

Result<HotkeyInfo> API::Hotkeys() {
  // No lock check: the table holds nothing private.
  HotkeyInfo info;
  for (std::string_view a : settings::HotkeyActions()) info.actions.emplace_back(a);
  info.defaults = settings::DefaultHotkeys();
  if (auto failed = app_.HotkeyFailures()) info.failed = std::move(*failed);
  // The desktop shell installs the file dialogs when it starts; without it
  // (development server, tests) no shortcut reaches the program from outside.
  info.global = app_.GetDialogs() != nullptr;
  return info;
}

void RegisterSettingsPagesAPI(rpc::Methods<API>& t) { t.Add("Hotkeys", &API::Hotkeys, kRefusedLocked); }

}  // namespace ardun::app
