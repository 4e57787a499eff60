/*
 * Finds messages by text and writes a conversation out as a Markdown or JSON file. A search trims
 * the query, lets the database pick the rows with LIKE, and cuts a short snippet from each hit. An
 * export validates the id and format, builds the whole document in memory, derives a file name
 * from the title and local time, and writes the file into the creations folder before adding an
 * audit entry. The formatting helpers need no database, so they can be tested alone.
 */
#include "brain/search.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <limits>

#include "base/text.h"
#include "base/utf8.h"
#include "brain/brain.h"
#include "security/redact.h"
#include "store/db.h"
#include "store/files.h"
#include "tools/notes.h"

namespace ardun::brain {
namespace {

// Counted in characters on each side of the match, not in bytes.
constexpr int64_t kSnippetRadius = 55;
constexpr size_t kSlugMax = 40;

std::string Collapse(std::string_view s) {
  return text::OneLine(s, std::numeric_limits<size_t>::max());
}

// Byte offsets of every code point of `s`, plus s.size() at the end.
std::vector<size_t> RuneOffsets(std::string_view s) {
  std::vector<size_t> out;
  for (size_t i = 0; i < s.size();) {
    out.push_back(i);
    size_t len = 0;
    utf8::Decode(s, i, &len);
    i += len;
  }
  // The end offset lets a slice that runs to the last character be computed like any other, and
  // makes the character count one less than the size.
  out.push_back(s.size());
  return out;
}

std::tm LocalTime(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  return tm;
}

}  // namespace

void to_json(Json& j, const SearchHit& h) {
  j = Json{{"conv", h.Conv},
           {"convTitle", h.ConvTitle},
           {"role", h.Role},
           {"ts", h.TS},
           {"snippet", h.Snippet}};
}

// Positions are counted in code points and turned into bytes just for the final slice, so a cut
// cannot split a multi-byte character.
std::string snippetAround(std::string_view content, std::string_view query, int64_t radius) {
  std::string s = Collapse(content);
  if (s.empty()) return "";
  std::vector<size_t> offsets = RuneOffsets(s);
  const int64_t n = static_cast<int64_t>(offsets.size()) - 1;
  const int64_t k = static_cast<int64_t>(utf8::RuneCount(query));
  int64_t p = -1;
  // A query longer than the collapsed content cannot occur in it. Then, as with no match, p stays
  // -1 and the snippet starts at the beginning.
  if (!query.empty() && k <= n) {
    // A literal, case-folding match finds the query as lower-casing both
    // sides would, for every script RE2 knows the case pairs of.
    RE2::Options opts;
    opts.set_literal(true);
    opts.set_case_sensitive(false);
    opts.set_log_errors(false);
    RE2 re(std::string(query), opts);
    re2::StringPiece match;
    if (re.ok() && re.Match(s, 0, s.size(), RE2::UNANCHORED, &match, 1)) {
      // RE2 reports a byte position; its index in the sorted offsets is the character position. In
      // "Ünïcode ÄÖÜ" the match begins at byte 10, which is character 8.
      size_t byte = static_cast<size_t>(match.data() - s.data());
      p = std::lower_bound(offsets.begin(), offsets.end(), byte) - offsets.begin();
    }
  }
  const int64_t b = std::max<int64_t>(p, 0);
  const int64_t from = std::max<int64_t>(b - radius, 0);
  // With "aaaa bbbb NEEDLE cccc dddd", radius 3 and a match at 10, the window runs from 7 to 10 +
  // 6 + 3 = 19 and gives "…bb NEEDLE cc…".
  const int64_t to = std::min<int64_t>(n, b + k + radius);
  std::string out;
  if (b - radius > 0) out = "…";
  out.append(s, offsets[from], offsets[to] - offsets[from]);
  if (to < n) out += "…";
  return out;
}

std::string exportTime(int64_t unix_ms) {
  if (unix_ms <= 0) return "unknown";
  // Spelled out here so that the month does not depend on the process locale.
  static const char* const kMonths[] = {"January",   "February", "March",    "April",
                                        "May",       "June",     "July",     "August",
                                        "September", "October",  "November", "December"};
  std::tm tm = LocalTime(static_cast<std::time_t>(unix_ms / 1000));
  char buf[64];
  std::snprintf(buf, sizeof buf, "%d %s %d, %02d:%02d", tm.tm_mday, kMonths[tm.tm_mon],
                tm.tm_year + 1900, tm.tm_hour, tm.tm_min);
  return buf;
}

std::string slugTitle(std::string_view title) {
  std::string out;
  for (size_t i = 0; i < title.size();) {
    size_t len = 0;
    char32_t c = utf8::Decode(title, i, &len);
    i += len;
    if (c >= 'A' && c <= 'Z') c = c - 'A' + 'a';
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      // A dash is added only after a letter or digit, which drops leading separators and merges
      // runs: "Héllo, World!" becomes "h-llo-world-", and the loop below removes the last dash.
      out.push_back(static_cast<char>(c));
    } else if (!out.empty() && out.back() != '-') {
      out.push_back('-');
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  return out;
}

std::string exportFileName(std::string_view title, std::string_view format, std::time_t now) {
  std::string slug = slugTitle(title);
  if (slug.empty()) slug = "chat";
  // The cut can land just behind a dash. Thirty-nine letters plus "-b" make 41 characters, cut to
  // 40 with a dash at the end, which is then dropped to leave 39. The slug is plain ASCII, so
  // cutting by bytes is fine.
  if (slug.size() > kSlugMax) {
    slug.resize(kSlugMax);
    while (!slug.empty() && slug.back() == '-') slug.pop_back();
  }
  std::tm tm = LocalTime(now);
  char stamp[32];
  std::snprintf(stamp, sizeof stamp, "%04d%02d%02d-%02d%02d%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return slug + "-" + stamp + "." + std::string(format);
}

std::string ExportMarkdown(const Conversation& conv, const std::vector<ChatMessage>& messages) {
  std::string title = Collapse(conv.Title);
  if (title.empty()) title = "Untitled chat";
  std::string out = "# " + title + "\n\n";
  out += "- Started: " + exportTime(conv.Created) +
         "\n- Messages: " + std::to_string(messages.size()) + "\n\n---\n";
  for (const ChatMessage& m : messages) {
    out += "\n## ";
    // Every role other than "user" is headed "Ardun".
    out += m.Role == "user" ? "You" : "Ardun";
    out += " · " + exportTime(m.TS) + "\n\n";
    out += text::TrimSpace(m.Content);
    out += "\n";
  }
  return out;
}

// Content is stored untrimmed, unlike in the Markdown form. Exceptions while building or dumping
// become an Error, so callers have one kind of failure to handle.
ardun::Result<std::string> ExportJSON(const Conversation& conv,
                                      const std::vector<ChatMessage>& messages) {
  try {
    Json list = Json::array();
    for (const ChatMessage& m : messages) {
      list.push_back(Json{{"id", m.ID}, {"role", m.Role}, {"content", m.Content}, {"ts", m.TS}});
    }
    Json doc = Json{{"version", 1}, {"conversation", conv}, {"messages", std::move(list)}};
    return json::Dump(doc, 2);
  } catch (const std::exception& e) {
    return Error(std::string("json: ") + e.what());
  }
}

ardun::Result<std::vector<SearchHit>> Brain::SearchMessages(const Context& ctx,
                                                            std::string_view query, int64_t limit) {
  std::vector<SearchHit> hits;
  std::string_view q = text::TrimSpace(query);
  if (q.empty()) return hits;
  // The query's own % and _ are escaped to match literally; the outer % signs let it occur
  // anywhere in the content.
  std::string pattern = "%" + tools::EscapeLike(q) + "%";
  // Zero or less means 20, and anything above 100 is lowered to 100.
  if (limit <= 0) limit = 20;
  if (limit > 100) limit = 100;
  // The inner join leaves out messages whose conversation has no row. The highest rid comes first,
  // so the limit keeps the newest hits.
  auto rows = TRY(db_->Query(ctx,
                             "SELECT m.conv, c.title, m.role, m.ts, m.content\n"
                             "FROM messages m JOIN conversations c ON c.id = m.conv\n"
                             "WHERE m.content LIKE ? ESCAPE '\\'\n"
                             "ORDER BY m.rid DESC\n"
                             "LIMIT ?",
                             {pattern, limit}));
  hits.reserve(rows.size());
  for (const store::Row& r : rows) {
    hits.push_back(SearchHit{r.Text(0), r.Text(1), r.Text(2), r.Int(3),
                             snippetAround(r.Text(4), q, kSnippetRadius)});
  }
  return hits;
}

ardun::Result<std::vector<SearchHit>> Brain::SearchConversations(const Context& ctx,
                                                                 std::string_view query) {
  std::string_view q = text::TrimSpace(query);
  // Too short a query is answered with no hits, while one over 200 is an error. Characters are
  // counted here, so a lone "é" is too short despite its two bytes.
  if (utf8::RuneCount(q) < 2) return std::vector<SearchHit>{};
  TRY(security::ValidateLength("query", q, 0, 200));
  return SearchMessages(ctx, q, 40);
}

ardun::Result<std::string> Brain::ExportConversation(const Context& ctx, std::string_view conv,
                                                     std::string_view format,
                                                     const std::string& creations_dir) {
  TRY(security::ValidateID(conv));
  std::string fmt = text::AsciiLower(text::TrimSpace(format));
  if (fmt.empty()) fmt = "md";
  if (fmt != "md" && fmt != "json") return Error("format must be md or json");
  auto chat = ChatMessages(ctx, conv);
  if (!chat) return Error("that conversation no longer exists");
  const auto& [c, messages] = *chat;

  std::string bytes;
  if (fmt == "json") {
    // The document is finished before any folder is made, so a failed export leaves nothing on
    // disk.
    bytes = TRY(ExportJSON(c, messages));
  } else {
    bytes = ExportMarkdown(c, messages);
  }

  TRY(store::MakeDirs(creations_dir, 0700));
  namespace fs = std::filesystem;
  std::string name =
      exportFileName(c.Title, fmt, clock_.Now().time_since_epoch() / std::chrono::seconds(1));
  // The name comes from outside text: whatever the slug rule lets through, the
  // file must land directly inside the creations folder.
  fs::path dir = fs::path(creations_dir).lexically_normal();
  // A folder given with a trailing slash normalizes to a path with an empty last part, and
  // parent_path of the file would never equal it. "/a/b/" becomes "/a/b"; the root itself is left
  // as it is.
  if (!dir.has_filename() && dir.has_relative_path()) dir = dir.parent_path();
  fs::path path = (dir / name).lexically_normal();
  if (name.find('/') != std::string::npos || path.parent_path() != dir || path.filename() == ".." ||
      path.filename() == ".") {
    return Error("export path leaves the creations folder");
  }
  TRY(store::atomicWrite(path.string(), bytes));
  // Logged after the write, so a failed export leaves no entry.
  db_->Audit("user", "chat", "export", std::string(conv) + " as " + fmt);
  return path.string();
}

}  // namespace ardun::brain
