/*
 * Signs a user in to Google through the browser and hands out access tokens afterwards. SignIn
 * opens the authorization page, waits for the loopback callback, trades the code for tokens and
 * then loads the profile. Token answers from memory while the access token is fresh and otherwise
 * uses the refresh token from the vault; both paths go through postForm and setAccess. The mutex
 * covers only the in-memory session and the sign-in flag, and is released before network and vault
 * calls.
 */
#include "auth/google.h"

#include <nlohmann/json.hpp>

#include "base/text.h"
#include "providers/http.h"
#include "security/redact.h"

namespace ardun::auth {

// The same JSON is stored in the vault as the signed-in user, so these keys must match those in
// from_json or a restart loses fields.
void to_json(Json& j, const User& u) {
  j = Json::object();
  j["email"] = u.Email;
  j["name"] = u.Name;
  j["picture"] = u.Picture;
  j["sub"] = u.Sub;
}

// A missing key or a value that is not a string, such as null, gives an empty field and no
// exception.
void from_json(const Json& j, User& u) {
  auto str = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  u.Email = str("email");
  u.Name = str("name");
  u.Picture = str("picture");
  u.Sub = str("sub");
}

namespace {

constexpr size_t kTokenReplyLimit = 1 << 20;

// The message is escaped because it can contain text from the callback's query. The styles are
// inline, which the policy header set in SignIn permits while blocking everything else.
std::string Page(std::string_view message) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Ardun AI</title><style>"
         "html,body{height:100%;margin:0}"
         "body{display:flex;align-items:center;justify-content:center;"
         "font-family:system-ui,-apple-system,'Segoe UI',sans-serif;background:#EDE7FA;"
         "color:#1D1B2E}"
         ".card{background:#fff;padding:32px 40px;border-radius:20px;"
         "box-shadow:0 12px 40px rgba(107,91,230,.18)}"
         "h1{color:#6B5BE6;margin:0 0 12px}"
         "</style></head><body><div class=\"card\"><h1>Ardun AI</h1><p>" +
         HTMLEscape(message) + "</p></div></body></html>";
}

std::string Trim(std::string_view s) { return std::string(text::TrimSpace(s)); }

}  // namespace

AuthService::AuthService(Vault& vault, OpenFunc open, const Clock& clock)
    : vault_(vault), open_(std::move(open)), clock_(clock) {
  std::string stored = vault_.Get("google.user");
  if (!stored.empty()) {
    try {
      // fetchUser wrote this text. If it no longer parses, the service starts without a user
      // instead of failing construction.
      user_ = Json::parse(stored).get<User>();
    } catch (const std::exception&) {
      user_.reset();
    }
  }
}

GoogleEndpoints AuthService::Endpoints() const {
  return EndpointsFn ? EndpointsFn() : GoogleEndpoints{};
}

// A stored ID wins over the default. Only the default is trimmed here, since SetClient trims
// before storing.
std::string AuthService::clientID() {
  std::string id = vault_.Get("google.client_id");
  if (id.empty() && DefaultClientFn) id = Trim(DefaultClientFn());
  return id;
}

Status AuthService::SetClient(std::string_view id_in, std::string_view secret) {
  std::string id = Trim(id_in);
  // The checks run on the trimmed ID, and an empty one fails for lack of the suffix.
  if (id.size() > 200 || !id.ends_with(kClientIDSuffix)) {
    return Error("client ID should end with " + std::string(kClientIDSuffix));
  }
  TRY(vault_.Set("google.client_id", id));
  std::string s = Trim(secret);
  // An empty secret is not written, so a secret already in the vault stays as it is.
  if (!s.empty()) return vault_.Set("google.client_secret", s);
  return Ok();
}

bool AuthService::Configured() { return !clientID().empty(); }

std::optional<User> AuthService::CurrentUser() const {
  std::lock_guard l(mu_);
  return user_;
}

void AuthService::setAccess(const TokenResp& r) {
  std::lock_guard l(mu_);
  access_ = r.access;
  // A lifetime of 3600 s gives 3540 s of use. A reply without expires_in leaves 0, which puts the
  // expiry 60 s in the past, so the next Token call refreshes.
  expires_ = clock_.Now() + std::chrono::seconds(r.expires - 60);
}

