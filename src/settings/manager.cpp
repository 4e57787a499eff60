#include "settings/manager.h"

#include <re2/re2.h>

#include <algorithm>
#include <cmath>
#include <optional>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "security/redact.h"
#include "security/safe_json.h"
#include "settings/validate.h"

namespace ardun::settings {
namespace {

constexpr std::string_view kSettingsKey = "settings.v1";
constexpr std::string_view kPinKey = "lock.pin";
constexpr std::string_view kPinStateKey = "lock.state";
// The zero time (0001-01-01) in Unix ms: "no lockout since the last success".
constexpr int64_t kZeroTimeMs = -62135596800000;
constexpr int64_t kFailsBeforeLockout = 5;
// The first lockout and the most doublings of it: 30 s up to 128 min.
constexpr int64_t kFirstLockoutMs = 30000;
constexpr int64_t kMaxLockoutDoublings = 8;
constexpr int64_t kLongestLockoutMs = kFirstLockoutMs << kMaxLockoutDoublings;

struct PinRecord {
  std::string salt;  // 16 bytes as hex
  std::string hash;  // 32 bytes as hex
};

void to_json(Json& j, const PinRecord& r) {
  j = Json::object();
  j["salt"] = r.salt;
  j["hash"] = r.hash;
}

struct PinState {
  int64_t fails = 0;
  int64_t until = kZeroTimeMs;
};

void to_json(Json& j, const PinState& s) {
  j = Json::object();
  j["fails"] = s.fails;
  j["until"] = s.until;
}

// The text member `key` of `j` when it is non-empty hex of `bytes` bytes.
std::optional<std::string> HexMember(const Json& j, const char* key, size_t bytes) {
  auto it = j.find(key);
  if (it == j.end() || !it->is_string()) return std::nullopt;
  std::string v = it->get<std::string>();
  auto raw = encoding::HexDecode(v);
  if (!raw || raw->size() != bytes) return std::nullopt;
  return v;
}

// The stored PIN; "not found" when no PIN is set. A record that exists but is
// not a PIN record (other JSON, missing or malformed members) is a failure,
// never "no PIN": the lock must not open because its record was damaged.
Result<PinRecord> ReadPin(store::DB& db) {
  Json j;
  TRY(db.GetJSON(kPinKey, j));
  auto salt = j.is_object() ? HexMember(j, "salt", 16) : std::nullopt;
  auto hash = j.is_object() ? HexMember(j, "hash", 32) : std::nullopt;
  if (!salt || !hash) return Error("the stored PIN record is damaged");
  return PinRecord{std::move(*salt), std::move(*hash)};
}

// The stored failure count and lockout; "not found" when there is none. As
// with the PIN, a record of the wrong shape is a failure, not "no lockout".
Result<PinState> ReadPinState(store::DB& db) {
  Json j;
  TRY(db.GetJSON(kPinStateKey, j));
  if (j.is_object()) {
    auto fails = j.find("fails");
    auto until = j.find("until");
    if (fails != j.end() && until != j.end() && fails->is_number_integer() &&
        until->is_number_integer() && fails->get<int64_t>() >= 0) {
      return PinState{fails->get<int64_t>(), until->get<int64_t>()};
    }
  }
  return Error("the stored lock state is damaged");
}

// Hours, minutes and seconds as people write them, zero units left out:
// "45 sec", "1 min", "2 h 8 min".
std::string FormatSeconds(int64_t total) {
  const int64_t parts[] = {total / 3600, total / 60 % 60, total % 60};
  const char* units[] = {" h", " min", " sec"};
  std::string out;
  for (size_t i = 0; i < 3; ++i) {
    if (parts[i] <= 0) continue;
    if (!out.empty()) out += ' ';
    out += std::to_string(parts[i]) + units[i];
  }
  return out.empty() ? "0 sec" : out;
}

const RE2& PinPattern() {
  static const RE2 re("^.{4,64}$");
  return re;
}

}  // namespace

Manager::Manager(store::DB& db, ManagerOptions options)
    : db_(db),
      clock_(*options.clock),
      pin_cost_(options.pin_cost),
      cur_(options.home.empty() ? Defaults() : Defaults(options.home)) {
  Json stored;
  if (!db_.GetJSON(kSettingsKey, stored) || stored.is_null()) return;
  Settings loaded = cur_;
  (void)DecodeSettings(stored, loaded);  // used as far as it decoded
  if (Validate(loaded)) cur_ = std::move(loaded);
}

Settings Manager::Get() const {
  std::shared_lock lock(mu_);
  return cur_;
}

void Manager::OnChange(Subscriber subscriber) {
  std::unique_lock lock(mu_);
  subs_.push_back(std::move(subscriber));
}

Result<Settings> Manager::Patch(std::string_view json_bytes) {
  // One object and nothing after it: text behind the value is refused, not
  // silently dropped.
  Json patch = TRY(security::SafeJSONParseWhole(json_bytes));
  Settings stored;
  {
    std::lock_guard write(write_mu_);
    Settings next = Get();
    if (Status s = DecodeSettings(patch, next); !s) {
      return s.error().Wrap("invalid settings: %w");
    }
    stored = TRY(StoreLocked(std::move(next)));
  }
  Notify(stored);
  return stored;
}

Result<Settings> Manager::Set(Settings s) {
  Settings stored;
  {
    std::lock_guard write(write_mu_);
    stored = TRY(StoreLocked(std::move(s)));
  }
  Notify(stored);
  return stored;
}

Result<Settings> Manager::StoreLocked(Settings s) {
  TRY(Validate(s));
  TRY(db_.PutJSON(kSettingsKey, Json(s)));
  std::unique_lock lock(mu_);
  cur_ = s;
  return s;
}

void Manager::Notify(const Settings& s) {
  std::vector<Subscriber> subs;
  {
    std::shared_lock lock(mu_);
    subs = subs_;
  }
  for (const Subscriber& sub : subs) {
    // One subscriber's failure must neither stop the others nor turn a stored
    // change into a failure for the caller.
    try {
      sub(s);
    } catch (...) {  // NOLINT(bugprone-empty-catch)
    }
  }
}

Status Manager::SetLastBackup(int64_t unix_ms) {
  Settings next;
  {
    std::lock_guard write(write_mu_);
    next = Get();
    if (next.last_backup == unix_ms) return Ok();
    next.last_backup = unix_ms;
    TRY(db_.PutJSON(kSettingsKey, Json(next)));
    std::unique_lock lock(mu_);
    cur_ = next;
  }
  Notify(next);
  return Ok();
}

Result<std::string> Manager::HashPIN(std::string_view pin, std::string_view salt) const {
  // scrypt needs 128·N·r bytes; allow twice that so only absurd costs fail.
  const uint64_t mem = 2 * 128 * pin_cost_ * 8;
  std::string key = TRY(crypto::Scrypt(pin, salt, pin_cost_, 8, 1, 32, mem));
  return encoding::HexEncode(key);
}

Status Manager::SetPIN(std::string_view pin) {
  bool lock_on = false;
  if (pin.empty()) {
    (void)db_.DeleteKey(kPinKey);  // the lock is turned off either way
  } else {
    if (!RE2::FullMatch(pin, PinPattern())) return Error("PIN must be 4–64 characters");
    std::string salt = crypto::RandomBytes(16);
    PinRecord rec{encoding::HexEncode(salt), TRY(HashPIN(pin, salt))};
    TRY(db_.PutJSON(kPinKey, Json(rec)));
    lock_on = true;
  }
  Settings stored;
  {
    std::lock_guard write(write_mu_);
    Settings next = Get();
    next.app_lock = lock_on;
    stored = TRY(StoreLocked(std::move(next)));
  }
  Notify(stored);
  return Ok();
}

bool Manager::HasPIN() const {
  auto rec = ReadPin(db_);
  if (rec || !IsNotFound(rec.error())) return true;  // unreadable or damaged is not "no PIN"
  auto st = ReadPinState(db_);
  return !st && !IsNotFound(st.error());  // nor is a damaged lockout record
}

Status Manager::VerifyPIN(std::string_view pin) {
  std::lock_guard lock(pin_mu_);
  if (!pin_loaded_) {
    auto st = ReadPinState(db_);
    if (!st && !IsNotFound(st.error())) return st.error().Wrap("read lock state: %w");
    const int64_t loaded_at = clock_.UnixMillis();
    if (st) {
      pin_fails_ = st->fails;
      // No stored lockout lasts longer than the longest one this policy sets,
      // however far away its end was written.
      pin_until_ms_ = std::min(st->until, loaded_at + kLongestLockoutMs);
    }
    pin_loaded_ = true;
  }
  const int64_t now = clock_.UnixMillis();
  if (now < pin_until_ms_) {
    int64_t left = (pin_until_ms_ - now + 500) / 1000;
    return Error("too many attempts; try again in " + FormatSeconds(left));
  }

  auto rec = ReadPin(db_);
  if (!rec) {
    if (IsNotFound(rec.error())) return Ok();
    return rec.error().Wrap("read PIN: %w");
  }
  auto salt = encoding::HexDecode(rec->salt);
  if (!salt) return salt.error().Wrap("read PIN: %w");
  std::string hash = TRY(HashPIN(pin, *salt));

  if (!security::ConstantTimeEqual(hash, rec->hash)) {
    ++pin_fails_;
    if (pin_fails_ >= kFailsBeforeLockout) {
      int64_t doublings = std::min(pin_fails_ - kFailsBeforeLockout, kMaxLockoutDoublings);
      pin_until_ms_ = now + (kFirstLockoutMs << doublings);
    }
    PinState st{pin_fails_, pin_until_ms_ == 0 ? kZeroTimeMs : pin_until_ms_};
    (void)db_.PutJSON(kPinStateKey, Json(st));  // the count in memory still holds
    return Error("wrong PIN");
  }
  if (pin_fails_ != 0) {
    pin_fails_ = 0;
    pin_until_ms_ = 0;
    (void)db_.DeleteKey(kPinStateKey);
  }
  return Ok();
}

}  // namespace ardun::settings
