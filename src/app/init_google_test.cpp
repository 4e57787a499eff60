/*
 * Checks the account part of the start record over a full Google sign-in and sign-out. The App
 * talks to a local fake through patched addresses, and the URL it wants opened goes to a browser
 * stub, so no real account or browser takes part.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "account_fakes.h"
#include "app/api.h"
#include "app/api_test_util.h"

namespace ardun::app {
namespace {

// An App whose Google addresses point at the Google fake, with the browser
// stand-in as the system's opener.
class InitGoogleTest : public APIFixture {
 protected:
  void SetUp() override {
    // Calls the base AppTest setup directly because this fixture builds its App itself, with its
    // own open_url.
    AppTest::SetUp();
    // The fake must be running before its URL is written into the settings below.
    ASSERT_TRUE(google.Start());
    Options o = TestOptions();
    o.open_url = [this](const std::string& url) {
      browser.Open(url);
      return Ok();
    };
    MakeAPI(std::move(o));
    Json patch = {{"googleAuthUrl", google.URL()},
                  {"googleTokenUrl", google.URL()},
                  {"googleUserinfoUrl", google.URL()},
                  {"googleApiUrl", google.URL()}};
    ASSERT_TRUE(app_->Settings->Patch(json::Dump(patch)).has_value());
  }

  fakes::FakeGoogle google;
  fakes::BrowserStub browser;
};

TEST_F(InitGoogleTest, StartRecordNamesTheSignedInGoogleAccount) {
  Json st = Call("Init").result;
  // Before a client id is set, the record has a null user and googleReady is false.
  EXPECT_TRUE(st["user"].is_null());
  EXPECT_FALSE(st["googleReady"].get<bool>());

  ASSERT_EQ(Call("GoogleSetClient", {fakes::FakeGoogle::kClientID, ""}).error, "");
  ASSERT_EQ(Call("GoogleSignIn").error, "");
  st = Call("Init").result;
  EXPECT_TRUE(st["googleReady"].get<bool>());
  EXPECT_EQ(st["user"]["email"], "user@example.com");
  EXPECT_EQ(st["user"]["name"], "Test User");

  ASSERT_EQ(Call("GoogleSignOut").error, "");
  EXPECT_TRUE(Call("Init").result["user"].is_null());
}

}  // namespace
}  // namespace ardun::app
