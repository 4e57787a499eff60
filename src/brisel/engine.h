// Brisel, the on-device self-learning knowledge engine.
//
// The engine logs finished exchanges between the user and the assistant in
// table `brisel_interactions` (with a hashed vector), keeps a graph of the
// concepts that occur together in them (`brisel_concepts`, `brisel_edges`),
// turns logged exchanges into weighted knowledge items (`brisel_knowledge`) in
// learning passes that a background loop runs periodically, recalls knowledge
// for the system prompt, answers offline from it as the provider "brisel", and
// reports statistics, a concept graph, knowledge lists and a JSON Lines export
// and import. Its progress lives in the key/value records "brisel.cursor" (rid
// of the last consumed interaction) and "brisel.lastLearn" (end of the last
// pass, Unix ms). The full-text tables `brisel_interactions_fts` and
// `brisel_knowledge_fts` are written by the engine in the transaction of each
// insert and delete (the connection's trusted_schema=OFF refuses triggers that
// write to FTS5), so rows must be added and removed through the engine.
//
// Thread safety: every operation may run on any thread, several at once; the
// database handle serialises their statements. Learning passes are serialised
// by the engine (a second pass waits for the first). The summarizer runs on the
// thread of the pass (the loop's, or the caller of Consolidate); OnLearn only
// on the loop's thread.
//
// Lifetime: the engine borrows the database handle and the clock; both must
// outlive it. Call Stop before the database closes; the destructor stops the
// loop and waits for a pass that is still running.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <future>
#include <iosfwd>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "memory/fulltext.h"
#include "providers/provider.h"

namespace ardun::store {
class DB;
}

namespace ardun::brisel {

// One logged exchange. JSON keys: id, ts (Unix ms), prompt, response, source.
struct Interaction {
  std::string id;
  int64_t ts = 0;
  std::string prompt;
  std::string response;
  std::string source;  // the request's source as the brain names it ("chat", "voice", ...)
};

// One knowledge item. JSON keys: id, kind, subject, content, weight, created,
// updated, score (left out when 0; set only by Recall).
// Kinds in use: "fact", "preference" (extraction rules), "qa" (subject is the
// question, content the answer) and "summary".
struct Knowledge {
  std::string id;
  std::string kind;
  std::string subject;
  std::string content;
  double weight = 0;
  int64_t created = 0;  // Unix ms
  int64_t updated = 0;  // Unix ms
  double score = 0;
};

// The outcome of one learning pass. JSON keys: processed (interactions
// consumed), learned (new items), merged (items that reinforced an existing one).
struct ConsolidateResult {
  int processed = 0;
  int learned = 0;
  int merged = 0;
};

// JSON keys in this order: interactions, knowledge, concepts, edges, pending,
// lastLearn, progress, level, loopRunning, byKind.
struct Stats {
  int64_t interactions = 0;
  int64_t knowledge = 0;
  int64_t concepts = 0;
  int64_t edges = 0;
  int64_t pending = 0;    // interactions after the cursor, not yet consumed
  int64_t lastLearn = 0;  // Unix ms
  double progress = 0;    // 0 to 1
  int level = 1;
  bool loopRunning = false;
  std::map<std::string, int64_t> byKind;
};

// A concept of the graph. JSON keys: id (the term), freq.
struct GraphNode {
  std::string id;
  int64_t freq = 0;
};

// A link between two concepts, a before b in byte order. JSON keys: a, b, w.
struct GraphEdge {
  std::string a;
  std::string b;
  double w = 0;
};

void to_json(nlohmann::ordered_json& j, const Interaction& v);
void from_json(const nlohmann::ordered_json& j, Interaction& v);
void to_json(nlohmann::ordered_json& j, const Knowledge& v);
void from_json(const nlohmann::ordered_json& j, Knowledge& v);
void to_json(nlohmann::ordered_json& j, const ConsolidateResult& v);
void to_json(nlohmann::ordered_json& j, const Stats& v);
void to_json(nlohmann::ordered_json& j, const GraphNode& v);
void to_json(nlohmann::ordered_json& j, const GraphEdge& v);

// Condenses conversation excerpts into knowledge bullets (a model call made by
// the brain). Returns the summary text or an error ("disabled", "no model", ...).
using Summarizer =
    std::function<Result<std::string>(const Context&, const std::vector<std::string>&)>;
// Receives the statistics after every loop pass that consumed interactions.
using OnLearnFunc = std::function<void(const Stats&)>;

// Who produced the reply of an exchange handed to Ingest. Only a reply a model
// completed is learned: learning the engine's own answers or canned texts would
// make it repeat itself with growing confidence.
enum class ReplyKind {
  kModel,       // a reply a model streamed to its end: learned
  kIncomplete,  // cut short by a provider failure after part of it streamed
  kOffline,     // the engine's own offline answer, a fallback or "don't know" text
  kLocal,       // a local intent or a tool-less time or date answer
};

// The durable facts and preferences in a user's text, found by twelve fixed
// rules (name, preferred name, origin, location, work, role, likes, dislikes,
// preferences, favourites, birthday, "remember that"). Each rule contributes at
// most 3 matches, left to right; items come grouped by rule in table order,
// each with weight 1.5 and no id or times. The name rule stops at the end of
// its clause: "My name is Ziz Irazidud and I live in London." gives "The
// user's name is Ziz Irazidud." and "The user lives in London.". Pure and
// thread-safe; runs in every build.
std::vector<Knowledge> Extract(std::string_view text);

// The reply Answer gives when it knows nothing about a question.
extern const std::string_view kDontKnowReply;

class Engine {
 public:
  // Creates the four tables, their full-text indexes and triggers when missing
  // and loads "brisel.lastLearn". Returns the database's error, and no engine,
  // when a statement fails. REQUIRES: `db` and `clock` outlive the engine.
  static Result<std::unique_ptr<Engine>> New(store::DB* db, const Clock& clock = RealClock());

  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // Hooks. Set both before Start; they are read at the start of every pass.
  void SetSummarizer(Summarizer fn);
  void SetOnLearn(OnLearnFunc fn);

