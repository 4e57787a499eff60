/*
 * Runs SQL on one SQLite connection shared by many threads, and builds the key/value, audit,
 * integrity and snapshot calls on top of it. Public calls lock mu_ and then pass through
 * ExecLocked or QueryLocked, which prepare or reuse a statement, bind its arguments, step it, and
 * hand it back through Release. Tx calls the same two functions without locking, because whoever
 * created it already holds the mutex, which cannot be locked twice by one thread. Open must
 * succeed before anything else, and Close leaves conn_ null, which both functions test first.
 */
#include "store/db.h"

#include <fcntl.h>
#include <sqlite3.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/crypto.h"
#include "base/text.h"
#include "base/utf8.h"
#include "store/files.h"

namespace ardun::store {

namespace fs = std::filesystem;

namespace {

constexpr size_t kMaxCachedStatements = 128;
constexpr size_t kAuditDetailMax = 2000;

Error ClosedError() { return Error("sql: database is closed"); }

// True when only white space and comments remain after a statement.
bool BlankTail(std::string_view tail) { return text::TrimSpace(tail).empty(); }

// SQLite calls this while a statement runs; a non-zero answer makes sqlite3_step fail with
// SQLITE_INTERRUPT, which SqlError turns into the context's own error.
int ProgressCheck(void* arg) {
  const auto* ctx = static_cast<const Context*>(arg);
  return ctx->Done() ? 1 : 0;
}

}  // namespace

// Text is read up to the first character that does not fit a number, so "12abc" gives 12 and "abc"
// gives 0. Reals lose their fraction (2.9 gives 2); blobs and NULL give 0.
int64_t Value::Int() const {
  if (auto p = std::get_if<int64_t>(&v_)) return *p;
  if (auto p = std::get_if<double>(&v_)) return static_cast<int64_t>(*p);
  if (auto p = std::get_if<std::string>(&v_)) return std::strtoll(p->c_str(), nullptr, 10);
  return 0;
}

double Value::Real() const {
  if (auto p = std::get_if<double>(&v_)) return *p;
  if (auto p = std::get_if<int64_t>(&v_)) return static_cast<double>(*p);
  if (auto p = std::get_if<std::string>(&v_)) return std::strtod(p->c_str(), nullptr);
  return 0;
}

std::string Value::Text() const {
  if (auto p = std::get_if<std::string>(&v_)) return *p;
  if (auto p = std::get_if<Blob>(&v_)) return p->bytes;
  if (auto p = std::get_if<int64_t>(&v_)) return std::to_string(*p);
  if (auto p = std::get_if<double>(&v_)) {
    // Seventeen significant digits let any finite double be read back unchanged, at the price of
    // output such as 0.10000000000000001 for 0.1. The longest result is 24 characters, so it fits.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.17g", *p);
    return buf;
  }
  return "";
}

void to_json(Json& j, const AuditEntry& e) {
  j = Json{{"id", e.id},         {"ts", e.ts},         {"actor", e.actor},
           {"action", e.action}, {"detail", e.detail}, {"outcome", e.outcome}};
}

// ---- Tx ----

Result<ExecResult> Tx::Exec(std::string_view sql, const Args& args) {
  return db_->ExecLocked(ctx_, sql, args);
}

Result<std::vector<Row>> Tx::Query(std::string_view sql, const Args& args) {
  std::vector<Row> rows;
  TRY(db_->QueryLocked(ctx_, sql, args, [&](Row&& r) {
    rows.push_back(std::move(r));
    return true;
  }));
  return rows;
}

// Returning false from the callback ends the query after its first row. The optional stays empty
// only when no row came, which separates "no rows" from a row of NULLs.
Result<Row> Tx::QueryRow(std::string_view sql, const Args& args) {
  std::optional<Row> row;
  TRY(db_->QueryLocked(ctx_, sql, args, [&](Row&& r) {
    row.emplace(std::move(r));
    return false;
  }));
  if (!row) return Error::NotFound("sql: no rows in result set");
  return std::move(*row);
}

// ---- DB ----

DB::DB(sqlite3* conn, std::string path, const Clock& clock)
    : path_(std::move(path)), clock_(clock), conn_(conn) {}

DB::~DB() { Close(); }

// The DB keeps only a reference to `clock`, so the clock must outlive it.
Result<std::unique_ptr<DB>> DB::Open(std::string_view path_view, const Clock& clock) {
  std::string path(path_view);
  bool memory = path == ":memory:";
  if (!memory) {
    if (path.empty()) return Error("open database: empty path");
    fs::path dir = fs::path(path).parent_path();
    if (!dir.empty()) TRY(MakeDirs(dir.string(), 0700));
    // Create the file owner-only before SQLite does, so it is never readable by others.
    int fd = ::open(path.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
    // O_NOFOLLOW makes a symbolic link at this path fail here. There is no O_TRUNC, so an existing
    // database keeps its contents, and SQLite accepts a new empty file as an empty database.
    if (fd < 0) return Error("open database: " + path + ": " + std::strerror(errno));
    ::close(fd);
  }
  sqlite3* conn = nullptr;
  // A file is opened by its plain name, never as a URI, so '?' or '#' in a folder
  // name cannot change what is opened. Each in-memory handle is private.
  int flags = SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE | SQLITE_OPEN_NOMUTEX;
  // NOMUTEX switches off SQLite's own locking of the connection, so each later use of it has to
  // happen under mu_.
  int rc = sqlite3_open_v2(memory ? ":memory:" : path.c_str(), &conn, flags, nullptr);
  if (rc != SQLITE_OK) {
    // A failed open can still hand back a connection that holds the message and must be closed;
    // copy the text first, since closing frees it.
    std::string msg = conn ? sqlite3_errmsg(conn) : sqlite3_errstr(rc);
    sqlite3_close_v2(conn);
    return Error("open database: " + msg);
  }
  sqlite3_extended_result_codes(conn, 1);
  // From here the DB owns the connection, so the early returns below close it through the
  // destructor.
  std::unique_ptr<DB> db(new DB(conn, path, clock));
  std::vector<std::string_view> pragmas = {"PRAGMA busy_timeout=8000", "PRAGMA foreign_keys=ON",
                                           "PRAGMA secure_delete=ON", "PRAGMA trusted_schema=OFF"};
  if (!memory) {
    pragmas.push_back("PRAGMA journal_mode=WAL");
    pragmas.push_back("PRAGMA synchronous=NORMAL");
  }
  for (auto p : pragmas) {
    if (auto r = db->Query(p); !r) return r.error().Wrap("open database: %w");
  }
  // These run at every open. IF NOT EXISTS keeps existing tables and their rows, which also means
  // that editing a column list here does not change a database that already has the table.
  auto migrated = db->ExecAll({
      "CREATE TABLE IF NOT EXISTS kv (k TEXT PRIMARY KEY, v TEXT NOT NULL, updated INTEGER NOT "
      "NULL)",
      "CREATE TABLE IF NOT EXISTS audit (id INTEGER PRIMARY KEY AUTOINCREMENT, ts INTEGER NOT "
      "NULL, actor TEXT, action TEXT, detail TEXT, outcome TEXT)",
      "CREATE INDEX IF NOT EXISTS audit_ts ON audit(ts)",
  });
  if (!migrated) {
    db->Close();
    return migrated.error().Wrap("migrate: %w");
  }
  if (!memory) ::chmod(path.c_str(), 0600);  // the file may predate us; failure is harmless
  return db;
}

// Waits for a running call to finish, since it takes the same mutex. Cached statements are
// finalized first because sqlite3_close_v2 keeps the connection alive while any remain.
void DB::Close() {
  std::lock_guard<std::mutex> l(mu_);
  if (!conn_) return;
  for (auto& [sql, stmt] : cache_) sqlite3_finalize(stmt);
  cache_.clear();
  sqlite3_close_v2(conn_);
  conn_ = nullptr;
}

// Call this before Release: the message belongs to the connection and later SQLite calls may
// replace it. Extended codes are on, so the primary code is in the low byte. An interrupt caused
// by an ended context is reported as that context's error.
Error DB::SqlError(int rc, const Context* ctx) const {
  if ((rc & 0xFF) == SQLITE_INTERRUPT && ctx) {
    if (auto s = ctx->Err(); !s) return s.error();
  }
  const char* msg = conn_ ? sqlite3_errmsg(conn_) : sqlite3_errstr(rc);
  return Error(msg ? msg : "sqlite error");
}

// Gives the statement for the first SQL command in `sql`, or null when there is none. Each
// non-null result must go back through Release, whether or not it came from the cache.
Result<sqlite3_stmt*> DB::Prepare(std::string_view sql, std::string_view* tail) {
  if (auto it = cache_.find(std::string(sql)); it != cache_.end()) {
    *tail = {};
    // Only texts with nothing but white space after their statement are cached, so an empty tail
    // loses nothing.
    return it->second;
  }
  sqlite3_stmt* stmt = nullptr;
  const char* end = nullptr;
  // The length is passed because a string_view need not end in a zero byte. `end` points into the
  // same buffer: for "DELETE FROM a; DELETE FROM b" the tail becomes " DELETE FROM b".
  int rc = sqlite3_prepare_v3(conn_, sql.data(), static_cast<int>(sql.size()),
                              SQLITE_PREPARE_PERSISTENT, &stmt, &end);
  if (rc != SQLITE_OK) return SqlError(rc, nullptr);
  *tail = sql.substr(static_cast<size_t>(end - sql.data()));
  return stmt;
}

void DB::Release(sqlite3_stmt* stmt, std::string_view key, bool cacheable) {
  if (!stmt) return;
  sqlite3_reset(stmt);
  // Drops the bound values, so a cached statement does not hold on to the last caller's data.
  sqlite3_clear_bindings(stmt);
  std::string sql(key);
  // This statement came from the cache and stays there; finalizing it would leave a dangling
  // pointer in the map.
  if (auto it = cache_.find(sql); it != cache_.end() && it->second == stmt) return;
  if (!cacheable || cache_.contains(sql)) {
    sqlite3_finalize(stmt);
    return;
  }
  // A full cache is emptied rather than trimmed: storing a 129th text finalizes the other 128 and
  // leaves one entry. This relies on statements running one at a time, so no cached one is in use
  // here.
  if (cache_.size() >= kMaxCachedStatements) {
    for (auto& [k, s] : cache_) sqlite3_finalize(s);
    cache_.clear();
  }
  cache_.emplace(std::move(sql), stmt);
}

namespace {

// `next` is the caller's position in `args` and carries on from one statement to the next. With
// three arguments, a statement with two parameters takes the first two and the following one
// starts at the third. SQLITE_RANGE tells the caller that the arguments ran out.
int Bind(sqlite3_stmt* stmt, const Args& args, size_t* next) {
  int count = sqlite3_bind_parameter_count(stmt);
  for (int i = 1; i <= count; ++i) {
    if (*next >= args.size()) return SQLITE_RANGE;
    const auto& v = args[(*next)++].raw();
    int rc = SQLITE_OK;
    if (std::holds_alternative<std::nullptr_t>(v)) {
      rc = sqlite3_bind_null(stmt, i);
    } else if (auto p = std::get_if<int64_t>(&v)) {
      rc = sqlite3_bind_int64(stmt, i, *p);
    } else if (auto p = std::get_if<double>(&v)) {
      rc = sqlite3_bind_double(stmt, i, *p);
    } else if (auto p = std::get_if<std::string>(&v)) {
      // SQLITE_TRANSIENT makes SQLite copy the bytes, so the statement does not depend on how long
      // `args` lives.
      rc = sqlite3_bind_text64(stmt, i, p->data(), p->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
    } else if (auto p = std::get_if<Value::Blob>(&v)) {
      rc = sqlite3_bind_blob64(stmt, i, p->bytes.data(), p->bytes.size(), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK) return rc;
  }
  return SQLITE_OK;
}

// SQLite's text and blob pointers last only until the next step or reset, so the bytes are copied.
// Using the explicit length keeps zero bytes inside a value.
Value Column(sqlite3_stmt* stmt, int i) {
  switch (sqlite3_column_type(stmt, i)) {
    case SQLITE_INTEGER:
      return Value(static_cast<int64_t>(sqlite3_column_int64(stmt, i)));
    case SQLITE_FLOAT:
      return Value(sqlite3_column_double(stmt, i));
    case SQLITE_TEXT: {
      const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt, i));
      return Value(std::string(p, static_cast<size_t>(sqlite3_column_bytes(stmt, i))));
    }
    case SQLITE_BLOB: {
      const auto* p = static_cast<const char*>(sqlite3_column_blob(stmt, i));
      size_t n = static_cast<size_t>(sqlite3_column_bytes(stmt, i));
      // SQLite returns a null pointer for a blob of length zero; it becomes an empty Blob,
      // distinct from NULL.
      return Value(Value::Blob{p ? std::string(p, n) : std::string()});
    }
    default:
      return Value();
  }
}

// Installs a progress handler that interrupts statements once `ctx` ends.
class Interruptible {
 public:
  // A null context installs nothing. Otherwise the check runs about every 1000 virtual machine
  // instructions; the const_cast only satisfies the C signature, as ProgressCheck reads the
  // context as const.
  Interruptible(sqlite3* conn, const Context* ctx) : conn_(ctx ? conn : nullptr) {
    if (conn_) sqlite3_progress_handler(conn_, 1000, ProgressCheck, const_cast<Context*>(ctx));
  }
  // Removing the handler keeps SQLite from using the context pointer after the call, and from
  // interrupting later statements that were given no context.
  ~Interruptible() {
    if (conn_) sqlite3_progress_handler(conn_, 0, nullptr, nullptr);
  }

 private:
  sqlite3* conn_;
};

}  // namespace

// Works through `sql` one statement at a time, each starting where the last one's tail began. A
// failure stops the loop, but statements already finished stay applied unless an enclosing
// transaction rolls them back.
Result<ExecResult> DB::ExecLocked(const Context* ctx, std::string_view sql, const Args& args) {
  if (!conn_) return ClosedError();
  if (ctx) TRY(ctx->Err());
  Interruptible guard(conn_, ctx);
  ExecResult out;
  size_t next = 0;
  std::string_view rest = sql;
  bool whole = true;  // the first statement is the whole text: cache it
  while (!BlankTail(rest)) {
    std::string_view tail;
    sqlite3_stmt* stmt = TRY(Prepare(rest, &tail));
    // Pieces of a longer script are not added to the cache, because their key would be just the
    // remaining text.
    bool cacheable = whole && BlankTail(tail);
    whole = false;
    // BlankTail trims white space only, so a trailing comment reaches Prepare and yields no
    // statement.
    if (!stmt) {  // only a comment
      rest = tail;
      continue;
    }
    int rc = Bind(stmt, args, &next);
    if (rc != SQLITE_OK) {
      Error e = rc == SQLITE_RANGE ? Error("sql: not enough arguments") : SqlError(rc, ctx);
      Release(stmt, rest, cacheable);
      return e;
    }
    // Rows are discarded, but stepping must go on until SQLITE_DONE for the statement to complete.
    while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE) {
      Error e = SqlError(rc, ctx);
      Release(stmt, rest, cacheable);
      return e;
    }
    out.rows_affected += sqlite3_changes64(conn_);
    Release(stmt, rest, cacheable);
    rest = tail;
  }
  // This value belongs to the connection, so a call that inserts nothing reports the rowid of an
  // earlier insert.
  out.last_insert_id = sqlite3_last_insert_rowid(conn_);
  return out;
}

Status DB::QueryLocked(const Context* ctx, std::string_view sql, const Args& args,
                       const std::function<bool(Row&&)>& each) {
  if (!conn_) return ClosedError();
  if (ctx) TRY(ctx->Err());
  Interruptible guard(conn_, ctx);
  std::string_view tail;
  sqlite3_stmt* stmt = TRY(Prepare(sql, &tail));
  // Unlike ExecLocked, which accepts text without a statement, a query needs one to produce rows.
  if (!stmt) return Error("sql: empty statement");
  bool cacheable = BlankTail(tail);
  size_t next = 0;
  int rc = Bind(stmt, args, &next);
  if (rc != SQLITE_OK) {
    Error e = rc == SQLITE_RANGE ? Error("sql: not enough arguments") : SqlError(rc, ctx);
    Release(stmt, sql, cacheable);
    return e;
  }
  int cols = sqlite3_column_count(stmt);
  while ((rc = sqlite3_step(stmt)) == SQLITE_ROW) {
    std::vector<Value> row;
    row.reserve(static_cast<size_t>(cols));
    for (int i = 0; i < cols; ++i) row.push_back(Column(stmt, i));
    // A callback that has seen enough is a success, so rc is set to look like a normal end.
    // Release then resets the half-read statement, which ends its read.
    if (!each(Row(std::move(row)))) {
      rc = SQLITE_DONE;
      break;
    }
  }
  Status result = Ok();
  if (rc != SQLITE_DONE) result = SqlError(rc, ctx);
  Release(stmt, sql, cacheable);
  return result;
}

Result<ExecResult> DB::Exec(std::string_view sql, const Args& args) {
  std::lock_guard<std::mutex> l(mu_);
  return ExecLocked(nullptr, sql, args);
}

Result<ExecResult> DB::Exec(const Context& ctx, std::string_view sql, const Args& args) {
  std::lock_guard<std::mutex> l(mu_);
  return ExecLocked(&ctx, sql, args);
}

Result<std::vector<Row>> DB::Query(std::string_view sql, const Args& args) {
  std::lock_guard<std::mutex> l(mu_);
  // Tx is used here only for its row-collecting code; no BEGIN is issued.
  return Tx(this, nullptr).Query(sql, args);
}

Result<std::vector<Row>> DB::Query(const Context& ctx, std::string_view sql, const Args& args) {
  std::lock_guard<std::mutex> l(mu_);
  return Tx(this, &ctx).Query(sql, args);
}

Result<Row> DB::QueryRow(std::string_view sql, const Args& args) {
  std::lock_guard<std::mutex> l(mu_);
  return Tx(this, nullptr).QueryRow(sql, args);
}

Result<Row> DB::QueryRow(const Context& ctx, std::string_view sql, const Args& args) {
  std::lock_guard<std::mutex> l(mu_);
  return Tx(this, &ctx).QueryRow(sql, args);
}

Status DB::Transaction(const std::function<Status(Tx&)>& body) {
  static const Context background = Context::Background();
  return Transaction(background, body);
}

// BEGIN IMMEDIATE takes the write lock at once, so waiting for another writer happens before
// `body` runs and not halfway through. mu_ stays locked throughout, so a body that calls this DB,
// even just Audit, would deadlock.
Status DB::Transaction(const Context& ctx, const std::function<Status(Tx&)>& body) {
  std::lock_guard<std::mutex> l(mu_);
  TRY(ExecLocked(&ctx, "BEGIN IMMEDIATE", {}));
  Tx tx(this, &ctx);
  Status s = body(tx);
  if (s) {
    // COMMIT gets no context, so one that ends after the body's last statement cannot interrupt
    // it. A failed COMMIT may leave the transaction open, hence the fall-through to ROLLBACK.
    auto committed = ExecLocked(nullptr, "COMMIT", {});
    if (committed) return Ok();
    s = committed.error();
  }
  (void)ExecLocked(nullptr, "ROLLBACK", {});
  return s;
}

Status DB::ExecAll(const std::vector<std::string_view>& statements) {
  std::lock_guard<std::mutex> l(mu_);
  for (auto stmt : statements) {
    if (auto r = ExecLocked(nullptr, stmt, {}); !r) {
      std::string head(utf8::CutRunes(stmt, 60));
      return r.error().Wrap("%w (in " + head + ")");
    }
  }
  return Ok();
}

Status DB::GetJSON(std::string_view key, Json& target) {
  auto row = QueryRow("SELECT v FROM kv WHERE k=?", {key});
  if (!row) {
    if (IsNotFound(row.error())) return Error::NotFound();
    return row.error();
  }
  auto parsed = json::Parse(row->Text(0));
  if (!parsed) return parsed.error();
  // Merge over the target so that keys absent from the stored record keep their values.
  if (target.is_object() && parsed->is_object()) {
    // Only top-level keys are merged. Target {"a":1,"b":{"x":1,"y":2}} with stored {"b":{"x":5}}
    // gives {"a":1,"b":{"x":5}}: a survives, y does not.
    for (auto& [k, v] : parsed->items()) target[k] = v;
  } else {
    target = std::move(*parsed);
  }
  return Ok();
}

Status DB::PutJSON(std::string_view key, const Json& value) {
  std::string text = json::Dump(value);
  TRY(
      Exec("INSERT INTO kv(k,v,updated) VALUES(?,?,?) ON CONFLICT(k) DO UPDATE SET v=excluded.v, "
           "updated=excluded.updated",
           {key, text, clock_.UnixMillis()}));
  return Ok();
}

Status DB::DeleteKey(std::string_view key) {
  TRY(Exec("DELETE FROM kv WHERE k=?", {key}));
  return Ok();
}

void DB::Audit(std::string_view actor, std::string_view action, std::string_view detail,
               std::string_view outcome) {
  std::string d(detail);
  // The limit counts bytes before the ellipsis, which adds three more in UTF-8, so a stored detail
  // can reach 2003 bytes.
  if (d.size() > kAuditDetailMax) d = std::string(utf8::CutBytes(detail, kAuditDetailMax)) + "…";
  (void)Exec("INSERT INTO audit(ts,actor,action,detail,outcome) VALUES(?,?,?,?,?)",
             {clock_.UnixMillis(), actor, action, d, outcome});
}

Result<std::vector<AuditEntry>> DB::RecentAudit(int n) {
  if (n < 1 || n > 1000) n = 200;
  // Ordering by id gives insertion order even if the clock was set back between two rows.
  auto rows =
      TRY(Query("SELECT id,ts,COALESCE(actor,''),COALESCE(action,''),COALESCE(detail,''),"
                "COALESCE(outcome,'') FROM audit ORDER BY id DESC LIMIT ?",
                {n}));
  std::vector<AuditEntry> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    // The column positions follow the SELECT list and the field order of AuditEntry; change all
    // three together.
    out.push_back({r.Int(0), r.Int(1), r.Text(2), r.Text(3), r.Text(4), r.Text(5)});
  }
  return out;
}

