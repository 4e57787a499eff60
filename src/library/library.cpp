/*
 * Keeps a library of text documents in SQLite, with an FTS5 index for searching and a log of who
 * did what to which document. A write changes the document row and its index entry in one
 * transaction, so the two cannot drift apart; the log entry follows after the commit and stands
 * outside it. Listings and searches return rows without the content, while `Get` returns the whole
 * document and records the read. `Export` and `Import` carry the documents as JSON, and `Import`
 * adds unknown ids without touching existing ones. `Library::New` must run first, as it creates
 * the tables.
 */
#include "library/library.h"

#include <istream>
#include <ostream>

#include "base/text.h"
#include "base/utf8.h"
#include "embed/embed.h"
#include "embed/unicode.h"
#include "memory/store.h"
#include "security/redact.h"
#include "security/safe_json.h"
#include "store/db.h"

namespace ardun::library {
namespace {

// Each statement is a no-op when its object exists, so the list can run at every start. `docs_fts`
// is an external content table: it holds the index but takes the text from `docs` through `rid`,
// so both must use the same row number. `doc_access` has no foreign key, so a document's history
// outlives it. Tags are stored as the text of a JSON array.
constexpr std::string_view kSchema[] = {
    "CREATE TABLE IF NOT EXISTS docs ("
    " rid INTEGER PRIMARY KEY AUTOINCREMENT,"
    " id TEXT UNIQUE NOT NULL,"
    " title TEXT NOT NULL,"
    " content TEXT NOT NULL,"
    " tags TEXT NOT NULL,"
    " source TEXT NOT NULL,"
    " created INTEGER NOT NULL,"
    " updated INTEGER NOT NULL)",
    "CREATE VIRTUAL TABLE IF NOT EXISTS docs_fts USING fts5("
    "title, content, tags, content='docs', content_rowid='rid',"
    " tokenize='unicode61 remove_diacritics 2')",
    "CREATE TABLE IF NOT EXISTS doc_access ("
    " rid INTEGER PRIMARY KEY AUTOINCREMENT,"
    " doc TEXT NOT NULL,"
    " action TEXT NOT NULL,"
    " actor TEXT NOT NULL,"
    " ts INTEGER NOT NULL)",
    "CREATE INDEX IF NOT EXISTS doc_access_doc ON doc_access(doc, rid)",
};

// Columns of a listing or search row: id, title, tags, source, created,
// updated, length(content), snippet.
constexpr std::string_view kListColumns =
    "id, title, tags, source, created, updated, length(content), substr(content, 1, 160)";

Error notFound() { return Error::NotFound("document not found"); }

// The full-text index is kept in step by these statements inside the
// transaction of each write, not by triggers: the connection runs with
// trusted_schema=OFF, under which SQLite refuses triggers that write to FTS5.
constexpr std::string_view kIndexAdd =
    "INSERT INTO docs_fts(rowid, title, content, tags) VALUES (?, ?, ?, ?)";
// FTS5's special 'delete' command. It must be given exactly the values that were indexed, since an
// external content table keeps no copy of them; other values would leave the index corrupt.
constexpr std::string_view kIndexRemove =
    "INSERT INTO docs_fts(docs_fts, rowid, title, content, tags) VALUES ('delete', ?, ?, ?, ?)";

// Removes the index entry of the document `id` and returns its row number, or
// "document not found".
Result<int64_t> unindex(store::Tx& tx, std::string_view id) {
  // Reads the old text inside the caller's transaction. Callers must run this before they change
  // or delete the row, while it still matches the index.
  auto row = tx.QueryRow("SELECT rid, title, content, tags FROM docs WHERE id = ?", {id});
  if (!row) return IsNotFound(row.error()) ? notFound() : row.error();
  TRY(tx.Exec(kIndexRemove, {row->Int(0), row->Text(1), row->Text(2), row->Text(3)}));
  return row->Int(0);
}

// Lower-cases UTF-8 text one code point at a time, so letters beyond ASCII are handled too. The
// result may differ in byte length from the input.
std::string lower(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    char32_t c = utf8::Decode(s, i, &len);
    // The replacement character with a length of 1 marks an invalid byte; a real U+FFFD in the
    // text takes 3 bytes and goes the normal way.
    if (c == 0xFFFD && len == 1) {
      out.push_back(s[i]);  // keep a stray byte as it is
    } else {
      utf8::Append(out, embed::LowerRune(c));
    }
    i += len;
  }
  return out;
}

std::string tagsJSON(const std::vector<std::string>& tags) { return json::Dump(Json(tags)); }

// The reverse of `tagsJSON`, lenient about bad data: text that is not a JSON array gives no tags,
// and one element that is not a string discards them all, so ["a",1] gives an empty list.
std::vector<std::string> decodeTags(const std::string& text) {
  auto j = json::Parse(text);
  std::vector<std::string> out;
  if (!j || !j->is_array()) return out;
  for (const auto& t : *j) {
    if (!t.is_string()) return {};
    out.push_back(t.get<std::string>());
  }
  return out;
}

// The limits shared by `Add`, `Update` and `Import`. The title must not be empty, but the content
// may be.
Status validate(std::string_view title, std::string_view content) {
  TRY(security::ValidateLength("title", title, 1, 300));
  if (static_cast<int64_t>(content.size()) > kMaxContentBytes) {
    return Error("document too large (max 4 MB)");
  }
  return Ok();
}

// Reads columns by position, in the order of `kListColumns`. `Search` writes out its own column
// list in the same order, so a change to one must be made in the other and here. `content` stays
// empty, and the JSON form then omits it.
Doc listed(const store::Row& r) {
  Doc d;
  d.id = r.Text(0);
  d.title = r.Text(1);
  d.tags = decodeTags(r.Text(2));
  d.source = r.Text(3);
  d.created = r.Int(4);
  d.updated = r.Int(5);
  d.size = r.Int(6);
  d.snippet = r.Text(7);
  return d;
}

// The export's text as the encoding/json writer lays it out: one space per
// level, and <, >, &, U+2028 and U+2029 written as \u escapes. Those
// characters only ever stand inside strings in JSON text, so escaping the
// dumped text is the same as escaping each string.
std::string exportText(const Json& j) { return json::DumpEscaped(j, 1) + "\n"; }

// One document as an export holds it. `Import` takes over the id, title, content, tags and both
// times; it stores 'import' as the source and does not use the size.
struct ImportDoc {
  std::string id, title, content, source;
  std::vector<std::string> tags;
  int64_t size = 0, created = 0, updated = 0;
};
void from_json(const Json& j, ImportDoc& d) {
  json::GetTo(j, "id", d.id);
  json::GetTo(j, "title", d.title);
  json::GetTo(j, "content", d.content);
  json::GetTo(j, "tags", d.tags);
  json::GetTo(j, "source", d.source);
  json::GetTo(j, "size", d.size);
  json::GetTo(j, "created", d.created);
  json::GetTo(j, "updated", d.updated);
}

struct ImportFile {
  std::string format;
  std::vector<ImportDoc> docs;
};
void from_json(const Json& j, ImportFile& f) {
  // Throws the JSON library's own type error, as its built-in conversions do, so a wrong top-level
  // value is reported like a wrong member.
  if (!j.is_object()) throw Json::type_error::create(302, "a library export is an object", &j);
  json::GetTo(j, "format", f.format);
  json::GetTo(j, "docs", f.docs);
}

constexpr size_t kMaxImportBytes = 256u * 1024 * 1024;

}  // namespace

