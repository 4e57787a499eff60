/*
 * Tests the Google sign-in from the opened address to the stored session, using a fake Google
 * server, a scripted browser and a clock that moves only when told. The browser stub can alter the
 * callback address or stay idle, which produces refusals, forged callbacks, timeouts and
 * cancellation. Several services can share one vault, and that is how a restart is imitated.
 * Checks cover the returned messages, the vault's contents, the pages shown and the number of
 * token requests.
 */
#include "auth/google.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <httplib.h>

#include <future>

#include "account_fakes.h"
#include "auth/test_vault.h"

namespace ardun::auth {
namespace {

using ::testing::HasSubstr;

class GoogleTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(google.Start());
    ASSERT_TRUE(svc.SetClient(fakes::FakeGoogle::kClientID, "").has_value());
  }
  GoogleEndpoints EP() { return {google.URL(), google.URL(), google.URL(), google.URL()}; }
  // Builds a service on the shared vault, clock and browser. A second call gives one with empty
  // memory but the same stored session, as after a restart.
  std::unique_ptr<AuthService> Make() {
    auto s = std::make_unique<AuthService>(
        vault,
        [this](const std::string& url) {
          browser.Open(url);
          return Ok();
        },
        clock);
    // The URL is read at each request and not now, so Make can run during member construction,
    // before SetUp has started the server.
    s->EndpointsFn = [this] { return EP(); };
    return s;
  }

  // The order is needed: Make uses the vault, clock and browser, so the service must be declared
  // after them, and svc after the pointer it refers to.
  fakes::FakeGoogle google;
  MapVault vault;
  FakeClock clock;
  fakes::BrowserStub browser;
  std::unique_ptr<AuthService> owned = Make();
  AuthService& svc = *owned;
};

TEST_F(GoogleTest, SignInWithPKCEStoresTheSessionAndReusesTheAccessToken) {
  auto u = svc.SignIn(Context::Background());
  ASSERT_TRUE(u.has_value()) << u.error().message();
  EXPECT_EQ(u->Email, "user@example.com");
  EXPECT_EQ(svc.CurrentUser()->Sub, "1001");
  EXPECT_FALSE(vault.Get("google.refresh").empty());
  EXPECT_THAT(vault.Get("google.user"), HasSubstr("user@example.com"));

  // The authorization address asks for offline access to the app-data folder
  // with an S256 challenge; the fake only exchanged the code because the
  // verifier matched it.
  std::string url = browser.Opened().at(0);
  EXPECT_THAT(url, HasSubstr("code_challenge_method=S256"));
  EXPECT_THAT(url, HasSubstr("access_type=offline"));
  EXPECT_THAT(url, HasSubstr("drive.appdata"));
  browser.Join();
  // The entity &#39; is the escaped apostrophe, which shows that the message passed through
  // HTMLEscape.
  EXPECT_THAT(browser.Pages().at(0), HasSubstr("You&#39;re signed in to Ardun AI"));

  // 3600 s tokens are used for 3540 s, then refreshed once.
  int before = google.TokenRequests();
  // At 3539 s the token has one second left and is reused; two more seconds reach 3541 s, past the
  // 3540 s limit, and cause one refresh.
  clock.Advance(std::chrono::seconds(3539));
  ASSERT_TRUE(svc.Token(Context::Background()).has_value());
  EXPECT_EQ(google.TokenRequests(), before);
  clock.Advance(std::chrono::seconds(2));
  ASSERT_TRUE(svc.Token(Context::Background()).has_value());
  EXPECT_EQ(google.TokenRequests(), before + 1);

  // A restart brings the user back from the vault at once.
  auto again = Make();
  ASSERT_TRUE(again->CurrentUser().has_value());
  EXPECT_EQ(again->CurrentUser()->Email, "user@example.com");
}

TEST_F(GoogleTest, CallbackFailuresEndTheSignInWithTheirText) {
  // Puts the error in front of the original query, so the genuine state is kept and the callback
  // is accepted as the answer to this sign-in.
  browser.Tamper = [](std::string url) {
    return url.substr(0, url.find('?')) + "?error=access_denied&" + url.substr(url.find('?') + 1);
  };
  auto u = svc.SignIn(Context::Background());
  ASSERT_FALSE(u.has_value());
  EXPECT_EQ(u.error().message(), "Google sign-in was cancelled: access_denied");
  EXPECT_FALSE(svc.CurrentUser().has_value());
  browser.Join();
  EXPECT_THAT(browser.Pages().at(0), HasSubstr("Sign-in failed: Google sign-in was cancelled"));
}

// Callbacks that are not Google's answer to this sign-in (another program or
// a page guessing at the port) neither end nor spoil it.
TEST_F(GoogleTest, ForgedCallbacksAreIgnoredAndTheSignInGoesOn) {
  std::vector<std::pair<int, std::string>> forged;
  // The forged requests are sent while SignIn is waiting. Returning the address unchanged then
  // lets the genuine callback follow and finish the sign-in.
  browser.Tamper = [&](std::string url) {
    const std::string base = url.substr(0, url.find('?'));
    forged.push_back(fakes::BrowserStub::Get(base + "?state=forged&code=abc"));
    forged.push_back(fakes::BrowserStub::Get(base + "?code=abc"));
    forged.push_back(fakes::BrowserStub::Get(base + "?error=access_denied"));
    // The right query through another host name.
    const std::string hostport = base.substr(7, base.find('/', 7) - 7);
    const int port = std::stoi(hostport.substr(hostport.find(':') + 1));
    httplib::Client c("127.0.0.1", port);
    // The connection goes to loopback and the query is the genuine one; only the Host header
    // differs, so the refusal can come from nothing else.
    auto r = c.Get(url.substr(url.find("/callback")), {{"Host", "evil.example:" + std::to_string(port)}});
    // A request without any response is recorded as status 0, which the expectations below would
    // reject.
    forged.emplace_back(r ? r->status : 0, r ? r->body : "");
    return url;
  };
  auto u = svc.SignIn(Context::Background());
  ASSERT_TRUE(u.has_value()) << u.error().message();
  EXPECT_EQ(u->Email, "user@example.com");
  browser.Join();
  ASSERT_EQ(forged.size(), 4u);
  // The first three lack the right state and get the explanatory page with status 200. The fourth
  // is refused with 403, so it is checked separately.
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(forged[i].first, 200) << i;
    EXPECT_THAT(forged[i].second, HasSubstr("does not belong to the sign-in")) << i;
  }
  EXPECT_EQ(forged[3], (std::pair<int, std::string>{403, "forbidden host\n"}));
}

