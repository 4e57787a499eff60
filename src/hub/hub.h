// The messaging hub: people reach the assistant from their phones through a
// Telegram bot (long polling) and a WhatsApp Business number (Cloud API plus a
// webhook relayed to the loopback webhook server). The hub keeps the contact
// list in "messaging.contacts.v1" (approved contacts and senders that wrote in
// but are not approved yet, the latter under a cap of their own), admits a new
// sender who sends the live six-digit pairing code, logs every message in and
// out in table `hub_messages` (newest 5001 rows), sends texts to approved
// contacts and hands each incoming text of an approved contact with auto-reply
// on to `OnIncoming`, whose answer it sends back.
//
// Threads: every public method may be called from any thread. `mu_` guards the
// contact list, the pairing state and the channel state; it is never held
// during a network call, a `hub_messages` statement or a callback. The hub runs
// the Telegram poller and one task per automatic reply on threads of its own;
// `Close` (and the destructor) ends them and waits for them, so it must run
// before the database closes.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "security/rate_limiter.h"

namespace ardun::store {
class DB;
}
namespace ardun::secrets {
class Vault;
}
namespace ardun::automation {
struct HttpRequest;
struct HttpResponse;
}  // namespace ardun::automation

namespace ardun::hub {

// One person the hub talks to.
struct Contact {
  std::string ID;       // "ct_…"
  std::string Channel;  // "telegram" or "whatsapp"
  std::string Name;
  // A Telegram chat id or "@" channel name; a WhatsApp number in international
  // form without the leading "+".
  std::string Address;
  bool AutoReply = false;  // the assistant answers this contact by itself
  bool Pending = false;    // wrote in but is not approved
};
// Keys "id", "channel", "name", "address", "autoReply", "pending".
void to_json(Json& j, const Contact& c);
void from_json(const Json& j, Contact& c);

// One logged message.
struct HubMessage {
  std::string Channel;
  std::string Contact;  // the contact's id
  std::string Name;     // the contact's name when logged
  std::string Dir;      // "in" or "out"
  std::string Text;     // secrets redacted
  int64_t TS = 0;       // Unix ms
};
// Keys "channel", "contact", "name", "dir", "text", "ts".
void to_json(Json& j, const HubMessage& m);

// The state of one channel as the hub page shows it.
struct ChannelStatus {
  std::string Channel;
  bool Configured = false;
  bool Polling = false;
  std::string Error;  // left out when empty
  std::string Extra;  // left out when empty
};
// Keys "channel", "configured", "polling", "error", "extra".
void to_json(Json& j, const ChannelStatus& s);

// The hub's view of the vault (bot and API tokens).
class Vault {
 public:
  virtual ~Vault() = default;
  // "" when missing.
  virtual std::string Get(std::string_view name) = 0;
  // An empty value deletes the name.
  virtual Status Set(std::string_view name, std::string_view value) = 0;
  virtual Status Delete(std::string_view name) = 0;
  virtual bool Has(std::string_view name) = 0;
};
// The program's vault seen through `Vault`. REQUIRES: `v` outlives the result.
std::unique_ptr<Vault> VaultOf(secrets::Vault& v);

inline constexpr size_t kMaxContacts = 500;
// Senders that wrote in without being approved; past this the oldest pending
// contact is dropped, so strangers cannot fill the contact list.
inline constexpr size_t kMaxPending = 100;
inline constexpr size_t kMaxText = 4000;  // characters of a sent text, bytes of an incoming one
inline constexpr int64_t kKeepMessages = 5001;  // rows of hub_messages kept
inline constexpr std::string_view kPairDone =
    "Pairing complete — you can chat with Ardun here now. Turn auto-reply off any time in "
    "Settings → Messaging hub.";

struct Options {
  const Clock* clock = nullptr;  // null: the real clock; must outlive the hub
  // Base addresses of the Telegram Bot API and of the Graph API.
  std::string telegram_api = "https://api.telegram.org";
  std::string graph_api = "https://graph.facebook.com";
  // The poller's pause after a failed poll: waits `d` or until `ctx` ends and
  // returns false when it ended. Empty: `ctx.WaitFor(d)`.
  std::function<bool(const Context& ctx, std::chrono::milliseconds d)> wait;
  // Automatic replies: per contact and over all contacts, per minute with a burst.
  int64_t replies_per_contact_min = 6, replies_per_contact_burst = 3;
  int64_t replies_per_min = 30, replies_burst = 10;
};

class Hub {
 public:
  // Creates table `hub_messages` (its failure is returned) and loads the
  // contacts, the WhatsApp configuration and a pairing code still live.
  // REQUIRES: `db` and `vault` outlive the hub.
  static Result<std::unique_ptr<Hub>> New(store::DB& db, Vault& vault, Options opts = {});
  ~Hub();
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Produces the automatic reply to a contact; may be unset. Set before the
  // first message arrives.
  std::function<Result<std::string>(const Context& ctx, const Contact& c, const std::string& text)>
      OnIncoming;
  // Told about every logged message (text redacted); may be unset.
  std::function<void(const HubMessage& m)> OnEvent;

  // ---- Pairing.

  // The live pairing code (six digits, no leading zero), made when none is.
  std::string PairCode();
  // Always makes a new code for the next 10 minutes and lifts every guess
  // counter and block. Fails when the code could not be stored (it is then
  // live in memory but would not survive a restart).
  Result<std::string> RefreshPairCode();

  // ---- Channels.