  // --- Ingestion ---

  // Logs one finished exchange and adds its top keywords to the concept graph.
  // The caller says who produced the reply: only `ReplyKind::kModel` is stored;
  // every other kind returns success and stores nothing. Prompt and response
  // are trimmed (both blank: nothing is stored), redacted of secrets, then cut
  // to 20,000 and 40,000 bytes. Returns the insert's error (the graph is then
  // untouched) or the graph update's error (the interaction stays stored).
  Status Ingest(const Context& ctx, std::string_view prompt, std::string_view response,
                std::string_view source, ReplyKind reply);

  // --- Learning ---

  // Adds a knowledge item, or reinforces the item of the same kind and content
  // (case, punctuation and spacing aside; the subject takes no part) by half
  // the weight. The content is redacted and trimmed; a blank content stores
  // nothing and gives false. A weight of 0 or less counts as 1. Returns true
  // when a new item was stored.
  Result<bool> Learn(const Context& ctx, std::string_view kind, std::string_view subject,
                     std::string_view content, double weight);

  // One learning pass over at most `batch` interactions not yet consumed (500
  // when `batch` is 0 or less): learns the extracted facts and preferences of
  // each prompt, question-and-answer pairs, and with a summarizer and at least
  // 10 exchanges a summary of the batch; then saves the cursor and lastLearn.
  // Waits for a pass already running. `*result` holds the counts so far also
  // when an error is returned; the cursor is saved only when no learning step
  // failed. REQUIRES: result != nullptr.
  Status Consolidate(const Context& ctx, int batch, ConsolidateResult* result);

  // Starts the background loop (no-op while it runs): one pass of 500 every
  // `period` (120 s when 0 or less), the first one period after Start; after a
  // pass that consumed interactions, the statistics go to OnLearn.
  void Start(std::chrono::milliseconds period);
  // Stops the loop: cancels a running loop pass (its summarizer call and
  // database statements end early) and waits up to 5 s for any pass, the
  // loop's or another caller's, to finish. Returns at once when nothing runs.
  // REQUIRES: not called from the summarizer or the OnLearn hook.
  void Stop();
  // Whether the loop has been started and not stopped since.
  bool Running() const;

  // --- Recall and offline answers ---

  // The knowledge items that best match `text`, best first, with `score` set
  // (0.75 × vector similarity + 0.25 × min(weight / 10, 1)) among at most 300
  // full-text candidates. `n` outside 1..100 becomes 6. `kinds` limits the
  // kinds when not empty. A text without usable terms gives an empty list.
  Result<std::vector<Knowledge>> Recall(const Context& ctx, std::string_view text, int n,
                                        const std::vector<std::string>& kinds = {}) const;

  // The prompt block of learned knowledge for `text`: one line per item scoring
  // 0.2 or more, best first, while the estimated tokens stay within `budget`
  // (400 when 0 or less). Empty when nothing qualifies.
  Result<std::string> BuildContext(const Context& ctx, std::string_view text, int budget) const;

  // Answers the last user message of `req` from learned knowledge alone, with
  // the shape of a provider's chat function: the reply goes to `on_delta` in
  // pieces cut after every space (until `ctx` ends) and whole into `*result`
  // (provider "brisel", model "brisel-v1", finish reason "stop"). Fails only
  // when the database does; `*result` then names only provider and model.
  // REQUIRES: result != nullptr.
  Status Answer(const Context& ctx, const providers::ChatRequest& req,
                const providers::DeltaFunc& on_delta, providers::ChatResult* result) const;

  // --- Statistics, graph, listing, export and import ---

  // Counters, learning progress and level. A failure to count interactions or
  // knowledge is returned (with `*out` holding what was read); the other
  // counts stay 0 on failure. REQUIRES: out != nullptr.
  Status Stats(const Context& ctx, brisel::Stats* out) const;

  // The `n` most frequent concepts (80 when `n` is outside 1..300) and the
  // strongest edges between two of them, at most 4 × n. On an edge failure the
  // nodes are kept. REQUIRES: nodes != nullptr, edges != nullptr.
  Status Graph(const Context& ctx, int n, std::vector<GraphNode>* nodes,
               std::vector<GraphEdge>* edges) const;

