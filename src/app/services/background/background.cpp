// Construction of the background services, the bee runner, the health table
// and the proactive rules of the application core.
#include "app/services/background/background.h"

#include <time.h>

#include <utility>

#include "app/app.h"
#include "app/services/background/briefing.h"
#include "app/services/hub/hub.h"
#include "base/text.h"
#include "hub/hub.h"
#include "integrations/manager.h"
#include "platform/status.h"

namespace ardun::app {

namespace {

using std::chrono::hours;
using std::chrono::milliseconds;
using std::chrono::minutes;

// Hour 0 to 23 in the process's time zone, so the answer follows TZ. localtime_r fills a local
// struct instead of the shared one of localtime, which matters when rules run on several threads.
int localHour(Clock::TimePoint t) {
  const time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  return tm.tm_hour;
}

proactive::Suggestion say(std::string text, std::string action, bool speak) {
  proactive::Suggestion s;
  s.text = std::move(text);
  s.action = std::move(action);
  s.speak = speak;
  return s;
}

// Builds a rule that answers a message holding one of the words. The lambda owns its words and
// suggestion, so the rule outlives the caller's arguments, and each hit returns a copy of the same
// suggestion.
proactive::Rule messageRule(std::string name, std::vector<std::string> words,
                            proactive::Suggestion s, std::chrono::milliseconds cooldown) {
  proactive::Rule r;
  r.Name = std::move(name);
  r.Cooldown = cooldown;
  r.OnMessage = [words = std::move(words), s = std::move(s)](
                    const Context&, std::string_view text) -> std::optional<proactive::Suggestion> {
    // Only the message is lowered, so the words given to messageRule must already be lower case.
    // The match is a plain substring: "deadline" is also found in "deadlines".
    const std::string lower = text::AsciiLower(text);
    for (const auto& w : words) {
      if (lower.find(w) != std::string::npos) return s;
    }
    return std::nullopt;
  };
  return r;
}

}  // namespace

// Once a larger unit is present the smaller ones are written even when zero: 300 gives "5m0s" and
// 3600 gives "1h0m0s". Hours are the largest unit, so a week, 604800, is "168h0m0s".
std::string DurationText(std::chrono::seconds d) {
  int64_t s = d.count();
  if (s < 60) return std::to_string(s) + "s";
  std::string out;
  if (s >= 3600) out += std::to_string(s / 3600) + "h";
  // % and / bind equally from the left, so this is (s % 3600) / 60: for 3661 it is 61 / 60 = 1.
  out += std::to_string(s % 3600 / 60) + "m";
  out += std::to_string(s % 60) + "s";
  return out;
}

std::string SpokenDuration(std::chrono::seconds d) {
  // A negative duration counts as zero, which then falls through to "0 sec" at the end.
  const int64_t s = std::max<int64_t>(0, d.count());
  const int64_t parts[] = {s / 3600, s % 3600 / 60, s % 60};
  const char* units[] = {" h", " min", " sec"};
  std::string out;
  for (size_t i = 0; i < 3; ++i) {
    // Zero parts are skipped and a space goes in only between written ones: 3840 splits into 1, 4
    // and 0 and reads "1 h 4 min".
    if (parts[i] == 0) continue;
    if (!out.empty()) out += ' ';
    out += std::to_string(parts[i]) + units[i];
  }
  return out.empty() ? "0 sec" : out;
}

std::string BeeSystemNote(const bees::Bee& b) {
  return "You are running as the Rero-Dod \"" + b.name +
         "\", a background helper that runs every " +
         DurationText(std::chrono::seconds(b.intervalSec)) +
         ". Do the task, then reply with a short result (1\u20133 sentences). If nothing "
         "changed, say so briefly.";
}

// dynamic_cast gives null both for an unset pointer and for another implementation of the seam, so
// callers need just one null test. The pointer belongs to the service in a.Hive and dies when that
// is replaced; look it up again instead of keeping it.
bees::Hive* HiveOf(App& a) {
  auto* h = dynamic_cast<HiveService*>(a.Hive.get());
  return h ? &h->hive() : nullptr;
}

selfheal::SelfHealer* HealerOf(App& a) {
  auto* h = dynamic_cast<HealerService*>(a.Healer.get());
  return h ? &h->healer() : nullptr;
}

proactive::Responder* ResponderOf(App& a) {
  auto* r = dynamic_cast<ResponderService*>(a.Pro.get());
  return r ? &r->responder() : nullptr;
}

FocusSession* FocusOf(App& a) { return dynamic_cast<FocusSession*>(a.Focus.get()); }

// The hive's runner, bound in buildBackground. The task is the prompt, while the note about name
// and interval travels apart from it in SystemExtra. A failed Think is returned as the run's
// error, and otherwise only the reply text is passed back.
Result<std::string> App::runBee(const Context& ctx, const bees::Bee& bee) {
  brain::ThinkRequest req;
  req.Text = bee.task;
  req.Mode = bee.mode;
  req.Source = "bee";
  req.Ephemeral = true;
  req.SystemExtra = BeeSystemNote(bee);
  brain::ThinkResult res;
  TRY(Brain->Think(ctx, req, &res));
  return res.Text;
}

void App::offerMessage(std::string text) {
  if (auto* r = ResponderOf(*this)) r->OfferMessage(std::move(text));
}

// Must run before registerHealth and registerProactive, which find the healer and the responder
// through their seams and register nothing with them when the seams are empty. The callbacks hold
// a bare `this`, so the services must not call them once the App is gone.
Status App::buildBackground() {
  auto hive = bees::Hive::New(
      DB.get(), [this](const Context& ctx, const bees::Bee& b) { return runBee(ctx, b); }, clock_);
  // The hive is the only step here that can fail. It comes first, so on an error the healer,
  // responder and focus timer have not been set by this call.
  if (!hive) return hive.error().Wrap("zizo-riri: %w");
  (*hive)->OnUpdate = [this](const bees::Bee& b) { Emit("bee", b); };
  Hive = std::make_unique<HiveService>(std::move(*hive));

  Healer = std::make_unique<HealerService>(clock_);

  auto pro = std::make_unique<ResponderService>(clock_);
  // Wired while the concrete type is still at hand; after the move, Pro shows only the seam, and
  // ResponderOf is needed to reach the responder.
  pro->responder().Emit = [this](const proactive::Suggestion& s) { Emit("proactive", s); };
  Pro = std::move(pro);

  // The hooks are moved into the session, so all three must be filled before it is built.
  FocusSession::Hooks hooks;
  hooks.emit = [this](std::string_view name, const Json& p) { Emit(name, p); };
  hooks.audit = [this](std::string_view detail, std::string_view outcome) {
    DB->Audit("user", "focus", detail, outcome);
  };
  hooks.notify = [this](const std::string& title, const std::string& body) { notify(title, body); };
  Focus = std::make_unique<FocusSession>(clock_, std::move(hooks));
  return Ok();
}

// Fills health_ with a name, a check and a heal per row, then hands the same rows to the healer.
// Rows are appended without clearing, so a second call would double them. Most lambdas read the
// App's members when they run, so a service replaced later is the one that gets checked.
void App::registerHealth() {
  health_.push_back({"database",
                     [this](const Context& ctx) -> Status {
                       TRY(DB->QueryRow(ctx, "SELECT 1"));
                       return Ok();
                     },
                     nullptr});
  // Outside developer builds the check always passes and the heal always answers with an error, so
  // the row stays in the table without the loop being started.
  health_.push_back({"brisel-loop",
                     [this](const Context&) -> Status {
#if ARDUN_DEVELOPER
                       if (!Brisel->Running()) return Error("learning loop stopped");
#endif
                       return Ok();
                     },
                     [this](const Context&) -> Status {
#if ARDUN_DEVELOPER
                       Brisel->Start(std::chrono::seconds(Settings->Get().brisel_every_s));
                       return Ok();
#else
                       return Error(std::string(kBriselDeveloperOnly));
#endif
                     }});
  health_.push_back({"reminders",
                     [this](const Context&) -> Status {
                       if (!Rem->Alive()) return Error("scheduler stopped");
                       return Ok();
                     },
                     [this](const Context&) -> Status {
                       Rem->Start();
                       return Ok();
                     }});
  health_.push_back({"automations",
                     [this](const Context&) -> Status {
                       // A missing engine counts as healthy, since there is nothing to restart;
                       // the heal skips it in the same way.
                       if (Auto && !Auto->Alive()) return Error("scheduler stopped");
                       return Ok();
                     },
                     [this](const Context&) -> Status {
                       if (Auto) Auto->Start();
                       return Ok();
                     }});
  health_.push_back({"zizo-riri",
                     [this](const Context&) -> Status {
                       // Looked up on each check rather than captured, so the row follows a hive
                       // swapped in later. With no real hive behind the seam the row reports
                       // healthy.
                       auto* h = HiveOf(*this);
                       if (h && !h->Alive()) return Error("a running bee lost its loop");
                       return Ok();
                     },
                     [this](const Context&) -> Status {
                       if (auto* h = HiveOf(*this)) h->Heal();
                       return Ok();
                     }});
  // Unlike the other rows, this one exists only if a manager is there at registration, so Conn
  // must be set earlier. The lambdas keep the raw pointer and need the manager to outlive them.
  if (integrations::Manager* m = Conn ? Conn->Records() : nullptr) {
    health_.push_back({"connectors",
                       [m](const Context&) -> Status {
                         if (!m->Healthy()) return Error("a connector is in error");
                         return Ok();
                       },
                       [m](const Context& ctx) -> Status {
                         m->Heal(ctx);
                         return Ok();
                       }});
  }
  health_.push_back({"telegram",
                     [this](const Context&) -> Status {
                       // Not polling is a failure only when a token is stored and the real hub is
                       // present. Without a token there is nothing to poll for, and the row stays
                       // healthy.
                       if (Hub && Vault->Has("telegram.token") && HubOf(*this) &&
                           !HubOf(*this)->Polling()) {
                         return Error("polling stopped");
                       }
                       return Ok();
                     },
                     [this](const Context&) -> Status {
                       if (Hub) Hub->StartTelegram();
                       return Ok();
                     }});
  health_.push_back({"webhook-server",
                     [this](const Context&) -> Status {
                       // Port 0 means not listening. As an argument to Start, below, 0 asks for
                       // any free port instead.
                       if (Hooks && Hooks->Port() == 0) return Error("not listening");
                       return Ok();
                     },
                     [this](const Context&) -> Status {
                       if (!Hooks) return Ok();
                       // A port taken by another program leaves the rules reachable
                       // on any free one.
                       if (Hooks->Start(static_cast<int>(Settings->Get().webhook_port))) {
                         return Ok();
                       }
                       return Hooks->Start(0);
                     }});
  health_.push_back({"voice",
                     [this](const Context&) -> Status {
                       // One copy of the settings serves both flags, so they come from the same
                       // moment. A stopped listener is an error only while voice and wake word are
                       // on and the app is unlocked; otherwise it is expected to be silent.
                       const settings::Settings s = Settings->Get();
                       if (Voice && s.voice_enabled && s.wake_word && !isLocked() &&
                           !Voice->Running()) {
                         return Error("wake-word listener stopped");
                       }
                       return Ok();
                     },
                     [this](const Context&) -> Status {
                       if (!Voice) return Ok();
                       return Voice->Start(Settings->Get().assistant_name);
                     }});
  // There is no check for this row, only a heal that empties the cache.
  health_.push_back({"router-cache", nullptr, [this](const Context&) -> Status {
                       Router.Cache->Clear();
                       return Ok();
                     }});
  // Done last so that the healer receives the full table. With a fake healer the rows still stand
  // in health_.
  if (auto* h = HealerOf(*this)) {
    for (const auto& c : health_) h->Register({c.name, c.check, c.heal});
  }
}

// Wraps the App's parts as callbacks, so the free briefingAt can work without knowing the App.
// They capture `this` and are called for values when needed, not read up front.
std::optional<proactive::Suggestion> App::briefingAt(const Context& ctx, Clock::TimePoint t) {
  BriefingSources src;
  src.enabled = [this] { return Settings->Get().daily_briefing; };
  src.userName = [this] { return Settings->Get().user_name; };
  src.lastBackup = [this] { return Settings->Get().last_backup; };
  src.backupFolder = [this] { return Backup ? Backup->Location() : std::string(); };
  src.lastDate = [this]() -> Result<std::string> {
    Json date;
    TRY(DB->GetJSON(kBriefingRecord, date));
    // A record of another JSON type becomes an error here, because get<std::string> would throw on
    // it.
    if (!date.is_string()) return Error("briefing.last is not a date");
    return date.get<std::string>();
  };
  src.storeDate = [this](const std::string& date) {
    return DB->PutJSON(kBriefingRecord, Json(date));
  };
  src.reminders = [this](const Context& c) { return Rem->List(c, false); };
  src.conversations = [this](const Context& c) { return Brain->Conversations(c, 8); };
  src.disk = [this]() -> std::optional<std::pair<uint64_t, uint64_t>> {
    const platform::DiskSpace d = platform::DiskFree(DataDir);
    // A failed disk query becomes "no value", so it can't be mistaken for a disk with zero bytes
    // free.
    if (!d.ok) return std::nullopt;
    return std::make_pair(d.free, d.total);
  };
  // The qualifier is needed: inside this method the plain name finds the member, not the free
  // function.
  return app::briefingAt(ctx, t, src);
}

// Sets up four rules driven by the tick and two driven by messages. Without a real responder it
// does nothing.
void App::registerProactive() {
  proactive::Responder* pro = ResponderOf(*this);
  if (!pro) return;

  proactive::Rule backup;
  backup.Name = "auto-backup";
  backup.Cooldown = hours(6);
  backup.OnTick = [this](const Context&,
                         Clock::TimePoint t) -> std::optional<proactive::Suggestion> {
    const settings::Settings s = Settings->Get();
    if (!s.auto_backup || !Backup) return std::nullopt;
    const std::string folder = Backup->Location();
    if (folder.empty()) return std::nullopt;
    const int64_t now = UnixMillis(t);
    // Due once 24 hours, or 86400000 ms, have passed since the last recorded backup; exactly 24
    // hours counts as due.
    if (now - s.last_backup < 24LL * 3600 * 1000) return std::nullopt;
    // On failure last_backup keeps its old value, so the backup is still due at a later tick. The
    // suggestion carries the failure to the user, and the cooldown of 6 hours spaces the attempts.
    if (Status made = Backup->CreateBackup("automatic", s.backup_keep); !made) {
      return say("Automatic backup failed: " + made.error().message(), "", false);
    }
    (void)Settings->SetLastBackup(now);
    return say("Daily backup saved to " + folder, "", false);
  };
  pro->Register(std::move(backup));

  proactive::Rule briefing;
  briefing.Name = "daily-briefing";
  briefing.Cooldown = hours(20);
  briefing.CooldownEnd = briefingCooldownEnd;
  briefing.OnTick = [this](const Context& ctx, Clock::TimePoint t) { return briefingAt(ctx, t); };
  pro->Register(std::move(briefing));

  proactive::Rule upcoming;
  upcoming.Name = "upcoming-reminder";
  upcoming.Cooldown = minutes(10);
  upcoming.OnTick = [this](const Context& ctx,
                           Clock::TimePoint t) -> std::optional<proactive::Suggestion> {
    auto list = Rem->List(ctx, false);
    if (!list) return std::nullopt;
    const int64_t now = UnixMillis(t);
    for (const auto& r : *list) {
      const int64_t left = r.at - now;
      // Keeps reminders that are still ahead and at most ten minutes away. The first one in list
      // order wins, and one suggestion is returned per tick.
      if (left <= 0 || left > 10 * 60 * 1000) continue;
      // Rounds to the nearest whole minute, so no odd seconds are spoken: 90000 ms left gives
      // 120000 / 60000 = 2, times 60 is 120 seconds, read as "2 min".
      const std::chrono::seconds rounded((left + 30000) / 60000 * 60);
      return say("Heads up: \"" + r.text + "\" in " + SpokenDuration(rounded), "", true);
    }
    return std::nullopt;
  };
  pro->Register(std::move(upcoming));

  proactive::Rule late;
  late.Name = "late-night";
  late.Cooldown = hours(20);
  late.OnTick = [this](const Context&, Clock::TimePoint t) -> std::optional<proactive::Suggestion> {
    // True from 01:00 to 01:59 local time. The cooldown of 20 hours is far longer than that hour,
    // so the offer comes at most once a night.
    if (localHour(t) != 1) return std::nullopt;
    Clock::TimePoint last;
    {
      // lastAct_ is shared state guarded by mu_; it is copied so that the lock is not held while
      // the suggestion is built.
      std::lock_guard lock(mu_);
      last = lastAct_;
    }
    // Five minutes or more without activity means nobody is likely to be there to read the offer.
    if (t - last >= minutes(5)) return std::nullopt;
    return say("It's past 1am. Want me to set a reminder so you can pick this up tomorrow?",
               "remind me to continue my work tomorrow 10am", false);
  };
  pro->Register(std::move(late));

  // The words are lower case, as messageRule needs. Each rule has its own name and cooldown, so a
  // deadline hint does not hold back the wellbeing one.
  pro->Register(messageRule("deadline", {"deadline", "due tomorrow", "due today"},
                            say("Sounds like a deadline. Want a reminder?",
                                "remind me about my deadline in 2 hours", false),
                            minutes(30)));
  pro->Register(messageRule(
      "wellbeing", {"so tired", "exhausted", "stressed", "burnt out", "burned out", "overwhelmed"},
      say("You've been working hard. A 5-minute break might help. Want me to remind you in 25 "
          "minutes?",
          "remind me to take a break in 25 minutes", false),
      hours(3)));
}

}  // namespace ardun::app
