// Feeds arbitrary bytes to the knowledge import: it must never crash or hang,
// the count of lines taken never exceeds the lines of the input, and whatever
// it stores can be exported again.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <sstream>
#include <string>

#include "brisel/engine.h"
#include "store/db.h"

namespace {

struct Target {
  std::unique_ptr<ardun::store::DB> db;
  std::unique_ptr<ardun::brisel::Engine> engine;
};

Target& Get() {
  static Target* t = [] {
    auto* out = new Target;
    auto db = ardun::store::DB::Open(":memory:");
    if (!db) std::abort();
    out->db = std::move(*db);
    auto engine = ardun::brisel::Engine::New(out->db.get());
    if (!engine) std::abort();
    out->engine = std::move(*engine);
    return out;
  }();
  return *t;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Target& t = Get();
  const auto ctx = ardun::Context::Background();
  std::string bytes(reinterpret_cast<const char*>(data), size);
  std::istringstream in(bytes);
  int64_t lines = -1;
  (void)t.engine->Import(ctx, in, &lines);
  int64_t newlines = 0;
  for (char c : bytes) newlines += c == '\n';
  if (lines < 0 || lines > newlines + 1) std::abort();

  std::ostringstream out;
  int64_t exported = 0;
  if (!t.engine->Export(ctx, out, &exported)) std::abort();
  // Keep the database small so every input runs at the same speed.
  for (const char* sql : {"DELETE FROM brisel_interactions", "DELETE FROM brisel_knowledge",
                          "DELETE FROM brisel_concepts", "DELETE FROM brisel_edges",
                          "INSERT INTO brisel_interactions_fts(brisel_interactions_fts) "
                          "VALUES('delete-all')",
                          "INSERT INTO brisel_knowledge_fts(brisel_knowledge_fts) "
                          "VALUES('delete-all')"}) {
    if (!t.db->Exec(sql)) std::abort();
  }
  return 0;
}
