// The hosted-project fixture of the account tests: the loopback fake, a
// browser stand-in and clients over vaults in memory.
#pragma once

#include <gtest/gtest.h>

#include <memory>

#include "account_fakes.h"
#include "auth/test_vault.h"
#include "cloud/client.h"

namespace ardun::cloud {

class ProjectTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(project.Start());
    alice = project.AddUser("alice@example.com", "Passw0rd!", "Alice A");
    bob = project.AddUser("bob@example.com", "Passw0rd!", "Bob B");
  }
  std::unique_ptr<Client> Make(auth::MapVault& v) {
    // The lambdas capture the fixture, so a client must not outlive it. The endpoints are a
    // callback because `owned` is built before SetUp starts the project.
    auto c = std::make_unique<Client>(
        v,
        [this](const std::string& url) {
          browser.Open(url);
          return Ok();
        },
        [this] {
          return Endpoints{project.URL(), fakes::FakeHostedProject::kKey, project.URL()};
        },
        clock);
    return c;
  }
  // Works for both users, who share this password. A failed ASSERT leaves just this helper, not
  // the calling test.
  void SignIn(Client& c, const std::string& email) {
    auto u = c.SignInPassword(Context::Background(), email, "Passw0rd!");
    ASSERT_TRUE(u.has_value()) << u.error().message();
  }

  fakes::FakeHostedProject project;
  fakes::BrowserStub browser;
  FakeClock clock{std::chrono::system_clock::now()};
  std::string alice, bob;
  auth::MapVault vault;
  // Kept below the project, browser, clock and vault: members are built in this order and
  // destroyed in reverse, so the client goes first.
  std::unique_ptr<Client> owned = Make(vault);
  Client& client = *owned;
};

}  // namespace ardun::cloud
