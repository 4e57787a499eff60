// The one handle to the program's SQLite database (ardun.db) and the few
// records every service needs from it: small JSON documents by key (table kv),
// the append-only audit log (table audit), an integrity check and consistent
// snapshots.
//
// Thread safety: a DB is shared by every thread of the program. It owns a
// single SQLite connection guarded by one mutex, so statements run one at a
// time; each call reads its result rows to the end before returning, and a
// Transaction holds the connection for its whole body. After Close every call
// returns "sql: database is closed".
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <variant>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

struct sqlite3;
struct sqlite3_stmt;

namespace ardun::store {

// A value bound to a statement parameter or read from a result column.
class Value {
 public:
  struct Blob {
    std::string bytes;
  };
  Value() : v_(nullptr) {}
  Value(std::nullptr_t) : v_(nullptr) {}  // NOLINT
  template <class T>
    requires std::is_integral_v<T>
  Value(T v) : v_(static_cast<int64_t>(v)) {}  // NOLINT
  Value(double v) : v_(v) {}                   // NOLINT
  Value(const char* s) : v_(std::string(s)) {}  // NOLINT
  Value(std::string s) : v_(std::move(s)) {}   // NOLINT
  Value(std::string_view s) : v_(std::string(s)) {}  // NOLINT
  Value(Blob b) : v_(std::move(b)) {}          // NOLINT

  bool IsNull() const { return std::holds_alternative<std::nullptr_t>(v_); }
  // Conversions follow SQLite's: NULL reads as 0 or "", numbers as text and back.
  int64_t Int() const;
  double Real() const;
  std::string Text() const;
  const std::variant<std::nullptr_t, int64_t, double, std::string, Blob>& raw() const {
    return v_;
  }

 private:
  std::variant<std::nullptr_t, int64_t, double, std::string, Blob> v_;
};

// One result row; columns by position.
class Row {
 public:
  explicit Row(std::vector<Value> cols) : cols_(std::move(cols)) {}
  size_t size() const { return cols_.size(); }
  const Value& operator[](size_t i) const { return cols_.at(i); }
  int64_t Int(size_t i) const { return cols_.at(i).Int(); }
  double Real(size_t i) const { return cols_.at(i).Real(); }
  std::string Text(size_t i) const { return cols_.at(i).Text(); }
  bool IsNull(size_t i) const { return cols_.at(i).IsNull(); }

 private:
  std::vector<Value> cols_;
};

struct ExecResult {
  int64_t rows_affected = 0;
  int64_t last_insert_id = 0;
};

using Args = std::vector<Value>;

// One audit row as returned to callers and sent to the pages.
struct AuditEntry {
  int64_t id = 0;
  int64_t ts = 0;  // Unix ms
  std::string actor;
  std::string action;
  std::string detail;
  std::string outcome;
};
void to_json(Json& j, const AuditEntry& e);

class DB;

// The statements of one transaction; valid only inside DB::Transaction's body.
class Tx {
 public:
  Result<ExecResult> Exec(std::string_view sql, const Args& args = {});
  Result<std::vector<Row>> Query(std::string_view sql, const Args& args = {});
  // "sql: no rows in result set" (a not-found error) when nothing matches.
  Result<Row> QueryRow(std::string_view sql, const Args& args = {});

 private:
  friend class DB;
  explicit Tx(DB* db, const Context* ctx) : db_(db), ctx_(ctx) {}
  DB* db_;
  const Context* ctx_;
};

class DB {
 public:
  // Opens or creates the database at `path` (folder created 0700, file 0600,
  // WAL mode), or a private in-memory database when `path` is ":memory:", and
  // creates the kv and audit tables. Failures: the folder or open error, or
  // "migrate: %w".
  static Result<std::unique_ptr<DB>> Open(std::string_view path, const Clock& clock = RealClock());

  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  const std::string& Path() const { return path_; }

  // Closes the connection. Idempotent; later calls fail with "sql: database is closed".
  void Close();

