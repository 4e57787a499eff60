/*
 * Builds the table of built-in tools and registers them together with the note and reminder stores
 * they work on. RegisterBuiltins creates the tables, makes the stores and passes each tool from
 * BuiltinTools to the registry. The handlers written here return readable text through Done, often
 * with JSON data beside it, and TRY hands a failure straight back to the caller. Some tools also
 * carry a second function that describes a call from its arguments alone. The handlers and the
 * returned Stores share the same store objects.
 */
#include "tools/builtins.h"

#include <algorithm>
#include <cstdio>
#include <ctime>

#include "base/text.h"
#include "platform/desktop.h"
#include "security/errors.h"
#include "security/redact.h"
#include "store/db.h"
#include "tools/calc.h"
#include "tools/files.h"
#include "tools/shell.h"
#include "tools/web.h"
#include "tools/when.h"

namespace ardun::tools {
namespace {

using std::chrono::system_clock;

// localtime_r fills a struct of the caller's, so tools running on several threads do not overwrite
// each other's result as they could with localtime.
std::tm Local(system_clock::time_point t) {
  std::time_t secs = system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  return tm;
}

// English names, whatever locale the process runs under: the texts go to the
// model and into the chat, which speak English.
constexpr const char* kWeekdays[] = {"Sunday",   "Monday", "Tuesday", "Wednesday",
                                     "Thursday", "Friday", "Saturday"};
constexpr const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                                   "July",    "August",   "September", "October", "November", "December"};

// snprintf returns the length the full text would have had, which can exceed the buffer. The
// result is therefore capped at the 159 characters that fit, and a negative return, meaning an
// error, gives an empty string.
std::string Format(const char* format, auto... args) {
  char buf[160];
  int n = std::snprintf(buf, sizeof buf, format, args...);
  return std::string(buf, n < 0 ? 0 : std::min<size_t>(static_cast<size_t>(n), sizeof buf - 1));
}

// "Tue 5 Mar 09:30" in local time.
std::string ShortTime(system_clock::time_point t) {
  std::tm tm = Local(t);
  return Format("%.3s %d %.3s %02d:%02d", kWeekdays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                tm.tm_hour, tm.tm_min);
}

std::string ShortTimeMillis(int64_t ms) {
  return ShortTime(system_clock::time_point(std::chrono::milliseconds(ms)));
}

// The parts of a URL the browser tool checks; nothing when it does not parse.
struct URLParts {
  std::string scheme;
  std::string host;  // with the port, if any
  bool has_userinfo = false;
};

std::optional<URLParts> ParseURL(std::string_view url) {
  for (char c : url)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) return std::nullopt;
  URLParts u;
  size_t colon = url.find(':');
  size_t stop = url.find_first_of("/?#");
  // A colon after the first '/', '?' or '#' belongs to the path, query or fragment and does not
  // end a scheme.
  if (colon != std::string_view::npos && (stop == std::string_view::npos || colon < stop)) {
    if (colon == 0) return std::nullopt;  // missing scheme
    std::string_view scheme = url.substr(0, colon);
    bool valid = std::isalpha(static_cast<unsigned char>(scheme[0]));
    for (char c : scheme)
      valid = valid && (std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.');
    if (valid) {
      u.scheme = text::AsciiLower(scheme);
      url.remove_prefix(colon + 1);
    }
  }
  if (!url.starts_with("//")) return u;
  std::string_view authority = url.substr(2);
  authority = authority.substr(0, authority.find_first_of("/?#"));
  // The last '@' divides user info from host, so "a@b@c" has the host "c".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    u.has_userinfo = true;
    authority.remove_prefix(at + 1);
  }
  // A port must be digits.
  size_t bracket = authority.rfind(']');
  size_t port = authority.rfind(':');
  // In "[::1]" the last colon stands before the bracket and is part of the address, so it is not
  // checked as a port; in "[::1]:80" it stands behind the bracket and is.
  if (port != std::string_view::npos && (bracket == std::string_view::npos || port > bracket)) {
    for (char c : authority.substr(port + 1))
      if (c < '0' || c > '9') return std::nullopt;
  }
  u.host = std::string(authority);
  return u;
}

