#include "memory/store.h"

#include <algorithm>
#include <cstdio>
#include <limits>
#include <unordered_map>
#include <unordered_set>

#include "base/crypto.h"
#include "base/text.h"
#include "base/utf8.h"
#include "embed/embed.h"
#include "embed/unicode.h"

namespace ardun::memory {
namespace {

using store::Args;
using store::Row;
using store::Value;

constexpr std::string_view kEntryColumns =
    "id,kind,content,importance,COALESCE(tags,''),COALESCE(source,''),created,accessed,hits,hash";
constexpr std::string_view kEntryColumnsM =
    "m.id,m.kind,m.content,m.importance,COALESCE(m.tags,''),COALESCE(m.source,''),m.created,"
    "m.accessed,m.hits,m.hash";
constexpr int kRecentPool = 120;

// The full-text table is kept in step by the store's own statements, inside the
// transaction of each write, rather than by triggers: the connection runs with
// trusted_schema=OFF, under which SQLite refuses triggers that write to FTS5.
constexpr std::string_view kFTSInsert = "INSERT INTO memories_fts(rowid, content) VALUES(?, ?)";
constexpr std::string_view kFTSDelete =
    "INSERT INTO memories_fts(memories_fts, rowid, content) VALUES('delete', ?, ?)";
constexpr int kFTSTerms = 12;
// Rows read per statement while the full-text mirror is filled.
constexpr int kIndexPage = 20000;
// Tags of kinds; the last one is never handed out, so a store with more kinds
// than tags ranks kind-filtered recalls in SQL instead.
constexpr uint8_t kNoTag = 255;

Entry ReadEntry(const Row& r) {
  Entry e;
  e.id = r.Text(0);
  e.kind = r.Text(1);
  e.content = r.Text(2);
  e.importance = r.Real(3);
  e.tags = r.Text(4);
  e.source = r.Text(5);
  e.created = r.Int(6);
  e.accessed = r.Int(7);
  e.hits = r.Int(8);
  e.hash = r.Text(9);
  return e;
}

std::vector<float> ReadVec(const Row& r, size_t col) {
  if (r.IsNull(col)) return {};
  return embed::Dequantize(r.Text(col));
}

// " AND m.kind IN (?,?)" and its arguments, or nothing for every kind.
std::string KindFilter(const std::vector<Kind>& kinds, std::string_view column, Args& args) {
  if (kinds.empty()) return {};
  std::string sql = " AND " + std::string(column) + " IN (";
  for (size_t i = 0; i < kinds.size(); ++i) {
    sql += i ? ",?" : "?";
    args.emplace_back(kinds[i]);
  }
  return sql + ")";
}

}  // namespace

void to_json(Json& j, const Stats& s) {
  j = Json::object();
  j["total"] = s.total;
  j["byKind"] = Json::object();
  for (const auto& [k, n] : s.by_kind) j["byKind"][k] = n;
  j["store"] = s.store;
}

Result<std::unique_ptr<SQLiteStore>> NewSQLiteStore(store::DB& db, const Clock& clock) {
  TRY(db.ExecAll({
      "CREATE TABLE IF NOT EXISTS memories (rid INTEGER PRIMARY KEY AUTOINCREMENT, id TEXT UNIQUE "
      "NOT NULL, kind TEXT NOT NULL, content TEXT NOT NULL, importance REAL NOT NULL DEFAULT 0.5, "
      "tags TEXT, source TEXT, created INTEGER NOT NULL, accessed INTEGER NOT NULL, hits INTEGER "
      "NOT NULL DEFAULT 0, hash TEXT UNIQUE NOT NULL, vec BLOB)",
      "CREATE INDEX IF NOT EXISTS memories_kind ON memories(kind, rid)",
      "CREATE INDEX IF NOT EXISTS memories_acc ON memories(accessed)",
      // The recent rows of one kind (the prompt's preferences) without a sort.
      "CREATE INDEX IF NOT EXISTS memories_kind_acc ON memories(kind, accessed)",
      "CREATE VIRTUAL TABLE IF NOT EXISTS memories_fts USING fts5(content, content='memories', "
      "content_rowid='rid', tokenize='unicode61 remove_diacritics 2')",
  }));
  return std::unique_ptr<SQLiteStore>(new SQLiteStore(db, clock));
}

std::string SQLiteStore::Name() const { return "sqlite"; }

uint8_t SQLiteStore::KindTag(const std::string& kind) {
  auto it = kind_tags_.find(kind);
  if (it != kind_tags_.end()) return it->second;
  if (kind_tags_.size() >= kNoTag) return kNoTag;
  const auto tag = static_cast<uint8_t>(kind_tags_.size());
  kind_tags_.emplace(kind, tag);
  return tag;
}

SQLiteStore::~SQLiteStore() {
  fill_stop_ = true;
  if (fill_thread_.joinable()) fill_thread_.join();
}

bool SQLiteStore::Follows(int64_t rid) const {
  if (!index_) return false;
  if (index_state_ == IndexState::kReady) return true;
  // While filling, rows above the cursor are read later, as they are then.
  return index_state_ == IndexState::kFilling && rid <= fill_cursor_;
}

bool SQLiteStore::ResetIndex() {
  if (!index_) {
    auto tok = FTSTokenizer::New();
    if (!tok) {
      index_off_ = true;
      index_state_ = IndexState::kNone;
      return false;
    }
    index_ = std::make_unique<FullTextIndex>(std::move(*tok));
  }
  index_->Clear();
  kind_tags_.clear();
  fill_cursor_ = std::numeric_limits<int64_t>::min();
  index_state_ = IndexState::kFilling;
  return true;
}

Result<bool> SQLiteStore::FillPage(const Context& ctx) {
  auto rows = TRY(db_.Query(ctx,
                            "SELECT rid, content, kind, importance FROM memories WHERE rid > ? "
                            "ORDER BY rid LIMIT ?",
                            {fill_cursor_, kIndexPage}));
  for (const Row& r : rows) {
    const std::string content = r.Text(1);
    TRY(index_->Add(r.Int(0), {content}, KindTag(r.Text(2)), r.Real(3)));
    fill_cursor_ = r.Int(0);
  }
  if (rows.size() < static_cast<size_t>(kIndexPage)) {
    index_state_ = IndexState::kReady;
    return true;
  }
  return false;
}

void SQLiteStore::StartFill() {
  if (index_off_ || !ResetIndex()) return;
  // A filler still running (perhaps waiting for the lock) carries on with the
  // emptied index.
  if (fill_running_) return;
  // One that finished only has to be reaped: it takes the lock no more.
  if (fill_thread_.joinable()) fill_thread_.join();
  fill_running_ = true;
  fill_thread_ = std::thread([this] {
    const Context ctx = Context::Background();
    for (bool done = false; !done;) {
      std::lock_guard lock(index_mu_);
      if (fill_stop_ || index_state_ != IndexState::kFilling) {
        done = true;
      } else if (auto filled = FillPage(ctx); !filled) {
        // Tried again from a later recall on.
        index_.reset();
        index_state_ = IndexState::kNone;
        done = true;
      } else {
        done = *filled;
      }
      // Said under the same hold of the lock as the last page: a StartFill
      // after it starts a new filler.
      if (done) fill_running_ = false;
    }
  });
}

Status SQLiteStore::FillIndex(const Context& ctx) {
  std::lock_guard lock(index_mu_);
  if (index_state_ == IndexState::kReady && !index_->NeedsRebuild()) return Ok();
  if (index_state_ != IndexState::kFilling && !ResetIndex()) return Ok();
  while (!TRY(FillPage(ctx))) {
  }
  return Ok();
}

Result<std::optional<std::vector<FullTextIndex::Hit>>> SQLiteStore::IndexTop(
    const Context& ctx, const std::string& fts, const RecallOptions& opts, int pool) {
  using Hits = std::optional<std::vector<FullTextIndex::Hit>>;
  if (index_off_) return Hits{};
  // Until the postings are filled (in the background, from the first recall
  // on) the SQL query answers.
  if (index_state_ == IndexState::kReady && index_->NeedsRebuild()) index_state_ = IndexState::kNone;
  if (index_state_ == IndexState::kNone) StartFill();
  if (index_state_ != IndexState::kReady) return Hits{};
  auto terms = index_->QueryTerms(fts);
  if (!terms) return Hits{};
  FullTextIndex::Filter filter;
  // Without a filter the SQL ranks first and drops rows under the minimum
  // afterwards; the caller does the same with the rows it reads.
  const bool filtered = !opts.kinds.empty() || opts.min_importance > 0;
  filter.min_weight = filtered ? opts.min_importance : -std::numeric_limits<double>::infinity();
  for (const Kind& k : opts.kinds) {
    auto it = kind_tags_.find(k);
    if (it != kind_tags_.end()) filter.tags.push_back(it->second);
  }
  if (!opts.kinds.empty()) {
    if (kind_tags_.size() >= kNoTag) return Hits{};
    if (filter.tags.empty()) return Hits{std::vector<FullTextIndex::Hit>{}};
  }
  auto rec = TRY(db_.Query(ctx, "SELECT block FROM memories_fts_data WHERE id=1"));
  auto totals = TRY(ParseFTSAverages(rec.empty() ? "" : rec[0].Text(0), 1));
  auto hits = index_->Top(*terms, static_cast<size_t>(std::max(pool, 0)), filter, totals);
  // The table changed under the postings (a write outside this store): they
  // are filled again while SQL answers.
  if (!hits) StartFill();
  return hits;
}

Result<std::vector<Candidate>> SQLiteStore::Candidates(const Context& ctx, std::string_view query,
                                                       const RecallOptions& opts, int pool) {
  std::lock_guard lock(index_mu_);
  std::vector<Candidate> out;
  std::unordered_set<std::string> taken;
  const std::string fts = embed::FTSQuery(query, kFTSTerms);
  std::optional<std::vector<FullTextIndex::Hit>> hits;
  if (!fts.empty()) hits = TRY(IndexTop(ctx, fts, opts, pool));
  if (hits) {
    // Read the ranked rows whole, then keep the ranking's order.
    Json ids = Json::array();
    std::unordered_map<int64_t, size_t> at;
    for (size_t i = 0; i < hits->size(); ++i) {
      ids.push_back((*hits)[i].rowid);
      at.emplace((*hits)[i].rowid, i);
    }
    std::vector<std::optional<Candidate>> ranked(hits->size());
    if (!hits->empty()) {
      auto rows = TRY(db_.Query(ctx,
                                "SELECT " + std::string(kEntryColumnsM) +
                                    ",m.vec,m.rid FROM memories m WHERE m.rid IN (SELECT value "
                                    "FROM json_each(?)) AND m.importance >= ?",
                                {ids.dump(), opts.min_importance}));
      for (const Row& r : rows) {
        auto it = at.find(r.Int(11));
        if (it == at.end()) continue;
        Candidate c;
        static_cast<Entry&>(c) = ReadEntry(r);
        c.vec = ReadVec(r, 10);
        c.keyword = -(*hits)[it->second].bm25;
        ranked[it->second] = std::move(c);
      }
    }
    double best = 0;
    for (auto& c : ranked) {
      if (!c) continue;
      best = std::max(best, c->keyword);
      taken.insert(c->id);
      out.push_back(std::move(*c));
    }
    for (Candidate& c : out) c.keyword = best > 0 ? c.keyword / best : 0;
  } else if (!fts.empty()) {
    Args args{fts};
    std::string sql;
    if (opts.kinds.empty() && opts.min_importance <= 0) {
      // Nothing to filter on (importance is never below 0): rank inside the
      // full-text index first and read only the best rows. Joining before the
      // ranking reads content and vector of every match, which costs several
      // times more when a term matches a large part of the table.
      sql = "SELECT " + std::string(kEntryColumnsM) +
            ",m.vec,f.r FROM (SELECT rowid, bm25(memories_fts) AS r FROM memories_fts WHERE "
            "memories_fts MATCH ? ORDER BY r LIMIT ?) f JOIN memories m ON m.rid = f.rowid "
            "WHERE m.importance >= ? ORDER BY f.r";
      args.emplace_back(pool);
      args.emplace_back(opts.min_importance);
    } else {
      sql = "SELECT " + std::string(kEntryColumnsM) +
            ",m.vec,bm25(memories_fts) AS r FROM memories_fts JOIN memories m ON m.rid = "
            "memories_fts.rowid WHERE memories_fts MATCH ?";
      sql += KindFilter(opts.kinds, "m.kind", args);
      sql += " AND m.importance >= ? ORDER BY r LIMIT ?";
      args.emplace_back(opts.min_importance);
      args.emplace_back(pool);
    }
    auto rows = TRY(db_.Query(ctx, sql, args));
    double best = 0;
    for (const Row& r : rows) {
      Candidate c;
      static_cast<Entry&>(c) = ReadEntry(r);
      c.vec = ReadVec(r, 10);
      c.keyword = -r.Real(11);  // bm25 is negative, more so for better matches
      best = std::max(best, c.keyword);
      taken.insert(c.id);
      out.push_back(std::move(c));
    }
    for (Candidate& c : out) c.keyword = best > 0 ? c.keyword / best : 0;
  }

  Args args;
  std::string sql = "SELECT " + std::string(kEntryColumnsM) + ",m.vec FROM memories m WHERE 1=1";
  // One kind walks index memories_kind_acc in order. For several, "+" keeps
  // SQLite off the kind index (which would sort every row of those kinds)
  // and on memories_acc, read newest first until 120 rows qualify.
  sql += KindFilter(opts.kinds, opts.kinds.size() > 1 ? "+m.kind" : "m.kind", args);
  sql += " AND m.importance >= ? ORDER BY m.accessed DESC LIMIT ?";
  args.emplace_back(opts.min_importance);
  args.emplace_back(kRecentPool);
  auto rows = TRY(db_.Query(ctx, sql, args));
  for (const Row& r : rows) {
    Candidate c;
    static_cast<Entry&>(c) = ReadEntry(r);
    if (taken.contains(c.id)) continue;
    c.vec = ReadVec(r, 10);
    out.push_back(std::move(c));
  }
  return out;
}

void SQLiteStore::FollowIndex(const Status& st) {
  // A mirror that could not follow a committed write is dropped and filled
  // again from the next recall on.
  if (!st) {
    index_.reset();
    index_state_ = IndexState::kNone;
  }
}

Status SQLiteStore::Delete(const Context& ctx, std::string_view id) {
  std::lock_guard lock(index_mu_);
  int64_t rid = -1;
  std::string old;
  TRY(db_.Transaction(ctx, [&](store::Tx& tx) -> Status {
    auto rows = TRY(tx.Query("SELECT rid, content FROM memories WHERE id=?", {id}));
    if (rows.empty()) return Ok();
    TRY(tx.Exec("DELETE FROM memories WHERE id=?", {id}));
    TRY(tx.Exec(kFTSDelete, {rows[0].Int(0), rows[0].Text(1)}));
    rid = rows[0].Int(0);
    old = rows[0].Text(1);
    return Ok();
  }));
  if (rid >= 0 && Follows(rid)) FollowIndex(index_->Remove(rid, {old}));
  return Ok();
}

Result<Entry> SQLiteStore::Get(const Context& ctx, std::string_view id) {
  auto row =
      db_.QueryRow(ctx, "SELECT " + std::string(kEntryColumns) + " FROM memories WHERE id=?", {id});
  if (!row) {
    if (IsNotFound(row.error())) return Error::NotFound("memory not found");
    return row.error();
  }
  return ReadEntry(*row);
}

Result<std::vector<Entry>> SQLiteStore::List(const Context& ctx, std::string_view kind, int limit,
                                             int offset) {
  Args args;
  std::string sql = "SELECT " + std::string(kEntryColumns) + " FROM memories";
  if (!kind.empty()) {
    sql += " WHERE kind=?";
    args.emplace_back(kind);
  }
  sql += " ORDER BY rid DESC LIMIT ? OFFSET ?";
  args.emplace_back(limit >= 1 && limit <= 500 ? limit : 100);
  args.emplace_back(std::max(offset, 0));
  auto rows = TRY(db_.Query(ctx, sql, args));
  std::vector<Entry> out;
  out.reserve(rows.size());
  for (const Row& r : rows) out.push_back(ReadEntry(r));
  return out;
}

Status SQLiteStore::Scan(const Context& ctx, std::string_view kind, int limit,
                         const ScanVisitor& visit) {
  auto rows = TRY(db_.Query(ctx,
                            "SELECT " + std::string(kEntryColumns) +
                                ",vec FROM memories WHERE kind=? ORDER BY rid DESC LIMIT ?",
                            {kind, limit}));
  for (const Row& r : rows) TRY(visit(ReadEntry(r), ReadVec(r, 10)));
  return Ok();
}

Result<memory::Stats> SQLiteStore::Stats(const Context& ctx) {
  memory::Stats s;
  s.store = Name();
  auto rows = db_.Query(ctx, "SELECT kind, COUNT(*) FROM memories GROUP BY kind");
  if (!rows) return rows.error();
  for (const Row& r : *rows) {
    s.by_kind[r.Text(0)] = r.Int(1);
    s.total += r.Int(1);
  }
  return s;
}

Status SQLiteStore::Touch(const Context& ctx, const std::vector<std::string>& ids) {
  if (ids.empty()) return Ok();
  const int64_t now = clock_.UnixMillis();
  // One commit for all, not one per id: every recall touches its results.
  return db_.Transaction(ctx, [&](store::Tx& tx) -> Status {
    for (const std::string& id : ids) {
      TRY(tx.Exec("UPDATE memories SET accessed=?, hits=hits+1 WHERE id=?", {now, id}));
    }
    return Ok();
  });
}

Status SQLiteStore::Update(const Context& ctx, const Entry& e, const std::vector<float>& vec) {
  std::lock_guard lock(index_mu_);
  int64_t rid = -1;
  std::string old_content;
  TRY(db_.Transaction(ctx, [&](store::Tx& tx) -> Status {
    auto old = TRY(tx.Query("SELECT rid, content FROM memories WHERE id=?", {e.id}));
    if (!old.empty()) {
      rid = old[0].Int(0);
      old_content = old[0].Text(1);
    }
    TRY(
        tx.Exec("UPDATE memories SET kind=?,content=?,importance=?,tags=?,source=?,hits=?,"
                "accessed=?,hash=?,vec=? WHERE id=?",
                {e.kind, e.content, e.importance, e.tags, e.source, e.hits, e.accessed, e.hash,
                 Value::Blob{embed::Quantize(vec)}, e.id}));
    if (old.empty() || old[0].Text(1) == e.content) return Ok();
    TRY(tx.Exec(kFTSDelete, {old[0].Int(0), old[0].Text(1)}));
    TRY(tx.Exec(kFTSInsert, {old[0].Int(0), e.content}));
    return Ok();
  }));
  if (rid >= 0 && Follows(rid)) {
    if (old_content == e.content) {
      index_->SetMeta(rid, KindTag(e.kind), e.importance);
    } else {
      FollowIndex(index_->Replace(rid, {old_content}, {e.content}, KindTag(e.kind), e.importance));
    }
  }
  return Ok();
}

Result<MemoryStore::Upserted> SQLiteStore::Upsert(const Context& ctx, const Entry& e,
                                                  const std::vector<float>& vec) {
  std::lock_guard lock(index_mu_);
  Upserted out;
  const std::string blob = embed::Quantize(vec);
  int64_t rid = -1;
  double importance = e.importance;
  std::string kind = e.kind;
  TRY(db_.Transaction(ctx, [&](store::Tx& tx) -> Status {
    auto res =
        TRY(tx.Exec("INSERT INTO memories(id,kind,content,importance,tags,source,created,"
                    "accessed,hits,hash,vec) VALUES(?,?,?,?,?,?,?,?,?,?,?) ON "
                    "CONFLICT(hash) DO NOTHING",
                    {e.id, e.kind, e.content, e.importance, e.tags, e.source, e.created, e.accessed,
                     e.hits, e.hash, Value::Blob{blob}}));
    if (res.rows_affected > 0) {
      TRY(tx.Exec(kFTSInsert, {res.last_insert_id, e.content}));
      out = {e.id, true};
      rid = res.last_insert_id;
      return Ok();
    }
    auto row = TRY(tx.QueryRow("SELECT id FROM memories WHERE hash=?", {e.hash}));
    out = {row.Text(0), false};
    TRY(
        tx.Exec("UPDATE memories SET hits=hits+1, accessed=?, importance=MIN(1.0, "
                "MAX(importance, ?)+0.02) WHERE id=?",
                {clock_.UnixMillis(), e.importance, out.id}));
    // The mirror keeps the importance SQLite computed, to the last bit.
    auto now =
        TRY(tx.QueryRow("SELECT rid, importance, kind FROM memories WHERE id=?", {out.id}));
    rid = now.Int(0);
    importance = now.Real(1);
    kind = now.Text(2);
    return Ok();
  }));
  if (rid >= 0 && Follows(rid)) {
    if (out.inserted) {
      FollowIndex(index_->Add(rid, {e.content}, KindTag(kind), importance));
    } else {
      index_->SetMeta(rid, KindTag(kind), importance);
    }
  }
  return out;
}

std::string Hash(std::string_view kind, std::string_view content) {
  std::string data(kind);
  data += '|';
  std::vector<std::string> tokens = embed::Tokens(content);
  if (tokens.empty()) {
    // Without words every such text would share one key; keep the text itself,
    // marked by a second "|" that no token can start with.
    data += '|';
    std::string folded;
    for (size_t i = 0; i < content.size();) {
      size_t len = 0;
      utf8::Append(folded, embed::LowerRune(utf8::Decode(content, i, &len)));
      i += len;
    }
    data += text::OneLine(folded, std::string::npos);
  } else {
    data += text::Join(tokens, " ");
  }
  crypto::Digest d = crypto::SHA256(data);
  std::string out;
  out.reserve(32);
  char buf[3];
  for (size_t i = 0; i < 16; ++i) {
    std::snprintf(buf, sizeof buf, "%02x", d[i]);
    out += buf;
  }
  return out;
}

std::string NewID(std::string_view prefix, const Clock& clock) {
  char ns[32];
  std::snprintf(ns, sizeof ns, "%llx", static_cast<unsigned long long>(clock.UnixNanos()));
  std::string id(prefix);
  id.append("_").append(ns).append("_").append(crypto::RandomHex(4));
  return id;
}

}  // namespace ardun::memory
