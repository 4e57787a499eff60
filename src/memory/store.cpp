#include "memory/store.h"

#include <algorithm>
#include <cstdio>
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
std::string KindFilter(const std::vector<Kind>& kinds, Args& args) {
  if (kinds.empty()) return {};
  std::string sql = " AND m.kind IN (";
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
      "CREATE VIRTUAL TABLE IF NOT EXISTS memories_fts USING fts5(content, content='memories', "
      "content_rowid='rid', tokenize='unicode61 remove_diacritics 2')",
  }));
  return std::unique_ptr<SQLiteStore>(new SQLiteStore(db, clock));
}

std::string SQLiteStore::Name() const { return "sqlite"; }

Result<std::vector<Candidate>> SQLiteStore::Candidates(const Context& ctx, std::string_view query,
                                                       const RecallOptions& opts, int pool) {
  std::vector<Candidate> out;
  std::unordered_set<std::string> taken;
  const std::string fts = embed::FTSQuery(query, kFTSTerms);
  if (!fts.empty()) {
    Args args{fts};
    std::string sql = "SELECT " + std::string(kEntryColumnsM) +
                      ",m.vec,bm25(memories_fts) AS r FROM memories_fts JOIN memories m ON m.rid "
                      "= memories_fts.rowid WHERE memories_fts MATCH ?";
    sql += KindFilter(opts.kinds, args);
    sql += " AND m.importance >= ? ORDER BY r LIMIT ?";
    args.emplace_back(opts.min_importance);
    args.emplace_back(pool);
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
  sql += KindFilter(opts.kinds, args);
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

Status SQLiteStore::Delete(const Context& ctx, std::string_view id) {
  return db_.Transaction(ctx, [&](store::Tx& tx) -> Status {
    auto rows = TRY(tx.Query("SELECT rid, content FROM memories WHERE id=?", {id}));
    if (rows.empty()) return Ok();
    TRY(tx.Exec("DELETE FROM memories WHERE id=?", {id}));
    TRY(tx.Exec(kFTSDelete, {rows[0].Int(0), rows[0].Text(1)}));
    return Ok();
  });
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
  const int64_t now = clock_.UnixMillis();
  for (const std::string& id : ids) {
    TRY(db_.Exec(ctx, "UPDATE memories SET accessed=?, hits=hits+1 WHERE id=?", {now, id}));
  }
  return Ok();
}

Status SQLiteStore::Update(const Context& ctx, const Entry& e, const std::vector<float>& vec) {
  return db_.Transaction(ctx, [&](store::Tx& tx) -> Status {
    auto old = TRY(tx.Query("SELECT rid, content FROM memories WHERE id=?", {e.id}));
    TRY(
        tx.Exec("UPDATE memories SET kind=?,content=?,importance=?,tags=?,source=?,hits=?,"
                "accessed=?,hash=?,vec=? WHERE id=?",
                {e.kind, e.content, e.importance, e.tags, e.source, e.hits, e.accessed, e.hash,
                 Value::Blob{embed::Quantize(vec)}, e.id}));
    if (old.empty() || old[0].Text(1) == e.content) return Ok();
    TRY(tx.Exec(kFTSDelete, {old[0].Int(0), old[0].Text(1)}));
    TRY(tx.Exec(kFTSInsert, {old[0].Int(0), e.content}));
    return Ok();
  });
}

Result<MemoryStore::Upserted> SQLiteStore::Upsert(const Context& ctx, const Entry& e,
                                                  const std::vector<float>& vec) {
  Upserted out;
  const std::string blob = embed::Quantize(vec);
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
      return Ok();
    }
    auto row = TRY(tx.QueryRow("SELECT id FROM memories WHERE hash=?", {e.hash}));
    out = {row.Text(0), false};
    TRY(
        tx.Exec("UPDATE memories SET hits=hits+1, accessed=?, importance=MIN(1.0, "
                "MAX(importance, ?)+0.02) WHERE id=?",
                {clock_.UnixMillis(), e.importance, out.id}));
    return Ok();
  }));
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