// `content` and `snippet` are left out when empty, while `tags` is written as an array even when
// there are none.
void to_json(Json& j, const Doc& d) {
  j = Json::object();
  j["id"] = d.id;
  j["title"] = d.title;
  json::SetOmitEmpty(j, "content", d.content);
  j["tags"] = d.tags.empty() ? Json::array() : Json(d.tags);
  j["source"] = d.source;
  j["size"] = d.size;
  j["created"] = d.created;
  j["updated"] = d.updated;
  json::SetOmitEmpty(j, "snippet", d.snippet);
}

void to_json(Json& j, const Access& a) {
  j = Json::object();
  j["doc"] = a.doc;
  j["action"] = a.action;
  j["actor"] = a.actor;
  j["ts"] = a.ts;
}

// Brings tags into the stored form: trimmed, lower-cased, without duplicates, in order of first
// appearance. For example, " Go ", "go" and "" give just "go". Tags over 40 bytes after
// lower-casing are dropped, not cut, and the limit of 20 counts the tags kept, not those given.
std::vector<std::string> cleanTags(const std::vector<std::string>& tags) {
  std::vector<std::string> out;
  for (const auto& raw : tags) {
    if (out.size() >= 20) break;
    std::string t = lower(text::TrimSpace(raw));
    if (t.empty() || t.size() > 40) continue;
    if (std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

Result<std::unique_ptr<Library>> Library::New(store::DB& db, const Clock& clock) {
  for (std::string_view stmt : kSchema) TRY(db.Exec(stmt));
  return std::unique_ptr<Library>(new Library(db, clock));
}

Result<Doc> Library::Add(const Context& ctx, std::string_view title, std::string_view content,
                         const std::vector<std::string>& tags, std::string_view source,
                         std::string_view actor) {
  Doc d;
  // Trimmed before the check, so a title of nothing but spaces is refused as empty. The content is
  // stored as given.
  d.title = std::string(text::TrimSpace(title));
  TRY(validate(d.title, content));
  d.tags = cleanTags(tags);
  d.id = memory::NewID("doc", clock_);
  d.source = source.empty() ? "manual" : std::string(source);
  d.created = d.updated = clock_.UnixMillis();
  d.content = std::string(content);
  d.size = static_cast<int64_t>(content.size());
  const std::string tags_json = tagsJSON(d.tags);
  TRY(db_.Transaction(ctx, [&](store::Tx& tx) -> Status {
    auto res =
        TRY(tx.Exec("INSERT INTO docs(id, title, content, tags, source, created, updated)"
                    " VALUES (?, ?, ?, ?, ?, ?, ?)",
                    {d.id, d.title, d.content, tags_json, d.source, d.created, d.updated}));
    // `last_insert_id` is the `rid` SQLite gave the new row, and the index entry must carry the
    // same number for the two to be joined.
    TRY(tx.Exec(kIndexAdd, {res.last_insert_id, d.title, d.content, tags_json}));
    return Ok();
  }));
  // Logged after the commit, so an add that failed leaves no entry.
  Log(ctx, d.id, "create", actor);
  return d;
}

// Returns the whole document, with `size` in bytes, and logs a read under `actor`. A missing
// document is an error and leaves no entry.
Result<Doc> Library::Get(const Context& ctx, std::string_view id, std::string_view actor) {
  auto row = db_.QueryRow(
      ctx, "SELECT id, title, content, tags, source, created, updated FROM docs WHERE id = ?",
      {id});
  if (!row) {
    if (IsNotFound(row.error())) return notFound();
    return row.error();
  }
  Doc d;
  d.id = row->Text(0);
  d.title = row->Text(1);
  d.content = row->Text(2);
  d.tags = decodeTags(row->Text(3));
  d.source = row->Text(4);
  d.created = row->Int(5);
  d.updated = row->Int(6);
  d.size = static_cast<int64_t>(d.content.size());
  Log(ctx, d.id, "read", actor);
  return d;
}

// Replaces the content even when the new one is empty, but an empty title keeps the old one.
// Absent `tags` keep the old tags, while an empty list clears them. Both `Get` calls log as
// "system", so one successful update leaves three entries: a read, the update by `actor`, and
// another read.
Result<Doc> Library::Update(const Context& ctx, std::string_view id, std::string_view title,
                            std::string_view content,
                            const std::optional<std::vector<std::string>>& tags,
                            std::string_view actor) {
  Doc old = TRY(Get(ctx, id, "system"));
  std::string newTitle = title.empty() ? old.title : std::string(title);
  TRY(validate(newTitle, content));
  std::vector<std::string> newTags = tags ? cleanTags(*tags) : old.tags;
  const std::string tags_json = tagsJSON(newTags);
  // A document deleted between the read and the write is "document not found".
  TRY(db_.Transaction(ctx, [&](store::Tx& tx) -> Status {
    // Must come before the UPDATE, which overwrites the text needed to remove the old index entry.
    int64_t rid = TRY(unindex(tx, id));
    TRY(tx.Exec("UPDATE docs SET title = ?, content = ?, tags = ?, updated = ? WHERE rid = ?",
                {newTitle, content, tags_json, clock_.UnixMillis(), rid}));
    TRY(tx.Exec(kIndexAdd, {rid, newTitle, content, tags_json}));
    return Ok();
  }));
  Log(ctx, id, "update", actor);
  // Read back from the table so that the caller gets the stored `updated` time.
  return Get(ctx, id, "system");
}

Status Library::Delete(const Context& ctx, std::string_view id, std::string_view actor) {
  TRY(db_.Transaction(ctx, [&](store::Tx& tx) -> Status {
    // The row must still exist here, because its text is needed to take it out of the index.
    int64_t rid = TRY(unindex(tx, id));
    TRY(tx.Exec("DELETE FROM docs WHERE rid = ?", {rid}));
    return Ok();
  }));
  Log(ctx, id, "delete", actor);
  return Ok();
}

Result<std::vector<Doc>> Library::List(const Context& ctx, std::string_view tag, int limit,
                                       int offset) {
  // A limit out of range becomes the default instead of the nearest bound: 501 gives 100, not 500.
  if (limit < 1 || limit > 500) limit = 100;
  std::string sql = "SELECT " + std::string(kListColumns) + " FROM docs";
  store::Args args;
  if (!tag.empty()) {
    // Matches the quoted tag inside the stored JSON array, so only a whole tag
    // matches. Quotes are removed so the pattern cannot step out of its string.
    sql += " WHERE tags LIKE ?";
    // Lower-cased because stored tags are. The tag Go becomes the pattern %"go"%, which matches
    // ["go","db"] but not ["golang"].
    args.emplace_back("%\"" + text::ReplaceAll(lower(tag), "\"", "") + "\"%");
  }
  sql += " ORDER BY updated DESC LIMIT ? OFFSET ?";
  args.emplace_back(limit);
  args.emplace_back(offset);
  auto rows = TRY(db_.Query(ctx, sql, args));
  std::vector<Doc> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(listed(r));
  return out;
}

Result<std::vector<Doc>> Library::Search(const Context& ctx, std::string_view query, int limit) {
  std::string expr = embed::FTSQuery(query, 12);
  // A query without usable terms lists the newest documents instead. The limit goes to `List`
  // unchanged and follows its range, so 300 gives up to 300 rows here but falls back to 30 in a
  // real search.
  if (expr.empty()) return List(ctx, "", limit, 0);
  if (limit < 1 || limit > 200) limit = 30;
  // The snippet comes from column 1, the content, with matches in brackets and at most 16 tokens.
  // The weights count a match in the title 4 times and one in the tags twice as much as one in the
  // content. `bm25` gives better matches lower values, so ascending order puts the best first.
  auto rows = TRY(
      db_.Query(ctx,
                "SELECT d.id, d.title, d.tags, d.source, d.created, d.updated, length(d.content),"
                " snippet(docs_fts, 1, '[', ']', '…', 16)"
                " FROM docs_fts JOIN docs d ON d.rid = docs_fts.rowid"
                " WHERE docs_fts MATCH ? ORDER BY bm25(docs_fts, 4.0, 1.0, 2.0) LIMIT ?",
                {expr, limit}));
  std::vector<Doc> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(listed(r));
  return out;
}

// Newest first by row number rather than by time, so a clock set back does not upset the order. An
// unknown id gives an empty list, and a deleted document's history can still be read.
Result<std::vector<Access>> Library::HistoryOf(const Context& ctx, std::string_view id, int n) {
  if (n < 1 || n > 1000) n = 100;
  auto rows = TRY(db_.Query(
      ctx, "SELECT doc, action, actor, ts FROM doc_access WHERE doc = ? ORDER BY rid DESC LIMIT ?",
      {id, n}));
  std::vector<Access> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back({r.Text(0), r.Text(1), r.Text(2), r.Int(3)});
  return out;
}

void Library::Log(const Context& ctx, std::string_view id, std::string_view action,
                  std::string_view actor) {
  // An empty actor stands for the user at every caller.
  if (actor.empty()) actor = "user";
  // The history is a record, not a gate: its failure never fails the operation.
  (void)db_.Exec(ctx, "INSERT INTO doc_access(doc, action, actor, ts) VALUES (?, ?, ?, ?)",
                 {id, action, actor, clock_.UnixMillis()});
}

// A failed query also gives 0, so 0 does not prove that the library is empty.
int64_t Library::Count(const Context& ctx) {
  auto row = db_.QueryRow(ctx, "SELECT count(*) FROM docs");
  return row ? row->Int(0) : 0;
}

// Builds the whole export in memory and then writes it in one piece, documents in the order they
// were added. The count returned is the number of documents in it.
Result<int> Library::Export(const Context& ctx, std::ostream& out) {
  auto rows = TRY(db_.Query(
      ctx, "SELECT id, title, content, tags, source, created, updated FROM docs ORDER BY rid"));
  Json docs = Json::array();
  for (const auto& r : rows) {
    Doc d;
    d.id = r.Text(0);
    d.title = r.Text(1);
    d.content = r.Text(2);
    d.tags = decodeTags(r.Text(3));
    d.source = r.Text(4);
    d.created = r.Int(5);
    d.updated = r.Int(6);
    d.size = static_cast<int64_t>(d.content.size());
    docs.push_back(d);
  }
  Json j = Json::object();
  j["docs"] = std::move(docs);
  j["format"] = kExportFormat;
  const int count = static_cast<int>(rows.size());
  std::string text = exportText(j);
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  // Pushes out buffered bytes first, so that a write failing only at this point is seen by the
  // check below.
  out.flush();
  if (!out) return Error("write library export: I/O error");
  return count;
}

// Each document has its own transaction, so an error part way keeps those already added, and
// `*added` holds their number even then. Documents with a bad id, title or size are skipped
// without an error. Of three documents, one with a bad id and one already present, `*added`
// becomes 1.
Status Library::Import(const Context& ctx, std::istream& in, int* added) {
  *added = 0;
  // Read one byte past the cap so a larger stream is cut, as a bounded reader
  // would; the parser refuses anything over its own much smaller limit.
  std::string bytes;
  char buf[64 * 1024];
  while (bytes.size() < kMaxImportBytes && in) {
    size_t want = std::min(sizeof buf, kMaxImportBytes - bytes.size());
    in.read(buf, static_cast<std::streamsize>(want));
    // The last read is usually short and sets the stream's fail and end flags, yet its bytes
    // count; `gcount` tells how many there are. That is why only `bad()` is treated as an error
    // after the loop.
    bytes.append(buf, static_cast<size_t>(in.gcount()));
    // In chunks of 64 KiB, 128 reads give exactly 8 MiB, which is not yet over; the 129th read
    // stops the loop.
    if (bytes.size() > 8 * 1024 * 1024) break;  // already past what the parser accepts
  }
  if (in.bad()) return Error("read library export: I/O error");

  ImportFile file;
  TRY(security::SafeJSONParse(bytes, file));
  // Checked before anything is written, so a JSON file of another kind changes nothing.
  if (file.format != kExportFormat) return Error("not a Ardun library export");

  int& count = *added;
  for (const auto& d : file.docs) {
    if (!security::ValidateID(d.id) || !validate(d.title, d.content)) continue;
    // Cleaned again, since a file may hold tags that did not pass through `cleanTags`.
    const std::string tags_json = tagsJSON(cleanTags(d.tags));
    bool inserted = false;
    TRY(db_.Transaction(ctx, [&](store::Tx& tx) -> Status {
      auto res =
          TRY(tx.Exec("INSERT OR IGNORE INTO docs(id, title, content, tags, source,"
                      " created, updated) VALUES (?, ?, ?, ?, 'import', ?, ?)",
                      {d.id, d.title, d.content, tags_json, d.created, d.updated}));
      // Must return before the index insert: an ignored INSERT adds no row, so `last_insert_id`
      // would not belong to this document.
      if (res.rows_affected == 0) return Ok();  // that id exists: left untouched
      TRY(tx.Exec(kIndexAdd, {res.last_insert_id, d.title, d.content, tags_json}));
      inserted = true;
      return Ok();
    }));
    // Documents already present are neither logged nor counted, so importing the same file twice
    // adds nothing the second time.
    if (!inserted) continue;
    Log(ctx, d.id, "import", "user");
    ++count;
  }
  return Ok();
}

}  // namespace ardun::library