  // Stores the bot token ("telegram") or the Cloud API token and phone number
  // id ("whatsapp"). Refusals: "that doesn't look like a Telegram bot token
  // (from @BotFather)", "WhatsApp phone number ID must be numeric", "unknown
  // channel"; vault and record write failures are returned and change
  // nothing. A different bot token makes the poller start again from that
  // bot's oldest waiting update.
  ardun::Status Configure(std::string_view channel, std::string_view token,
                          std::string_view phone_id);
  // Telegram first, then WhatsApp.
  std::vector<ChannelStatus> Status();

  // ---- Contacts.

  // Adds, or approves and renames the contact with this channel and address.
  // Refusals: the "name" length check, "WhatsApp number must be in
  // international format, e.g. +353871234567", "Telegram address must be a
  // numeric chat ID or @channel", "channel must be telegram or whatsapp", "too
  // many contacts"; a failed write is returned and changes nothing.
  Result<Contact> Add(std::string_view channel, std::string_view name, std::string_view address,
                      bool auto_reply);
  // "contact not found"; a failed write is returned and changes nothing.
  ardun::Status Remove(std::string_view id);
  // Copies of every contact, approved and pending, in no particular order.
  std::vector<Contact> List();

  // ---- Messages.

  // Sends `text` (1 to 4000 characters) to the approved contact whose id is
  // `to` (on its own channel, whatever `channel` says), or whose address on
  // `channel` is `to` (a leading "+" ignored); never by display name. Takes a
  // token of the hub's limiter (0.5/s, burst 10): "sending too fast; slow
  // down". "unknown contact: add them in Messaging hub first" for an unknown or
  // pending contact; a transport error is returned and nothing is logged.
  ardun::Status Send(const Context& ctx, std::string_view channel, std::string_view to,
                     std::string_view text);
  // The newest `n` logged messages first (`n` outside 1..500 means 100).
  Result<std::vector<HubMessage>> History(int n);

  // One incoming text message from a transport: pairing, the pending contact
  // for an unknown sender, the log, and the automatic reply on a task of its own.
  void incoming(std::string_view channel, std::string_view from, std::string_view name,
                std::string_view text);

  // ---- Telegram (telegram.cpp).

  // Starts the poller when none runs and a bot token is stored.
  void StartTelegram();
  // Stops the running poller (a long poll under way is cancelled).
  void StopTelegram();
  bool Polling();

  // ---- WhatsApp (whatsapp.cpp).

  // The handler of "/x/whatsapp" on the webhook server: Meta's subscription
  // check (GET), and notifications relayed with the header "X-Ardun-Token".
  void WhatsAppWebhook(const automation::HttpRequest& req, automation::HttpResponse& res);

  // Stops the poller and every automatic reply and waits for their threads.
  // Later sends still work; no new task starts. Idempotent.
  void Close();

 private:
  Hub(store::DB& db, Vault& vault, Options opts);
  ardun::Status load();

  // Caller holds mu_.
  std::optional<Contact> findLocked(std::string_view channel, std::string_view to) const;
  ardun::Status saveLocked();
  std::string pairCodeLocked(bool* stored_ok = nullptr);
  void clearPairGuessesLocked();
  ardun::Status storePairLocked();
  bool tryPair(std::string_view channel, std::string_view from, std::string_view name,
               std::string_view text);
  void log(HubMessage m);
  void autoReply(const Contact& c, std::string text);
  // Runs `fn` on a thread Close joins; false (and nothing run) after Close.
  bool spawn(std::function<void()> fn);

  // Telegram.
  ardun::Status tgCall(const Context& ctx, std::string_view method, const Json* body, Json* out);
  ardun::Status tgSend(const Context& ctx, std::string_view chat, std::string_view text);
  void poll(Context stop, uint64_t id);
  // WhatsApp.
  ardun::Status waSend(const Context& ctx, std::string_view to, std::string_view text);

  store::DB& db_;
  Vault& vault_;
  Options opts_;
  const Clock& clock_;
  security::RateLimiter rl_;        // "send": every send
  security::RateLimiter replyOne_;  // automatic replies, keyed by contact id
  security::RateLimiter replyAll_;  // automatic replies, one key for all

  std::mutex mu_;  // guards everything down to tgUser_
  std::map<std::string, Contact, std::less<>> contacts_;
  // The next Telegram update id to ask for, and the number of the bot token it
  // belongs to (bumped whenever the token changes).
  int64_t offset_ = 0;
  uint64_t tgBot_ = 0;
  std::optional<Context> stop_;  // the running poller's signal
  uint64_t pollID_ = 0;          // number of the poller stop_ belongs to
  std::string pollErr_;
  std::string waPhone_;
  std::string waVer_ = "v23.0";
  std::string pairCode_;
  Clock::TimePoint pairExp_{};
  int pairFails_ = 0;
  std::map<std::string, int, std::less<>> pairTries_;
  std::map<std::string, Clock::TimePoint, std::less<>> pairBlocked_;
  std::string tgUser_;

  // Background tasks: the pollers and the automatic replies.
  struct Task {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::mutex tasks_mu_;  // guards tasks_ and closed_
  std::vector<Task> tasks_;
  bool closed_ = false;
  Context life_;  // cancelled by Close: every task's parent
};

// Parses RFC 3339 ("Z" or an offset); none when malformed or after 2200.
// Times before 1970 (the zero time "0001-01-01T00:00:00Z") read as 1970.
std::optional<Clock::TimePoint> ParseTime(std::string_view s);

}  // namespace ardun::hub
