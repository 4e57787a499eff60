// The user's notes, kept in table "notes" of the one database.
//
// Thread safety: any thread; the store holds no lock of its own, since the
// database runs its statements one at a time. The table is created by
// RegisterBuiltins (see builtins.h) or CreateNotesTable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace ardun::store {
class DB;
}

namespace ardun::tools {

// JSON keys: id, title, body, created, updated (Unix ms).
struct Note {
  std::string id;
  std::string title;
  std::string body;
  int64_t created = 0;
  int64_t updated = 0;
};
void to_json(Json& j, const Note& n);

// `n` with the secrets in its title and body masked, for tool results, which
// reach the model and the chat.
Note Redacted(Note n);

// Creates table "notes" when missing.
Status CreateNotesTable(store::DB& db);

class Notes {
 public:
  // REQUIRES: `db` and `clock` outlive the store.
  explicit Notes(store::DB* db, const Clock& clock = RealClock());

  // Trims both texts; an empty title becomes the body on one line (48
  // characters at most, secrets masked). Refuses a title outside 1–200 characters or a body
  // over 100,000 characters. Returns the stored note.
  ardun::Result<Note> Add(const Context& ctx, std::string_view title, std::string_view body);
  // Replaces title and body as given (the title must be 1–200 characters). An
  // unknown id changes nothing and is no error.
  Status Update(const Context& ctx, std::string_view id, std::string_view title,
                std::string_view body);
  // Notes whose title or body holds `query` as a literal substring (ASCII
  // case-insensitive; all notes when it is blank), newest change first.
  ardun::Result<std::vector<Note>> List(const Context& ctx, std::string_view query, int limit);
  // Removes the note; "note not found" when there is none.
  Status Delete(const Context& ctx, std::string_view id);

 private:
  store::DB* const db_;
  const Clock& clock_;
};

// `s` with "\", "%" and "_" escaped by "\" for a LIKE pattern with ESCAPE '\'.
std::string EscapeLike(std::string_view s);

}  // namespace ardun::tools
