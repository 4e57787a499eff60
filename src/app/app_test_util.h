// A temporary data folder and an App over it with test options: a fake clock,
// no key store, no desktop, a cheap PIN hash, and a sink that records events.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "app/app.h"

namespace ardun::app {

// Records every event the App sends, in arrival order.
class EventLog {
 public:
  EmitFunc Sink() {
    return [this](std::string_view name, const Json& payload) {
      std::lock_guard lock(mu_);
      events_.emplace_back(std::string(name), payload);
    };
  }
  std::vector<std::pair<std::string, Json>> All() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Names() const {
    std::vector<std::string> out;
    for (const auto& [n, p] : All()) out.push_back(n);
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  mutable std::mutex mu_;
  std::vector<std::pair<std::string, Json>> events_;
};

// Waits up to 30 s for `done`.
inline bool Eventually(const std::function<bool()>& done) {
  auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return done();
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/app_test.XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    dir_ = root_ + "/data";
  }
  void TearDown() override {
    app_.reset();
    std::filesystem::remove_all(root_);
  }

  Options TestOptions() {
    Options o;
    o.clock = &clock_;
    o.key_protector = [] { return std::unique_ptr<secrets::KeyProtector>(); };
    o.open_url = [](const std::string&) { return Status(Error("no desktop in tests")); };
    o.autostart_enabled = [this] { return autostart_; };
    o.set_autostart = [this](bool on) -> Status {
      if (autostart_fails_) return Error("autostart folder is read-only");
      autostart_ = on;
      return Ok();
    };
    o.pin_cost = 16;
    o.home = root_;
    return o;
  }

  App& Make(Options o) {
    auto a = App::New(dir_, std::move(o));
    if (!a) ADD_FAILURE() << a.error().message();
    app_ = std::move(*a);
    app_->SetEmitter(events_.Sink());
    return *app_;
  }
  App& Make() { return Make(TestOptions()); }

  // The newest audit rows first.
  std::vector<store::AuditEntry> Audit(store::DB& db) {
    auto rows = db.RecentAudit(100);
    EXPECT_TRUE(rows.has_value());
    return rows ? *rows : std::vector<store::AuditEntry>{};
  }

  FakeClock clock_;
  std::string root_, dir_;
  bool autostart_ = false;
  bool autostart_fails_ = false;
  EventLog events_;
  std::unique_ptr<App> app_;
};

}  // namespace ardun::app
