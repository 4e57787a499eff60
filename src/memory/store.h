// Storage of the long-term memory: the MemoryStore interface and SQLiteStore,
// its implementation over table `memories` with an FTS5 index on the content
// and one quantised vector per row. The store's own writes keep the
// external-content full-text table `memories_fts` in step (no triggers). Also the memory's
// de-duplication Hash and NewID, the program's random-suffix identifier maker.
//
// Besides the database handle a store keeps one thing: an in-memory mirror of
// the full-text postings (FullTextIndex), filled on a thread of its own from
// the first recall on (SQL answers until then) and kept in step by the
// store's own writes once they committed, which ranks recall
// candidates exactly as the SQL bm25 query does without reading every match.
// The store is the only writer of its tables. Every operation is a sequence
// of statements over the handle's single connection, each cursor read to its
// end before the next statement runs. Safe to use from any thread.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "memory/entry.h"
#include "memory/fulltext.h"
#include "store/db.h"

namespace ardun::memory {

// A recall candidate: the entry, its stored vector and its full-text score
// normalised to 0..1 (1 for the best match; 0 for rows found only as recent).
struct Candidate : Entry {
  std::vector<float> vec;
  double keyword = 0;
};

struct RecallOptions {
  std::vector<Kind> kinds;    // empty: every kind
  double min_importance = 0;  // rows below are not candidates
  int limit = 0;              // used by Manager::Recall, not by the store
};

// JSON {total, byKind, store}.
struct Stats {
  int64_t total = 0;
  std::map<std::string, int64_t> by_kind;  // one entry per kind present
  std::string store;                       // the store's Name()
};
void to_json(Json& j, const Stats& s);

// Receives one entry and its vector; an error stops the scan and is returned.
using ScanVisitor = std::function<Status(const Entry&, const std::vector<float>&)>;

class MemoryStore {
 public:
  virtual ~MemoryStore() = default;

  // The rows that may matter for `query`: up to `pool` full-text matches of
  // FTSQuery(query, 12), best first, then up to 120 of the most recently used
  // rows not already taken, each of the wanted kinds with importance at least
  // the options' minimum. No full-text search runs for a query without tokens.
  virtual Result<std::vector<Candidate>> Candidates(const Context& ctx, std::string_view query,
                                                    const RecallOptions& opts, int pool) = 0;
  // Removes the row; an id without a row is no error.
  virtual Status Delete(const Context& ctx, std::string_view id) = 0;
  // The entry, or "memory not found".
  virtual Result<Entry> Get(const Context& ctx, std::string_view id) = 0;
  // Newest first; `kind` "" lists every kind; a limit outside 1..500 becomes
  // 100, a negative offset 0. Empty list when nothing matches.
  virtual Result<std::vector<Entry>> List(const Context& ctx, std::string_view kind, int limit,
                                          int offset) = 0;
  virtual std::string Name() const = 0;
  // Calls `visit` for the newest `limit` entries of `kind`, newest first, with
  // their vectors. The rows are read before the first call, so the visitor may
  // update and delete entries.
  virtual Status Scan(const Context& ctx, std::string_view kind, int limit,
                      const ScanVisitor& visit) = 0;
  // Counts by kind.
  virtual Result<memory::Stats> Stats(const Context& ctx) = 0;
  // Marks each entry as used now (one more hit); stops at the first failure.
  virtual Status Touch(const Context& ctx, const std::vector<std::string>& ids) = 0;
  // Rewrites every field but the id and creation time. Fails on the unique
  // constraint when another entry already has the entry's hash.
  virtual Status Update(const Context& ctx, const Entry& entry, const std::vector<float>& vec) = 0;

  struct Upserted {
    std::string id;
    bool inserted = false;
  };
  // Inserts the entry, or, when an entry with the same hash exists, reinforces
  // that one instead (one more hit, used now, importance the larger of the two
  // plus 0.02, at most 1) and returns its id with `inserted` false.
  virtual Result<Upserted> Upsert(const Context& ctx, const Entry& entry,
                                  const std::vector<float>& vec) = 0;
};

class SQLiteStore final : public MemoryStore {
 public:
  // "sqlite"
  std::string Name() const override;

