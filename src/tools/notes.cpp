#include "tools/notes.h"

#include "base/text.h"
#include "security/redact.h"
#include "store/db.h"

namespace ardun::tools {
namespace {

constexpr size_t kDerivedTitleRunes = 48;

Note ReadNote(const store::Row& r) {
  return Note{r.Text(0), r.Text(1), r.Text(2), r.Int(3), r.Int(4)};
}

}  // namespace

Note Redacted(Note n) {
  n.title = security::RedactSecrets(n.title);
  n.body = security::RedactSecrets(n.body);
  return n;
}

void to_json(Json& j, const Note& n) {
  j = Json{{"id", n.id}, {"title", n.title}, {"body", n.body}, {"created", n.created},
           {"updated", n.updated}};
}

Status CreateNotesTable(store::DB& db) {
  return db.ExecAll({"CREATE TABLE IF NOT EXISTS notes (id TEXT PRIMARY KEY, title TEXT NOT NULL, "
                     "body TEXT NOT NULL, created INTEGER NOT NULL, updated INTEGER NOT NULL)"});
}

std::string EscapeLike(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\' || c == '%' || c == '_') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

Notes::Notes(store::DB* db, const Clock& clock) : db_(db), clock_(clock) {}

ardun::Result<Note> Notes::Add(const Context& ctx, std::string_view title, std::string_view body) {
  Note n;
  n.body = std::string(text::TrimSpace(body));
  n.title = std::string(text::TrimSpace(title));
  // A title made from the body is shown wherever notes are listed: mask keys
  // before the cut, which could leave a piece too short to be recognised.
  if (n.title.empty()) n.title = text::OneLine(security::RedactSecrets(n.body), kDerivedTitleRunes);
  TRY(security::ValidateLength("title", n.title, 1, 200));
  TRY(security::ValidateLength("body", n.body, 0, 100'000));
  n.id = store::NewID("n", clock_);
  n.created = n.updated = clock_.UnixMillis();
  TRY(db_->Exec(ctx, "INSERT INTO notes VALUES(?,?,?,?,?)",
                {n.id, n.title, n.body, n.created, n.updated}));
  return n;
}

Status Notes::Update(const Context& ctx, std::string_view id, std::string_view title,
                     std::string_view body) {
  TRY(security::ValidateLength("title", title, 1, 200));
  TRY(db_->Exec(ctx, "UPDATE notes SET title=?, body=?, updated=? WHERE id=?",
                {title, body, clock_.UnixMillis(), id}));
  return Ok();
}

ardun::Result<std::vector<Note>> Notes::List(const Context& ctx, std::string_view query,
                                             int limit) {
  query = text::TrimSpace(query);
  std::string sql = "SELECT id,title,body,created,updated FROM notes";
  store::Args args;
  if (!query.empty()) {
    sql += " WHERE title LIKE ? ESCAPE '\\' OR body LIKE ? ESCAPE '\\'";
    std::string pattern = "%" + EscapeLike(query) + "%";
    args.emplace_back(pattern);
    args.emplace_back(pattern);
  }
  sql += " ORDER BY updated DESC LIMIT ?";
  args.emplace_back(limit);
  auto rows = TRY(db_->Query(ctx, sql, args));
  std::vector<Note> out;
  out.reserve(rows.size());
  for (const auto& r : rows) out.push_back(ReadNote(r));
  return out;
}

Status Notes::Delete(const Context& ctx, std::string_view id) {
  auto res = TRY(db_->Exec(ctx, "DELETE FROM notes WHERE id=?", {id}));
  if (res.rows_affected == 0) return Error::NotFound("note not found");
  return Ok();
}

}  // namespace ardun::tools
