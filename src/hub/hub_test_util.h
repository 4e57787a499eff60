// A hub over a private in-memory database, an in-memory vault and a fake
// clock, with the loopback Telegram and Graph fakes ready to be configured.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "hub/hub.h"
#include "messaging_fakes.h"
#include "store/db.h"

namespace ardun::hub {

// Secrets in a map; `fail_sets` makes every write fail as a broken vault does.
class MapVault final : public Vault {
 public:
  std::string Get(std::string_view name) override {
    std::lock_guard lock(mu_);
    auto it = m_.find(std::string(name));
    return it == m_.end() ? "" : it->second;
  }
  ardun::Status Set(std::string_view name, std::string_view value) override {
    std::lock_guard lock(mu_);
    if (fail_sets) return Error("vault: unavailable");
    if (value.empty()) {
      m_.erase(std::string(name));
    } else {
      m_[std::string(name)] = std::string(value);
    }
    return Ok();
  }
  ardun::Status Delete(std::string_view name) override {
    std::lock_guard lock(mu_);
    m_.erase(std::string(name));
    return Ok();
  }
  bool Has(std::string_view name) override { return !Get(name).empty(); }
  bool fail_sets = false;

 private:
  std::mutex mu_;
  std::map<std::string, std::string> m_;
};

// Valid tokens of shapes the shared redactor does not know (a longer bot
// token, a Cloud API token without Meta's prefix), so that only the hub's own
// masking keeps them out of error texts.
inline constexpr char kBotToken[] = "123456789:AAbbCCddEEffGGhhIIjjKKllMMnnOOppQQrrSSttU";
inline constexpr char kWAToken[] = "WAcloudApiToken0123456789abcdef";

// Waits up to 30 s for `done`.
inline bool Eventually(const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

class HubTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = store::DB::Open(":memory:", clock_);
    ASSERT_TRUE(db.has_value());
    db_ = std::move(*db);
    ASSERT_TRUE(tg_.Start());
    ASSERT_TRUE(graph_.Start());
    tg_.hold_ms = 200;
  }
  void TearDown() override {
    hub_.reset();
    tg_.Stop();
    graph_.Stop();
  }

  Options Opts() {
    Options o;
    o.clock = &clock_;
    o.telegram_api = tg_.URL();
    o.graph_api = graph_.URL();
    return o;
  }
  Hub& Make(Options o) {
    hub_.reset();
    auto h = Hub::New(*db_, vault_, std::move(o));
    EXPECT_TRUE(h.has_value());
    hub_ = std::move(*h);
    hub_->OnEvent = [this](const HubMessage& m) {
      std::lock_guard lock(mu_);
      events_.push_back(m);
    };
    return *hub_;
  }
  Hub& Make() { return Make(Opts()); }
  void ConfigureBoth() {
    ASSERT_TRUE(hub_->Configure("telegram", kBotToken, "").has_value());
    ASSERT_TRUE(hub_->Configure("whatsapp", kWAToken, "1098765432").has_value());
  }
  std::vector<HubMessage> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::optional<Contact> ByAddress(const std::string& address) {
    for (const auto& c : hub_->List()) {
      if (c.Address == address) return c;
    }
    return std::nullopt;
  }
  int64_t Rows() { return db_->QueryRow("SELECT COUNT(*) FROM hub_messages")->Int(0); }

  FakeClock clock_;
  std::unique_ptr<store::DB> db_;
  MapVault vault_;
  fakes::FakeTelegram tg_{kBotToken};
  fakes::FakeGraph graph_{kWAToken};
  std::unique_ptr<Hub> hub_;
  std::mutex mu_;
  std::vector<HubMessage> events_;
};

}  // namespace ardun::hub
