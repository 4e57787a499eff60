// The long-term memory's front: stores memories (de-duplicated and reinforced
// by the store), recalls the ones that matter for a text by a hybrid score of
// vector similarity, full-text relevance, importance and recency, writes the
// memory block of a system prompt within a token budget, and merges
// near-duplicates.
//
// The manager holds no lock and no state of its own: it may be called from
// several threads at once; each operation is a sequence of store calls, not one
// transaction. A failing embedder never fails an operation: the built-in
// hashed Vector takes its place.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "embed/embed.h"
#include "memory/entry.h"
#include "memory/store.h"

namespace ardun::memory {

// A recalled entry and its score; in JSON the entry's keys and "score" stand
// side by side.
struct Scored : Entry {
  double score = 0;
};
void to_json(Json& j, const Scored& s);

// JSON {scanned, merged}.
struct ConsolidateResult {
  int scanned = 0;  // entries looked at over all kinds
  int merged = 0;   // entries deleted into a survivor
};
void to_json(Json& j, const ConsolidateResult& r);

// Content longer than this is cut (on a character boundary) before storing.
inline constexpr size_t kMaxContentBytes = 20000;

class Manager {
 public:
  // `store`, `embedder` and `clock` must outlive the manager.
  Manager(MemoryStore& store, embed::Embedder& embedder, const Clock& clock = RealClock())
      : store_(store), embedder_(embedder), clock_(clock) {}

  MemoryStore& Store() { return store_; }
  embed::Embedder& Embedder() { return embedder_; }

  // Stores a memory and returns its id; the id of the existing entry when the
  // same memory (same kind and words) is already stored, which is reinforced.
  // Content is trimmed and cut at 20,000 bytes; importance clamped to 0..1.
  // Fails with "empty memory" or "unknown memory kind \"…\"".
  Result<std::string> Remember(const Context& ctx, std::string_view kind, std::string_view content,
                               double importance, std::string_view tags, std::string_view source);

  // The best `opts.limit` entries for `query` (a limit outside 1..200 is 8),
  // highest score first; every returned entry is marked as used. An empty
  // query ranks by importance and recency only.
  Result<std::vector<Scored>> Recall(const Context& ctx, std::string_view query,
                                     RecallOptions opts);

  struct PromptContext {
    std::string text;         // lines "- [kind] content\n"; empty when nothing fits
    std::vector<Kind> kinds;  // the kinds used, in the order of AllKinds
  };
  // The memory block of a prompt within `budget` tokens (about four bytes each;
  // below 1 means 600): up to four preferences first, then the general recall
  // in score order while it fits, leaving out entries scoring below 0.18.
  Result<PromptContext> ContextFor(const Context& ctx, std::string_view query, int budget);

  // Merges entries of the same kind whose vectors have a cosine of at least
  // `threshold` (0 or below: 0.92), looking at the newest `limit` entries per
  // kind (0 or below: 2000). The survivor is the more important one (the newer
  // on a tie); it gains the other's hits plus one and 0.05 importance. A
  // store failure stops the work and is returned; `result` then holds the
  // counts so far.
  Status Consolidate(const Context& ctx, float threshold, int limit, ConsolidateResult& result);

 private:
  // The embedder's vector of `text`, or the hashed Vector when it fails.
  std::vector<float> VectorOf(const Context& ctx, std::string_view text);

  MemoryStore& store_;
  embed::Embedder& embedder_;
  const Clock& clock_;
};

}  // namespace ardun::memory
