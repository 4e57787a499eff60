// The browser sign-ins of the hosted account: a provider's authorize page
// (OAuth with PKCE) or the product site's sign-in page, both returning to a
// one-sign-in callback server on the loopback interface.
#include <algorithm>
#include <array>
#include <nlohmann/json.hpp>

#include "base/text.h"
#include "base/utf8.h"
#include "cloud/client.h"
#include "security/redact.h"

namespace ardun::cloud {

namespace {

// The message goes into the HTML as it stands, so text taken from a callback must be escaped by
// the caller first.
std::string Page(std::string_view message) {
  return "<!doctype html><html><head><meta charset=\"utf-8\"><title>Ardun AI</title><style>"
         "body{margin:0;background:#0d0b1a;color:#eee;font:16px system-ui,-apple-system,"
         "'Segoe UI',sans-serif}"
         "main{max-width:420px;margin:15vh auto;padding:0 20px;text-align:center}"
         "h1{color:#c4b5fd}"
         "</style></head><body><main><h1>Ardun AI</h1><p>" +
         std::string(message) + "</p></main></body></html>";
}

std::string First(const auth::Query& q, const char* k) {
  auto it = q.find(k);
  return it == q.end() ? std::string() : it->second;
}

constexpr std::array<std::string_view, 5> kProviders = {"google", "github", "azure", "apple",
                                                        "discord"};

}  // namespace

// Both sign-ins run through here: `start` builds the URL to open from the callback address and
// state, and `exchange` turns the checked callback query into a session reply. The exchange runs
// in the server's handler while this call blocks in Wait, which keeps the callers' captured
// references alive.
Result<User> Client::loopback(
    const Context& ctx,
    const std::function<std::string(const std::string& callback, const std::string& state)>& start,
    const std::function<Result<Reply>(const auth::Query&)>& exchange) {
  {
    // Test and set share one lock, so two callers can't both claim the flag. It is released before
    // the wait, so a second call fails at once instead of blocking.
    std::lock_guard l(mu_);
    if (signing_) return Error("sign-in already in progress — finish it in your browser");
    signing_ = true;
  }
  // Declared after the claim, so a refused call leaves the running sign-in's flag alone, while
  // every later return clears it.
  struct Clear {
    Client* c;
    ~Clear() {
      std::lock_guard l(c->mu_);
      c->signing_ = false;
    }
  } clear{this};

  const std::string state = auth::RandURL(24);
  auto slot = std::make_shared<auth::OneSlot<Result<User>>>();
  auto server = auth::CallbackServer::Start(
      [this, slot, state, &exchange](const auth::Query& q) {
        Result<User> outcome = Error("");
        // Checked before the state: a provider error ends the sign-in without an exchange, so no
        // match is needed.
        if (std::string err = First(q, "error"); !err.empty()) {
          std::string t(text::TrimSpace(First(q, "error_description") + " " + err));
          outcome = Error("sign-in was cancelled: " + std::string(utf8::CutBytes(t, 160)));
        } else if (!security::ConstantTimeEqual(First(q, "state"), state)) {
          outcome = Error("sign-in check failed (state mismatch) — please try again");
        } else if (auto r = exchange(q); !r) {
          outcome = r.error();
        } else {
          outcome = adopt(*r);
        }
        // Built before the outcome is moved into the slot. An error can quote the callback query,
        // hence the escaping.
        std::string page =
            Page(outcome ? "You're signed in to Ardun AI. You can close this tab and go back to "
                           "the app."
                         : "Sign-in didn't finish: " + auth::HTMLEscape(outcome.error().message()));
        slot->Offer(std::move(outcome));
        return page;
      },
      {{"Content-Security-Policy", "default-src 'none'; style-src 'unsafe-inline'"},
       {"Referrer-Policy", "no-referrer"}});
  if (!server) return server.error();
  if (!open_) return Error("cannot open browser");
  TRY(open_(start((*server)->CallbackURL(), state)));
  auto got = slot->Wait(ctx, SignInTimeout);
  // The server (and with it any callback still using `exchange`) ends here,
  // before the frame's state goes away.
  server->reset();
  // An empty `got` means no outcome arrived; a filled one can still hold the handler's error.
  if (!got) return Error("sign-in timed out");
  return *got;
}

Result<User> Client::SignInOAuth(const Context& ctx, std::string_view provider_in) {
  std::string provider(provider_in);
  if (std::find(kProviders.begin(), kProviders.end(), provider) == kProviders.end()) {
    return Error("unsupported sign-in provider");
  }
  if (key().empty()) return Error(std::string(kNotSetUp));
  // The verifier stays in this process until the token call; the browser's URL carries just the
  // challenge derived from it.
  const std::string verifier = auth::RandURL(48);
  const std::string challenge = auth::Challenge(verifier);
  return loopback(
      ctx,
      [&](const std::string& callback, const std::string& state) {
        // The state rides inside redirect_to, so it comes back as a parameter of the callback
        // itself.
        std::map<std::string, std::string> q{{"provider", provider},
                                             {"redirect_to", callback + "?state=" + state},
                                             {"code_challenge", challenge},
                                             {"code_challenge_method", "s256"}};
        if (provider == "azure") q["scopes"] = "email";
        return base() + "/auth/v1/authorize?" + auth::FormEncode(q);
      },
      [&](const auth::Query& q) -> Result<Reply> {
        std::string code = First(q, "code");
        if (code.empty()) return Error("no sign-in code returned");
        return authCall(ctx, "token?grant_type=pkce",
                        {{"auth_code", code}, {"code_verifier", verifier}});
      });
}

Result<User> Client::SignInBrowser(const Context& ctx) {
  if (key().empty()) return Error(std::string(kNotSetUp));
  return loopback(
      ctx,
      [&](const std::string& callback, const std::string& state) {
        // Cutting the 17-character prefix from a callback on port 49152 leaves "49152/callback",
        // and cutting the 9-character suffix leaves "49152". Both cuts rely on CallbackURL keeping
        // this exact form.
        std::string port = callback.substr(std::string_view("http://127.0.0.1:").size());
        port = port.substr(0, port.size() - std::string_view("/callback").size());
        return site() + "/signin.html?app=" + port + "&state=" + auth::QueryEscape(state);
      },
      [&](const auth::Query& q) -> Result<Reply> {
        std::string token = First(q, "refresh_token");
        // A token of 512 bytes passes and one of 513 is refused before the token request is sent.
        if (token.empty() || token.size() > 512) {
          return Error("no session returned from the website");
        }
        return authCall(ctx, "token?grant_type=refresh_token", {{"refresh_token", token}});
      });
}

}  // namespace ardun::cloud