  Result<std::vector<Candidate>> Candidates(const Context& ctx, std::string_view query,
                                            const RecallOptions& opts, int pool) override;
  Status Delete(const Context& ctx, std::string_view id) override;
  Result<Entry> Get(const Context& ctx, std::string_view id) override;
  Result<std::vector<Entry>> List(const Context& ctx, std::string_view kind, int limit,
                                  int offset) override;
  Status Scan(const Context& ctx, std::string_view kind, int limit,
              const ScanVisitor& visit) override;
  Result<memory::Stats> Stats(const Context& ctx) override;
  Status Touch(const Context& ctx, const std::vector<std::string>& ids) override;
  Status Update(const Context& ctx, const Entry& entry, const std::vector<float>& vec) override;
  Result<Upserted> Upsert(const Context& ctx, const Entry& entry,
                          const std::vector<float>& vec) override;

  // Stops a background fill of the full-text postings and waits for it.
  ~SQLiteStore() override;
  // Fills the full-text postings now, on this thread, rather than in the
  // background from the first recall on (tests and benchmarks).
  Status FillIndex(const Context& ctx);

 private:
  friend Result<std::unique_ptr<SQLiteStore>> NewSQLiteStore(store::DB& db, const Clock& clock);
  SQLiteStore(store::DB& db, const Clock& clock) : db_(db), clock_(clock) {}

  // The best `pool` matches of `fts` from the index: their rowids and bm25,
  // or nullopt when the index cannot answer (the SQL query then does).
  // REQUIRES: index_mu_ held.
  Result<std::optional<std::vector<FullTextIndex::Hit>>> IndexTop(const Context& ctx,
                                                                  const std::string& fts,
                                                                  const RecallOptions& opts,
                                                                  int pool);
  enum class IndexState { kNone, kFilling, kReady };
  // Whether the index holds `rid`'s row now and must follow its writes.
  // REQUIRES: index_mu_ held.
  bool Follows(int64_t rid) const;
  // Empties the index and marks it filling from the first row; false when
  // there is no tokenizer (SQL only from then on). REQUIRES: index_mu_ held.
  bool ResetIndex();
  // Adds the next page of rows; true once the table is done (the index is
  // then ready). REQUIRES: index_mu_ held.
  Result<bool> FillPage(const Context& ctx);
  // Fills the index again on a thread of its own, a page per hold of the
  // lock. REQUIRES: index_mu_ held.
  void StartFill();
  // Drops the index when it failed to follow a committed write.
  // REQUIRES: index_mu_ held.
  void FollowIndex(const Status& st);
  // The index's tag of `kind` (a new one when unseen). REQUIRES: index_mu_ held.
  uint8_t KindTag(const std::string& kind);

  store::DB& db_;
  const Clock& clock_;  // "now" of reinforcement and Touch
  // Held by every write from its transaction until the index follows it, and
  // by recalls: the index never sees a row the table does not hold.
  std::mutex index_mu_;
  std::unique_ptr<FullTextIndex> index_;  // null until the first recall
  IndexState index_state_ = IndexState::kNone;
  int64_t fill_cursor_ = 0;  // while filling: the highest rid added
  bool index_off_ = false;   // the tokenizer is unavailable: SQL only
  std::map<std::string, uint8_t> kind_tags_;
  bool fill_running_ = false;  // the filler has not left its loop yet
  std::atomic<bool> fill_stop_{false};
  std::thread fill_thread_;  // the background filler, if one ran
};

// Creates table `memories`, its indexes, the full-text table and its triggers
// (if missing) and returns the store. `db` and `clock` must outlive it.
Result<std::unique_ptr<SQLiteStore>> NewSQLiteStore(store::DB& db,
                                                    const Clock& clock = RealClock());

// The de-duplication key: 32 hex digits of SHA-256 over the kind and the
// content's tokens, so texts differing only in case, punctuation, spacing or a
// trailing "'s" share it within one kind. A content without word tokens (only
// emoji or punctuation) is keyed by its whole lower-cased, space-collapsed
// text instead, so it never merges with an unrelated memory.
std::string Hash(std::string_view kind, std::string_view content);

// prefix + "_" + Unix time in ns as lower-case hex + "_" + 8 random hex
// digits from the secure random source. Used for memories ("m"), automation
// rules, Zizo-Riri, connectors, contacts and library documents.
std::string NewID(std::string_view prefix, const Clock& clock = RealClock());

}  // namespace ardun::memory