Result<User> AuthService::SignIn(const Context& ctx) {
  const std::string id = clientID();
  if (id.empty()) return Error("add your Google OAuth client ID in Settings → Account first");
  {
    std::lock_guard l(mu_);
    // A flag marks the running sign-in because the wait can last for the whole SignInTimeout;
    // holding the mutex that long would block Token and CurrentUser.
    if (signing_) return Error("sign-in already in progress");
    signing_ = true;
  }
  // Resets the flag on every return below, including those inside TRY. It is declared after the
  // flag is set, so a refused second call cannot clear the first one's flag.
  struct Clear {
    AuthService* s;
    ~Clear() {
      std::lock_guard l(s->mu_);
      s->signing_ = false;
    }
  } clear{this};

  // The state travels through the browser and must come back unchanged. The verifier stays here
  // until the token request; the browser sees only its challenge.
  const std::string state = RandURL(24);
  const std::string verifier = RandURL(48);
  struct Outcome {
    std::string code;
    std::optional<Error> err;
  };
  // Shared ownership lets the callback handler keep the slot alive independently of this
  // function's locals.
  auto slot = std::make_shared<OneSlot<Outcome>>();
  auto server = CallbackServer::Start(
      [slot, state](const Query& q) {
        auto first = [&](const char* k) {
          auto it = q.find(k);
          return it == q.end() ? std::string() : it->second;
        };
        // A callback without this sign-in's state is not its answer (a page
        // or program guessing at the port): it is ignored and the sign-in
        // goes on waiting for Google's.
        if (!security::ConstantTimeEqual(first("state"), state)) {
          return Page("This sign-in answer does not belong to the sign-in Ardun AI is waiting "
                      "for. Finish signing in from the Google page Ardun AI opened.");
        }
        Outcome o;
        // The error is looked at first, so a callback carrying both an error and a code counts as
        // a failure.
        if (std::string e = first("error"); !e.empty()) {
          o.err = Error("Google sign-in was cancelled: " + e);
        } else if (o.code = first("code"); o.code.empty()) {
          o.err = Error("no authorization code returned");
        }
        // The page must be built before the move below, because it reads the error text out of the
        // outcome.
        std::string page = Page(o.err ? "Sign-in failed: " + o.err->message()
                                      : "You're signed in to Ardun AI. You can close this tab.");
        slot->Offer(std::move(o));
        return page;
      },
      {{"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'"}});
  if (!server) return server.error();
  // OAuth requires the token request to repeat the redirect address of the authorization request,
  // so one value serves both.
  const std::string redirect = (*server)->CallbackURL();
  const GoogleEndpoints ep = Endpoints();

  // Offline access asks Google for a refresh token, and the consent prompt makes it issue one
  // again for an account that has already agreed.
  std::string url =
      ep.accounts + "/o/oauth2/v2/auth?" +
      FormEncode({{"client_id", id},
                  {"redirect_uri", redirect},
                  {"response_type", "code"},
                  {"scope", "openid email profile " + std::string(kDriveAppDataScope)},
                  {"code_challenge", Challenge(verifier)},
                  {"code_challenge_method", "S256"},
                  {"state", state},
                  {"access_type", "offline"},
                  {"prompt", "consent"}});
  if (!open_) return Error("cannot open browser");
  TRY(open_(url));

  auto got = slot->Wait(ctx, SignInTimeout);
  server->reset();  // the port closes on every way out
  if (!got) {
    // An empty slot means either an ended context or a timeout; asking the context tells them
    // apart.
    if (ctx.Done()) return ctx.Err().error();
    return Error("sign-in timed out");
  }
  if (got->err) return *got->err;

  std::map<std::string, std::string> form{{"client_id", id},
                                          {"code", got->code},
                                          {"code_verifier", verifier},
                                          {"grant_type", "authorization_code"},
                                          {"redirect_uri", redirect}};
  if (std::string secret = vault_.Get("google.client_secret"); !secret.empty()) {
    form["client_secret"] = secret;
  }
  auto tok = TRY(postForm(ctx, ep.oauth + "/token", form));
  // A reply without a refresh token leaves the stored one in place.
  if (!tok.refresh.empty()) (void)vault_.Set("google.refresh", tok.refresh);
  setAccess(tok);
  // setAccess has to come first: fetchUser asks Token, which then finds the new access token in
  // memory and needs no refresh.
  return fetchUser(ctx);
}