  // Runs every statement of `sql` in order; `args` fill their parameters in order.
  Result<ExecResult> Exec(std::string_view sql, const Args& args = {});
  Result<ExecResult> Exec(const Context& ctx, std::string_view sql, const Args& args = {});
  // Runs one statement and returns all its rows.
  Result<std::vector<Row>> Query(std::string_view sql, const Args& args = {});
  Result<std::vector<Row>> Query(const Context& ctx, std::string_view sql, const Args& args = {});
  // The first row, or "sql: no rows in result set" (a not-found error).
  Result<Row> QueryRow(std::string_view sql, const Args& args = {});
  Result<Row> QueryRow(const Context& ctx, std::string_view sql, const Args& args = {});

  // Runs `body` inside BEGIN IMMEDIATE … COMMIT, holding the connection the
  // whole time; a failed body (or a failed commit) rolls back and is returned.
  // REQUIRES: `body` uses only the Tx it is given, never this DB.
  Status Transaction(const std::function<Status(Tx&)>& body);
  Status Transaction(const Context& ctx, const std::function<Status(Tx&)>& body);

  // Runs the statements one after another outside any transaction; at the first
  // failure stops and returns "%w (in %.60s)". Earlier statements stay applied.
  Status ExecAll(const std::vector<std::string_view>& statements);

  // The record `key` decoded over `target` (absent JSON keys keep their
  // values). A missing key is "not found" and leaves `target` unchanged.
  Status GetJSON(std::string_view key, Json& target);
  template <class T>
  Status GetJSON(std::string_view key, T& target) {
    Json j;
    if (auto s = GetJSON(key, j); !s) return s;
    try {
      from_json(j, target);
    } catch (const std::exception& e) {
      return Error(std::string("json: ") + e.what());
    }
    return Ok();
  }
  // Stores `value` under `key`, replacing any earlier record.
  Status PutJSON(std::string_view key, const Json& value);
  // Removes the record; an absent key is no error.
  Status DeleteKey(std::string_view key);

  // Appends an audit row; `detail` is cut at 2000 bytes (on a character
  // boundary) plus "…". Never fails: auditing must not make the caller fail.
  void Audit(std::string_view actor, std::string_view action, std::string_view detail,
             std::string_view outcome);
  // The newest `n` rows first; `n` outside 1..1000 becomes 200.
  Result<std::vector<AuditEntry>> RecentAudit(int n);

  // Success when SQLite's quick check answers "ok", else "integrity: %s".
  Status IntegrityCheck();
  // Writes a consistent copy of the database to `path`, owner-only (0600) like
  // the database (via `path`.tmp, flushed and moved into place only when complete).
  Status SnapshotTo(std::string_view path);

 private:
  friend class Tx;
  DB(sqlite3* conn, std::string path, const Clock& clock);

  // REQUIRES: mu_ held.
  Result<ExecResult> ExecLocked(const Context* ctx, std::string_view sql, const Args& args);
  Status QueryLocked(const Context* ctx, std::string_view sql, const Args& args,
                     const std::function<bool(Row&&)>& each);
  Result<sqlite3_stmt*> Prepare(std::string_view sql, std::string_view* tail);
  // Resets `stmt` and keeps it in the cache under `key` when `cacheable`.
  void Release(sqlite3_stmt* stmt, std::string_view key, bool cacheable);
  Error SqlError(int rc, const Context* ctx) const;

  const std::string path_;
  const Clock& clock_;
  std::mutex mu_;  // guards conn_ and cache_; held for every statement
  sqlite3* conn_ = nullptr;
  // Prepared statements by SQL text, reused across calls.
  std::unordered_map<std::string, sqlite3_stmt*> cache_;
};

// A new identifier: prefix, "_", the Unix time in ns as lower-case hex, "_",
// a process-wide counter in hex and 8 random hex digits. Never repeats within a run.
std::string NewID(std::string_view prefix, const Clock& clock = RealClock());

}  // namespace ardun::store