Outcome TimeNow(const Clock& clock) {
  system_clock::time_point now = clock.Now();
  std::tm tm = Local(now);
  std::string zone = tm.tm_zone ? tm.tm_zone : "";
  std::string text = Format("%s, %d %s %d %02d:%02d:%02d %s", kWeekdays[tm.tm_wday], tm.tm_mday,
                            kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                            tm.tm_sec, zone.c_str());
  std::string iso = Format("%04d-%02d-%02dT%02d:%02d:%02d", tm.tm_year + 1900, tm.tm_mon + 1,
                           tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  if (tm.tm_gmtoff == 0) {
    iso += "Z";
  } else {
    // The offset is turned into minutes and its sign is written separately, so both parts are
    // taken from the absolute value: 19800 seconds give 330 minutes and "+05:30", -12600 give
    // "-03:30".
    long off = tm.tm_gmtoff / 60;
    iso += Format("%c%02ld:%02ld", off < 0 ? '-' : '+', std::labs(off) / 60, std::labs(off) % 60);
  }
  // floor rounds towards the past, also for times before 1970, where a plain cast would round
  // towards zero.
  int64_t unix_secs = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  return Done(std::move(text), Json{{"iso", iso}, {"unix", unix_secs}, {"zone", zone}});
}

Outcome BrowserOpen(const Env& env, const Args& args) {
  std::string url(text::TrimSpace(args.Str("url")));
  TRY(security::ValidateURL(url, false));
  auto parts = ParseURL(url);
  if (!parts || parts->host.empty() || parts->has_userinfo)
    return security::NewError("invalid_url", "malformed URL");
  // A caller-supplied opener takes the place of the system's. Either one gets the trimmed URL, and
  // only after both checks have passed.
  TRY(env.open_url ? env.open_url(url) : platform::OpenWithSystem(url));
  return Done("Opened " + url);
}

// The table of built-in tools, in registration order.
std::vector<Tool> BuiltinTools(const Env& env, const Stores& stores) {
  // The handlers keep this pointer, so a clock given in `env` must outlive the registered tools.
  const Clock* clock = env.clock ? env.clock : &RealClock();
  // Each handler captures its own shared_ptr copy, which keeps the store alive as long as the tool
  // exists.
  auto notes = stores.notes;
  auto reminders = stores.reminders;
  std::vector<Tool> t;

  t.push_back(Make("time.now", "core", "low", "Current local date, time and timezone.", {},
                   [clock](const Context&, const Args&) { return TimeNow(*clock); }));
  t.push_back(Make("math.eval", "core", "low", "Evaluate an arithmetic expression safely.",
                   {{"expr", "expression, e.g. (2+3)*sqrt(16)"}},
                   [](const Context&, const Args& a) -> Outcome {
                     double v = TRY(EvalMath(a.Str("expr")));
                     return Done(FormatNumber(v), v);
                   }));

  for (auto& tool : WebTools(env, WebOptions{env.search_endpoints, nullptr}))
    t.push_back(std::move(tool));

  t.push_back(Make(
      "browser.open", "web", "medium", "Open a web page in the default browser.",
      {{"url", "http(s) URL"}}, [env](const Context&, const Args& a) { return BrowserOpen(env, a); },
      [](const Args& a) {
        std::string url = a.Str("url");
        auto parts = ParseURL(std::string(text::TrimSpace(url)));
        return Description{"Open " + url, parts ? parts->host : url};
      }));

  for (auto& tool : FileTools(env)) t.push_back(std::move(tool));
  t.push_back(ShellTool(env));

  t.push_back(Make("notes.add", "productivity", "low", "Save a note.",
                   {{"title", "title"}, {"body", "text"}},
                   [notes](const Context& ctx, const Args& a) -> Outcome {
                     // Masked before use, so neither the message nor the returned data repeats a
                     // secret from the note.
                     Note n = Redacted(TRY(notes->Add(ctx, a.Str("title"), a.Str("body"))));
                     return Done("Saved note \"" + n.title + "\"", n);
                   }));
  t.push_back(Make("notes.list", "productivity", "low", "List or search notes.",
                   {{"query", "optional search"}},
                   [notes](const Context& ctx, const Args& a) -> Outcome {
                     auto list = TRY(notes->List(ctx, a.Str("query"), 50));
                     // The data is an empty array here, so a reader of the result gets a list in
                     // both cases.
                     if (list.empty()) return Done("No notes yet.", Json::array());
                     // Masked before the body is cut, so no piece of a key survives.
                     for (auto& n : list) n = Redacted(std::move(n));
                     std::string out;
                     for (const auto& n : list)
                       out += "- " + n.title + ": " + text::OneLine(n.body, 160) + "\n";
                     return Done(std::move(out), list);
                   }));
  t.push_back(Make(
      "notes.delete", "productivity", "medium", "Delete a note by id.", {{"id", "note id"}},
      [notes](const Context& ctx, const Args& a) -> Outcome {
        TRY(notes->Delete(ctx, a.Str("id")));
        return Done("Deleted");
      },
      [](const Args& a) {
        // Only the arguments are at hand when the call is described, so the summary shows the id
        // and not the note's title.
        std::string id = a.Str("id");
        return Description{"Delete note " + id, id};
      }));
  t.push_back(Make(
      "reminders.add", "productivity", "low",
      "Set a reminder. 'when' accepts e.g. 'in 10 minutes', 'at 18:00', 'tomorrow 9am', '6pm', "
      "or ISO time.",
      {{"text", "what to remind"}, {"when", "time"}},
      [reminders, clock](const Context& ctx, const Args& a) -> Outcome {
        // Relative times such as "in 10 minutes" count from the injected clock. A text that cannot
        // be parsed returns its error before anything is stored.
        auto at = TRY(ParseWhen(a.Str("when"), clock->Now()));
        Reminder r = TRY(reminders->Add(ctx, a.Str("text"), at));
        return Done("Reminder set for " + ShortTime(at) + ": " + r.text, r);
      }));
  t.push_back(Make("reminders.list", "productivity", "low", "List upcoming reminders.", {},
                   [reminders](const Context& ctx, const Args&) -> Outcome {
                     auto list = TRY(reminders->List(ctx, false));
                     if (list.empty()) return Done("No upcoming reminders.", Json::array());
                     std::string out;
                     for (const auto& r : list)
                       out += "- " + ShortTimeMillis(r.at) + " — " + r.text + "\n";
                     return Done(std::move(out), list);
                   }));
  t.push_back(Make("reminders.cancel", "productivity", "medium", "Cancel a reminder by id.",
                   {{"id", "reminder id"}},
                   [reminders](const Context& ctx, const Args& a) -> Outcome {
                     TRY(reminders->Cancel(ctx, a.Str("id")));
                     return Done("Cancelled");
                   }));
  t.push_back(Make("system.notify", "system", "low", "Show a desktop notification.",
                   {{"title", "title"}, {"body", "message"}},
                   [notify = env.notify](const Context&, const Args& a) -> Outcome {
                     if (notify) {
                       std::string title = a.Str("title");
                       // Only a blank title is replaced; any other is passed on as given, with its
                       // outer spaces.
                       if (text::TrimSpace(title).empty()) title = "Ardun";
                       notify(title, a.Str("body"));
                     }
                     return Done("Notified");
                   }));
  return t;
}

}  // namespace

