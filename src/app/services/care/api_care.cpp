// The facade's Guard and Tune methods: antivirus status, scans and the
// quarantine; cleanable folders, memory and the device report.
#include <chrono>
#include <set>
#include <string>
#include <vector>

#include "app/api.h"
#include "app/services/care/antivirus.h"
#include "app/services/care/tune.h"
#include "base/text.h"
#include "base/utf8.h"
#include "security/paths.h"

namespace ardun::app {
namespace {

using json::DumpEscaped;
using json::Parse;
using text::AsciiLower;
using text::TrimSpace;
using utf8::CutRunes;

// A scan record counts as a running scan for this long after its start.
constexpr auto kScanRecordAge = std::chrono::seconds(180);

// The Guard methods below all take the folder from here, so isolating, listing, restoring and
// deleting work on the same place.
std::string quarantineDir(const App& app) { return app.DataDir + "/Quarantine"; }

// Shortens a path to its last part for the audit details. Trailing slashes go first, so "/a/b/"
// gives "b". The loop stops at one character, so "/" is kept for the split and then gives an empty
// text.
std::string baseOf(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// `getenv` returns null for an unset variable, and a std::string must not be built from null, so
// an unset HOME becomes an empty text.
std::string homeDir() {
  const char* h = std::getenv("HOME");
  return h != nullptr ? h : "";
}

}  // namespace

// ---- Ardun Guard.

Json API::AVStatus() {
  // The defaults are written before the first check, so the page finds these keys on the early
  // return for a locked program too. "error", "scanScope" and "scanPath" are added only when they
  // apply.
  Json m = Json::object();
  m["supported"] = true;
  m["defender"] = Json::object();
  m["external"] = Json::array();
  m["names"] = Json::array();
  m["scanning"] = false;
  m["quarantined"] = 0;
  // The Guard tab polls this every few seconds: it must not keep the idle
  // lock away, so it checks the lock without counting as activity.
  if (auto g = refuseLocked(); !g) {
    m["error"] = g.error().message();
    return m;
  }
  // The count comes from the quarantine folder and not from the antivirus, so it is right even
  // when the status query below fails.
  m["quarantined"] = listQuarantine(quarantineDir(app_)).size();

  // A failed query does not end the method: "defender" stays an empty object, the text goes to
  // "error", and the other products are still asked for.
  auto status = app_.AV->DefenderStatus();
  if (status && status->is_object()) {
    m["defender"] = *status;
  } else if (!status) {
    m["error"] = friendlyAVErr(&status.error());
  }
  auto products = app_.AV->ExternalAV();
  if (products && products->is_array()) {
    m["external"] = *products;
    for (const Json& p : *products) {
      if (!p.is_object()) continue;
      auto it = p.find("name");
      if (it == p.end() || !it->is_string()) continue;
      const std::string name = it->get<std::string>();
      // The comparison is made in lower case, so a product with "defender" in its name in any
      // spelling stays out of "names" but remains in "external".
      if (!name.empty() && AsciiLower(name).find("defender") == std::string::npos) {
        m["names"].push_back(name);
      }
    }
  } else if (!products && !m.contains("error")) {
    // The first failure wins: a message from the status query is not replaced by this one.
    m["error"] = friendlyAVErr(&products.error());
  }
  const Json& d = m["defender"];
  // A missing key or a value that is not a boolean counts as false, so the empty default object
  // simply reads as "no scan".
  auto flag = [&](const char* key) {
    auto it = d.find(key);
    return it != d.end() && it->is_boolean() && it->get<bool>();
  };
  m["scanning"] = flag("fullScanInProgress") || flag("quickScanInProgress");

  // The record can only turn "scanning" on, never off. A scan recorded at 10:00:00 shows its scope
  // and path until 10:02:59; from 10:03:00 on, the antivirus flags above decide alone.
  guardRun::Record rec = app_.ScanRun->current();
  if (!rec.scope.empty() && std::chrono::system_clock::now() - rec.started < kScanRecordAge) {
    m["scanScope"] = rec.scope;
    m["scanPath"] = rec.path;
    m["scanning"] = true;
  }
  return m;
}

// Checks the scope, then the folder, then starts the scan, and records it last.
// `StartDefenderScan` returns while the scan runs on its own thread, so Ok means started, not
// finished; its findings show up later in the quarantine list.
Status API::AVScan(const std::string& scope, const std::string& path) {
  TRY(app_.guard());
  if (scope != "quick" && scope != "custom") return Error("scan scope must be quick or custom");
  std::string where = path;
  if (scope == "custom") {
    // From here on the accepted path that `SafePath` returned is used, not the caller's text. The
    // exact reason for a refusal goes to the audit, while the user gets advice on what to choose.
    auto safe = security::SafePath(path, app_.Settings->Get().allowed_roots);
    if (!safe) {
      app_.DB->Audit("app", "av-scan", scope, "blocked: " + safe.error().message());
      return Error(
          "choose a folder inside your allowed folders (Settings → Security → Allowed folders)");
    }
    where = *safe;
  }
  if (auto st = app_.AV->StartDefenderScan(scope, where); !st) {
    std::string text = friendlyAVErr(&st.error());
    app_.DB->Audit("app", "av-scan", scope, "failed: " + text);
    return Error(text);
  }
  // Recorded only after a successful start. Set any earlier, a refused scan would make `AVStatus`
  // report a running scan for three minutes.
  app_.ScanRun->set(scope, where, std::chrono::system_clock::now());
  app_.DB->Audit("app", "av-scan", scope, "started");
  return Ok();
}

// The record is cleared only once the stop succeeded. Without the clearing, `AVStatus` would go on
// reporting the stopped scan until the record reached its age limit.
Status API::AVStop() {
  TRY(app_.guard());
  if (auto st = app_.AV->StopDefenderScan(); !st) {
    std::string text = friendlyAVErr(&st.error());
    app_.DB->Audit("app", "av-scan", "stop", "failed: " + text);
    return Error(text);
  }
  app_.ScanRun->clear();
  app_.DB->Audit("app", "av-scan", "stop", "stopped");
  return Ok();
}

// The path must pass the allowed-folder check before `isolateFile` touches it. A refusal is
// audited under the file's base name, because no quarantine name exists yet; later entries use the
// name given in the quarantine folder.
Status API::AVQuarantine(const std::string& path) {
  TRY(app_.guard());
  auto safe = security::SafePath(path, app_.Settings->Get().allowed_roots);
  if (!safe) {
    app_.DB->Audit("user", "av-quarantine", baseOf(path), "blocked: " + safe.error().message());
    return Error(
        "only files in your allowed folders can be isolated (Settings → Security → Allowed "
        "folders)");
  }
  auto iso = TRY(isolateFile(quarantineDir(app_), *safe, std::chrono::system_clock::now()));
  // The copy is in quarantine, but the file is also still in its old place. The user has to act on
  // that, so the call answers with an error although an entry was added to the list.
  if (iso.original_kept) {
    app_.DB->Audit("user", "av-quarantine", iso.name, "copied, original still open");
    return Error(
        "isolated a copy, but the original is still in use — close the program that has it open");
  }
  app_.DB->Audit("user", "av-quarantine", iso.name, "isolated");
  return Ok();
}

// Locked, a missing folder and an empty quarantine all give the same empty array. Like `AVStatus`,
// it uses `refuseLocked`, so refreshing the list does not count as activity.
Json API::AVQuarantineList() {
  Json out = Json::array();
  if (!refuseLocked()) return out;
  for (const QuarantineItem& q : listQuarantine(quarantineDir(app_))) out.push_back(q);
  return out;
}

// The allowed folders are read at the moment of restoring. A file isolated under a folder that has
// since been removed from the settings is therefore refused and stays in quarantine.
Status API::AVRestore(const std::string& id) {
  TRY(app_.guard());
  std::string back =
      TRY(restoreQuarantined(quarantineDir(app_), id, app_.Settings->Get().allowed_roots));
  app_.DB->Audit("user", "av-restore", baseOf(back), "restored");
  return Ok();
}

// The id comes from the caller unchecked; `deleteQuarantined` refuses one that is not a valid
// quarantine name before it can become part of a path.
Status API::AVDeleteQuarantined(const std::string& id) {
  TRY(app_.guard());
  TRY(deleteQuarantined(quarantineDir(app_), id));
  app_.DB->Audit("user", "av-delete", id, "deleted");
  return Ok();
}

// ---- Ardun Tune.

Json API::CleanScan() {
  Json m = Json::object();
  m["items"] = Json::array();
  m["total"] = 0;
  m["files"] = 0;
  if (auto g = app_.guard(); !g) {
    m["error"] = g.error().message();
    return m;
  }
  uint64_t total = 0, files = 0;
  // One snapshot of the open files serves all folders of this scan. It is handed on by pointer, so
  // it has to outlive the loop.
  const TuneInUse in_use = tuneInUse();
  const Clock& clock = app_.options().clock ? *app_.options().clock : RealClock();
  for (const tuneTarget& t : tuneTargets(app_.DataDir, homeDir())) {
    Json item = Json::object();
    item["id"] = t.ID;
    item["label"] = t.Label;
    item["path"] = t.Path;
    item["selected"] = t.Selected;
    item["exists"] = false;
    item["bytes"] = 0;
    item["files"] = 0;
    item["capped"] = false;
    // The page says which files count: those of shared folders only after a day.
    item["minAgeHours"] = std::chrono::duration_cast<std::chrono::hours>(t.MinAge).count();
    TuneMeasure r = tuneMeasure(t.Path, {.now = clock.Now(), .min_age = t.MinAge, .in_use = &in_use});
    if (r.error) {
      // A folder that does not exist is told apart by its error text and shown as a plain note
      // with "exists" false. Other failures become "error". Neither adds to the totals.
      if (AsciiLower(r.error->message()).find("no such file") != std::string::npos) {
        item["note"] = "Nothing is waiting in this folder";
      } else {
        item["error"] = friendlyTuneErr(&*r.error);
      }
    } else {
      item["exists"] = true;
      item["bytes"] = r.bytes;
      item["files"] = r.files;
      // When the measuring stopped at its cap, the bytes and files counted are only a lower bound,
      // and so are the totals they go into.
      item["capped"] = r.capped;
      total += r.bytes;
      files += r.files;
    }
    m["items"].push_back(std::move(item));
  }
  m["total"] = total;
  m["files"] = files;
  return m;
}

// Cleans the folders whose ids are in `ids`. The loop runs over the known targets and not over the
// request, so an unknown id never leads to a path, a repeated id cleans once, and the order is
// that of `tuneTargets`.
Json API::CleanApply(const std::vector<std::string>& ids) {
  Json m = Json::object();
  m["freed"] = 0;
  m["deleted"] = 0;
  m["kept"] = 0;
  m["cleaned"] = Json::array();
  m["notes"] = Json::array();
  if (auto g = app_.guard(); !g) {
    m["error"] = g.error().message();
    return m;
  }
  std::set<std::string, std::less<>> want;
  for (const std::string& raw : ids) {
    std::string id(TrimSpace(raw));
    // An id of more than 40 characters becomes its first 39 and an ellipsis. It then matches no
    // target and is ignored like other unknown ids.
    if (CutRunes(id, 40).size() != id.size()) id = std::string(CutRunes(id, 39)) + "…";
    want.insert(std::move(id));
  }
  uint64_t freed = 0, removed = 0, kept = 0;
  std::vector<std::string> cleaned, notes;
  // What the user's programs hold open is read once, just before cleaning.
  std::optional<TuneInUse> in_use;
  const Clock& clock = app_.options().clock ? *app_.options().clock : RealClock();
  for (const tuneTarget& t : tuneTargets(app_.DataDir, homeDir())) {
    if (!want.contains(t.ID)) continue;
    // Read on the first match only, so a request without a known id skips this work; later targets
    // reuse the same snapshot.
    if (!in_use) in_use = tuneInUse();
    TuneClean c = cleanContents(t.Path, {.now = clock.Now(), .min_age = t.MinAge, .in_use = &*in_use});
    // One failing folder gets a note and an audit entry of its own, and the remaining folders are
    // still cleaned.
    if (c.error) {
      std::string text = friendlyTuneErr(&*c.error);
      notes.push_back(t.Label + ": " + text);
      app_.DB->Audit("user", "tune-clean", t.ID, "failed: " + text);
      continue;
    }
    cleaned.push_back(t.Label);
    freed += c.freed;
    removed += c.removed;
    kept += c.kept;
    if (c.kept > 0) {
      notes.push_back(t.Label + ": " + std::to_string(c.kept) +
                      " item(s) are still in use or outside Ardun's reach, so they stayed");
    }
  }
  // No requested id matched a target: the zeros from above are the answer, and nothing is audited.
  if (cleaned.empty() && notes.empty()) return m;
  m["freed"] = freed;
  m["deleted"] = removed;
  m["kept"] = kept;
  m["cleaned"] = cleaned;
  m["notes"] = notes;
  std::string labels;
  for (const std::string& l : cleaned) labels += (labels.empty() ? "" : ", ") + l;
  // Written after the failure entries, so it is the newest one. When every chosen folder failed,
  // it still appears, with an empty label list and zeros.
  app_.DB->Audit("user", "tune-clean", labels,
                 "freed " + std::to_string(freed) + " bytes, " + std::to_string(removed) +
                     " removed, " + std::to_string(kept) + " left");
  return m;
}

Json API::RAMStatus() {
  // Passing an empty error gives the answer the same keys as a failed reading; its text is then
  // replaced by the reason the program refused.
  if (auto g = app_.guard(); !g) {
    Json m = ramStatusMap(Error(""));
    m["error"] = g.error().message();
    return m;
  }
  return ramStatusMap(platform::MemoryStats());
}

Json API::RAMClean() {
  if (auto g = app_.guard(); !g) {
    Json m = ramCleanMap(Error(""), Ok(), Error(""));
    m["error"] = g.error().message();
    return m;
  }
  auto before = platform::MemoryStats();
  // Without a first reading there is nothing to compare with, so the memory is not trimmed at all.
  if (!before) return ramCleanMap(before, Ok(), before);
  Status trim = platform::TrimMemory();
  Json m = ramCleanMap(before, trim, platform::MemoryStats());
  // `ramCleanMap` has to supply "error" as text for a failed trim and "recovered" as a number
  // otherwise, because the audit lines read them with those types.
  if (!trim) {
    app_.DB->Audit("user", "tune-ram", "trim", "failed: " + m["error"].get<std::string>());
  } else {
    app_.DB->Audit("user", "tune-ram",
                   std::to_string(m["recovered"].get<uint64_t>()) + " bytes recovered", "ok");
  }
  return m;
}

Json API::DriversReport() {
  Json m = Json::object();
  m["supported"] = true;
  m["devices"] = Json::array();
  m["count"] = 0;
  m["note"] =
      "Ardun Tune reads the problem codes the system itself has for a device. Whether a driver "
      "is the newest one is decided by your distribution and by the maker of the device, so "
      "Ardun never installs, replaces or rolls back a driver.";
  if (auto g = app_.guard(); !g) {
    m["error"] = g.error().message();
    return m;
  }
  auto devices = app_.AV->DriverIssues();
  // An answer of the wrong shape is treated as a failure too, with a fixed text because there is
  // no error to translate. The defaults for "devices" and "count" then stand.
  if (!devices || !devices->is_array()) {
    std::string text =
        devices ? "the device list could not be read" : friendlyTuneErr(&devices.error());
    m["error"] = text;
    app_.DB->Audit("app", "tune-drivers", "report", "failed: " + text);
    return m;
  }
  m["devices"] = *devices;
  m["count"] = devices->size();
  app_.DB->Audit("app", "tune-drivers", "report",
                 std::to_string(devices->size()) + " problem device(s)");
  return m;
}

// The names given here are the ones callers use, so they must stay in step with the page. Besides
// the flag, each of these methods checks the lock itself and gives its own refusal.
void RegisterCareAPI(rpc::Methods<API>& t) {
  t.Add("AVStatus", &API::AVStatus, kRefusedLocked)
      .Add("AVScan", &API::AVScan, kRefusedLocked)
      .Add("AVStop", &API::AVStop, kRefusedLocked)
      .Add("AVQuarantine", &API::AVQuarantine, kRefusedLocked)
      .Add("AVQuarantineList", &API::AVQuarantineList, kRefusedLocked)
      .Add("AVRestore", &API::AVRestore, kRefusedLocked)
      .Add("AVDeleteQuarantined", &API::AVDeleteQuarantined, kRefusedLocked)
      .Add("CleanScan", &API::CleanScan, kRefusedLocked)
      .Add("CleanApply", &API::CleanApply, kRefusedLocked)
      .Add("RAMStatus", &API::RAMStatus, kRefusedLocked)
      .Add("RAMClean", &API::RAMClean, kRefusedLocked)
      .Add("DriversReport", &API::DriversReport, kRefusedLocked);
}

}  // namespace ardun::app