TEST_F(GoogleTest, OneSignInAtATimeAndATimeOutClosesThePort) {
  browser.Idle = true;
  // The timeout must leave room for the second SignIn and the 404 request below, which both have
  // to happen while the first sign-in still waits.
  svc.SignInTimeout = std::chrono::milliseconds(1500);
  std::promise<Result<User>> first;
  // SignIn blocks until its timeout, so it needs its own thread. Once the browser has been handed
  // an address, the in-progress flag is certainly set and the second call cannot win the race.
  std::thread t([&] { first.set_value(svc.SignIn(Context::Background())); });
  while (browser.Opened().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));

  auto second = svc.SignIn(Context::Background());
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().message(), "sign-in already in progress");

  // Another path of the loopback server is not the callback.
  std::string url = browser.Opened().at(0);
  // 13 is the length of "redirect_uri=", so the position is that of the value itself.
  auto at = url.find("redirect_uri=") + 13;
  std::string callback =
      fakes::PercentDecode(url.substr(at, url.find('&', at) - at));  // http://127.0.0.1:P/callback
  // Dropping 9 characters removes "/callback" and leaves the server's origin.
  std::string root = callback.substr(0, callback.size() - 9) + "/";
  EXPECT_EQ(fakes::BrowserStub::Get(root),
            (std::pair<int, std::string>{404, "404 page not found\n"}));

  // This blocks until the first sign-in has given up, so the port check below runs after the
  // server was released.
  auto r = first.get_future().get();
  t.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "sign-in timed out");
  EXPECT_EQ(fakes::BrowserStub::Get(callback).first, 0) << "the loopback port must be closed";
}

// The default timeout of 300 s stays in force, so only the cancellation can end the wait early.
// The error must then be the context's own and not the timeout text.
TEST_F(GoogleTest, AnEndedContextEndsTheWait) {
  browser.Idle = true;
  Context ctx = Context::Background().WithCancel();
  std::thread t([&] {
    while (browser.Opened().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ctx.Cancel();
  });
  auto r = svc.SignIn(ctx);
  t.join();
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsCanceled(r.error()));
}

TEST_F(GoogleTest, SignOutRevokesAndForgets) {
  ASSERT_TRUE(svc.SignIn(Context::Background()).has_value());
  // Copied before SignOut, which deletes it from the vault, so that the fake can be asked about it
  // afterwards.
  std::string refresh = vault.Get("google.refresh");
  ASSERT_TRUE(svc.SignOut(Context::Background()).has_value());
  EXPECT_TRUE(google.Revoked(refresh));
  EXPECT_FALSE(vault.Has("google.refresh"));
  EXPECT_FALSE(vault.Has("google.user"));
  EXPECT_TRUE(vault.Has("google.client_id"));
  EXPECT_FALSE(svc.CurrentUser().has_value());
  auto tok = svc.Token(Context::Background());
  ASSERT_FALSE(tok.has_value());
  EXPECT_EQ(tok.error().message(), "not signed in to Google");
  // Never signed in (and nothing to revoke): still fine.
  EXPECT_TRUE(svc.SignOut(Context::Background()).has_value());
}

TEST_F(GoogleTest, RefreshRefusalsAndClientChecks) {
  ASSERT_TRUE(svc.SignIn(Context::Background()).has_value());
  // Two hours is well past the 3540 s of use, so Token has to send a refresh request, and that is
  // the one the fake refuses.
  clock.Advance(std::chrono::hours(2));
  google.FailNextToken("invalid_grant");
  auto tok = svc.Token(Context::Background());
  ASSERT_FALSE(tok.has_value());
  EXPECT_EQ(tok.error().message(), "Google token error: invalid_grant refused");
  // The refresh token was part of the refused request and must not show up in the error text.
  EXPECT_THAT(tok.error().message(), ::testing::Not(HasSubstr(vault.Get("google.refresh"))));

  // The suffix has 27 characters, so 174 letters in front make 201 bytes, one too many. Dropping
  // the first letter below gives exactly 200, which is accepted.
  std::string long_id =
      std::string(201 - kClientIDSuffix.size(), 'a') + std::string(kClientIDSuffix);
  auto st = svc.SetClient(long_id, "");
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "client ID should end with .apps.googleusercontent.com");
  EXPECT_TRUE(svc.SetClient(long_id.substr(1), " sec ").has_value());
  // The surrounding spaces were trimmed before the secret was stored.
  EXPECT_EQ(vault.Get("google.client_secret"), "sec");

  MapVault empty;
  // Without a browser function SignIn could not succeed either, but the client ID is checked first
  // and decides the message.
  AuthService none(empty, nullptr);
  EXPECT_FALSE(none.Configured());
  EXPECT_EQ(none.SignIn(Context::Background()).error().message(),
            "add your Google OAuth client ID in Settings → Account first");
}

}  // namespace
}  // namespace ardun::auth
