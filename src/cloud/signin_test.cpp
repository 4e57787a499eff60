#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <future>

#include "cloud/client.h"
#include "cloud/test_util.h"

namespace ardun::cloud {
namespace {

using ::testing::HasSubstr;

using BrowserSignInTest = ProjectTest;

// Swaps the whole query and keeps the part before it; a URL without '?' is kept in full, as find
// then gives npos.
std::string Callback(const std::string& url, const std::string& query) {
  return url.substr(0, url.find('?')) + query;
}

TEST_F(BrowserSignInTest, ProviderSignInWithPKCE) {
  project.SetBrowserUser(bob);
  auto u = client.SignInOAuth(Context::Background(), "azure");
  ASSERT_TRUE(u.has_value()) << u.error().message();
  EXPECT_EQ(u->id, bob);
  EXPECT_FALSE(vault.Get("cloud.refresh").empty());
  std::string url = browser.Opened().at(0);
  // The query is encoded from a sorted map, so code_challenge comes first and provider directly
  // follows code_challenge_method.
  EXPECT_THAT(url, HasSubstr("/auth/v1/authorize?code_challenge="));
  EXPECT_THAT(url, HasSubstr("code_challenge_method=s256&provider=azure"));
  EXPECT_THAT(url, HasSubstr("&scopes=email"));
  // The handler offers its outcome before it returns the page, so the sign-in can finish before
  // the browser has its answer.
  browser.Join();
  EXPECT_THAT(browser.Pages().at(0), HasSubstr("You're signed in to Ardun AI."));

  auto bad = client.SignInOAuth(Context::Background(), "Google");
  EXPECT_EQ(bad.error().message(), "unsupported sign-in provider");
}

TEST_F(BrowserSignInTest, WebsiteSignIn) {
  auto u = client.SignInBrowser(Context::Background());
  ASSERT_TRUE(u.has_value()) << u.error().message();
  EXPECT_EQ(u->id, alice);
  EXPECT_THAT(browser.Opened().at(0), HasSubstr("/signin.html?app="));

  // The real state is kept so that the token, one byte over the 512 limit, is the sole reason for
  // refusal.
  browser.Tamper = [](std::string url) {
    auto st = url.find("state=");
    std::string state = url.substr(st, url.find('&', st) - st);
    return Callback(url, "?" + state + "&refresh_token=" + std::string(513, 'r'));
  };
  auto long_token = client.SignInBrowser(Context::Background());
  EXPECT_EQ(long_token.error().message(), "no session returned from the website");
}

TEST_F(BrowserSignInTest, CallbackRefusals) {
  struct Case {
    const char* name;
    std::string query;
    std::string want;
  };
  // The last case has no state either, yet reports a cancellation because the error is looked at
  // first. Its caller gets the decoded markup, while the page checks below expect it escaped.
  for (const Case& c : std::vector<Case>{
           {"no state", "?code=abc", "sign-in check failed (state mismatch) — please try again"},
           {"other state", "?state=zzz&code=abc",
            "sign-in check failed (state mismatch) — please try again"},
           {"cancelled with markup", "?error=%3Cb%3Ebad%3C%2Fb%3E&error_description=User+said+no",
            "sign-in was cancelled: User said no <b>bad</b>"},
       }) {
    SCOPED_TRACE(c.name);
    browser.Tamper = [q = c.query](std::string url) { return Callback(url, q); };
    auto u = client.SignInOAuth(Context::Background(), "github");
    ASSERT_FALSE(u.has_value());
    EXPECT_EQ(u.error().message(), c.want);
  }
  browser.Join();
  auto pages = browser.Pages();
  EXPECT_THAT(pages.at(0), HasSubstr("Sign-in didn't finish: sign-in check failed"));
  EXPECT_THAT(pages.at(2), HasSubstr("&lt;b&gt;bad&lt;/b&gt;"));
  EXPECT_THAT(pages.at(2), ::testing::Not(HasSubstr("<b>bad")));
  EXPECT_FALSE(client.CurrentUser().has_value());
}

TEST_F(BrowserSignInTest, OneFrameAtATimeUntilItTimesOut) {
  browser.Idle = true;
  client.SignInTimeout = std::chrono::milliseconds(1200);
  auto first =
      std::async(std::launch::async, [&] { return client.SignInBrowser(Context::Background()); });
  while (browser.Opened().empty()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  // An opened URL proves the first sign-in holds the flag, so this one is refused without waiting.
  EXPECT_EQ(client.SignInOAuth(Context::Background(), "google").error().message(),
            "sign-in already in progress — finish it in your browser");
  std::string url = browser.Opened().at(0);
  auto app = url.find("app=") + 4;
  std::string port = url.substr(app, url.find('&', app) - app);
  // A request to another path gets 404 and doesn't use up the sign-in, which goes on to time out.
  EXPECT_EQ(fakes::BrowserStub::Get("http://127.0.0.1:" + port + "/").first, 404);
  auto r = first.get();
  EXPECT_EQ(r.error().message(), "sign-in timed out");
  // The server is reset before the sign-in returns, so even the callback path no longer gets an
  // HTTP status.
  EXPECT_EQ(fakes::BrowserStub::Get("http://127.0.0.1:" + port + "/callback").first, 0);

  // The frame is free again.
  browser.Idle = false;
  EXPECT_TRUE(client.SignInBrowser(Context::Background()).has_value());
}

}  // namespace
}  // namespace ardun::cloud
