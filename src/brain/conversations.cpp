/*
 * Stores chats in the `conversations` and `messages` tables and derives titles for new ones.
 * Saving a message inserts it, moves the conversation's `updated` time, which orders the list, and
 * for a user message may replace a placeholder title. Messages are ordered and truncated by `rid`,
 * not by time, since several can share a millisecond. A title comes from the first line that still
 * has text once Markdown marks are gone, and is measured in code points so that no UTF-8 sequence
 * is split.
 */
#include "brain/conversations.h"

#include <re2/re2.h>

#include <algorithm>
#include <limits>

#include "base/text.h"
#include "base/utf8.h"
#include "brain/brain.h"
#include "store/db.h"

namespace ardun::brain {
namespace {

constexpr size_t kTitleMax = 48;     // longer titles are cut
constexpr size_t kTitleCutMax = 47;  // code points kept when no blank is found
// The search for a blank covers indexes 24 to 46, both included. An earlier blank is ignored, and
// the text is then cut inside a word.
constexpr size_t kTitleBlankFrom = 24;
constexpr size_t kTitleBlankTo = 46;

// Reads by position: a query must select id, title, created, updated in this order.
Conversation ConversationFromRow(const store::Row& r) {
  return Conversation{r.Text(0), r.Text(1), r.Int(2), r.Int(3)};
}

// Also by position: id, conv, role, content, ts, meta. The query turns a NULL meta into '' first.
ChatMessage MessageFromRow(const store::Row& r) {
  return ChatMessage{r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Int(4), r.Text(5)};
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// Drops one leading Markdown block mark: a heading's "#"s, quote marks, a
// bullet or an item number. `s` is trimmed.
std::string trimBlockPrefix(std::string_view s) {
  // A heading needs one to six "#"s followed by a blank or the end, so "#tag line" and "#######
  // seven" stay whole, while "###" alone becomes empty.
  size_t hashes = 0;
  while (hashes < s.size() && s[hashes] == '#') ++hashes;
  if (hashes >= 1 && hashes <= 6 && (hashes == s.size() || IsBlank(s[hashes]))) {
    s = text::TrimSpace(s.substr(hashes));
  }
  while (!s.empty() && s[0] == '>') s = text::TrimSpace(s.substr(1));
  // Heading and quote marks fall through to here, but a bullet ends the work: "> - 1. item" loses
  // "> " and "- " and keeps "1. item". The required space leaves "**bold" for `StripEmphasis`.
  if (s.size() >= 2 && (s[0] == '-' || s[0] == '*' || s[0] == '+') && s[1] == ' ') {
    return std::string(text::TrimSpace(s.substr(2)));
  }
  // Counting stops at four digits, which is enough to tell that "1234. big number" is no list
  // item.
  size_t digits = 0;
  while (digits < s.size() && digits < 4 && s[digits] >= '0' && s[digits] <= '9') ++digits;
  // `digits + 1 < s.size()` comes first because it guards both index reads that follow.
  if (digits >= 1 && digits <= 3 && digits + 1 < s.size() &&
      (s[digits] == '.' || s[digits] == ')') && s[digits + 1] == ' ') {
    return std::string(text::TrimSpace(s.substr(digits + 2)));
  }
  return std::string(s);
}

// Removes "**", "__", "`" and "~~" in one left-to-right pass.
std::string StripEmphasis(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    // `substr` shortens at the end of the text, so the last character is compared safely. Single
    // marks survive: "***x***" becomes "*x*".
    if (s.substr(i, 2) == "**" || s.substr(i, 2) == "__" || s.substr(i, 2) == "~~") {
      i += 2;
    } else if (s[i] == '`') {
      i += 1;
    } else {
      out.push_back(s[i++]);
    }
  }
  return out;
}

std::string firstMeaningfulLine(std::string_view text) {
  std::string normalised = text::ReplaceAll(text, "\r\n", "\n");
  for (const std::string& line : text::Split(normalised, "\n")) {
    // Block marks go before emphasis, so a "- " that was inside emphasis is not mistaken for a
    // bullet. The second trim removes blanks that the emphasis marks had enclosed.
    std::string s = trimBlockPrefix(text::TrimSpace(line));
    s = std::string(text::TrimSpace(StripEmphasis(s)));
    // A line of bare marks such as "###" is passed over, but "!!!" is not empty and ends the
    // search, even though it gives no title.
    if (!s.empty()) return s;
  }
  return "";
}

bool HasLetterOrDigit(std::string_view s) {
  // Letters and decimal digits of any script count. The pattern is compiled once, on first use.
  static const RE2 kPattern(R"([\p{L}\p{Nd}])");
  return RE2::PartialMatch(s, kPattern);
}

// Code points, each as its bytes (invalid bytes one each).
std::vector<std::string_view> Runes(std::string_view s) {
  // The views point into `s`, which must outlive them.
  std::vector<std::string_view> out;
  for (size_t i = 0; i < s.size();) {
    size_t len = 0;
    utf8::Decode(s, i, &len);
    out.push_back(s.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace

void to_json(Json& j, const Conversation& c) {
  j = Json{{"id", c.ID}, {"title", c.Title}, {"created", c.Created}, {"updated", c.Updated}};
}

void from_json(const Json& j, Conversation& c) {
  json::GetTo(j, "id", c.ID);
  json::GetTo(j, "title", c.Title);
  json::GetTo(j, "created", c.Created);
  json::GetTo(j, "updated", c.Updated);
}

void to_json(Json& j, const ChatMessage& m) {
  j = Json{{"id", m.ID},           {"conv", m.Conv}, {"role", m.Role},
           {"content", m.Content}, {"ts", m.TS},     {"meta", m.Meta}};
}

void from_json(const Json& j, ChatMessage& m) {
  json::GetTo(j, "id", m.ID);
  json::GetTo(j, "conv", m.Conv);
  json::GetTo(j, "role", m.Role);
  json::GetTo(j, "content", m.Content);
  json::GetTo(j, "ts", m.TS);
  json::GetTo(j, "meta", m.Meta);
}

std::string titleFromText(std::string_view text) {
  // The maximum length makes `OneLine` collapse white space without cutting; the cut below needs
  // code points.
  std::string t = text::OneLine(firstMeaningfulLine(text), std::numeric_limits<size_t>::max());
  if (t.empty() || !HasLetterOrDigit(t)) return "";
  std::vector<std::string_view> runes = Runes(t);
  if (runes.size() <= kTitleMax) return t;
  size_t cut = kTitleCutMax;
  // Visits 46 down to 24; testing before the decrement keeps the unsigned index from wrapping.
  // There are at least 49 code points here, so the indexes are in range.
  for (size_t i = kTitleBlankTo + 1; i-- > kTitleBlankFrom;) {
    if (runes[i] == " ") {
      cut = i;
      break;
    }
  }
  // Separators left at the cut are dropped before the ellipsis. In "Ends, with punctuation, cut;
  // near the end: abcdefghijk lmnop" the blank at 42 is chosen, and the ":" at 41 then goes too.
  static const std::vector<std::string_view> kTrailing = {" ", "\t", ",", ";", ":", ".", "-", "—"};
  while (cut > 0 &&
         std::find(kTrailing.begin(), kTrailing.end(), runes[cut - 1]) != kTrailing.end()) {
    --cut;
  }
  std::string out;
  for (size_t i = 0; i < cut; ++i) out.append(runes[i]);
  return out + "…";
}

bool IsPlaceholderTitle(std::string_view title) {
  // The same four titles stand in the SQL of `autoTitleIfPlaceholder`; change both together.
  return title.empty() || title == "New chat" || title == "Quick chat" || title == "Untitled";
}

ardun::Result<Conversation> Brain::NewConversation(const Context& ctx, std::string_view title) {
  Conversation c;
  c.Created = c.Updated = clock_.UnixMillis();
  c.ID = id("c");
  // Only an empty title is replaced; one made of blanks is kept as given.
  c.Title = title.empty() ? "New chat" : std::string(title);
  // No column names are listed, so the values must match the table's column order.
  TRY(db_->Exec(ctx, "INSERT INTO conversations VALUES(?,?,?,?)",
                {c.ID, c.Title, c.Created, c.Updated}));
  return c;
}

ardun::Result<std::vector<Conversation>> Brain::Conversations(const Context& ctx, int64_t limit) {
  // SQLite reads a negative limit as no limit.
  auto rows = TRY(db_->Query(
      ctx, "SELECT id,title,created,updated FROM conversations ORDER BY updated DESC LIMIT ?",
      {limit}));
  std::vector<Conversation> out;
  out.reserve(rows.size());
  for (const store::Row& r : rows) out.push_back(ConversationFromRow(r));
  return out;
}

// An unknown ID deletes no rows and still succeeds. An error in either statement leaves the lambda
// through `TRY` and undoes both.
Status Brain::DeleteConversation(const Context& ctx, std::string_view conv) {
  // One transaction: a crash between the two statements must not leave a
  // conversation without its messages half-deleted.
  return db_->Transaction(ctx, [&](store::Tx& tx) -> Status {
    TRY(tx.Exec("DELETE FROM messages WHERE conv=?", {conv}));
    TRY(tx.Exec("DELETE FROM conversations WHERE id=?", {conv}));
    return Ok();
  });
}

ardun::Result<std::vector<ChatMessage>> Brain::Messages(const Context& ctx, std::string_view conv,
                                                        int64_t limit) {
  // The inner query takes the newest `limit` rows and the outer one puts them back in order,
  // oldest first.
  auto rows = TRY(db_->Query(ctx,
                             "SELECT id,conv,role,content,ts,COALESCE(meta,'') FROM (SELECT * "
                             "FROM messages WHERE conv=? ORDER BY rid DESC LIMIT ?) ORDER BY rid",
                             {conv, limit}));
  std::vector<ChatMessage> out;
  out.reserve(rows.size());
  for (const store::Row& r : rows) out.push_back(MessageFromRow(r));
  return out;
}

ardun::Result<int64_t> Brain::TruncateFrom(const Context& ctx, std::string_view conv,
                                           std::string_view msg_id) {
  // If the message is not in this conversation, the inner query gives NULL, the comparison is not
  // true, and no row is deleted. The `updated` time moves even then.
  auto res = TRY(db_->Exec(ctx,
                           "DELETE FROM messages WHERE conv=? AND rid >= (SELECT rid FROM "
                           "messages WHERE id=? AND conv=?)",
                           {conv, msg_id, conv}));
  (void)db_->Exec(ctx, "UPDATE conversations SET updated=? WHERE id=?",
                  {clock_.UnixMillis(), conv});
  return res.rows_affected;
}

ardun::Result<ChatMessage> Brain::saveMessageAs(const Context& ctx, std::string_view msg_id,
                                                std::string_view conv, std::string_view role,
                                                std::string_view content, const Json& meta) {
  ChatMessage m;
  if (!meta.is_null()) m.Meta = json::Dump(meta);
  m.ID = msg_id.empty() ? id("msg") : std::string(msg_id);
  m.Conv = conv;
  m.Role = role;
  m.Content = content;
  m.TS = clock_.UnixMillis();
  // Absent metadata is stored as an empty `store::Value`, not as empty text. If this insert fails,
  // the time and title are left alone.
  TRY(db_->Exec(ctx, "INSERT INTO messages(id,conv,role,content,ts,meta) VALUES(?,?,?,?,?,?)",
                {m.ID, m.Conv, m.Role, m.Content, m.TS,
                 m.Meta.empty() ? store::Value() : store::Value(m.Meta)}));
  (void)db_->Exec(ctx, "UPDATE conversations SET updated=? WHERE id=?", {m.TS, m.Conv});
  // Must follow the insert, because the title update counts stored user messages and expects to
  // find exactly this one.
  if (role == "user") autoTitleIfPlaceholder(ctx, conv, content);
  return m;
}

ardun::Result<std::pair<Conversation, std::vector<ChatMessage>>> Brain::ChatMessages(
    const Context& ctx, std::string_view conv) {
  // Comes first so that an unknown conversation is reported as not found, rather than as a chat
  // without messages.
  auto row = TRY(
      db_->QueryRow(ctx, "SELECT id,title,created,updated FROM conversations WHERE id=?", {conv}));
  auto messages = TRY(Messages(ctx, conv, 100'000));
  return std::pair{ConversationFromRow(row), std::move(messages)};
}

void Brain::autoTitleIfPlaceholder(const Context& ctx, std::string_view conv,
                                   std::string_view content) {
  // Text without a title leaves the placeholder, and a later message cannot replace it, since the
  // count is then past one. The title is tested inside the UPDATE itself, so a name set in the
  // meantime is not overwritten.
  std::string t = titleFromText(content);
  if (conv.empty() || t.empty()) return;
  // SQLite may run the count before it looks at the title: counting every
  // user message of a long conversation cost 100 ms per stored message. Two
  // are enough to know whether there is exactly one.
  (void)db_->Exec(ctx,
                  "UPDATE conversations SET title=?\n"
                  "WHERE id=?\n"
                  "AND title IN ('', 'New chat', 'Quick chat', 'Untitled')\n"
                  "AND (SELECT COUNT(*) FROM (SELECT 1 FROM messages WHERE conv=? AND "
                  "role='user' LIMIT 2))=1",
                  {t, conv, conv});
}

}  // namespace ardun::brain
