/*
 * Drives a Client through a session's whole life against a fake hosted project: sign-in, sign-up,
 * refresh, refusal and sign-out. The clock is moved by hand to let an access token run out, and
 * the project counts refresh requests, which is how a token served from memory is told from a
 * refreshed one. The vault and CurrentUser are checked side by side, because both must agree on
 * whether a session exists.
 */
#include "cloud/client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "cloud/test_util.h"

namespace ardun::cloud {
namespace {

using ::testing::HasSubstr;

using SessionTest = ProjectTest;

TEST_F(SessionTest, PasswordSignInStoresTheSessionInTheVaultOnly) {
  // The padded, mixed-case address must still reach Alice's account, and the user comes back with
  // it trimmed and in lower case.
  auto u = client.SignInPassword(Context::Background(), "  ALICE@Example.com ", "Passw0rd!");
  ASSERT_TRUE(u.has_value()) << u.error().message();
  EXPECT_EQ(u->id, alice);
  EXPECT_EQ(u->email, "alice@example.com");
  EXPECT_EQ(u->name, "Alice A");
  EXPECT_EQ(u->provider, "email");
  EXPECT_FALSE(vault.Get("cloud.refresh").empty());
  EXPECT_THAT(vault.Get("cloud.user"), HasSubstr(alice));
  // The refresh token has a vault key of its own and must not slip into the user record.
  EXPECT_THAT(vault.Get("cloud.user"), ::testing::Not(HasSubstr("rt_")));

  // A restart finds the user, and its first Token refreshes.
  auto again = Make(vault);
  ASSERT_TRUE(again->CurrentUser().has_value());
  // The access token is never stored, so a second client on the same vault starts without one and
  // spends exactly one refresh to get it.
  int before = project.RefreshRequests();
  ASSERT_TRUE(again->Token(Context::Background()).has_value());
  EXPECT_EQ(project.RefreshRequests(), before + 1);

  // The failure keeps the HTTP status beside the readable text, so a caller can show one and
  // branch on the other.
  auto bad = client.SignInPassword(Context::Background(), "alice@example.com", "nope");
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "Wrong email or password.");
  EXPECT_EQ(bad.error().status(), 400);
}

TEST_F(SessionTest, SignUpWaitingForConfirmationStoresNothing) {
  project.SetConfirmSignups(true);
  auto r = client.SignUp(Context::Background(), "New@Example.com", "Abcdefg1", " Newbie ");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  // Success with no user and the flag set: the account exists, but there is no session until the
  // address is confirmed.
  EXPECT_FALSE(r->first.has_value());
  EXPECT_TRUE(r->second);
  EXPECT_FALSE(vault.Has("cloud.refresh"));
  EXPECT_FALSE(client.CurrentUser().has_value());

  // The password is right here, so the refusal must name the missing confirmation and not a wrong
  // password.
  auto unconfirmed = client.SignInPassword(Context::Background(), "new@example.com", "Abcdefg1");
  EXPECT_EQ(unconfirmed.error().message(),
            "Please confirm your email first — check your inbox for the link from Ardun AI.");

  project.SetConfirmSignups(false);
  auto ok = client.SignUp(Context::Background(), "other@example.com", "Abcdefg1", "Other");
  ASSERT_TRUE(ok.has_value());
  ASSERT_TRUE(ok->first.has_value());
  EXPECT_EQ(ok->first->name, "Other");
  auto dup = client.SignUp(Context::Background(), "other@example.com", "Abcdefg1", "");
  EXPECT_EQ(dup.error().message(), "That email already has an account. Sign in instead.");
}

TEST_F(SessionTest, LocalChecksOfAddressesPasswordsAndKey) {
  struct Email {
    std::string text;
    bool ok;
  };
  // Forms with a display name or angle brackets are refused, as only the bare address may be sent.
  // The last entry is 250 + 5 = 255 characters and fails for its length.
  for (const Email& e : std::vector<Email>{{"a@b.co", true},
                                           {"first.last+tag@sub.example.org", true},
                                           {"Alice <alice@example.com>", false},
                                           {"<alice@example.com>", false},
                                           {"a@@b.co", false},
                                           {"a..b@c.co", false},
                                           {"nobody", false},
                                           {std::string(250, 'a') + "@b.co", false}}) {
    EXPECT_EQ(ValidEmail(e.text).has_value(), e.ok) << e.text;
  }
  struct Pass {
    std::string text;
    const char* err;  // nullptr: accepted
  };
  const char* kLen = "password must be 8–128 characters";
  const char* kMix = "password needs upper- and lower-case letters and a number";
  // Lengths sit on both sides of each limit: 7 fails and 8 passes, 2 + 126 = 128 passes and 2 +
  // 127 = 129 fails. The capital in "Äbcdefg1" is not ASCII, so it does not count as an upper-case
  // letter.
  for (const Pass& p : std::vector<Pass>{{"Abcdef1", kLen},
                                         {"Abcdefg1", nullptr},
                                         {"A1" + std::string(126, 'b'), nullptr},
                                         {"A1" + std::string(127, 'b'), kLen},
                                         {"abcdefg1", kMix},
                                         {"Äbcdefg1", kMix},
                                         {"Abcdefgh", kMix}}) {
    auto st = ValidPassword(p.text);
    if (p.err) {
      EXPECT_EQ(st.error().message(), p.err) << p.text;
    } else {
      EXPECT_TRUE(st.has_value()) << p.text;
    }
  }

  // A blank key of the user's leaves the built-in one; no key at all sends nothing.
  client.KeyFn = [] { return std::string("  \t"); };
  EXPECT_EQ(client.key(), fakes::FakeHostedProject::kKey);
  auth::MapVault v;
  // This client points at the running project, so a request sent in spite of the missing key would
  // show up in the list.
  Client keyless(v, nullptr, [this] { return Endpoints{project.URL(), "", project.URL()}; });
  project.server().ClearRequests();
  EXPECT_EQ(keyless.SignInPassword(Context::Background(), "a@b.co", "x").error().message(),
            kNotSetUp);
  EXPECT_TRUE(project.server().Requests().empty());
}

TEST_F(SessionTest, ConcurrentRefreshesShareOneRequest) {
  SignIn(client, "alice@example.com");
  clock.Advance(std::chrono::hours(2));
  // The slow answer keeps the first refresh open while the second call arrives and waits for it. A
  // second thread that starts later still finds a valid token, so the count is one either way.
  project.SetRefreshDelay(std::chrono::milliseconds(300));
  int before = project.RefreshRequests();
  auto a = std::async(std::launch::async, [&] { return client.Token(Context::Background()); });
  auto b = std::async(std::launch::async, [&] { return client.Token(Context::Background()); });
  auto ta = a.get(), tb = b.get();
  ASSERT_TRUE(ta.has_value() && tb.has_value());
  EXPECT_EQ(*ta, *tb);
  EXPECT_EQ(project.RefreshRequests(), before + 1);
}

TEST_F(SessionTest, ShortLivedTokensRefreshAtEveryUse) {
  // A token that lives 60 seconds counts as too near its end to be reused, so two calls cost two
  // refreshes without moving the clock.
  project.SetAccessTTL(60);
  SignIn(client, "alice@example.com");
  int before = project.RefreshRequests();
  ASSERT_TRUE(client.Token(Context::Background()).has_value());
  ASSERT_TRUE(client.Token(Context::Background()).has_value());
  EXPECT_EQ(project.RefreshRequests(), before + 2);
}

TEST_F(SessionTest, ARefusedRefreshAfterRotationKeepsTheNewerSession) {
  SignIn(client, "alice@example.com");
  clock.Advance(std::chrono::hours(2));
  // The delay holds back the refusal prepared below until the new sign-in has finished.
  project.SetRefreshDelay(std::chrono::milliseconds(800));
  project.FailNextRefresh(
      401, R"({"error":"invalid_grant","error_description":"Invalid Refresh Token"})");
  int before = project.RefreshRequests();
  auto stale = std::async(std::launch::async, [&] { return client.Token(Context::Background()); });
  // Waiting for the count to rise makes sure the old refresh token has been sent before the
  // sign-in replaces it.
  while (project.RefreshRequests() == before)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // While that refresh is on its way, a sign-in replaces the session.
  project.SetRefreshDelay(std::chrono::milliseconds(0));
  SignIn(client, "alice@example.com");
  // The 401 concerns a token that is no longer the current one, so the call must return the newer
  // session's token and leave the vault alone.
  auto tok = stale.get();
  ASSERT_TRUE(tok.has_value()) << tok.error().message();
  EXPECT_TRUE(client.CurrentUser().has_value());
  EXPECT_FALSE(vault.Get("cloud.refresh").empty());
}

TEST_F(SessionTest, RefreshRefusalsEndOrKeepTheSession) {
  SignIn(client, "alice@example.com");
  clock.Advance(std::chrono::hours(2));
  // A rate limit says nothing about the refresh token itself, so the session has to survive for a
  // later try.
  project.FailNextRefresh(429, R"({"message":"Request rate limit reached"})");
  auto limited = client.Token(Context::Background());
  EXPECT_EQ(limited.error().message(), "Too many attempts. Wait a minute and try again.");
  EXPECT_TRUE(client.CurrentUser().has_value());

  // Signed out elsewhere: the refresh token is refused and the session ends.
  project.RevokeUser(alice);
  auto dead = client.Token(Context::Background());
  EXPECT_EQ(dead.error().message(), kSignInFirst);
  // User and token go together: a restart reads both vault keys, and a leftover user would look
  // signed in.
  EXPECT_FALSE(client.CurrentUser().has_value());
  EXPECT_FALSE(vault.Has("cloud.refresh"));
  EXPECT_FALSE(vault.Has("cloud.user"));
}

TEST_F(SessionTest, SignOutLogsOutAndOfflineStillClearsTheVault) {
  SignIn(client, "alice@example.com");
  std::string refresh = vault.Get("cloud.refresh");
  ASSERT_TRUE(client.SignOut(Context::Background()).has_value());
  EXPECT_FALSE(vault.Has("cloud.refresh"));
  EXPECT_EQ(project.server().RequestsTo("/auth/v1/logout").size(), 1u);
  EXPECT_EQ(client.Token(Context::Background()).error().message(), kSignInFirst);

  SignIn(client, "alice@example.com");
  clock.Advance(std::chrono::hours(2));
  // With the access token expired and the project stopped, neither a refresh nor a logout request
  // can succeed. The sign-out must report success all the same and leave nothing behind.
  project.Stop();
  ASSERT_TRUE(client.SignOut(Context::Background()).has_value());
  EXPECT_FALSE(vault.Has("cloud.refresh"));
  EXPECT_FALSE(vault.Has("cloud.user"));
  EXPECT_FALSE(client.CurrentUser().has_value());
  auto net = client.SignInPassword(Context::Background(), "alice@example.com", "Passw0rd!");
  // Only the prefix is compared, since the rest of the text depends on the network error.
  EXPECT_THAT(net.error().message(), HasSubstr("can't reach Ardun Cloud: "));
}

}  // namespace
}  // namespace ardun::cloud
