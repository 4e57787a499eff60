// The facade's automation methods: the rules of the engine and its events.
#include <string>
#include <vector>

#include "app/api.h"
#include "automation/engine.h"
#include "security/redact.h"

namespace ardun::app {

namespace {

// Either the automation service or its engine may be absent, and both cases give the same error.
// The pointer is borrowed from the app and must not be deleted.
Result<automation::Engine*> Rules(App& app) {
  automation::Engine* e = app.Auto ? app.Auto->Rules() : nullptr;
  if (e == nullptr) return Error("automation unavailable");
  return e;
}

}  // namespace

// The rule's own JSON replaces `j` entirely, so the address has to be added afterwards. The key is
// left out, not sent empty, for rules without one.
void to_json(Json& j, const RuleView& v) {
  j = v.rule;
  if (!v.webhookUrl.empty()) j["webhookUrl"] = v.webhookUrl;
}

Result<std::vector<RuleView>> API::RulesList() {
  TRY(app_.guard());
  automation::Engine* e = TRY(Rules(app_));
  std::vector<RuleView> out;
  for (automation::Rule& r : e->List()) {
    RuleView v{std::move(r), ""};
    // The rule has just been moved into `v`, so its type and id are read from there and no longer
    // from `r`.
    if (v.rule.trigger.type == "webhook" && app_.Hooks)
      v.webhookUrl = app_.Hooks->URLFor(v.rule.id);
    out.push_back(std::move(v));
  }
  return out;
}

Result<automation::Rule> API::RuleSave(automation::Rule rule) {
  TRY(app_.guard());
  automation::Engine* e = TRY(Rules(app_));
  return e->Save(std::move(rule));
}

Status API::RuleDelete(const std::string& id) {
  TRY(app_.guard());
  automation::Engine* e = TRY(Rules(app_));
  return e->Delete(id);
}

Result<automation::Rule> API::RuleEnable(const std::string& id, bool enabled) {
  TRY(app_.guard());
  automation::Engine* e = TRY(Rules(app_));
  return e->SetEnabled(id, enabled);
}

// A run can fail partway, so its log and its error are returned together. If it could not start at
// all, the log is empty.
rpc::WithError<std::string> API::RuleRun(const std::string& id) {
  if (Status st = app_.guard(); !st) return {"", st.error()};
  auto e = Rules(app_);
  if (!e) return {"", e.error()};
  // A manual run is not cancelled by the engine's Stop: it belongs to the page.
  auto out = (*e)->Run(Context::Background(), id, Json{{"trigger", "manual"}});
  if (!out) return {"", out.error()};
  return {out->log, out->error};
}

// The name and payload are checked before the engine is looked up, so bad input is reported even
// when automation is unavailable. The result is the number of rules that the event matched.
Result<int> API::EmitEvent(const std::string& name, Json payload) {
  TRY(app_.guard());
  TRY(security::ValidateLength("event", name, 1, 80));
  // The index counts from zero, so 1 names the payload. Null is accepted and becomes an empty
  // object; arrays, strings and numbers are refused.
  if (!payload.is_null() && !payload.is_object()) return Error(rpc::detail::ArgInvalid(1));
  if (payload.is_null()) payload = Json::object();
  automation::Engine* e = TRY(Rules(app_));
  return e->Emit(name, payload);
}

// The page calls the methods by these strings, so they must stay in step with its code.
void RegisterAutomationAPI(rpc::Methods<API>& t) {
  t.Add("RulesList", &API::RulesList, kRefusedLocked)
      .Add("RuleSave", &API::RuleSave, kRefusedLocked)
      .Add("RuleDelete", &API::RuleDelete, kRefusedLocked)
      .Add("RuleEnable", &API::RuleEnable, kRefusedLocked)
      .Add("RuleRun", &API::RuleRun, kRefusedLocked)
      .Add("EmitEvent", &API::EmitEvent, kRefusedLocked);
}

}  // namespace ardun::app
