// The user's reminders, kept in table "reminders", and the loop that fires
// the due ones every 10 seconds.
//
// Thread safety: any thread. Add, List and Cancel run on the caller's thread;
// the loop runs Due on its own thread and calls the notify and OnFire hooks
// there, one reminder after another. Stop waits for a running pass, so it must
// be called before the database closes (the destructor stops the loop too).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/loop.h"

namespace ardun::store {
class DB;
}

namespace ardun::tools {

// JSON keys: id, text, at (Unix ms, the due time), fired.
struct Reminder {
  std::string id;
  std::string text;
  int64_t at = 0;
  bool fired = false;
};
void to_json(Json& j, const Reminder& r);

// Creates table "reminders" and its index when missing.
Status CreateRemindersTable(store::DB& db);

inline constexpr std::chrono::milliseconds kReminderPeriod{10'000};

class Reminders {
 public:
  using NotifyFunc = std::function<void(const std::string& title, const std::string& body)>;
  using FireFunc = std::function<void(const Reminder& r)>;

  // `notify` may be empty. `period` is the loop's tick (tests shorten it).
  // REQUIRES: `db` and `clock` outlive the store.
  Reminders(store::DB* db, NotifyFunc notify, const Clock& clock = RealClock(),
            std::chrono::milliseconds period = kReminderPeriod);
  ~Reminders();
  Reminders(const Reminders&) = delete;
  Reminders& operator=(const Reminders&) = delete;

  // Sets the hook called with every reminder as it fires.
  void SetOnFire(FireFunc fn);

  // Stores a reminder (text trimmed, 1–500 characters) due at `at`; a time in
  // the past fires on the next pass.
  ardun::Result<Reminder> Add(const Context& ctx, std::string_view text,
                              std::chrono::system_clock::time_point at);
  // Unfired reminders (all with `all`), earliest first, at most 500.
  ardun::Result<std::vector<Reminder>> List(const Context& ctx, bool all);
  // Deletes the reminder (fired or not); "no such reminder" when there is none.
  Status Cancel(const Context& ctx, std::string_view id);

  // One pass: marks every unfired reminder due at or before `now` as fired,
  // then calls notify("Reminder", text) and OnFire for it. Returns the
  // reminders of this pass (with fired false, as read). A failed update stops
  // the pass; that reminder and the rest stay for the next one.
  ardun::Result<std::vector<Reminder>> Due(const Context& ctx,
                                           std::chrono::system_clock::time_point now);

  // Starts the loop (no-op when it runs); the first pass comes one period later.
  void Start();
  // Stops the loop and waits for a running pass. No-op when stopped.
  void Stop();
  // Whether the loop runs (started and not stopped since).
  bool Alive() const;

 private:
  store::DB* const db_;
  const NotifyFunc notify_;
  const Clock& clock_;
  const std::chrono::milliseconds period_;
  mutable std::mutex mu_;  // guards on_fire_
  FireFunc on_fire_;
  Loop loop_;
};

}  // namespace ardun::tools
