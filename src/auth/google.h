// Google sign-in: an OAuth 2.0 authorization-code flow with PKCE through a
// loopback redirect in the user's browser, for the private app-data folder of
// the user's Drive (drive.h) and the signed-in profile.
//
// The refresh token and the user live in the vault ("google.refresh",
// "google.user"), the client id and optional secret too ("google.client_id",
// "google.client_secret"); the access token is kept in memory only and is
// used until 60 s before Google's expiry.
//
// Thread safety: every method may be called from any thread. `mu_` is never
// held across a network or vault call. One sign-in runs at a time.
#pragma once

#include <chrono>
#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "auth/loopback.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace ardun::auth {

// The signed-in Google account (OpenID Connect user information).
struct User {
  std::string Email;    // "email"
  std::string Name;     // "name"
  std::string Picture;  // "picture"
  std::string Sub;      // "sub"
  bool operator==(const User&) const = default;
};
void to_json(Json& j, const User& u);
void from_json(const Json& j, User& u);

// Where Google's services answer: origins without a trailing "/". Tests point
// them at loopback fakes.
struct GoogleEndpoints {
  std::string accounts = "https://accounts.google.com";           // + "/o/oauth2/v2/auth"
  std::string oauth = "https://oauth2.googleapis.com";            // + "/token", "/revoke"
  std::string userinfo = "https://openidconnect.googleapis.com";  // + "/v1/userinfo"
  std::string api = "https://www.googleapis.com";                 // Drive: + "/drive/v3"
};

// What every Google OAuth client id ends with.
inline constexpr std::string_view kClientIDSuffix = ".apps.googleusercontent.com";
// The Drive scope of the application-data folder.
inline constexpr std::string_view kDriveAppDataScope =
    "https://www.googleapis.com/auth/drive.appdata";

class AuthService {
 public:
  // Reads the signed-in user from the vault. `open` may be empty.
  AuthService(Vault& vault, OpenFunc open, const Clock& clock = RealClock());

  // The endpoints in use, read for every request; empty: Google's own.
  std::function<GoogleEndpoints()> EndpointsFn;
  // A client id to use while none is stored (the settings' `googleClientId`).
  std::function<std::string()> DefaultClientFn;
  // How long a sign-in waits for the browser.
  std::chrono::milliseconds SignInTimeout = std::chrono::seconds(300);

  // Stores the OAuth client. "client ID should end with .apps.googleusercontent.com"
  // for an id without that suffix or longer than 200 bytes.
  Status SetClient(std::string_view id, std::string_view secret);
  // A client id is known.
  bool Configured();
  std::optional<User> CurrentUser() const;

  // Runs the browser sign-in and returns the signed-in user.
  Result<User> SignIn(const Context& ctx);
  // A valid access token, refreshed when needed.
  Result<std::string> Token(const Context& ctx);
  // Revokes the refresh token (best effort) and forgets the session. Never fails.
  Status SignOut(const Context& ctx);

  GoogleEndpoints Endpoints() const;

 private:
  struct TokenResp {
    std::string access, refresh, error, desc;
    int64_t expires = 0;
  };
  std::string clientID();
  Result<TokenResp> postForm(const Context& ctx, const std::string& url,
                             const std::map<std::string, std::string>& form);
  Result<User> fetchUser(const Context& ctx);
  void setAccess(const TokenResp& r);

  Vault& vault_;
  OpenFunc open_;
  const Clock& clock_;
  mutable std::mutex mu_;  // guards the fields below
  std::string access_;
  Clock::TimePoint expires_{};
  std::optional<User> user_;
  bool signing_ = false;
};

}  // namespace ardun::auth
