// The one link to the hosted account: its auth API (sign-up, password and
// browser sign-ins, password reset, session tokens with a single-flight
// refresh, sign-out) and its REST API over the program's own tables (this PC's
// device row, remote commands and sessions, the profile, usage events,
// reports, account deletion). The REST API follows PostgREST's query syntax.
//
// Tokens: the refresh token and the user live in the vault ("cloud.refresh",
// "cloud.user"); the access token is kept in memory only. No token ever
// appears in an error text.
//
// Thread safety: every method may be called from any thread. `mu_` guards the
// session and is never held across a network or vault call; `refreshMu_` is
// taken before `mu_` and makes concurrent `Token` calls share one refresh.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "auth/loopback.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace ardun::cloud {

using Vault = auth::Vault;

// The signed-in account as the pages see it.
struct User {
  std::string id, email, name, avatar, provider, phone;
  bool operator==(const User&) const = default;
};
void to_json(Json& j, const User& u);
void from_json(const Json& j, User& u);

// The hosted project's addresses and key, read for every request.
struct Endpoints {
  std::string base;  // the project's origin, e.g. "https://cloud.ardun.example"
  std::string key;   // the publishable key of this build ("" = none)
  std::string site;  // the product site, e.g. "https://ardun.example"
};

// One row of table `devices`.
struct Device {
  std::string id, user_id, name, platform, app_version;
  bool online = false;
  std::string last_seen;
  bool remote_enabled = false, view_only = false, unattended = false;
  Json permissions = Json::object(), info = Json::object(), location = Json::object();
};
void to_json(Json& j, const Device& d);
void from_json(const Json& j, Device& d);

// One row of table `commands`.
struct Command {
  // `user_id`: the account that issued it; this PC runs only its own user's.
  std::string id, user_id, device_id, kind;
  Json payload = Json::object();
  std::string status, created_at;
};
void from_json(const Json& j, Command& c);

// One row of table `remote_sessions`.
struct Session {
  std::string id, user_id, device_id, controller, status, offer, answer;
  bool view_only = false;
  std::string created_at;
};
void from_json(const Json& j, Session& s);

// One row of table `profiles` (its id is written, not read back).
struct Profile {
  std::string display_name, phone, country, city;
  bool marketing_opt_in = false;
  Json consent = Json::object();
};
void to_json(Json& j, const Profile& p);
void from_json(const Json& j, Profile& p);

// The failure texts callers compare with.
inline constexpr std::string_view kSignInFirst = "sign in to your Ardun account first";
inline constexpr std::string_view kNotSetUp =
    "Ardun Cloud isn't set up in this build yet (missing project key) — see Settings → Account";
inline constexpr std::string_view kTablesMissing =
    "Ardun Cloud tables are missing — run supabase/setup.sql in your Supabase project";

// RFC 3339 in UTC with the fraction as needed (trailing zeros dropped) and "Z".
std::string RFC3339(Clock::TimePoint t);
// RFC 3339 in UTC with whole seconds and "Z".
std::string RFC3339Seconds(Clock::TimePoint t);

// "enter a valid email address" unless `email` is one bare address.
Status ValidEmail(std::string_view email);
// Length 8–128 bytes, an ASCII upper-case letter, lower-case letter and digit.
Status ValidPassword(std::string_view password);

class Client {
 public:
  // Reads the session's refresh token and user from the vault. `open` opens
  // the browser sign-ins' start address; `builtin` gives the addresses and
  // built-in key (read afresh for every request).
  Client(Vault& vault, auth::OpenFunc open, std::function<Endpoints()> builtin,
         const Clock& clock = RealClock());

  // An overriding base address; unset in the program.
  std::function<std::string()> URLFn;
  // The user's own publishable key (vault "cloud.anon_key"); blank: the built-in key.
  std::function<std::string()> KeyFn;
  // How long a browser sign-in waits.
  std::chrono::milliseconds SignInTimeout = std::chrono::seconds(300);

  std::string base() const;
  std::string key() const;
  std::string site() const;
  bool Configured() const;
  std::optional<User> CurrentUser() const;
  // The client's clock's present time.
  Clock::TimePoint Now() const { return clock_.Now(); }

  // (user or none, needs confirmation).
  Result<std::pair<std::optional<User>, bool>> SignUp(const Context& ctx, std::string_view email,
                                                      std::string_view password,
                                                      std::string_view name);
  Result<User> SignInPassword(const Context& ctx, std::string_view email,
                              std::string_view password);
  Status ResetPassword(const Context& ctx, std::string_view email);
  // Browser sign-ins through a loopback callback: a provider of the hosted
  // project ("google", "github", "azure", "apple", "discord"), or the product
  // site's sign-in page.
  Result<User> SignInOAuth(const Context& ctx, std::string_view provider);
  Result<User> SignInBrowser(const Context& ctx);
  // A valid access token; one refresh serves every caller that needs it.
  Result<std::string> Token(const Context& ctx);
  // Logs out at the backend (best effort) and forgets the session. Never fails.
  Status SignOut(const Context& ctx);

  // ---- REST API

  // One request to "/rest/v1/" + `path`. `out` receives a non-empty 2xx reply.
  Status REST(const Context& ctx, std::string_view method, std::string_view path, const Json* body,
              Json* out, std::string_view prefer);

  Status UpsertDevice(const Context& ctx, Device d);
  Status SetOffline(const Context& ctx, std::string_view device_id);
  Result<std::vector<Device>> Devices(const Context& ctx);
  Status RemoveDevice(const Context& ctx, std::string_view device_id);
  Result<std::vector<Command>> PendingCommands(const Context& ctx, std::string_view device_id);
  Status FinishCommand(const Context& ctx, std::string_view id, std::string_view status,
                       const Json& result);
  Result<std::vector<Session>> PendingSessions(const Context& ctx, std::string_view device_id);
  Status UpdateSession(const Context& ctx, std::string_view id, const Json& fields);
  Result<std::string> SessionStatus(const Context& ctx, std::string_view id);
  // The profile; on a failed request, a profile named after the user together
  // with the failure (second member).
  Result<std::pair<Profile, std::optional<Error>>> GetProfile(const Context& ctx);
  Status SaveProfile(const Context& ctx, const Profile& p);
  Status Track(const Context& ctx, std::string_view device_id, std::string_view event,
               std::string_view version, const Json& props);
  Status DeleteAccount(const Context& ctx);

 private:
  struct Reply {
    std::string access, refresh;
    int64_t expires_in = 0;
    Json user;
  };
  Result<Reply> authCall(const Context& ctx, std::string_view path, const Json& body);
  Result<User> adopt(const Reply& r);
  void clear();
  Result<User> loopback(const Context& ctx,
                        const std::function<std::string(const std::string& callback,
                                                        const std::string& state)>& start,
                        const std::function<Result<Reply>(const auth::Query&)>& exchange);
  bool validAccessLocked() const;

  Vault& vault_;
  auth::OpenFunc open_;
  std::function<Endpoints()> builtin_;
  const Clock& clock_;

  std::mutex refreshMu_;   // serialises refreshes; taken before mu_
  mutable std::mutex mu_;  // guards the fields below
  std::string access_;
  std::string refresh_;
  Clock::TimePoint exp_{};
  std::optional<User> user_;
  bool signing_ = false;
};

}  // namespace ardun::cloud
