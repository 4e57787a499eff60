// The engine's tables, records, ingestion and concept graph.
#include "brisel/engine.h"

#include <algorithm>
#include <stdexcept>
#include <unordered_map>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "embed/embed.h"
#include "security/redact.h"
#include "store/db.h"

namespace ardun::brisel {
namespace {

constexpr size_t kPromptBytes = 20'000;
constexpr size_t kResponseBytes = 40'000;
// Also bounds the edges written per text: 10 terms form at most 10 * 9 / 2 = 45 pairs.
constexpr size_t kGraphTerms = 10;
// Longer terms are skipped by topKeywords, not shortened.
constexpr size_t kMaxTermBytes = 40;

// The full-text tables are kept in step by the engine's own statements, in the
// transaction of each write, not by triggers: the connection runs with
// trusted_schema=OFF, under which SQLite refuses triggers that write to FTS5.
constexpr std::string_view kInteractionsFTSInsert =
    "INSERT INTO brisel_interactions_fts(rowid,prompt,response) VALUES(?,?,?)";

// True for an empty string as well, so topKeywords skips an empty term along with the plain
// numbers.
bool AllDigits(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Redaction comes before the cut, so a cut can neither shorten a key below the
// length its pattern needs nor drop the end marker of a key block.
std::string CleanText(std::string_view text, size_t max_bytes) {
  std::string redacted = security::RedactSecrets(text::TrimSpace(text));
  return std::string(utf8::CutBytes(redacted, max_bytes));
}

}  // namespace

std::string Engine::cleanPrompt(std::string_view text) { return CleanText(text, kPromptBytes); }

std::string Engine::cleanResponse(std::string_view text) { return CleanText(text, kResponseBytes); }

void to_json(Json& j, const Interaction& v) {
  j = Json{{"id", v.id},
           {"ts", v.ts},
           {"prompt", v.prompt},
           {"response", v.response},
           {"source", v.source}};
}

// Reports a wrong shape by throwing, unlike the engine's methods that return Status or Result, so
// code that converts JSON to this type must be ready for an exception.
void from_json(const Json& j, Interaction& v) {
  if (!j.is_object()) throw std::invalid_argument("an interaction must be a JSON object");
  json::GetTo(j, "id", v.id);
  json::GetTo(j, "ts", v.ts);
  json::GetTo(j, "prompt", v.prompt);
  json::GetTo(j, "response", v.response);
  json::GetTo(j, "source", v.source);
}

void to_json(Json& j, const Knowledge& v) {
  j = Json{{"id", v.id},           {"kind", v.kind},     {"subject", v.subject},
           {"content", v.content}, {"weight", v.weight}, {"created", v.created},
           {"updated", v.updated}};
  json::SetOmitEmpty(j, "score", v.score);
}

void from_json(const Json& j, Knowledge& v) {
  if (!j.is_object()) throw std::invalid_argument("a knowledge item must be a JSON object");
  json::GetTo(j, "id", v.id);
  json::GetTo(j, "kind", v.kind);
  json::GetTo(j, "subject", v.subject);
  json::GetTo(j, "content", v.content);
  json::GetTo(j, "weight", v.weight);
  json::GetTo(j, "created", v.created);
  json::GetTo(j, "updated", v.updated);
  json::GetTo(j, "score", v.score);
}

void to_json(Json& j, const ConsolidateResult& v) {
  j = Json{{"processed", v.processed}, {"learned", v.learned}, {"merged", v.merged}};
}

void to_json(Json& j, const Stats& v) {
  // Starts as an explicit object so that an empty byKind is written as {}; a default-constructed
  // Json would be null.
  Json by_kind = Json::object();
  for (const auto& [kind, count] : v.byKind) by_kind[kind] = count;
  j = Json{{"interactions", v.interactions}, {"knowledge", v.knowledge},
           {"concepts", v.concepts},         {"edges", v.edges},
           {"pending", v.pending},           {"lastLearn", v.lastLearn},
           {"progress", v.progress},         {"level", v.level},
           {"loopRunning", v.loopRunning},   {"byKind", std::move(by_kind)}};
}

void to_json(Json& j, const GraphNode& v) { j = Json{{"id", v.id}, {"freq", v.freq}}; }

void to_json(Json& j, const GraphEdge& v) { j = Json{{"a", v.a}, {"b", v.b}, {"w", v.w}}; }

Engine::Engine(store::DB* db, const Clock& clock) : db_(db), clock_(clock) {}

// Creates the schema, then restores the time of the last learning run. IF NOT EXISTS lets this run
// on each start, but it also means that an edited column list here has no effect on a table that
// already exists. Both full-text tables use external content: they hold the index, while the text
// is read from the base table through rid, so a row's rid and its index rowid must stay equal.
Result<std::unique_ptr<Engine>> Engine::New(store::DB* db, const Clock& clock) {
  TRY(db->ExecAll({
      "CREATE TABLE IF NOT EXISTS brisel_interactions (rid INTEGER PRIMARY KEY AUTOINCREMENT, "
      "id TEXT UNIQUE NOT NULL, ts INTEGER NOT NULL, prompt TEXT NOT NULL, response TEXT NOT "
      "NULL, source TEXT, vec BLOB)",
      "CREATE VIRTUAL TABLE IF NOT EXISTS brisel_interactions_fts USING fts5(prompt, response, "
      "content='brisel_interactions', content_rowid='rid')",
      "CREATE TABLE IF NOT EXISTS brisel_knowledge (rid INTEGER PRIMARY KEY AUTOINCREMENT, id "
      "TEXT UNIQUE NOT NULL, kind TEXT NOT NULL, subject TEXT, content TEXT NOT NULL, weight REAL "
      "NOT NULL DEFAULT 1, created INTEGER NOT NULL, updated INTEGER NOT NULL, hash TEXT UNIQUE "
      "NOT NULL, vec BLOB)",
      "CREATE INDEX IF NOT EXISTS brisel_k_kind ON brisel_knowledge(kind, weight)",
      "CREATE VIRTUAL TABLE IF NOT EXISTS brisel_knowledge_fts USING fts5(subject, content, "
      "content='brisel_knowledge', content_rowid='rid')",
      "CREATE TABLE IF NOT EXISTS brisel_concepts (term TEXT PRIMARY KEY, freq INTEGER NOT NULL, "
      "last INTEGER NOT NULL)",
      "CREATE TABLE IF NOT EXISTS brisel_edges (a TEXT NOT NULL, b TEXT NOT NULL, weight REAL "
      "NOT NULL, PRIMARY KEY(a,b))",
      "CREATE INDEX IF NOT EXISTS brisel_edges_w ON brisel_edges(weight)",
  }));
  std::unique_ptr<Engine> e(new Engine(db, clock));
  Json last;
  // A missing or non-integer value is not an error; last_learn_ just keeps its initial value.
  if (db->GetJSON("brisel.lastLearn", last) && last.is_number_integer()) {
    e->last_learn_ = last.get<int64_t>();
  }
  return e;
}

// Destroying a std::thread that is still joinable ends the program, so both the current thread and
// the retired ones are joined here. They are moved out under mu_ but joined after its release;
// otherwise a thread that needs mu_ to finish would block the destructor forever.
Engine::~Engine() {
  Stop();
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> l(mu_);
    threads.swap(retired_);
    if (thread_.joinable()) threads.push_back(std::move(thread_));
  }
  for (auto& t : threads) t.join();
}

// The hooks are guarded by their own mutex, so replacing one doesn't wait for holders of mu_.
void Engine::SetSummarizer(Summarizer fn) {
  std::lock_guard<std::mutex> l(hooks_mu_);
  summarizer_ = std::move(fn);
}

void Engine::SetOnLearn(OnLearnFunc fn) {
  std::lock_guard<std::mutex> l(hooks_mu_);
  on_learn_ = std::move(fn);
}

// Hashes the tokens joined by single spaces, so texts that yield the same tokens in the same order
// get the same hash, whatever their spacing. The first 16 of the 32 digest bytes are kept, giving
// 32 hex digits.
std::string Engine::hash(std::string_view text) {
  std::string joined = text::Join(embed::Tokens(text), " ");
  auto digest = crypto::SHA256(joined);
  return encoding::HexEncode(std::string_view(reinterpret_cast<const char*>(digest.data()), 16));
}

// Returns up to n distinct terms, most frequent first; the stable sort leaves ties in order of
// first appearance. If Keywords yields cat, dog, fox, fox, 2024 and n is 2, the number is skipped,
// fox leads with a count of 2, and cat beats dog for second place because it came first.
std::vector<std::string> Engine::topKeywords(std::string_view text, size_t n) {
  std::vector<std::string> order;
  std::unordered_map<std::string, int> counts;
  for (auto& term : embed::Keywords(text)) {
    if (term.size() > kMaxTermBytes || AllDigits(term)) continue;
    auto [it, inserted] = counts.try_emplace(term, 0);
    ++it->second;
    // The map made its own copy of the key above, so the term can be moved from only now, after
    // the lookup.
    if (inserted) order.push_back(std::move(term));
  }
  std::stable_sort(order.begin(), order.end(), [&](const std::string& a, const std::string& b) {
    return counts[a] > counts[b];
  });
  if (order.size() > n) order.resize(n);
  return order;
}

// Stores one exchange and feeds its words to the graph. Replies of another kind than kModel, and
// exchanges with both sides empty after cleaning, are skipped and still return Ok; one non-empty
// side is enough to be stored. The record and the graph use separate transactions, so an error
// from updateGraph leaves the record in place, and calling again would add a second one under a
// new id.
Status Engine::Ingest(const Context& ctx, std::string_view prompt, std::string_view response,
                      std::string_view source, ReplyKind reply) {
  if (reply != ReplyKind::kModel) return Ok();
  Interaction it;
  // Cleaned before anything else uses the text, so the row, its index entry, its vector and the
  // graph terms all come from the redacted, shortened form.
  it.prompt = cleanPrompt(prompt);
  it.response = cleanResponse(response);
  if (it.prompt.empty() && it.response.empty()) return Ok();
  it.id = store::NewID("ai", clock_);
  it.ts = clock_.UnixMillis();
  it.source = std::string(source);
  TRY(insertInteraction(ctx, it));
  return updateGraph(ctx, it.prompt + " " + it.response);
}

Status Engine::insertInteraction(const Context& ctx, const Interaction& it) {
  // Only the prompt is embedded; the response is found through the full-text index alone.
  // Computing the vector before the transaction opens keeps that work out of it.
  store::Value::Blob vec{embed::Quantize(embed::Vector(it.prompt))};
  return db_->Transaction(ctx, [&](store::Tx& tx) -> Status {
    auto r = TRY(tx.Exec(
        "INSERT INTO brisel_interactions(id,ts,prompt,response,source,vec) VALUES(?,?,?,?,?,?)",
        {it.id, it.ts, it.prompt, it.response, it.source, vec}));
    // The new row's rid becomes the index rowid, and the indexed text must match the stored text
    // exactly, since FTS5 goes back to the base table for the content. Sharing the transaction
    // means neither row can exist without the other.
    TRY(tx.Exec(kInteractionsFTSInsert, {r.last_insert_id, it.prompt, it.response}));
    return Ok();
  });
}

// Counts texts, not occurrences: topKeywords returns distinct terms, so a word used five times in
// one text still raises its freq by 1. For the same reason no term is ever paired with itself. A
// text with 3 terms updates 3 concepts and 3 edges; one with a single term updates no edge.
Status Engine::updateGraph(const Context& ctx, std::string_view text) {
  std::vector<std::string> terms = topKeywords(text, kGraphTerms);
  // The last point where cancellation has an effect, as the transaction below is not given ctx.
  TRY(ctx.Err());
  const int64_t now = clock_.UnixMillis();
  // Once open, the transaction runs to its end: a graph update is all or nothing
  // and short, so the caller's cancellation is not worth a half-applied retry.
  return db_->Transaction([&](store::Tx& tx) -> Status {
    for (const auto& term : terms) {
      TRY(
          tx.Exec("INSERT INTO brisel_concepts(term,freq,last) VALUES(?,1,?) ON CONFLICT(term) "
                  "DO UPDATE SET freq=freq+1,last=excluded.last",
                  {term, now}));
    }
    for (size_t i = 0; i < terms.size(); ++i) {
      for (size_t j = i + 1; j < terms.size(); ++j) {
        // Edges have no direction, so the smaller string is always stored as a. The terms fox and
        // cat give (cat, fox) in either order and hit the same primary key; unsorted, one pair's
        // weight would be split over two rows.
        const std::string& a = std::min(terms[i], terms[j]);
        const std::string& b = std::max(terms[i], terms[j]);
        TRY(
            tx.Exec("INSERT INTO brisel_edges(a,b,weight) VALUES(?,?,1) ON CONFLICT(a,b) DO "
                    "UPDATE SET weight=weight+1",
                    {a, b}));
      }
    }
    return Ok();
  });
}

}  // namespace ardun::brisel