// Units are powers of 1024 with one decimal: 1536 gives "1.5 KB" and 1048576 gives "1.0 MB". Below
// 1024 the exact count is shown, and negative values also take that branch.
std::string HumanSize(int64_t n) {
  char buf[32];
  constexpr double kGB = 1073741824.0, kMB = 1048576.0;
  if (n >= static_cast<int64_t>(kGB)) {
    std::snprintf(buf, sizeof buf, "%.1f GB", static_cast<double>(n) / kGB);
  } else if (n >= static_cast<int64_t>(kMB)) {
    std::snprintf(buf, sizeof buf, "%.1f MB", static_cast<double>(n) / kMB);
  } else if (n < 1024) {
    std::snprintf(buf, sizeof buf, "%lld B", static_cast<long long>(n));
  } else {
    std::snprintf(buf, sizeof buf, "%.1f KB", static_cast<double>(n) / 1024.0);
  }
  return buf;
}

// The database is required, while a missing clock means the real one. Each table is created before
// the store that uses it is built.
ardun::Result<Stores> RegisterBuiltins(Registry& reg, const Env& env) {
  if (!env.db) return Error("tools need a database");
  const Clock& clock = env.clock ? *env.clock : RealClock();
  TRY(CreateNotesTable(*env.db));
  Stores stores;
  stores.notes = std::make_shared<Notes>(env.db, clock);
  TRY(CreateRemindersTable(*env.db));
  stores.reminders = std::make_shared<Reminders>(env.db, env.notify, clock);
  // The first refused registration ends the loop with its error; tools registered before it are
  // not taken back here.
  for (auto& tool : BuiltinTools(env, stores)) TRY(reg.Register(std::move(tool)));
  return stores;
}

}  // namespace ardun::tools
