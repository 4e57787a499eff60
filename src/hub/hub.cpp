/*
 * Carries messages between chat channels and the assistant, and decides who may take part. An
 * incoming text is first tried as a pairing code; otherwise its sender is looked up or saved as
 * pending, the text is logged, and an approved contact with auto-reply gets an answer from a
 * background task through Send. Contacts, pairing and channel state share one mutex, which methods
 * ending in Locked expect to be held already. Contact changes are written to the database before
 * they count, and are undone in memory when the write fails.
 */
#include "hub/hub.h"

#include <re2/re2.h>
#include <time.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "base/crypto.h"
#include "base/text.h"
#include "base/utf8.h"
#include "memory/store.h"
#include "secrets/vault.h"
#include "security/redact.h"
#include "store/db.h"

namespace ardun::hub {

namespace {

constexpr std::string_view kContactsKey = "messaging.contacts.v1";
constexpr std::string_view kConfigKey = "messaging.config.v1";
constexpr std::string_view kPairKey = "messaging.pair.v1";
constexpr std::string_view kUnknownContact = "unknown contact: add them in Messaging hub first";
// Both the life of a code and the time a sender stays blocked after too many wrong guesses.
constexpr auto kPairLife = std::chrono::minutes(10);
constexpr int kTriesBeforeBlock = 5;
// Wrong guesses from all senders together before the code is dropped, which also covers guessing
// spread over many addresses. 200 out of 900,000 codes is about 1 in 4,500.
constexpr int kFailsBeforeBurn = 200;
constexpr size_t kMaxName = 60;  // characters of a contact's name

// Forwards each call to the program's vault, which it refers to but does not own.
class SecretsVault final : public Vault {
 public:
  explicit SecretsVault(secrets::Vault& v) : v_(v) {}
  std::string Get(std::string_view name) override { return v_.Get(name); }
  ardun::Status Set(std::string_view name, std::string_view value) override {
    return v_.Set(name, value);
  }
  ardun::Status Delete(std::string_view name) override { return v_.Delete(name); }
  bool Has(std::string_view name) override { return v_.Has(name); }