Status DB::IntegrityCheck() {
  // A damaged database can yield several rows, one per problem; only the first is reported.
  auto row = TRY(QueryRow("PRAGMA quick_check"));
  std::string first = row.Text(0);
  if (first != "ok") return Error("integrity: " + first);
  return Ok();
}

Status DB::SnapshotTo(std::string_view path_view) {
  std::string path(path_view);
  fs::path dir = fs::path(path).parent_path();
  if (!dir.empty()) TRY(MakeDirs(dir.string(), 0700));
  // The temporary file sits in the target's folder, so the final rename stays on one file system
  // and replaces an older snapshot in one step. A leftover from an earlier run is removed because
  // O_EXCL would refuse it.
  std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());
  // VACUUM INTO would create the copy with the default rights (world-readable
  // under the usual umask); it accepts an empty file, so make that owner-only first.
  int fd = ::open(tmp.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Error("snapshot: create " + tmp + ": " + std::strerror(errno));
  ::close(fd);
  // VACUUM cannot run inside a transaction; Exec's lock ensures that none from Transaction is
  // open. Other callers wait until the copy is done.
  if (auto r = Exec("VACUUM INTO ?", {tmp}); !r) {
    ::unlink(tmp.c_str());
    return r.error();
  }
  // SQLite does not flush the copy it made; do it before the rename so that a
  // power cut cannot leave an empty or torn snapshot under the final name.
  fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0 || ::fsync(fd) != 0) {
    // Build the message before the cleanup calls, which may overwrite errno.
    Error e("snapshot: sync " + tmp + ": " + std::strerror(errno));
    if (fd >= 0) ::close(fd);
    ::unlink(tmp.c_str());
    return e;
  }
  ::close(fd);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    Error e("snapshot: rename: " + std::string(std::strerror(errno)));
    ::unlink(tmp.c_str());
    return e;
  }
  return Ok();
}

std::string NewID(std::string_view prefix, const Clock& clock) {
  static std::atomic<uint64_t> counter{0};
  std::string rnd = crypto::RandomHex(4);
  // The counter keeps two calls in the same nanosecond apart. With prefix "job", time 0x18f and
  // the third call, the result is "job_18f_3" followed directly by the random digits.
  uint64_t c = counter.fetch_add(1) + 1;
  char buf[64];
  std::snprintf(buf, sizeof buf, "_%llx_%llx", static_cast<unsigned long long>(clock.UnixNanos()),
                static_cast<unsigned long long>(c));
  return std::string(prefix) + buf + rnd;
}

}  // namespace ardun::store
