// The facade's memory and Brisel methods.
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "app/api.h"
#include "base/text.h"
#include "memory/entry.h"
#include "security/redact.h"
#include "store/files.h"
#include "verifier/verifier.h"

namespace ardun::app {

// An empty kind skips the kind check and goes to the store as it is. A limit outside 1 to 500 is
// replaced, not clamped: both 0 and 501 become 100.
Result<std::vector<memory::Entry>> API::MemoryList(const std::string& kind, int limit, int offset) {
  TRY(app_.guard());
  if (!kind.empty() && !memory::IsKind(kind)) return Error("unknown memory kind");
  if (limit < 1 || limit > 500) limit = 100;
  return app_.MemoryStore->List(ctx(), kind, limit, offset);
}

// Unknown kinds are dropped without an error, where MemoryList refuses them. The limit falls back
// to 30 when it is outside 1 to 100.
Result<std::vector<memory::Scored>> API::MemorySearch(const std::string& query,
                                                      const std::vector<std::string>& kinds,
                                                      int limit) {
  TRY(app_.guard());
  TRY(security::ValidateLength("query", query, 1, 1000));
  std::vector<std::string> kept;
  for (const auto& k : kinds) {
    if (memory::IsKind(k)) kept.push_back(k);
  }
  if (limit < 1 || limit > 100) limit = 30;
  memory::RecallOptions opts;
  opts.kinds = std::move(kept);
  opts.min_importance = 0;
  opts.limit = limit;
  return app_.Memory->Recall(ctx(), query, opts);
}

Result<std::string> API::MemoryAdd(const std::string& kind, const std::string& content,
                                   double importance) {
  TRY(app_.guard());
  if (!memory::IsKind(kind)) return Error("unknown memory kind");
  return app_.Brain->Remember(ctx(), kind, text::TrimSpace(content), importance);
}

// Loads the entry, changes it in memory, and stores text, hash and vector in one Update at the
// end. Any failure before that leaves the stored entry as it was.
Status API::MemoryUpdate(const std::string& id, const std::string& content, double importance) {
  TRY(app_.guard());
  TRY(security::ValidateID(id));
  const Context c = ctx();
  memory::Entry e = TRY(app_.MemoryStore->Get(c, id));
  e.content = std::string(text::TrimSpace(content));
  e.importance = importance;
  // Checks the edited entry, after trimming, so bad content is refused before an embedding is
  // computed for it.
  verifier::Report rep = verifier::VerifyMemoryEntry(e);
  if (!rep.ok) return Error(text::Join(rep.issues, "; "));
  // The hash is derived from kind and content, so it has to be renewed after the content changes
  // and before the entry is stored.
  e.hash = memory::Hash(e.kind, e.content);
  auto vecs = app_.Memory->Embedder().Embed(c, {e.content});
  // One text was sent, so only the first vector matters. The order of the tests counts: the call
  // must have succeeded before the list is looked at, and the list must have an element before
  // front() is used.
  if (!vecs || vecs->empty() || vecs->front().empty()) return Error("embedding failed");
  return app_.MemoryStore->Update(c, e, vecs->front());
}

Status API::MemoryDelete(const std::string& id) {
  TRY(app_.guard());
  TRY(security::ValidateID(id));
  return app_.MemoryStore->Delete(ctx(), id);
}

Result<memory::Stats> API::MemoryStats() {
  TRY(app_.guard());
  return app_.MemoryStore->Stats(ctx());
}

Result<memory::ConsolidateResult> API::MemoryConsolidate() {
  TRY(app_.guard());
  memory::ConsolidateResult r;
  TRY(app_.Memory->Consolidate(ctx(), 0.92f, 5000, r));
  return r;
}

// ---- Brisel.

Result<brisel::Engine*> API::briselEngine() {
  // Runs in both builds, so a refusal by guard is reported ahead of the developer-only message.
  // The Brisel methods below all get their engine here and need no guard call of their own.
  TRY(app_.guard());
#if ARDUN_DEVELOPER
  if (!app_.Brisel) return Error(std::string(kBriselDeveloperOnly));
  // The pointer is borrowed; app_ keeps ownership, so callers must not delete it.
  return app_.Brisel.get();
#else
  return Error(std::string(kBriselDeveloperOnly));
#endif
}

Result<brisel::Stats> API::BriselStats() {
  brisel::Engine* e = TRY(briselEngine());
  brisel::Stats st;
  TRY(e->Stats(ctx(), &st));
  return st;
}

Result<std::vector<brisel::Knowledge>> API::BriselKnowledge(const std::string& kind, int limit,
                                                            int offset) {
  brisel::Engine* e = TRY(briselEngine());
  if (limit < 1 || limit > 500) limit = 100;
  return e->ListKnowledge(ctx(), kind, limit, offset);
}

Result<std::vector<brisel::Knowledge>> API::BriselSearch(const std::string& query) {
  brisel::Engine* e = TRY(briselEngine());
  TRY(security::ValidateLength("query", query, 1, 1000));
  return e->Recall(ctx(), query, 30);
}

Result<Json> API::BriselGraph(int limit) {
  brisel::Engine* e = TRY(briselEngine());
  // Out of range means the default, not the nearest bound: 401 gives 120.
  if (limit < 1 || limit > 400) limit = 120;
  std::vector<brisel::GraphNode> nodes;
  std::vector<brisel::GraphEdge> edges;
  TRY(e->Graph(ctx(), limit, &nodes, &edges));
  Json out = Json::object();
  out["nodes"] = nodes;
  out["edges"] = edges;
  return out;
}

Result<brisel::ConsolidateResult> API::BriselConsolidate() {
  brisel::Engine* e = TRY(briselEngine());
  brisel::ConsolidateResult r;
  TRY(e->Consolidate(ctx(), 500, &r));
  return r;
}

Status API::BriselForget(const std::string& id) {
  brisel::Engine* e = TRY(briselEngine());
  TRY(security::ValidateID(id));
  // Through the engine, which removes the item's full-text row with it.
  return e->Forget(ctx(), id);
}

// The engine is fetched first, so no save dialog opens when Brisel cannot be used.
Result<std::string> API::BriselExport() {
  brisel::Engine* e = TRY(briselEngine());
  auto path = savePath("Export Brisel knowledge", "brisel-knowledge.jsonl");
  if (!path) return path.error();
  // An empty path means no file was chosen, which is no error; the caller gets an empty text.
  if (path->empty()) return std::string();
  std::ostringstream out;
  int64_t lines = 0;
  // The whole export is gathered in memory before the file is written, so an export that fails
  // halfway does not touch the chosen file.
  TRY(e->Export(ctx(), out, &lines));
  TRY(store::WriteToDisk(*path, out.str()));
  return "Exported " + std::to_string(lines) + " items to " + *path;
}

// Returns WithError rather than Result because an import can have both a message and an error to
// report.
rpc::WithError<std::string> API::BriselImport() {
  auto e = briselEngine();
  if (!e) return {"", e.error()};
  auto path = openPath("Import Brisel knowledge", "*.jsonl");
  if (!path) return {"", path.error()};
  if (path->empty()) return {};
  std::ifstream in(*path, std::ios::binary);
  if (!in) return {"", Error("open " + *path + ": cannot be opened")};
  int64_t lines = 0;
  Status st = (*e)->Import(ctx(), in, &lines);
  // Built before the status is looked at. If Import fails with lines at 12, the caller gets
  // "Imported 12 items" together with the error.
  rpc::WithError<std::string> out{"Imported " + std::to_string(lines) + " items", std::nullopt};
  if (!st) out.error = st.error();
  return out;
}

}  // namespace ardun::app