 private:
  secrets::Vault& v_;
};

const RE2& TelegramToken() {
  static const RE2 re(R"(^\d{5,15}:[A-Za-z0-9_-]{30,64}$)");
  return re;
}
const RE2& PhoneID() {
  static const RE2 re(R"(^\d{5,25}$)");
  return re;
}
// Either a numeric chat id, which may be negative, or "@" and a name of 5 to 32 characters.
const RE2& TelegramAddress() {
  static const RE2 re(R"(^-?\d{1,20}$|^@[A-Za-z0-9_]{5,32}$)");
  return re;
}

// A uniformly drawn code from 100000 to 999999.
std::string NewPairCode() {
  // Rejection sampling keeps the draw uniform: 4,294,800,000 is the largest
  // multiple of 900,000 that fits 32 bits.
  constexpr uint32_t kLimit = 4294800000u;
  // Only 167,296 of the 4,294,967,296 possible values are rejected, about 1 in 25,700, so a second
  // round is rare. A draw of 900,001 gives 100001.
  for (;;) {
    std::string b = crypto::RandomBytes(4);
    uint32_t v = 0;
    std::memcpy(&v, b.data(), 4);
    if (v < kLimit) return std::to_string(100000 + v % 900000);
  }
}

// The name a sender who pairs is saved under: the name they chose, cut to
// the contact-name limit on a character, or their address when it is blank.
// Add would refuse any other, and by then the pairing code is used up.
std::string PairedName(std::string_view name, std::string_view from) {
  const std::string valid = utf8::ToValid(name);
  // Trimmed before the cut so that leading blanks do not use up the 60 characters, and again after
  // it because the cut may fall just behind a space.
  const std::string_view cut = text::TrimSpace(utf8::CutRunes(text::TrimSpace(valid), kMaxName));
  return cut.empty() ? std::string(from) : std::string(cut);
}

}  // namespace

// ---- Records.

void to_json(Json& j, const Contact& c) {
  j = Json{{"id", c.ID},           {"channel", c.Channel},     {"name", c.Name},
           {"address", c.Address}, {"autoReply", c.AutoReply}, {"pending", c.Pending}};
}

void from_json(const Json& j, Contact& c) {
  json::GetTo(j, "id", c.ID);
  json::GetTo(j, "channel", c.Channel);
  json::GetTo(j, "name", c.Name);
  json::GetTo(j, "address", c.Address);
  json::GetTo(j, "autoReply", c.AutoReply);
  json::GetTo(j, "pending", c.Pending);
}

void to_json(Json& j, const HubMessage& m) {
  j = Json{{"channel", m.Channel}, {"contact", m.Contact}, {"name", m.Name},
           {"dir", m.Dir},         {"text", m.Text},       {"ts", m.TS}};
}

void to_json(Json& j, const ChannelStatus& s) {
  j = Json{{"channel", s.Channel}, {"configured", s.Configured}, {"polling", s.Polling}};
  json::SetOmitEmpty(j, "error", s.Error);
  json::SetOmitEmpty(j, "extra", s.Extra);
}

std::unique_ptr<Vault> VaultOf(secrets::Vault& v) { return std::make_unique<SecretsVault>(v); }


std::optional<Clock::TimePoint> ParseTime(std::string_view s) {
  static const RE2 re(
      R"(^(\d{4})-(\d{2})-(\d{2})[Tt](\d{2}):(\d{2}):(\d{2})(\.\d{1,9})?([Zz]|[+-]\d{2}:\d{2})$)");
  int y = 0, mo = 0, d = 0, h = 0, mi = 0, sec = 0;
  std::string frac, zone;
  if (!RE2::FullMatch(s, re, &y, &mo, &d, &h, &mi, &sec, &frac, &zone)) return std::nullopt;
  struct tm tm {};
  tm.tm_year = y - 1900;
  tm.tm_mon = mo - 1;
  tm.tm_mday = d;
  tm.tm_hour = h;
  tm.tm_min = mi;
  tm.tm_sec = sec;
  // The clock counts nanoseconds from 1970 in 64 bits; earlier times (the
  // zero time of a used-up code) read as 1970, later ones past 2262 are refused.
  if (y < 1970) return Clock::TimePoint{};
  if (y > 2200) return std::nullopt;
  int64_t secs = timegm(&tm);
  // "Z" has one character and means UTC; an offset such as "+05:30" has six.
  if (zone.size() == 6) {
    int64_t off = (std::stoi(zone.substr(1, 2)) * 60 + std::stoi(zone.substr(4, 2))) * 60;
    // A positive offset is ahead of UTC and is taken off: 12:00:00+02:00 is 10:00:00 UTC.
    secs += zone[0] == '-' ? off : -off;
  }
  int64_t ns = 0;
  if (!frac.empty()) {
    std::string digits = frac.substr(1);
    // Padded on the right to nanoseconds: ".5" becomes "500000000".
    digits.resize(9, '0');
    ns = std::stoll(digits);
  }
  return Clock::TimePoint(std::chrono::duration_cast<Clock::TimePoint::duration>(
      std::chrono::seconds(secs) + std::chrono::nanoseconds(ns)));
}

// ---- Construction.

Hub::Hub(store::DB& db, Vault& vault, Options opts)
    : db_(db),
      vault_(vault),
      opts_(std::move(opts)),
      clock_(opts_.clock ? *opts_.clock : RealClock()),
      rl_(30, 10, clock_),
      replyOne_(opts_.replies_per_contact_min, opts_.replies_per_contact_burst, clock_),
      replyAll_(opts_.replies_per_min, opts_.replies_burst, clock_),
      life_(Context::Background().WithCancel()) {}

Hub::~Hub() { Close(); }

Result<std::unique_ptr<Hub>> Hub::New(store::DB& db, Vault& vault, Options opts) {
  std::unique_ptr<Hub> h(new Hub(db, vault, std::move(opts)));
  // When loading fails, the half-ready hub is destroyed on return, and its destructor runs Close.
  TRY(h->load());
  return h;
}

ardun::Status Hub::load() {
  TRY(db_.Exec(
      "CREATE TABLE IF NOT EXISTS hub_messages (rid INTEGER PRIMARY KEY AUTOINCREMENT, channel "
      "TEXT, contact TEXT, name TEXT, dir TEXT, text TEXT, ts INTEGER)"));
  std::lock_guard lock(mu_);
  Json stored;
  if (db_.GetJSON(kContactsKey, stored) && stored.is_array()) {
    try {
      for (const Json& j : stored) {
        Contact c;
        from_json(j, c);
        // The id is the map key, so a record without one is skipped.
        if (!c.ID.empty()) contacts_[c.ID] = c;
      }
    } catch (const std::exception&) {
      contacts_.clear();  // an unreadable record leaves the list empty
    }
  }
  Json cfg;
  if (db_.GetJSON(kConfigKey, cfg) && cfg.is_object()) {
    try {
      waPhone_.clear();
      json::GetTo(cfg, "waPhoneId", waPhone_);
      json::GetTo(cfg, "waVersion", waVer_);
    } catch (const std::exception&) {
    }
  }
  Json pair;
  if (db_.GetJSON(kPairKey, pair) && pair.is_object()) {
    std::string code, exp;
    try {
      json::GetTo(pair, "Code", code);
      json::GetTo(pair, "Exp", exp);
    } catch (const std::exception&) {
      code.clear();
    }
    auto t = ParseTime(exp);
    // Only a code with time left is taken over. A used-up one was stored empty and with the zero
    // time, so it fails here on both counts.
    if (!code.empty() && t && clock_.Now() < *t) {
      pairCode_ = code;
      pairExp_ = *t;
    }
  }
  return Ok();
}

// ---- Background tasks.

bool Hub::spawn(std::function<void()> fn) {
  std::lock_guard lock(tasks_mu_);
  // Checked under the same lock that Close takes to set it, so no thread can start after Close has
  // collected the list.
  if (closed_) return false;
  // Join the tasks that have ended, so the list stays short.
  std::erase_if(tasks_, [](Task& t) {
    if (!t.done->load()) return false;
    t.thread.join();
    return true;
  });
  // Shared between thread and list entry, so it stays valid while the vector moves its entries
  // around.
  auto done = std::make_shared<std::atomic<bool>>(false);
  tasks_.push_back({std::thread([fn = std::move(fn), done] {
                      fn();
                      done->store(true);
                    }),
                    done});
  return true;
}

// New tasks are refused first, then the poller and the replies are told to stop, and only then are
// the threads joined. Must not run on one of those threads, which would be waiting for itself.
void Hub::Close() {
  std::vector<Task> tasks;
  {
    std::lock_guard lock(tasks_mu_);
    closed_ = true;
    // Taken out so that the joins happen without the lock, which a task may need in spawn before
    // it can end. A second call finds an empty list.
    tasks.swap(tasks_);
  }
  StopTelegram();
  life_.Cancel();
  for (Task& t : tasks) t.thread.join();
}

// ---- Pairing.

void Hub::clearPairGuessesLocked() {
  pairFails_ = 0;
  pairTries_.clear();
  pairBlocked_.clear();
}

ardun::Status Hub::storePairLocked() {
  Json rec = {
      {"Code", pairCode_},
      {"Exp", pairCode_.empty() ? std::string("0001-01-01T00:00:00Z") : FormatLocalTime(pairExp_)}};
  return db_.PutJSON(kPairKey, rec);
}

// Returns the live code unchanged, or draws and stores a new one when there is none or it has
// expired. A failed write is reported through `stored_ok` only; the new code is live in memory
// either way.
std::string Hub::pairCodeLocked(bool* stored_ok) {
  if (stored_ok) *stored_ok = true;
  if (!pairCode_.empty() && clock_.Now() < pairExp_) return pairCode_;
  pairCode_ = NewPairCode();
  pairExp_ = clock_.Now() + kPairLife;
  clearPairGuessesLocked();
  bool ok = storePairLocked().has_value();
  if (stored_ok) *stored_ok = ok;
  return pairCode_;
}

std::string Hub::PairCode() {
  std::lock_guard lock(mu_);
  return pairCodeLocked();
}

Result<std::string> Hub::RefreshPairCode() {
  std::lock_guard lock(mu_);
  // Without a code in place, pairCodeLocked has to draw a new one.
  pairCode_.clear();
  bool stored = true;
  std::string code = pairCodeLocked(&stored);
  if (!stored) return Error("could not save the pairing code");
  return code;
}

// True means the text was a valid code and has been dealt with. On false, incoming treats it as an
// ordinary message, so a wrong guess is also logged and its sender may become a pending contact.
bool Hub::tryPair(std::string_view channel, std::string_view from, std::string_view name,
                  std::string_view text) {
  std::string cand = text::AsciiLower(text::TrimSpace(text));
  std::string_view c = cand;
  // Both words are optional but must come in this order: "Pair code 123456" loses "pair ", then
  // "code ", and leaves "123456".
  if (c.size() >= 5 && c.starts_with("pair ")) c.remove_prefix(5);
  if (c.size() >= 5 && c.starts_with("code ")) c.remove_prefix(5);
  c = text::TrimSpace(c);
  if (c.size() != 6) return false;

  // Guesses are counted per channel and sender, so one sender's mistakes do not block another.
  const std::string key = std::string(channel) + "|" + std::string(from);
  {
    std::lock_guard lock(mu_);
    const auto now = clock_.Now();
    if (auto it = pairBlocked_.find(key); it != pairBlocked_.end()) {
      // During a block even the right code is refused.
      if (now < it->second) return false;
      pairBlocked_.erase(it);
    }
    const bool live = !pairCode_.empty() && now < pairExp_;
    // An empty or expired code never matches.
    const bool match = live && security::ConstantTimeEqual(pairCode_, c);
    if (match) {
      // Used up under the same lock that compared it, so two senders with the same code cannot
      // both get in.
      pairCode_.clear();
      pairExp_ = {};
      clearPairGuessesLocked();
      // A failed write leaves the code used up in memory; it could only come
      // back after a restart within its 10 minutes.
      (void)storePairLocked();
    } else {
      if (live) {
        ++pairFails_;
        // The fifth wrong guess starts the block and drops the count, so the sender begins at zero
        // once the block is over.
        if (++pairTries_[key] >= kTriesBeforeBlock) {
          pairBlocked_[key] = now + kPairLife;
          pairTries_.erase(key);
        }
        if (pairFails_ >= kFailsBeforeBurn) {
          pairCode_.clear();
          pairExp_ = {};
          clearPairGuessesLocked();
          (void)storePairLocked();
        }
      }
      return false;
    }
  }
  // Add takes the mutex itself, so the block above must have released it. If the sender was
  // already pending, this approves that contact and keeps its id.
  auto added = Add(channel, PairedName(name, from), from, true);
  if (!added) return false;
  log({std::string(channel), added->ID, added->Name, "in", std::string(text), clock_.UnixMillis()});
  Context ctx = life_.WithTimeout(std::chrono::seconds(30));
  (void)Send(ctx, channel, added->ID, kPairDone);
  return true;
}

// ---- Channels.

ardun::Status Hub::Configure(std::string_view channel, std::string_view token,
                             std::string_view phone_id) {
  if (channel == "telegram") {
    // An empty token skips the format check and removes the stored one.
    if (!token.empty() && !RE2::FullMatch(token, TelegramToken())) {
      return Error("that doesn't look like a Telegram bot token (from @BotFather)");
    }
    // Read before the write below, which would make the two equal.
    const bool changed = vault_.Get("telegram.token") != token;
    TRY(vault_.Set("telegram.token", token));
    if (changed) {
      // Update ids count per bot: another bot's offset would skip its messages.
      std::lock_guard lock(mu_);
      offset_ = 0;
      ++tgBot_;
    }
    return Ok();
  }
  if (channel == "whatsapp") {
    if (!phone_id.empty() && !RE2::FullMatch(phone_id, PhoneID())) {
      return Error("WhatsApp phone number ID must be numeric");
    }
    // A failed write changes nothing: the token goes back when the record
    // cannot be written, and memory and the deletion follow the record.
    const std::string old_token = vault_.Get("whatsapp.token");
    // An empty token leaves the stored one alone, so the phone number id can be changed by itself.
    if (!token.empty()) TRY(vault_.Set("whatsapp.token", token));
    Json rec;
    {
      std::lock_guard lock(mu_);
      rec = Json{{"waPhoneId", std::string(phone_id)}, {"waVersion", waVer_}};
    }
    if (auto st = db_.PutJSON(kConfigKey, rec); !st) {
      if (!token.empty()) (void)vault_.Set("whatsapp.token", old_token);
      return st;
    }
    {
      std::lock_guard lock(mu_);
      waPhone_ = std::string(phone_id);
    }
    // Both fields empty means the channel is being disconnected, so the token goes too.
    if (token.empty() && phone_id.empty()) (void)vault_.Delete("whatsapp.token");
    return Ok();
  }
  return Error("unknown channel");
}

std::vector<ChannelStatus> Hub::Status() {
  std::lock_guard lock(mu_);
  std::string pairing;
  if (!pairCode_.empty() && clock_.Now() < pairExp_) pairing = "pairing code " + pairCode_;
  // Puts the separator in only when both parts have text.
  auto join = [&pairing](const std::string& first) {
    if (first.empty()) return pairing;
    if (pairing.empty()) return first;
    return first + " · " + pairing;
  };
  ChannelStatus tg{"telegram", vault_.Has("telegram.token"), stop_.has_value(), pollErr_,
                   join(std::string(text::TrimSpace(tgUser_)))};
  // WhatsApp needs both a token and a phone number id to count as configured. Its messages arrive
  // by webhook, so it never shows as polling.
  ChannelStatus wa{"whatsapp", vault_.Has("whatsapp.token") && !waPhone_.empty(), false, "",
                   join(std::string(text::TrimSpace(waPhone_)))};
  return {tg, wa};
}

// ---- Contacts.

Result<Contact> Hub::Add(std::string_view channel, std::string_view name_in,
                         std::string_view address_in, bool auto_reply) {
  std::string name(text::TrimSpace(name_in));
  std::string address(text::TrimSpace(address_in));
  TRY(security::ValidateLength("name", name, 1, static_cast<int64_t>(kMaxName)));
  if (channel == "whatsapp") {
    std::string digits;
    for (char ch : address) {
      if (ch != ' ' && ch != '\t' && ch != '-') digits += ch;
    }
    static const RE2 re(R"(^\+?[1-9]\d{6,15}$)");
    if (!RE2::FullMatch(digits, re)) {
      return Error("WhatsApp number must be in international format, e.g. +353871234567");
    }
    // Stored without the "+": "+353 87-123 4567" is kept as "353871234567". findLocked drops the
    // sign from its query to match.
    if (digits.starts_with('+')) digits.erase(0, 1);
    address = digits;
  } else if (channel == "telegram") {
    if (!RE2::FullMatch(address, TelegramAddress())) {
      return Error("Telegram address must be a numeric chat ID or @channel");
    }
  } else {
    return Error("channel must be telegram or whatsapp");
  }

  std::lock_guard lock(mu_);
  // A full copy to go back to, since the code below may add a contact or change one in place.
  auto before = contacts_;
  Contact* hit = nullptr;
  for (auto& [id, c] : contacts_) {
    // Channel and address identify a person, so adding the same address again updates the contact
    // rather than making a second one.
    if (c.Channel == channel && c.Address == address) {
      hit = &c;
      break;
    }
  }
  if (!hit) {
    // The limit applies to new contacts only; an existing one can still be approved or renamed
    // when the list is full.
    if (contacts_.size() >= kMaxContacts) return Error("too many contacts");
    Contact c{memory::NewID("ct", clock_), std::string(channel), name, address, auto_reply, false};
    hit = &contacts_.emplace(c.ID, c).first->second;
  }
  hit->Name = name;
  hit->AutoReply = auto_reply;
  hit->Pending = false;
  Contact out = *hit;
  if (auto st = saveLocked(); !st) {
    contacts_ = std::move(before);
    return st.error();
  }
  return out;
}

ardun::Status Hub::Remove(std::string_view id) {
  std::lock_guard lock(mu_);
  auto it = contacts_.find(id);
  if (it == contacts_.end()) return Error("contact not found");
  Contact gone = it->second;
  contacts_.erase(it);
  if (auto st = saveLocked(); !st) {
    contacts_.emplace(gone.ID, gone);
    return st;
  }
  return Ok();
}

std::vector<Contact> Hub::List() {
  std::lock_guard lock(mu_);
  std::vector<Contact> out;
  out.reserve(contacts_.size());
  for (const auto& [id, c] : contacts_) out.push_back(c);
  return out;
}

// Writes the whole list, pending contacts included, as one record on each change.
ardun::Status Hub::saveLocked() {
  Json arr = Json::array();
  for (const auto& [id, c] : contacts_) arr.push_back(c);
  return db_.PutJSON(kContactsKey, arr);
}

std::optional<Contact> Hub::findLocked(std::string_view channel, std::string_view to) const {
  // An id matches whatever the channel is; only the address search below looks at it.
  if (auto it = contacts_.find(to); it != contacts_.end()) return it->second;
  std::string_view q = to;
  if (q.starts_with('+')) q.remove_prefix(1);
  if (q.empty()) return std::nullopt;
  // Never by display name: names are chosen by the senders themselves.
  for (const auto& [id, c] : contacts_) {
    // An empty channel searches them all. Letter case is ignored, so "@News" finds "@news".
    if ((channel.empty() || channel == c.Channel) && text::EqualFold(c.Address, q)) return c;
  }
  return std::nullopt;
}

// ---- Messages.

ardun::Status Hub::Send(const Context& ctx, std::string_view channel, std::string_view to,
                        std::string_view text) {
  // Checked before the limiter, so a text of the wrong length does not cost a token.
  TRY(security::ValidateLength("text", text, 1, static_cast<int64_t>(kMaxText)));
  if (!rl_.Allow("send")) return Error("sending too fast; slow down");
  std::optional<Contact> c;
  {
    std::lock_guard lock(mu_);
    // A copy, so the network call below runs without the mutex.
    c = findLocked(channel, to);
  }
  if (!c || c->Pending) return Error(std::string(kUnknownContact));
  if (c->Channel == "telegram") {
    TRY(tgSend(ctx, c->Address, text));
  } else if (c->Channel == "whatsapp") {
    TRY(waSend(ctx, c->Address, text));
  } else {
    return Error(std::string(kUnknownContact));
  }
  log({c->Channel, c->ID, c->Name, "out", std::string(text), clock_.UnixMillis()});
  return Ok();
}

void Hub::log(HubMessage m) {
  // Redacted before both the insert and the callback, so neither gets the raw text.
  m.Text = security::RedactSecrets(m.Text);
  // The log is a convenience: a failed insert must not lose the message
  // itself, which has already been sent or handed on.
  auto ins = db_.Exec(
      "INSERT INTO hub_messages (channel, contact, name, dir, text, ts) VALUES (?, ?, ?, ?, ?, ?)",
      {m.Channel, m.Contact, m.Name, m.Dir, m.Text, m.TS});
  // Pruned on each insert: with new row 10000, rows below 5000 go, and 5000 to 10000 are the 5001
  // kept.
  if (ins) {
    (void)db_.Exec("DELETE FROM hub_messages WHERE rid < ?",
                   {ins->last_insert_id - (kKeepMessages - 1)});
  }
  if (OnEvent) OnEvent(m);
}

Result<std::vector<HubMessage>> Hub::History(int n) {
  if (n < 1 || n > 500) n = 100;
  // Sorted by row id rather than by time, so a clock that is set back does not change the order.
  auto rows = TRY(db_.Query(
      "SELECT channel, contact, name, dir, text, ts FROM hub_messages ORDER BY rid DESC LIMIT ?",
      {n}));
  std::vector<HubMessage> out;
  out.reserve(rows.size());
  for (const auto& r : rows) {
    out.push_back({r.Text(0), r.Text(1), r.Text(2), r.Text(3), r.Text(4), r.Int(5)});
  }
  return out;
}

void Hub::incoming(std::string_view channel, std::string_view from, std::string_view name,
                   std::string_view text_in) {
  // Cut before anything else, so pairing, the log and the reply all work on the same text.
  const std::string text(utf8::CutBytes(text_in, kMaxText));
  if (tryPair(channel, from, name, text)) return;

  Contact c;
  {
    std::lock_guard lock(mu_);
    auto found = findLocked(channel, from);
    if (found) {
      c = *found;
    } else {
      auto before = contacts_;
      // Pending senders have a cap of their own: the oldest goes first. Ids
      // begin with their creation time, so the smallest id is the oldest.
      std::vector<std::string> pending;
      for (const auto& [id, k] : contacts_) {
        if (k.Pending) pending.push_back(id);
      }
      // The oldest pending sender makes room in two cases: 100 are already pending, or the list is
      // full and at least one entry is pending.
      if (pending.size() >= kMaxPending || (contacts_.size() >= kMaxContacts && !pending.empty())) {
        contacts_.erase(*std::min_element(pending.begin(), pending.end()));
      }
      // Still full at this point means there was no pending contact to remove.
      if (contacts_.size() >= kMaxContacts) return;  // dropped without a trace
      // Stored as pairing stores it, so that approving it later (which
      // saves the name through Add) can never be refused for its length.
      c = Contact{memory::NewID("ct", clock_),
                  std::string(channel),
                  PairedName(name, from),
                  std::string(from),
                  false,
                  true};
      contacts_[c.ID] = c;
      // A failed write brings back the contact that was pushed out and drops this message, which
      // is then neither logged nor answered.
      if (!saveLocked()) {
        contacts_ = std::move(before);
        return;
      }
    }
  }
  log({std::string(channel), c.ID, c.Name, "in", text, clock_.UnixMillis()});
  if (c.Pending || !c.AutoReply || !OnIncoming) return;
  // Each automatic reply costs a model call: limit them per contact and overall.
  if (!replyOne_.Allow(c.ID) || !replyAll_.Allow("*")) return;
  // Runs on its own thread so that the transport does not wait for the model. Contact and text are
  // captured by value because they must outlive this call. After Close nothing is started and no
  // reply follows.
  spawn([this, c, text] { autoReply(c, text); });
}

void Hub::autoReply(const Contact& c, std::string text) {
  // One limit of 180 seconds for making the reply and sending it together. Close ends it early
  // through `life_`.
  Context ctx = life_.WithTimeout(std::chrono::seconds(180));
  Result<std::string> reply = Error("no reply");
  try {
    reply = OnIncoming(ctx, c, text);
  } catch (const std::exception& e) {
    reply = Error(std::string("auto-reply crashed: ") + e.what());
  }
  // A failed or blank reply sends nothing. Otherwise Send looks the contact up again by id, so one
  // removed in the meantime gets no answer.
  if (!reply || text::TrimSpace(*reply).empty()) return;
  (void)Send(ctx, c.Channel, c.ID, *reply);
}

}  // namespace ardun::hub
