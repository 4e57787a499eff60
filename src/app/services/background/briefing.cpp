/*
 * Builds a short plain-text summary of the day and decides whether it may be given now. briefingAt
 * is the gate: it checks the setting, the local hour and the stored date, records today's date,
 * then gathers the data and hands it to buildBriefing, which turns it into lines. The greeting,
 * the date and the due times derive from the one time passed in, so they agree with each other.
 * Nothing is kept here between calls; the once-per-date memory lives behind lastDate and
 * storeDate.
 */
#include "app/services/background/briefing.h"

#include <time.h>

#include <cstdio>
#include <utility>

#include "base/text.h"

namespace ardun::app {

namespace {

using std::chrono::milliseconds;

// localtime_r fills a struct owned by this call, not a shared static one, so calls on several
// threads do not overwrite each other.
struct tm localTm(Clock::TimePoint t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm out {};
  localtime_r(&secs, &out);
  return out;
}

// briefingAt compares this text for equality with the stored one, so changing the format would
// make a date stored earlier the same day look like another day.
std::string localDate(Clock::TimePoint t) {
  const struct tm tm = localTm(t);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
  return buf;
}

// "Tue 5 Mar, 09:30" in local time.
std::string dueText(Clock::TimePoint t) {
  // Indexed by tm_wday, where 0 is Sunday, and tm_mon, where 0 is January, so the order of both
  // tables matters.
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const struct tm tm = localTm(t);
  char buf[48];
  std::snprintf(buf, sizeof buf, "%s %d %s, %02d:%02d", kDays[tm.tm_wday], tm.tm_mday,
                kMonths[tm.tm_mon], tm.tm_hour, tm.tm_min);
  return buf;
}

Clock::TimePoint fromMillis(int64_t ms) { return Clock::TimePoint(milliseconds(ms)); }

}  // namespace

std::string greeting(Clock::TimePoint t) {
  const int hour = localTm(t).tm_hour;
  if (hour < 12) return "Good morning";
  if (hour >= 18) return "Good evening";
  return "Good afternoon";
}

// Rounding comes before the choice of format, so "in 60m" cannot appear: 59 min 40 s is 3580000
// ms, plus 30000 gives 3610000, and the division gives 60, printed as "in 1h00m".
std::string briefingIn(milliseconds d) {
  // Nearest minute, half a minute rounding up.
  const int64_t minutes = (d.count() + 30000) / 60000;
  char buf[48];
  if (minutes < 60) {
    std::snprintf(buf, sizeof buf, "in %lldm", static_cast<long long>(minutes));
  } else {
    std::snprintf(buf, sizeof buf, "in %lldh%02lldm", static_cast<long long>(minutes / 60),
                  static_cast<long long>(minutes % 60));
  }
  return buf;
}

std::string buildBriefing(Clock::TimePoint t, std::string_view user_name,
                          const std::vector<tools::Reminder>& reminders,
                          const std::vector<brain::Conversation>& conversations,
                          std::string_view backup_folder, int64_t last_backup, uint64_t free_bytes,
                          uint64_t total_bytes) {
  std::vector<std::string> lines;
  const std::string_view name = text::TrimSpace(user_name);
  lines.push_back(greeting(t) + (name.empty() ? "." : ", " + std::string(name) + "."));

  const int64_t now = UnixMillis(t);
  const int64_t horizon = now + 24LL * 3600 * 1000;
  std::vector<std::string> due;
  for (const auto& r : reminders) {
    // Takes the first five that qualify in the order given. Nothing is sorted here, so the
    // caller's order decides which ones are left out.
    if (due.size() == 5) break;
    // The horizon is inclusive: a reminder exactly 24 hours ahead is still listed. There is no
    // lower limit, so an unfired one stays listed however old it is.
    if (r.fired || r.at > horizon) continue;
    if (r.at < now) {
      due.push_back("- " + r.text + " — overdue since " + dueText(fromMillis(r.at)));
    } else {
      due.push_back("- " + r.text + " — " + briefingIn(milliseconds(r.at - now)));
    }
  }
  if (due.empty()) {
    lines.push_back("No reminders in the next 24 hours.");
  } else {
    lines.push_back("Reminders:");
    for (auto& d : due) lines.push_back(std::move(d));
  }

  std::vector<std::string> titles;
  for (const auto& c : conversations) {
    if (titles.size() == 3) break;
    // Placeholder titles are skipped by exact, case-sensitive match and do not use up one of the
    // three places.
    if (c.Title.empty() || c.Title == "New chat" || c.Title == "Quick chat" ||
        c.Title == "Untitled") {
      continue;
    }
    titles.push_back(c.Title);
  }
  if (!titles.empty()) lines.push_back("Working on: " + text::Join(titles, ", ") + ".");

  if (!backup_folder.empty()) {
    if (last_backup == 0) {
      lines.push_back("You haven't made a backup yet.");
    } else if (now - last_backup > 172800000) {
      // Reached only past 172800000 ms, two full days, so the whole-day division gives at least 2
      // and the plural "days" fits.
      lines.push_back("Last backup was " + std::to_string((now - last_backup) / 86400000) +
                      " days ago.");
    }
  }

  // A total of 0 stands for unknown disk figures. Exactly a tenth free gives no line, since 1 GB
  // of 10 makes 10 < 10 false.
  if (total_bytes != 0 && free_bytes * 10 < total_bytes) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "Only %.1f GB free.",
                  static_cast<double>(free_bytes) / 1073741824.0);
    lines.push_back(buf);
  }
  return text::Join(lines, "\n");
}

std::optional<proactive::Suggestion> briefingAt(const Context& ctx, Clock::TimePoint t,
                                                const BriefingSources& src) {
  if (!src.enabled() || localTm(t).tm_hour < 7) return std::nullopt;
  const std::string today = localDate(t);
  // An error from lastDate, such as not found, counts as not given yet.
  if (auto last = src.lastDate(); last && *last == today) return std::nullopt;
  // Recorded before anything is gathered: one briefing per date at most.
  if (!src.storeDate(today)) return std::nullopt;

  // A source that fails is replaced by an empty list or zeros below, so the briefing still goes
  // out.
  auto reminders = src.reminders(ctx);
  auto conversations = src.conversations(ctx);
  auto disk = src.disk();
  proactive::Suggestion s;
  s.rule = "daily-briefing";
  s.text = buildBriefing(t, src.userName(), reminders ? *reminders : std::vector<tools::Reminder>{},
                         conversations ? *conversations : std::vector<brain::Conversation>{},
                         src.backupFolder(), src.lastBackup(), disk ? disk->first : 0,
                         disk ? disk->second : 0);
  return s;
}

Clock::TimePoint briefingCooldownEnd(Clock::TimePoint last) {
  const Clock::TimePoint by_hours = last + std::chrono::hours(20);
  struct tm next = localTm(last);
  // mktime normalizes the fields, so day 32 of a 31-day month becomes the 1st of the next.
  next.tm_mday += 1;
  next.tm_hour = 7;
  next.tm_min = 0;
  next.tm_sec = 0;
  next.tm_isdst = -1;  // let the zone decide across a clock change
  const time_t seven = mktime(&next);
  if (seven == static_cast<time_t>(-1)) return by_hours;
  const Clock::TimePoint next_seven = std::chrono::system_clock::from_time_t(seven);
  // The earlier end wins. After a briefing at 10:30 the 20 hours end at 06:30; after one at 12:00
  // they would end at 08:00, so 07:00 is taken.
  return next_seven < by_hours ? next_seven : by_hours;
}

}  // namespace ardun::app