  // A page of knowledge items, newest update first; `kind` empty for all;
  // `limit` outside 1..500 becomes 100.
  Result<std::vector<Knowledge>> ListKnowledge(const Context& ctx, std::string_view kind, int limit,
                                               int offset) const;

  // Deletes one knowledge item and its full-text row; an unknown id is no
  // error. Callers with an id from outside validate it first and must delete
  // through here: a bare DELETE would leave the full-text row behind.
  Status Forget(const Context& ctx, std::string_view id);

  // Writes every interaction ({"t":"i","i":{…}}), then every knowledge item
  // ({"t":"k","k":{…}}), one JSON object per line. `*lines` counts the lines
  // written, also on failure. Vectors, hashes and rids are not exported.
  // REQUIRES: lines != nullptr.
  Status Export(const Context& ctx, std::ostream& out, int64_t* lines) const;

  // Reads an export. Interactions whose id is new are stored with their id and
  // time, treated as Ingest treats an exchange (trimmed, redacted, cut; both
  // blank: nothing stored), and feed the concept graph; knowledge items go
  // through Learn (subject and content redacted and cut as a prompt and a
  // response), so importing twice reinforces instead of duplicating. Lines
  // blank or with an unknown `t` are skipped. A line that is not valid JSON
  // ends the import with "line %d: %w", counting only lines taken. `*lines`
  // counts the lines taken, also on failure. REQUIRES: lines != nullptr.
  Status Import(const Context& ctx, std::istream& in, int64_t* lines);

 private:
  Engine(store::DB* db, const Clock& clock);

  // The knowledge key: SHA-256 of the text's tokens joined by blanks, first 16
  // bytes as hex.
  static std::string hash(std::string_view text);
  // The text's keywords without pure numbers or terms over 40 bytes, distinct,
  // most frequent first (first appearance breaks ties), at most `n`.
  static std::vector<std::string> topKeywords(std::string_view text, size_t n);
  static bool looksLikeQuestion(std::string_view text);
  // What ingestion and import store of a prompt and a response: trimmed,
  // redacted, then cut to 20,000 and 40,000 bytes.
  static std::string cleanPrompt(std::string_view text);
  static std::string cleanResponse(std::string_view text);
  // Counts the top 10 keywords of `text` as concepts and each pair as an edge,
  // in one transaction.
  Status updateGraph(const Context& ctx, std::string_view text);
  // Stores one interaction already cleaned.
  Status insertInteraction(const Context& ctx, const Interaction& it);
  // The pass of the loop: Consolidate under a 5-minute token, then OnLearn.
  void loopPass(const Context& stop);
  // Recall's full-text candidates from the in-memory postings: the best
  // `limit` rows and their bm25, or nullopt when the postings cannot answer
  // (the SQL query then does). REQUIRES: recall_mu_ held.
  Result<std::optional<std::vector<memory::FullTextIndex::Hit>>> recallTop(
      const Context& ctx, const std::string& match, const std::vector<std::string>& kinds,
      int limit) const;
  // Brings the postings up to the table: rows added since, or all of them
  // again when `rebuild`. REQUIRES: recall_mu_ held.
  Status syncRecallIndex(const Context& ctx, bool rebuild) const;

  store::DB* const db_;
  const Clock& clock_;
  std::atomic<int64_t> last_learn_{0};

  mutable std::mutex hooks_mu_;  // guards summarizer_ and on_learn_
  Summarizer summarizer_;
  OnLearnFunc on_learn_;

  std::timed_mutex pass_mu_;  // held for the whole of one learning pass

  mutable std::mutex mu_;  // guards running_, stop_, thread_, thread_done_ and retired_
  bool running_ = false;
  // Cancelled by Stop: the loop stops waiting for its next tick, and a pass it
  // is running (derived from it) ends early.
  std::optional<Context> stop_;
  std::thread thread_;                    // the loop's thread while running
  std::shared_future<void> thread_done_;  // ready once thread_ has left its function
  // Loop threads whose pass outlived Stop's wait; joined by the destructor.
  std::vector<std::thread> retired_;

  // An in-memory mirror of `brisel_knowledge_fts` that ranks Recall's
  // candidates as bm25() does without reading every match. Items are written
  // once and only ever added or deleted, so rows above the newest one held are
  // all it misses; a deletion shows in the table's totals and refills it.
  mutable std::mutex recall_mu_;  // guards the three below
  mutable std::unique_ptr<memory::FullTextIndex> recall_index_;
  mutable bool recall_index_off_ = false;  // no tokenizer: SQL only
  mutable std::map<std::string, uint8_t> recall_kinds_;
};

// The "brisel" provider: a function provider over `cfg` whose chat function is
// the engine's Answer. The application core registers it in a developer build.
// REQUIRES: `engine` outlives the provider.
std::shared_ptr<providers::Provider> NewProvider(const Engine* engine, providers::Config cfg);

}  // namespace ardun::brisel
