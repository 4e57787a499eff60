// The facade's Zizo-Riri and focus timer methods.
#include <string>
#include <vector>

#include "app/api.h"
#include "base/text.h"
#include "security/redact.h"

namespace ardun::app {

namespace {

// Accepts exactly '#' and six hex digits of either case: "#aBcDeF" passes, "#abcde" fails on
// length and "#abcdeg" on its last digit. The length test comes first, so c[0] is not read from an
// empty view.
bool validColor(std::string_view c) {
  if (c.size() != 7 || c[0] != '#') return false;
  for (char ch : c.substr(1)) {
    const bool hex =
        (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f') || (ch >= 'A' && ch <= 'F');
    if (!hex) return false;
  }
  return true;
}

}  // namespace

// Only copies the JSON keys into the struct; the default mode and the colour check are left to
// BeeSave.
void from_json(const Json& j, BeeInput& in) {
  json::GetTo(j, "id", in.id);
  json::GetTo(j, "name", in.name);
  json::GetTo(j, "task", in.task);
  json::GetTo(j, "intervalSec", in.intervalSec);
  json::GetTo(j, "mode", in.mode);
  json::GetTo(j, "color", in.color);
  json::GetTo(j, "start", in.start);
}

Result<std::vector<bees::Bee>> API::BeesList() {
  TRY(app_.guard());
  bees::Hive* h = HiveOf(app_);
  if (!h) return Error("zizo-riri unavailable");
  return h->List();
}

// A filled id means update, an empty one create. Only the create path reads in.start, so that
// field has no effect on a bee that already exists.
Result<bees::Bee> API::BeeSave(BeeInput in) {
  TRY(app_.guard());
  bees::Hive* h = HiveOf(app_);
  if (!h) return Error("zizo-riri unavailable");
  // Runs before the id is looked at, so an update without a mode sends "safe" too. An empty colour
  // passes through as it is, and an update then keeps the old colour.
  if (in.mode.empty()) in.mode = "safe";
  if (!in.color.empty() && !validColor(in.color)) return Error("colour must be #RRGGBB");
  if (!in.id.empty()) {
    return h->Update(in.id, text::TrimSpace(in.name), text::TrimSpace(in.task), in.intervalSec,
                     in.mode, in.color);
  }
  return h->Create(in.name, in.task, in.intervalSec, in.mode, in.color, in.start);
}

Result<bees::Bee> API::BeeAction(const std::string& id, const std::string& action) {
  TRY(app_.guard());
  bees::Hive* h = HiveOf(app_);
  if (!h) return Error("zizo-riri unavailable");
  // Checked before the action is chosen, so an id such as "../x" is refused without reaching the
  // hive.
  TRY(security::ValidateID(id));
  if (action == "run") {
    // The outcome reaches the page through the "bee" events and the run log.
    h->RunInBackground(id);
    // Returns the bee as it stands after the launch, not the outcome of the run.
    return h->Get(id);
  }
  if (action == "stop") return h->Stop(id);
  if (action == "pause") return h->Pause(id);
  if (action == "start") return h->Start(id);
  if (action == "remove") {
    TRY(h->Remove(id));
    // No bee is left to return, so success is a default Bee with an empty id.
    return bees::Bee{};
  }
  // Action names match by exact case, so "Run" ends here.
  return Error("unknown action");
}

Result<std::vector<bees::Run>> API::BeeLogs(const std::string& id) {
  TRY(app_.guard());
  bees::Hive* h = HiveOf(app_);
  if (!h) return Error("zizo-riri unavailable");
  return h->Logs(id, 50);
}

// The qualified type is the state struct, not this method of the same name.
Result<ardun::app::FocusState> API::FocusState() {
  TRY(app_.guard());
  FocusSession* f = FocusOf(app_);
  if (!f) return Error("focus timer unavailable");
  return f->State();
}

Result<ardun::app::FocusState> API::FocusStart(int64_t minutes, const std::string& label) {
  TRY(app_.guard());
  FocusSession* f = FocusOf(app_);
  if (!f) return Error("focus timer unavailable");
  return f->Start(minutes, label);
}

Result<ardun::app::FocusState> API::FocusPause() {
  TRY(app_.guard());
  FocusSession* f = FocusOf(app_);
  if (!f) return Error("focus timer unavailable");
  // Pausing also lifts the muting of App::notify that a running session causes.
  return f->Pause();
}

Result<ardun::app::FocusState> API::FocusResume() {
  TRY(app_.guard());
  FocusSession* f = FocusOf(app_);
  if (!f) return Error("focus timer unavailable");
  return f->Resume();
}

Result<ardun::app::FocusState> API::FocusStop() {
  TRY(app_.guard());
  FocusSession* f = FocusOf(app_);
  if (!f) return Error("focus timer unavailable");
  return f->Stop();
}

void RegisterBeesAPI(rpc::Methods<API>& t) {
  t.Add("BeesList", &API::BeesList, kRefusedLocked)
      .Add("BeeSave", &API::BeeSave, kRefusedLocked)
      .Add("BeeAction", &API::BeeAction, kRefusedLocked)
      .Add("BeeLogs", &API::BeeLogs, kRefusedLocked)
      .Add("FocusState", &API::FocusState, kRefusedLocked)
      .Add("FocusStart", &API::FocusStart, kRefusedLocked)
      .Add("FocusPause", &API::FocusPause, kRefusedLocked)
      .Add("FocusResume", &API::FocusResume, kRefusedLocked)
      .Add("FocusStop", &API::FocusStop, kRefusedLocked);
}

}  // namespace ardun::app
