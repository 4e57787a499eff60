// The document library: the user's text documents in table `docs` of the one
// database, a full-text index over title, content and tags (`docs_fts`, written
// in the same transaction as every change of `docs`), and the append-only
// access history `doc_access`.
//
// Thread safety: a Library holds nothing but the database handle; every
// statement runs over the handle's single connection, so calls from any number
// of threads are serialised there. `Update` reads, writes and re-reads in
// separate statements: two updates of one document at once end with the last
// writer's values.
#pragma once

#include <cstdint>
#include <iosfwd>
#include <memory>
#include <optional>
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

namespace ardun::library {

// A document as handed to callers and written to export files.
struct Doc {
  std::string id;
  std::string title;
  std::string content;  // empty in listings and search results
  std::vector<std::string> tags;
  std::string source;  // "manual", "file", "import", "create", "ardun"
  // The content's length: bytes for a document read whole (Add, Get, Update,
  // Export); characters as the database counts them in listings and searches.
  int64_t size = 0;
  int64_t created = 0;  // Unix ms
  int64_t updated = 0;  // Unix ms
  // Listings: the content's first 160 characters; searches: a highlighted extract.
  std::string snippet;
};
void to_json(Json& j, const Doc& d);

// One access-history row.
struct Access {
  std::string doc;
  std::string action;  // "create", "read", "update", "delete", "import"
  std::string actor;   // "user", "system", "ardun"
  int64_t ts = 0;      // Unix ms
};
void to_json(Json& j, const Access& a);

inline constexpr int64_t kMaxContentBytes = 4 * 1024 * 1024;
inline constexpr std::string_view kExportFormat = "ardun.library.v1";

// Each tag trimmed and lower-cased; empty, longer than 40 bytes and repeated
// tags dropped; at most 20 kept in order of first appearance.
std::vector<std::string> cleanTags(const std::vector<std::string>& tags);

class Library {
 public:
  // Creates the tables, the full-text index and the history index when missing.
  // REQUIRES: `db` outlives the Library.
  static Result<std::unique_ptr<Library>> New(store::DB& db, const Clock& clock = RealClock());

  // A new document. The title is trimmed, then must be 1 to 300 characters;
  // content at most 4 MiB. An empty source is "manual", an empty actor "user".
  Result<Doc> Add(const Context& ctx, std::string_view title, std::string_view content,
                  const std::vector<std::string>& tags, std::string_view source,
                  std::string_view actor);
  // The document with its content; logs a read. "document not found" when missing.
  Result<Doc> Get(const Context& ctx, std::string_view id, std::string_view actor);
  // Replaces the content; an empty title keeps the old one (a non-empty one is
  // stored untrimmed); no tag list keeps the old tags. Returns the document as re-read.
  Result<Doc> Update(const Context& ctx, std::string_view id, std::string_view title,
                     std::string_view content, const std::optional<std::vector<std::string>>& tags,
                     std::string_view actor);
  // "document not found" when nothing was deleted. The history stays.
  Status Delete(const Context& ctx, std::string_view id, std::string_view actor);
  // Documents without content, newest update first; a non-empty tag keeps the
  // documents with exactly that tag. A limit outside 1..500 is 100.
  Result<std::vector<Doc>> List(const Context& ctx, std::string_view tag, int limit, int offset);
  // Full-text search, best match first, with highlighted snippets; a query
  // without terms lists the newest documents instead. A limit outside 1..200 is 30.
  Result<std::vector<Doc>> Search(const Context& ctx, std::string_view query, int limit);
  // The newest n access rows of one document, newest first; n outside 1..1000 is 100.
  Result<std::vector<Access>> HistoryOf(const Context& ctx, std::string_view id, int n);
  // Appends one access row; a failure is ignored.
  void Log(const Context& ctx, std::string_view id, std::string_view action,
           std::string_view actor);
  // The number of documents; 0 when the query fails.
  int64_t Count(const Context& ctx);

  // Writes every document as one "ardun.library.v1" object; returns the count.
  Result<int> Export(const Context& ctx, std::ostream& out);
  // Adds the valid documents of a library export whose ids are new and sets
  // `added` to how many were added, also when a later insert fails (earlier
  // inserts stay, so the user is told what is already in).
  Status Import(const Context& ctx, std::istream& in, int* added);

 private:
  Library(store::DB& db, const Clock& clock) : db_(db), clock_(clock) {}

  store::DB& db_;
  const Clock& clock_;
};

}  // namespace ardun::library
