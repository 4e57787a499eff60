/*
 * Signs a user in to the cloud backend and reads and writes that user's rows there. Sign-up and
 * sign-in go through authCall, and adopt stores the resulting session in memory and in the vault.
 * Table calls go through REST, which asks Token for an access token, and Token renews it with the
 * refresh token when it has run out. The session fields are guarded by mu_, which is not held
 * during a request; refreshMu_ lets one renewal run at a time and is taken before mu_. Signing
 * out, deleting the account or a refused refresh token ends in clear.
 */
#include "cloud/client.h"

#include <ctime>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "providers/http.h"
#include "security/redact.h"

namespace ardun::cloud {

namespace {

// Set anew for each request, so a REST call that must first renew its token may spend this span
// twice.
constexpr auto kRequestTimeout = std::chrono::seconds(30);
// 1 MiB for auth replies and 8 MiB for table rows; Send hands the limit to ReadAll.
constexpr size_t kAuthReplyLimit = 1 << 20;
constexpr size_t kRESTReplyLimit = 8 << 20;

// A missing key, a null or a value of another type gives an empty string, so reading a reply does
// not throw over one odd field.
std::string Str(const Json& j, const char* k) {
  if (!j.is_object()) return "";
  auto it = j.find(k);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}
bool Bool(const Json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_boolean() && it->get<bool>();
}
// Falls back to an empty object, never null, so callers can look up keys in the result directly.
Json Obj(const Json& j, const char* k) {
  auto it = j.find(k);
  return it != j.end() && it->is_object() ? *it : Json::object();
}
std::string Trim(std::string_view s) { return std::string(text::TrimSpace(s)); }
std::string Lower(std::string_view s) {
  std::string out(s);
  // The cast to unsigned char matters: std::tolower is undefined for negative values, which plain
  // char can hold for non-ASCII bytes.
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// The reply body of a request: a 2xx body read up to `limit`, or the body an
// HTTP failure carries. Network failures come back as errors.
struct Raw {
  int status = 0;
  std::string body;
};
Result<Raw> Send(const Context& ctx, std::string_view method, const std::string& url,
                 const providers::Headers& headers, providers::RequestBody body, size_t limit) {
  auto resp = providers::Do(ctx, method, url, headers, std::move(body));
  if (!resp) {
    // An HTTP failure becomes a normal Raw, so callers must check the status themselves; in return
    // they can read the backend's own message from the body.
    if (resp.error().Is(ErrorKind::kHTTP)) return Raw{resp.error().status(), resp.error().body()};
    return resp.error();
  }
  Raw r{(*resp)->status(), {}};
  auto all = (*resp)->ReadAll(limit);
  if (!all) return all.error();
  r.body = std::move(*all);
  return r;
}

// Turns a failed auth reply into a message for the user. The message fields found are joined with
// spaces, then known phrases are looked for in a lower-case copy, and the first match replaces the
// text. The original status is kept, because Token decides by it whether the session is over.
Error FriendlyAuth(int status, std::string_view body, const Json& rec) {
  std::string msg;
  for (const char* k : {"error_description", "msg", "message"}) {
    std::string v = Str(rec, k);
    if (v.empty()) continue;
    if (!msg.empty()) msg += ' ';
    msg += v;
  }
  msg = Trim(msg);
  // Without a usable field the start of the raw body is shown, cut to 200 bytes so that an HTML
  // error page does not flood the message.
  if (msg.empty()) msg = std::string(text::TrimSpace(body).substr(0, 200));
  std::string low = Lower(msg);
  if (low.find("invalid login credentials") != std::string::npos) {
    msg = "Wrong email or password.";
  } else if (low.find("email not confirmed") != std::string::npos) {
    msg = "Please confirm your email first — check your inbox for the link from Ardun AI.";
  } else if (low.find("already registered") != std::string::npos) {
    msg = "That email already has an account. Sign in instead.";
  } else if (low.find("invalid api key") != std::string::npos ||
             (status == 401 && low.find("apikey") != std::string::npos)) {
    msg = "This build's Ardun Cloud key is wrong. Update it in Settings → Account.";
  } else if (status == 429) {
    msg = "Too many attempts. Wait a minute and try again.";
  }
  // A backend that echoes a token back must not put it on the page.
  return Error::Refusal(status, security::RedactSecrets(msg));
}

// Formats a time as UTC text with a trailing Z. With `fraction` false the part below a second is
// dropped, not rounded.
std::string TimeText(Clock::TimePoint t, bool fraction) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1000000000;
  int64_t frac = ns % 1000000000;
  // Division truncates toward zero, so times before 1970 need a borrow. Half a second before the
  // epoch gives secs 0 and frac -500000000, which become -1 and 500000000, printed as 23:59:59.5.
  if (frac < 0) {
    frac += 1000000000;
    --secs;
  }
  std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  gmtime_r(&tt, &tm);
  char buf[40];
  std::strftime(buf, sizeof(buf), "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out = buf;
  if (fraction && frac != 0) {
    char f[16];
    std::snprintf(f, sizeof(f), ".%09lld", static_cast<long long>(frac));
    // Trailing zeros are stripped, so .500000000 becomes .5. The loop stops before the dot because
    // frac is not zero here.
    std::string fs = f;
    while (fs.back() == '0') fs.pop_back();
    out += fs;
  }
  return out + "Z";
}

bool AText(unsigned char c) {
  return std::isalnum(c) || std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) !=
                                std::string_view::npos;
}

// A dot-atom: atoms of `ok` characters separated by single dots.
template <class F>
bool DotAtom(std::string_view s, F ok) {
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  char prev = 0;
  for (char c : s) {
    if (c == '.') {
      // Two dots in a row would mean an empty atom, as in "a..b".
      if (prev == '.') return false;
    } else if (!ok(static_cast<unsigned char>(c))) {
      return false;
    }
    prev = c;
  }
  return true;
}

}  // namespace

void to_json(Json& j, const User& u) {
  j = Json{{"id", u.id},         {"email", u.email},       {"name", u.name},
           {"avatar", u.avatar}, {"provider", u.provider}, {"phone", u.phone}};
}
void from_json(const Json& j, User& u) {
  u.id = Str(j, "id");
  u.email = Str(j, "email");
  u.name = Str(j, "name");
  u.avatar = Str(j, "avatar");
  u.provider = Str(j, "provider");
  u.phone = Str(j, "phone");
}

void to_json(Json& j, const Device& d) {
  j = Json::object();
  j["id"] = d.id;
  // An empty user_id is left out, so the row does not carry a blank owner.
  if (!d.user_id.empty()) j["user_id"] = d.user_id;
  j["name"] = d.name;
  j["platform"] = d.platform;
  j["app_version"] = d.app_version;
  j["online"] = d.online;
  j["last_seen"] = d.last_seen;
  j["remote_enabled"] = d.remote_enabled;
  j["view_only"] = d.view_only;
  j["unattended"] = d.unattended;
  // These three are sent as {} when unset, so the backend gets an object instead of null.
  j["permissions"] = d.permissions.is_object() ? d.permissions : Json::object();
  j["info"] = d.info.is_object() ? d.info : Json::object();
  j["location"] = d.location.is_object() ? d.location : Json::object();
}
void from_json(const Json& j, Device& d) {
  d.id = Str(j, "id");
  d.user_id = Str(j, "user_id");
  d.name = Str(j, "name");
  d.platform = Str(j, "platform");
  d.app_version = Str(j, "app_version");
  d.online = Bool(j, "online");
  d.last_seen = Str(j, "last_seen");
  d.remote_enabled = Bool(j, "remote_enabled");
  d.view_only = Bool(j, "view_only");
  d.unattended = Bool(j, "unattended");
  d.permissions = Obj(j, "permissions");
  d.info = Obj(j, "info");
  d.location = Obj(j, "location");
}
void from_json(const Json& j, Command& c) {
  c.id = Str(j, "id");
  c.user_id = Str(j, "user_id");
  c.device_id = Str(j, "device_id");
  c.kind = Str(j, "kind");
  c.payload = Obj(j, "payload");
  c.status = Str(j, "status");
  c.created_at = Str(j, "created_at");
}
void from_json(const Json& j, Session& s) {
  s.id = Str(j, "id");
  s.user_id = Str(j, "user_id");
  s.device_id = Str(j, "device_id");
  s.controller = Str(j, "controller");
  s.status = Str(j, "status");
  s.offer = Str(j, "offer");
  s.answer = Str(j, "answer");
  s.view_only = Bool(j, "view_only");
  s.created_at = Str(j, "created_at");
}
// Carries no id; SaveProfile adds the one of the signed-in user.
void to_json(Json& j, const Profile& p) {
  j = Json{{"display_name", p.display_name},
           {"phone", p.phone},
           {"country", p.country},
           {"city", p.city},
           {"marketing_opt_in", p.marketing_opt_in},
           {"consent", p.consent.is_object() ? p.consent : Json::object()}};
}
void from_json(const Json& j, Profile& p) {
  p.display_name = Str(j, "display_name");
  p.phone = Str(j, "phone");
  p.country = Str(j, "country");
  p.city = Str(j, "city");
  p.marketing_opt_in = Bool(j, "marketing_opt_in");
  p.consent = Obj(j, "consent");
}

std::string RFC3339(Clock::TimePoint t) { return TimeText(t, true); }
std::string RFC3339Seconds(Clock::TimePoint t) { return TimeText(t, false); }

// Expects input that is already trimmed, as a space fails both halves. Splitting at the last @
// leaves any earlier one in the local part, where AText refuses it: "a@b@c" fails on "a@b".
Status ValidEmail(std::string_view email) {
  const Error bad("enter a valid email address");
  if (email.empty() || email.size() > 254) return bad;
  auto at = email.rfind('@');
  if (at == std::string_view::npos) return bad;
  auto local = email.substr(0, at), domain = email.substr(at + 1);
  if (!DotAtom(local, AText)) return bad;
  if (!DotAtom(domain, [](unsigned char c) { return std::isalnum(c) || c == '-'; })) return bad;
  return Ok();
}

// Applied at sign-up only; SignInPassword merely asks for a non-empty password, so the backend
// decides about existing ones. Only ASCII letters and digits count toward the three classes,
// though other characters may be present.
Status ValidPassword(std::string_view p) {
  if (p.size() < 8 || p.size() > 128) return Error("password must be 8–128 characters");
  bool up = false, low = false, digit = false;
  for (unsigned char c : p) {
    up |= c >= 'A' && c <= 'Z';
    low |= c >= 'a' && c <= 'z';
    digit |= c >= '0' && c <= '9';
  }
  if (!up || !low || !digit) {
    return Error("password needs upper- and lower-case letters and a number");
  }
  return Ok();
}

// ---- the client

Client::Client(Vault& vault, auth::OpenFunc open, std::function<Endpoints()> builtin,
               const Clock& clock)
    : vault_(vault), open_(std::move(open)), builtin_(std::move(builtin)), clock_(clock) {
  // Restores the refresh token and the user, but no access token is stored, so the first call to
  // Token has to renew.
  refresh_ = vault_.Get("cloud.refresh");
  std::string stored = vault_.Get("cloud.user");
  if (!stored.empty()) {
    try {
      User u = Json::parse(stored).get<User>();
      // A user without an id is useless for the table calls, which send it as the row's owner, so
      // it is ignored.
      if (!u.id.empty()) user_ = u;
    } catch (const std::exception&) {
      // An unreadable stored user counts as none.
    }
  }
}

// A non-empty URLFn result overrides the built-in address. Both are read on every call, so a
// changed setting applies to the next request.
std::string Client::base() const {
  if (URLFn) {
    std::string u = providers::TrimSlash(URLFn());
    if (!u.empty()) return u;
  }
  return providers::TrimSlash(builtin_ ? builtin_().base : "");
}

// Follows the same precedence as base(). A key of spaces only counts as unset, which also makes
// Configured false.
std::string Client::key() const {
  if (KeyFn) {
    std::string k = Trim(KeyFn());
    if (!k.empty()) return k;
  }
  return builtin_ ? Trim(builtin_().key) : "";
}

std::string Client::site() const { return providers::TrimSlash(builtin_ ? builtin_().site : ""); }

bool Client::Configured() const { return !key().empty(); }

std::optional<User> Client::CurrentUser() const {
  std::lock_guard l(mu_);
  // Both halves are needed: a user without a refresh token could not obtain access, so that counts
  // as signed out.
  if (!user_ || refresh_.empty()) return std::nullopt;
  return user_;
}

// The caller must hold mu_. clear() leaves exp_ as it is, which is why the empty check comes
// first.
bool Client::validAccessLocked() const { return !access_.empty() && clock_.Now() < exp_; }

// `path` may carry its own query string, as in "token?grant_type=password". A success is returned
// as a Reply but not stored; that is left to adopt.
Result<Client::Reply> Client::authCall(const Context& ctx, std::string_view path,
                                       const Json& body) {
  const std::string k = key();
  if (k.empty()) return Error(std::string(kNotSetUp));
  Context c = ctx.WithTimeout(kRequestTimeout);
  auto raw = Send(c, "POST", base() + "/auth/v1/" + std::string(path),
                  {{"apikey", k}, {"Content-Type", "application/json"}},
                  providers::RequestBody::Raw(body.dump()), kAuthReplyLimit);
  if (!raw) return raw.error().Wrap("can't reach Ardun Cloud: %w");
  Json rec;
  try {
    rec = Json::parse(raw->body);
  } catch (const std::exception&) {
    // A body that is not JSON counts as an empty object. On failure FriendlyAuth then falls back
    // to the raw text; on success the Reply simply has no tokens.
    rec = Json::object();
  }
  if (raw->status < 200 || raw->status > 299) return FriendlyAuth(raw->status, raw->body, rec);
  Reply r;
  r.access = Str(rec, "access_token");
  r.refresh = Str(rec, "refresh_token");
  if (rec.is_object()) {
    if (auto it = rec.find("expires_in"); it != rec.end() && it->is_number()) {
      r.expires_in = it->get<int64_t>();
    }
    if (auto it = rec.find("user"); it != rec.end() && it->is_object()) r.user = *it;
  }
  return r;
}

Result<User> Client::adopt(const Reply& r) {
  // Checked before anything is changed, so a reply without both tokens leaves the present session
  // intact.
  if (r.access.empty() || r.refresh.empty()) return Error("no session returned");
  User u;
  const Json& ju = r.user.is_object() ? r.user : Json::object();
  u.id = Str(ju, "id");
  u.email = Str(ju, "email");
  u.phone = Str(ju, "phone");
  Json meta = Obj(ju, "user_metadata"), app = Obj(ju, "app_metadata");
  // The first non-empty name wins, in this order.
  for (const char* k : {"full_name", "name", "display_name"}) {
    if (std::string v = Str(meta, k); !v.empty()) {
      u.name = v;
      break;
    }
  }
  u.avatar = Str(meta, "avatar_url");
  u.provider = Str(app, "provider");
  if (u.name.empty()) u.name = u.email.substr(0, u.email.find('@'));
  {
    std::lock_guard l(mu_);
    access_ = r.access;
    refresh_ = r.refresh;
    // The token counts as expired a minute early, so it does not run out on the way to the server.
    // A lifetime of 3600 seconds is used for 3540; one of 60 or less causes a renewal on the next
    // call.
    exp_ = clock_.Now() + std::chrono::seconds(r.expires_in - 60);
    user_ = u;
  }
  // The constructor reads this after a restart, so a failed write is reported even though memory
  // already holds the new session. The user record below is secondary and its write result is
  // ignored.
  TRY(vault_.Set("cloud.refresh", r.refresh));
  (void)vault_.Set("cloud.user", Json(u).dump());
  return u;
}

// Takes mu_ itself, so callers must not hold it. The vault entries go too, or the next start would
// restore the session.
void Client::clear() {
  {
    std::lock_guard l(mu_);
    access_.clear();
    refresh_.clear();
    user_.reset();
  }
  (void)vault_.Delete("cloud.refresh");
  (void)vault_.Delete("cloud.user");
}

Result<std::pair<std::optional<User>, bool>> Client::SignUp(const Context& ctx,
                                                            std::string_view email_in,
                                                            std::string_view password,
                                                            std::string_view name) {
  std::string email = Lower(Trim(email_in));
  TRY(ValidEmail(email));
  TRY(ValidPassword(password));
  Json body = {
      {"email", email}, {"password", std::string(password)}, {"data", {{"full_name", Trim(name)}}}};
  Reply r = TRY(authCall(ctx, "signup", body));
  // Success without an access token means there is no session yet: the caller gets no user and
  // true, and nothing is stored.
  if (r.access.empty()) return std::pair<std::optional<User>, bool>{std::nullopt, true};
  User u = TRY(adopt(r));
  return std::pair<std::optional<User>, bool>{u, false};
}

Result<User> Client::SignInPassword(const Context& ctx, std::string_view email_in,
                                    std::string_view password) {
  std::string email = Lower(Trim(email_in));
  TRY(ValidEmail(email));
  if (password.empty()) return Error("enter your password");
  Reply r = TRY(authCall(ctx, "token?grant_type=password",
                         {{"email", email}, {"password", std::string(password)}}));
  return adopt(r);
}

Status Client::ResetPassword(const Context& ctx, std::string_view email_in) {
  std::string email = Lower(Trim(email_in));
  TRY(ValidEmail(email));
  // The redirect address is escaped because its # would otherwise start a fragment and cut off the
  // query.
  TRY(authCall(ctx, "recover?redirect_to=" + auth::QueryEscape(site() + "/account.html#reset"),
               {{"email", email}}));
  return Ok();
}

// Returns an access token that is still valid, renewing it when needed. The common case needs only
// the short lock on mu_; a renewal also holds refreshMu_ for the whole request.
Result<std::string> Client::Token(const Context& ctx) {
  {
    std::lock_guard l(mu_);
    if (refresh_.empty()) return Error(std::string(kSignInFirst));
    if (validAccessLocked()) return access_;
  }
  std::lock_guard r(refreshMu_);
  std::string copy;
  {
    std::lock_guard l(mu_);
    // Checked again because another thread may have renewed the token while this one waited for
    // refreshMu_. Without it each waiter would send its own refresh.
    if (validAccessLocked()) return access_;
    // The copy is what gets sent, and it shows later whether the session changed during the
    // request.
    copy = refresh_;
    if (copy.empty()) return Error(std::string(kSignInFirst));
  }
  auto reply = authCall(ctx, "token?grant_type=refresh_token", {{"refresh_token", copy}});
  if (reply) {
    TRY(adopt(*reply));
    std::lock_guard l(mu_);
    return access_;
  }
  const Error& e = reply.error();
  // Only 400 and 401 are taken as a refusal of the refresh token. Other failures, such as a lost
  // connection, are returned and keep the session, so a later call can try again.
  if (e.Is(ErrorKind::kHTTP) && (e.status() == 400 || e.status() == 401)) {
    bool dead = false;
    {
      std::lock_guard l(mu_);
      // A sign-in can replace the session meanwhile, since adopt does not take refreshMu_. The
      // refusal then concerns the old token, and clearing would throw away the new session.
      if (refresh_ == copy) {
        dead = true;
      } else if (validAccessLocked()) {
        return access_;
      }
    }
    if (dead) {
      clear();
      return Error(std::string(kSignInFirst));
    }
  }
  return e;
}

Status Client::SignOut(const Context& ctx) {
  // Telling the server is best effort: with no token the request is skipped, and its outcome is
  // ignored. The local session is cleared either way, so signing out works offline.
  if (auto tok = Token(ctx); tok) {
    Context c = ctx.WithTimeout(kRequestTimeout);
    auto resp = providers::Do(c, "POST", base() + "/auth/v1/logout",
                              {{"apikey", key()}, {"Authorization", "Bearer " + *tok}}, {});
    (void)resp;
  }
  clear();
  return Ok();
}

// ---- REST

Status Client::REST(const Context& ctx, std::string_view method, std::string_view path,
                    const Json* body, Json* out, std::string_view prefer) {
  // May send a refresh request first; if no token can be had, the table request is not sent.
  std::string tok = TRY(Token(ctx));
  providers::Headers h{
      {"apikey", key()}, {"Authorization", "Bearer " + tok}, {"Content-Type", "application/json"}};
  if (!prefer.empty()) h["Prefer"] = std::string(prefer);
  Context c = ctx.WithTimeout(kRequestTimeout);
  auto raw = TRY(Send(c, method, base() + "/rest/v1/" + std::string(path), h,
                      body ? providers::RequestBody::Raw(body->dump()) : providers::RequestBody(),
                      kRESTReplyLimit));
  if (raw.status >= 200 && raw.status <= 299) {
    // An empty body leaves *out untouched, so a caller's fresh Json stays null, which Rows reads
    // as an empty list.
    if (out && !raw.body.empty()) {
      try {
        *out = Json::parse(raw.body);
      } catch (const std::exception& e) {
        return Error(std::string("decode response: ") + e.what());
      }
    }
    return Ok();
  }
  std::string msg;
  try {
    msg = Str(Json::parse(raw.body), "message");
  } catch (const std::exception&) {
  }
  if (msg.empty()) msg = std::string(text::TrimSpace(raw.body).substr(0, 200));
  // Both phrases point to tables that are not set up in the backend, so one clear message replaces
  // the database wording.
  if (msg.find("does not exist") != std::string::npos ||
      msg.find("schema cache") != std::string::npos) {
    msg = std::string(kTablesMissing);
  }
  return Error::Refusal(raw.status, security::RedactSecrets(msg));
}

namespace {
// Converts a reply to typed rows. Null gives an empty list; any other non-array, or a row that is
// not an object, is an error instead of being skipped.
template <class T>
Result<std::vector<T>> Rows(const Json& j) {
  std::vector<T> out;
  if (j.is_array()) {
    for (const auto& row : j) {
      if (!row.is_object()) return Error("decode response: a row is not an object");
      out.push_back(row.get<T>());
    }
  } else if (!j.is_null()) {
    return Error("decode response: not a list of rows");
  }
  return out;
}
}  // namespace

// Takes the device by value because the owner and last_seen are overwritten here, whatever the
// caller had set.
Status Client::UpsertDevice(const Context& ctx, Device d) {
  auto u = CurrentUser();
  if (!u) return Error(std::string(kSignInFirst));
  d.user_id = u->id;
  d.last_seen = RFC3339(clock_.Now());
  Json row = d;
  // With on_conflict=id and merge-duplicates, a known id updates its row instead of failing, so
  // the call can be repeated.
  return REST(ctx, "POST", "devices?on_conflict=id", &row, nullptr,
              "resolution=merge-duplicates,return=minimal");
}

Status Client::SetOffline(const Context& ctx, std::string_view id) {
  // Only this column is sent; last_seen keeps its value from the last upsert.
  Json body = {{"online", false}};
  return REST(ctx, "PATCH", "devices?id=eq." + auth::QueryEscape(id), &body, nullptr,
              "return=minimal");
}

Result<std::vector<Device>> Client::Devices(const Context& ctx) {
  Json out;
  TRY(REST(ctx, "GET", "devices?select=*&order=last_seen.desc", nullptr, &out, ""));
  return Rows<Device>(out);
}

Status Client::RemoveDevice(const Context& ctx, std::string_view id) {
  return REST(ctx, "DELETE", "devices?id=eq." + auth::QueryEscape(id), nullptr, nullptr, "");
}

// Asks for up to ten commands from the last 600 seconds, oldest first. At 12:10:00.7 the bound is
// 12:00:00Z, as the fraction is dropped. Reading does not change the status, so a command can come
// back on the next call until FinishCommand gives it another one.
Result<std::vector<Command>> Client::PendingCommands(const Context& ctx, std::string_view id) {
  Json out;
  TRY(REST(ctx, "GET",
           "commands?select=id,user_id,device_id,kind,payload,status,created_at&status=eq.pending&"
           "device_id=eq." +
               auth::QueryEscape(id) + "&created_at=gt." +
               auth::QueryEscape(RFC3339Seconds(clock_.Now() - std::chrono::seconds(600))) +
               "&order=created_at.asc&limit=10",
           nullptr, &out, ""));
  return Rows<Command>(out);
}

Status Client::FinishCommand(const Context& ctx, std::string_view id, std::string_view status,
                             const Json& result) {
  Json body = {{"status", std::string(status)}, {"result", result}};
  return REST(ctx, "PATCH", "commands?id=eq." + auth::QueryEscape(id), &body, nullptr,
              "return=minimal");
}

// Works like PendingCommands but looks back only 90 seconds and takes at most three offers, so
// stale ones are passed over.
Result<std::vector<Session>> Client::PendingSessions(const Context& ctx, std::string_view id) {
  Json out;
  TRY(REST(ctx, "GET",
           "remote_sessions?select=*&status=eq.offer&device_id=eq." + auth::QueryEscape(id) +
               "&created_at=gt." +
               auth::QueryEscape(RFC3339Seconds(clock_.Now() - std::chrono::seconds(90))) +
               "&order=created_at.asc&limit=3",
           nullptr, &out, ""));
  return Rows<Session>(out);
}

// The keys of `fields` are sent as column names unchanged; columns not named keep their values.
Status Client::UpdateSession(const Context& ctx, std::string_view id, const Json& fields) {
  return REST(ctx, "PATCH", "remote_sessions?id=eq." + auth::QueryEscape(id), &fields, nullptr,
              "return=minimal");
}

Result<std::string> Client::SessionStatus(const Context& ctx, std::string_view id) {
  Json out;
  TRY(REST(ctx, "GET", "remote_sessions?select=id,status&id=eq." + auth::QueryEscape(id), nullptr,
           &out, ""));
  if (out.is_array() && !out.empty() && out[0].is_object()) return Str(out[0], "status");
  // A session whose row is gone, or not visible to this user, counts as ended. A failed request is
  // returned as an error instead, so the two can be told apart.
  return std::string("ended");
}

// The outer error means only that nobody is signed in. If the request fails, the caller still gets
// a profile holding the account name, with the error beside it; if there is no row yet, the same
// profile comes without an error.
Result<std::pair<Profile, std::optional<Error>>> Client::GetProfile(const Context& ctx) {
  auto u = CurrentUser();
  if (!u) return Error(std::string(kSignInFirst));
  Profile fallback;
  fallback.display_name = u->name;
  Json out;
  auto st = REST(ctx, "GET",
                 "profiles?select=display_name,phone,country,city,marketing_opt_in,consent&id=eq." +
                     auth::QueryEscape(u->id),
                 nullptr, &out, "");
  if (!st) return std::pair<Profile, std::optional<Error>>{fallback, st.error()};
  if (out.is_array() && !out.empty() && out[0].is_object()) {
    return std::pair<Profile, std::optional<Error>>{out[0].get<Profile>(), std::nullopt};
  }
  return std::pair<Profile, std::optional<Error>>{fallback, std::nullopt};
}

Status Client::SaveProfile(const Context& ctx, const Profile& p) {
  auto u = CurrentUser();
  if (!u) return Error(std::string(kSignInFirst));
  Json row = {{"id", u->id}};
  Json fields = p;
  // The profile's JSON has no id key, so merging it in cannot replace the id set above.
  row.update(fields);
  return REST(ctx, "POST", "profiles?on_conflict=id", &row, nullptr,
              "resolution=merge-duplicates,return=minimal");
}

Status Client::Track(const Context& ctx, std::string_view device_id, std::string_view event,
                     std::string_view version, const Json& props) {
  auto u = CurrentUser();
  if (!u) return Error(std::string(kSignInFirst));
  Json row = {{"user_id", u->id},
              {"device_id", std::string(device_id)},
              {"event", std::string(event)},
              {"props", props.is_object() ? props : Json::object()},
              {"app_version", std::string(version)}};
  return REST(ctx, "POST", "usage_events", &row, nullptr, "return=minimal");
}

Status Client::DeleteAccount(const Context& ctx) {
  Json empty = Json::object();
  // TRY returns on failure, so the local session is cleared only after the backend has accepted
  // the deletion, and the user can try again otherwise.
  TRY(REST(ctx, "POST", "rpc/delete_my_account", &empty, nullptr, ""));
  clear();
  return Ok();
}

}  // namespace ardun::cloud
