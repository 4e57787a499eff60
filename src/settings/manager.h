// The settings Manager owns the one current Settings record of the running
// program: it loads it at start-up, hands out copies, validates and stores
// every change (key/value record "settings.v1"), and calls its subscribers
// after each change. It also keeps the app-lock PIN: a salted scrypt hash in
// "lock.pin", and the failed-attempt count with an escalating lockout in
// "lock.state", which survives restarts.
//
// Thread safety: every method may be called from any thread. Validation,
// storage and hashing run outside the reader lock, and subscribers are called
// outside every lock, so a subscriber may call any method (Get, even Set).
// Changes are applied one at a time, so the stored and the current record never
// disagree; when two changes race, a subscriber may hear them out of order and
// should read Get for the latest. PIN checks run one at a time, so parallel
// attempts cannot slip past the lockout.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "settings/settings.h"
#include "store/db.h"

namespace ardun::settings {

struct ManagerOptions {
  const Clock* clock = &RealClock();  // lockout times; must outlive the Manager
  // scrypt cost of the PIN hash (N; r = 8, p = 1). Lower only in tests.
  uint64_t pin_cost = 32768;
  // Home folder for the default allowed folders; empty = the user's home.
  std::string home;
};

class Manager {
 public:
  using Subscriber = std::function<void(const Settings&)>;

  // Loads "settings.v1" decoded over the defaults and validated; a missing,
  // unreadable or invalid record leaves the defaults current, silently.
  // Nothing is written until the first change. REQUIRES: `db` outlives this.
  explicit Manager(store::DB& db, ManagerOptions options = {});

  // A copy of the current record.
  Settings Get() const;
  // Adds a subscriber, called after every change in registration order. A
  // subscriber that throws is skipped; the others and the caller are unaffected.
  void OnChange(Subscriber subscriber);
  // Applies a partial record (JSON object bytes): absent keys keep their
  // values, unknown keys are ignored. Refusals: the safe JSON parser's (text
  // after the object included), "invalid settings: %w" for a value of the
  // wrong type, Validate's.
  Result<Settings> Patch(std::string_view json_bytes);
  // Validates, stores and publishes `s`; returns the normalised record. On
  // failure nothing changes.
  Result<Settings> Set(Settings s);
  // Records the time of the last backup (Unix ms). The same value again
  // neither stores nor notifies.
  Status SetLastBackup(int64_t unix_ms);

  // Sets the PIN (4–64 characters, no line break) and turns the app lock on;
  // an empty `pin` clears it and turns the lock off.
  Status SetPIN(std::string_view pin);
  // Whether a PIN is set. Only an absent record means "no PIN": a "lock.pin"
  // or "lock.state" record that cannot be read or is not of its shape counts
  // as set.
  bool HasPIN() const;
  // Nothing when `pin` is right or no PIN is set; else "wrong PIN", or "too
  // many attempts; try again in 1m0s" during a lockout (from the fifth
  // consecutive failure: 30 s, doubling up to 128 min). A record that cannot
  // be read or is not of its shape refuses, whatever the PIN.
  Status VerifyPIN(std::string_view pin);

 private:
  // Validates, stores and makes `s` current. REQUIRES: write_mu_ held.
  Result<Settings> StoreLocked(Settings s);
  // Calls every subscriber with `s`. REQUIRES: no lock held.
  void Notify(const Settings& s);
  Result<std::string> HashPIN(std::string_view pin, std::string_view salt) const;

  store::DB& db_;
  const Clock& clock_;
  const uint64_t pin_cost_;

  std::mutex write_mu_;           // serialises changes from validation to the swap
  mutable std::shared_mutex mu_;  // guards cur_ and subs_
  Settings cur_;
  std::vector<Subscriber> subs_;

  std::mutex pin_mu_;  // serialises VerifyPIN; guards the three fields below
  int64_t pin_fails_ = 0;
  int64_t pin_until_ms_ = 0;  // end of the current lockout, Unix ms; 0 when none
  bool pin_loaded_ = false;   // "lock.state" read in this run
};

}  // namespace ardun::settings