// Posts a form and turns the reply into tokens or one error. HTTP failures are parsed like
// successes, because their body can name the OAuth error; other transport errors are returned
// unchanged.
Result<AuthService::TokenResp> AuthService::postForm(
    const Context& ctx, const std::string& url, const std::map<std::string, std::string>& form) {
  int status = 200;
  std::string body;
  auto resp =
      providers::Do(ctx, "POST", url, {{"Content-Type", "application/x-www-form-urlencoded"}},
                    providers::RequestBody::Raw(FormEncode(form)));
  if (resp) {
    status = (*resp)->status();
    auto all = (*resp)->ReadAll(kTokenReplyLimit);
    if (all) body = std::move(*all);
  } else if (resp.error().Is(ErrorKind::kHTTP)) {
    status = resp.error().status();
    body = resp.error().body();
  } else {
    return resp.error();
  }
  TokenResp r;
  try {
    Json j = Json::parse(body);
    auto str = [&](const char* k) {
      auto it = j.find(k);
      return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
    };
    r.access = str("access_token");
    r.refresh = str("refresh_token");
    r.error = str("error");
    r.desc = str("error_description");
    if (auto it = j.find("expires_in"); it != j.end() && it->is_number()) {
      r.expires = it->get<int64_t>();
    }
  } catch (const std::exception&) {
    // An undecodable reply is judged by its status alone.
  }
  // Both conditions are needed: a 200 reply with the body {} has no token and ends as "Google
  // token error: HTTP 200".
  if (status < 300 && !r.access.empty()) return r;
  if (!r.error.empty()) {
    // The text comes from the server's reply, so it is redacted before it becomes an error
    // message.
    return Error(security::RedactSecrets("Google token error: " + r.error + " " + r.desc));
  }
  return Error("Google token error: HTTP " + std::to_string(status));
}

Result<std::string> AuthService::Token(const Context& ctx) {
  {
    std::lock_guard l(mu_);
    // The lock ends with this block, so the vault read and the refresh request below run without
    // it.
    if (!access_.empty() && clock_.Now() < expires_) return access_;
  }
  std::string refresh = vault_.Get("google.refresh");
  if (refresh.empty()) return Error("not signed in to Google");
  std::map<std::string, std::string> form{
      {"client_id", clientID()}, {"refresh_token", refresh}, {"grant_type", "refresh_token"}};
  if (std::string secret = vault_.Get("google.client_secret"); !secret.empty()) {
    form["client_secret"] = secret;
  }
  auto tok = TRY(postForm(ctx, Endpoints().oauth + "/token", form));
  setAccess(tok);
  return tok.access;
}

Result<User> AuthService::fetchUser(const Context& ctx) {
  std::string token = TRY(Token(ctx));
  Json out;
  TRY(providers::DoJSON(ctx, "GET", Endpoints().userinfo + "/v1/userinfo",
                        {{"Authorization", "Bearer " + token}}, {}, &out));
  User u;
  if (out.is_object()) u = out.get<User>();
  (void)vault_.Set("google.user", Json(u).dump());
  std::lock_guard l(mu_);
  user_ = u;
  return u;
}

// The refresh token is read before it is deleted, since revoking needs it. The reply is ignored so
// that signing out also works offline. The client ID and secret remain for the next sign-in.
Status AuthService::SignOut(const Context& ctx) {
  if (std::string refresh = vault_.Get("google.refresh"); !refresh.empty()) {
    auto resp = providers::Do(ctx, "POST", Endpoints().oauth + "/revoke",
                              {{"Content-Type", "application/x-www-form-urlencoded"}},
                              providers::RequestBody::Raw(FormEncode({{"token", refresh}})));
    (void)resp;
  }
  (void)vault_.Delete("google.refresh");
  (void)vault_.Delete("google.user");
  std::lock_guard l(mu_);
  // Token checks memory before the vault, so without this it would go on returning the old access
  // token until its expiry.
  access_.clear();
  user_.reset();
  return Ok();
}

}  // namespace ardun::auth
