// The facade's duplicate-finder methods: the scan over the allowed folders,
// moving the picked copies into the Trash, and opening the Trash.
#include <string>
#include <vector>

#include "app/api.h"
#include "app/services/care/tune.h"
#include "app/services/dedupe/dedupe.h"
#include "base/clock.h"
#include "base/text.h"
#include "dedupe/scan.h"

namespace ardun::app {
namespace {

std::string trashDir(const App& app) { return app.DataDir + "/Trash"; }

}  // namespace

Json API::DedupeScan(int64_t min_size) {
  // The lock comes first: its refusal must not list the allowed folders.
  if (auto g = app_.guard(); !g) return Json{{"error", g.error().message()}};
  // One copy of the list is scanned, reported and audited, so a settings change during a long scan
  // cannot make the three disagree.
  const std::vector<std::string> roots = app_.Settings->Get().allowed_roots;
  const int64_t min = dedupeMinSize(min_size);
  // All counters get a starting value here, so the early returns below give the page the same
  // fields as a finished scan, with "error" added.
  Json m = Json::object();
  m["groups"] = Json::array();
  m["roots"] = roots;
  m["minSize"] = min;
  m["scanned"] = 0;
  m["candidates"] = 0;
  m["hashed"] = 0;
  m["groupsFound"] = 0;
  m["duplicates"] = 0;
  m["wasted"] = 0;
  m["truncated"] = false;
  m["skipped"] = 0;
  if (roots.empty()) {
    m["error"] =
        "No folders are allowed yet. Add Desktop, Documents or Downloads under Security → Access "
        "& permissions.";
    return m;
  }
  // Under the App's context: closing the program ends a long scan.
  auto r = dedupe::Scan(ctx(), roots, min, 0, 0, 0);
  if (!r) {
    std::string text = friendlyTuneErr(&r.error());
    m["error"] = text;
    // The audit entry keeps the original error message, while the reply carries the friendlier
    // wording.
    app_.DB->Audit("user", "dedupe-scan", text::Join(roots, ", "),
                   "failed: " + r.error().message());
    return m;
  }
  Json groups = Json::array();
  for (const dedupe::Group& g : r->Groups) {
    Json group = Json::object();
    group["size"] = g.Size;
    // One file of each group counts as the one to keep: three copies of 100 bytes waste 200.
    group["waste"] = g.Size * static_cast<int64_t>(g.Files.size() - 1);
    group["files"] = g.Files;
    groups.push_back(std::move(group));
  }
  m["groups"] = std::move(groups);
  m["scanned"] = r->Scanned;
  m["candidates"] = r->Candidates;
  m["hashed"] = r->Hashed;
  m["groupsFound"] = r->Groups.size();
  m["duplicates"] = r->Duplicates();
  m["wasted"] = r->Wasted();
  m["truncated"] = r->Truncated;
  m["skipped"] = r->Skipped;
  m["note"] =
      "Only files inside your allowed folders are compared. A file that another program is "
      "writing is skipped for that scan.";
  return m;
}

Json API::DedupeRemove(const std::vector<std::string>& paths) {
  Json m = Json::object();
  // Set before the checks, so a refused call also reports zero moved and zero freed.
  m["moved"] = 0;
  m["freed"] = 0;
  m["notes"] = Json::array();
  if (auto g = app_.guard(); !g) {
    m["error"] = g.error().message();
    return m;
  }
  if (paths.empty()) {
    m["error"] = "Nothing was picked, so nothing moved.";
    return m;
  }
  // An oversized request is refused whole; its first files are not moved either.
  if (paths.size() > kDedupeBatch) {
    m["error"] = "That is " + std::to_string(paths.size()) + " files in one go. Move them in " +
                 "batches of " + std::to_string(kDedupeBatch) + " or fewer.";
    return m;
  }
  const Clock& clock = app_.options().clock ? *app_.options().clock : RealClock();
  // The allowed folders are read again at this moment and not taken from an earlier scan, as is
  // the time passed along.
  Json r =
      dedupeRemoveFiles(paths, app_.Settings->Get().allowed_roots, trashDir(app_), clock.Now());
  const int64_t moved = r["moved"].get<int64_t>();
  // A call that moved nothing leaves no audit entry; one that moved only some of the files is
  // recorded with the number actually moved.
  if (moved > 0) {
    app_.DB->Audit(
        "user", "dedupe-remove", std::to_string(moved) + " file(s)",
        "moved " + std::to_string(r["freed"].get<int64_t>()) + " bytes to the Ardun Trash");
  }
  return r;
}

Status API::OpenTrash() {
  TRY(app_.guard());
  // Has to succeed before the folder is handed to the opener; an error ends the call here.
  TRY(openTrashDir(trashDir(app_)));
  return app_.options().open_url(trashDir(app_));
}

void RegisterDedupeAPI(rpc::Methods<API>& t) {
  // All three are registered with kRefusedLocked, and each method also calls guard() itself before
  // doing its work.
  t.Add("DedupeScan", &API::DedupeScan, kRefusedLocked)
      .Add("DedupeRemove", &API::DedupeRemove, kRefusedLocked)
      .Add("OpenTrash", &API::OpenTrash, kRefusedLocked);
}

}  // namespace ardun::app
