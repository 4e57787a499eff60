/*
 * Turns text into ranked and merged memories by combining a store, an embedder and a clock.
 * Remember and Recall both take their vectors from VectorOf, so a stored text and a query go
 * through the same conversion before Cosine compares them. ContextFor is built on two Recall calls
 * and spends a token budget on their results. Consolidate works apart from these: it reads each
 * kind from the store, compares the stored vectors pairwise and writes the merges back one by one.
 */
#include "memory/manager.h"

#include <algorithm>
#include <cstdio>
#include <unordered_set>

#include "base/text.h"
#include "base/utf8.h"

namespace ardun::memory {
namespace {

// Twice kMaxRecall, so even the largest limit leaves scoring a choice among candidates.
constexpr int kCandidatePool = 400;
constexpr int kDefaultRecall = 8;
constexpr int kMaxRecall = 200;
constexpr double kMsPerDay = 86400000.0;
constexpr double kMinContextScore = 0.18;
constexpr int kDefaultBudget = 600;
constexpr size_t kLineChars = 400;
constexpr float kDefaultThreshold = 0.92f;
constexpr int kDefaultConsolidateLimit = 2000;

using text::Quote;

}  // namespace

void to_json(Json& j, const Scored& s) {
  // The cast selects the Entry overload; without it this call would pick this same function and
  // recurse without end.
  to_json(j, static_cast<const Entry&>(s));
  j["score"] = s.score;
}

void to_json(Json& j, const ConsolidateResult& r) {
  j = Json::object();
  j["scanned"] = r.scanned;
  j["merged"] = r.merged;
}

std::vector<float> Manager::VectorOf(const Context& ctx, std::string_view text) {
  auto got = embedder_.Embed(ctx, {std::string(text)});
  // A successful but empty answer also takes the fallback, since front() needs an element.
  if (!got || got->empty()) return embed::Vector(text);
  return std::move(got->front());
}

Result<std::string> Manager::Remember(const Context& ctx, std::string_view kind,
                                      std::string_view content, double importance,
                                      std::string_view tags, std::string_view source) {
  content = text::TrimSpace(content);
  if (content.empty()) return Error("empty memory");
  if (!IsKind(kind)) return Error("unknown memory kind " + Quote(kind));
  // Cut before hashing: texts of one kind that differ only past the limit get the same hash.
  content = utf8::CutBytes(content, kMaxContentBytes);
  // Written so that NaN also lands on 0.
  importance = importance > 0 ? std::min(importance, 1.0) : 0.0;

  const int64_t now = clock_.UnixMillis();
  Entry e;
  e.id = NewID("m", clock_);
  e.kind = std::string(kind);
  e.content = std::string(content);
  e.importance = importance;
  e.tags = std::string(tags);
  e.source = std::string(source);
  e.created = now;
  e.accessed = now;
  e.hits = 0;
  e.hash = Hash(e.kind, e.content);
  auto up = TRY(store_.Upsert(ctx, e, VectorOf(ctx, e.content)));
  // Not e.id: on a duplicate the store answers with the id of the entry it already had.
  return std::move(up.id);
}

Result<std::vector<Scored>> Manager::Recall(const Context& ctx, std::string_view query,
                                            RecallOptions opts) {
  if (opts.limit < 1 || opts.limit > kMaxRecall) opts.limit = kDefaultRecall;
  auto candidates = TRY(store_.Candidates(ctx, query, opts, kCandidatePool));
  const std::vector<float> qvec = VectorOf(ctx, query);
  const int64_t now = clock_.UnixMillis();
  const bool has_query = !text::TrimSpace(query).empty();

  std::vector<Scored> scored;
  scored.reserve(candidates.size());
  for (Candidate& c : candidates) {
    if (c.importance < opts.min_importance) continue;
    const double cos = embed::Cosine(qvec, c.vec);
    const double age_days = static_cast<double>(now - c.accessed) / kMsPerDay;
    // Halves after 30 days unused: 1 / (1 + 30/30) = 0.5, and 90 days give 0.25.
    const double recency = 1.0 / (1.0 + age_days / 30.0);
    Scored s;
    static_cast<Entry&>(s) = std::move(static_cast<Entry&>(c));
    // Both weight sets add up to 1. With cosine 0.5, keyword 1, importance 0.5 and recency 1 the
    // score is 0.3 + 0.2 + 0.06 + 0.08 = 0.64.
    s.score = has_query ? 0.6 * cos + 0.2 * c.keyword + 0.12 * s.importance + 0.08 * recency
                        : 0.6 * s.importance + 0.4 * recency;
    scored.push_back(std::move(s));
  }
  // Stable, so equal scores keep the order the store gave them.
  std::stable_sort(scored.begin(), scored.end(),
                   [](const Scored& a, const Scored& b) { return a.score > b.score; });
  if (scored.size() > static_cast<size_t>(opts.limit)) scored.resize(opts.limit);

  // Collected after the cut, so dropped candidates are not marked. The returned entries still show
  // their hits and access time from before the mark.
  std::vector<std::string> ids;
  ids.reserve(scored.size());
  for (const Scored& s : scored) ids.push_back(s.id);
  (void)store_.Touch(ctx, ids);  // a missed mark only weakens later recency
  return scored;
}

Result<Manager::PromptContext> Manager::ContextFor(const Context& ctx, std::string_view query,
                                                   int budget) {
  RecallOptions general;
  general.limit = 24;
  auto results = TRY(Recall(ctx, query, general));

  RecallOptions prefs_opts;
  prefs_opts.kinds = {"preference"};
  prefs_opts.limit = 4;
  // The empty query makes this choice independent of the prompt's text. A failure here only costs
  // the preferences, while a failed general recall ends the call.
  auto prefs = Recall(ctx, "", prefs_opts);

  int remaining = budget < 1 ? kDefaultBudget : budget;
  PromptContext out;
  std::unordered_set<std::string> added;
  std::unordered_set<std::string> used_kinds;
  // Returns false when the entry does not fit the remaining budget.
  auto add = [&](const Scored& s) {
    // An entry already written counts as fitting, so it neither costs budget again nor ends the
    // walk below.
    if (added.contains(s.id)) return true;
    std::string line = "- [" + s.kind + "] " + text::OneLine(s.content, kLineChars) + "\n";
    const int cost = static_cast<int>((line.size() + 3) / 4);
    if (cost > remaining) return false;
    remaining -= cost;
    out.text += line;
    added.insert(s.id);
    used_kinds.insert(s.kind);
    return true;
  };

  if (prefs) {
    // The result is ignored: a preference that is too long is skipped and a shorter one may still
    // fit.
    for (const Scored& s : *prefs) add(s);
  }
  for (const Scored& s : results) {
    if (s.score < kMinContextScore) continue;
    if (!add(s)) break;
  }
  for (std::string_view k : AllKinds) {
    if (used_kinds.contains(std::string(k))) out.kinds.emplace_back(k);
  }
  return out;
}

Status Manager::Consolidate(const Context& ctx, float threshold, int limit,
                            ConsolidateResult& result) {
  result = {};
  if (threshold <= 0) threshold = kDefaultThreshold;
  if (limit <= 0) limit = kDefaultConsolidateLimit;

  struct Item {
    Entry entry;
    std::vector<float> vec;
    bool gone = false;
  };
  for (std::string_view kind : AllKinds) {
    std::vector<Item> items;
    // Copies the entries out, so the updates and deletes below start after the scan has returned.
    TRY(store_.Scan(ctx, kind, limit, [&](const Entry& e, const std::vector<float>& v) {
      items.push_back({e, v, false});
      return Ok();
    }));
    result.scanned += static_cast<int>(items.size());

    for (size_t i = 0; i < items.size(); ++i) {
      if (items[i].gone) continue;
      // Up to n(n-1)/2 comparisons per kind: 1,999,000 for 2000 entries. When j survives, it gets
      // its own turn as i later.
      for (size_t j = i + 1; j < items.size(); ++j) {
        if (items[j].gone) continue;
        if (embed::Cosine(items[i].vec, items[j].vec) < threshold) continue;
        // Scan lists newest first, so on equal importance i (the newer) survives.
        const bool keep_j = items[j].entry.importance > items[i].entry.importance;
        Item& survivor = keep_j ? items[j] : items[i];
        Item& other = keep_j ? items[i] : items[j];
        // The changes stay in items, so further merges build on them: an importance raised from
        // 0.5 to 0.55 then wins over a later 0.52.
        survivor.entry.hits += other.entry.hits + 1;
        if (survivor.entry.importance < 1) {
          survivor.entry.importance = std::min(1.0, survivor.entry.importance + 0.05);
        }
        // Update comes before Delete, so a failure between them leaves both rows in place instead
        // of losing the absorbed one.
        TRY(store_.Update(ctx, survivor.entry, survivor.vec));
        TRY(store_.Delete(ctx, other.entry.id));
        other.gone = true;
        ++result.merged;
        if (keep_j) break;  // i itself is gone
      }
    }
  }
  return Ok();
}

}  // namespace ardun::memory
