// The bound methods of the floating widget.
#include "app/api.h"
#include "app/services/widget/widget.h"

namespace ardun::app {

WidgetStatus API::WidgetState() {
  WidgetStatus st = app_.GetWidgetStatus();
  // The live flag replaces the stored one, which is only as recent as the supervisor's last status
  // pass.
  st.available = app_.WidgetAvailable.load();
  if (st.speaker.empty()) st.speaker = "main";
  return st;
}

Result<settings::Settings> API::WidgetPatch(Json patch) {
  TRY(app_.guard());
  if (patch.is_null()) patch = Json::object();
  if (!patch.is_object()) return Error(rpc::detail::ArgInvalid(0));
  // All keys are checked before anything is written, so {"widgetX": 10, "language": "de"} fails as
  // a whole and widgetX keeps its value.
  for (const auto& [key, value] : patch.items()) {
    if (!WidgetKeys().contains(key)) return Error("the widget cannot change " + key);
  }
  return app_.Settings->Patch(json::Dump(patch));
}

Status API::WidgetShowMain() { return app_.WidgetControl("show-main"); }

// Runs on the calling thread, so it returns only after the supervisor's pause between kill and
// start.
Status API::WidgetRestart() { return app_.WidgetControl("restart"); }

void RegisterWidgetAPI(rpc::Methods<API>& t) {
  t.Add("WidgetState", &API::WidgetState, kAllowedLocked)
      .Add("WidgetPatch", &API::WidgetPatch, kRefusedLocked)
      .Add("WidgetShowMain", &API::WidgetShowMain, kAllowedLocked)
      .Add("WidgetRestart", &API::WidgetRestart, kAllowedLocked);
}

}  // namespace ardun::app
