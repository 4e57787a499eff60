// The daily briefing: a short plain-text summary offered once per local date,
// at 07:00 or later, when the setting `dailyBriefing` is on. It is the tick
// function of the proactive rule "daily-briefing"; the date of the last one
// is kept in "briefing.last" so a restart does not repeat it.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "brain/conversations.h"
#include "proactive/responder.h"
#include "tools/reminders.h"

namespace ardun::app {

inline constexpr std::string_view kBriefingRecord = "briefing.last";

// "Good morning" before 12, "Good evening" from 18, else "Good afternoon"
// (local time).
std::string greeting(Clock::TimePoint t);
// Rounded to the minute: "in %dm" under an hour, else "in %dh%02dm".
std::string briefingIn(std::chrono::milliseconds d);
// The briefing's text (lines joined with "\n").
std::string buildBriefing(Clock::TimePoint t, std::string_view user_name,
                          const std::vector<tools::Reminder>& reminders,
                          const std::vector<brain::Conversation>& conversations,
                          std::string_view backup_folder, int64_t last_backup, uint64_t free_bytes,
                          uint64_t total_bytes);

// Where the briefing reads and writes; every function must be set.
struct BriefingSources {
  std::function<bool()> enabled;          // the setting dailyBriefing
  std::function<std::string()> userName;  // the setting userName
  std::function<int64_t()> lastBackup;    // the setting lastBackup
  std::function<std::string()> backupFolder;
  // "briefing.last": the stored date, or an error (not found for none).
  std::function<Result<std::string>()> lastDate;
  std::function<Status(const std::string& date)> storeDate;
  std::function<Result<std::vector<tools::Reminder>>(const Context&)> reminders;
  std::function<Result<std::vector<brain::Conversation>>(const Context&)> conversations;
  // Free and total bytes of the data folder's volume; nullopt when unknown.
  std::function<std::optional<std::pair<uint64_t, uint64_t>>()> disk;
};

// The rule's tick function: the briefing for the local date of `t`, or none
// (turned off, before 07:00, already given today, or the date not stored).
std::optional<proactive::Suggestion> briefingAt(const Context& ctx, Clock::TimePoint t,
                                                const BriefingSources& src);

// When the cool-down of a briefing given at `last` ends: 20 hours later, but
// never after 07:00 of the next local day, so a late briefing does not push
// the next days' ones later.
Clock::TimePoint briefingCooldownEnd(Clock::TimePoint last);

}  // namespace ardun::app
