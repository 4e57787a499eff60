// A temporary data folder with a database and a vault, and an engine over
// them whose callbacks record what they were given.
#pragma once

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <mutex>
#include <string>
#include <vector>

#include "automation/engine.h"
#include "base/clock.h"
#include "secrets/vault.h"
#include "store/db.h"

namespace ardun::automation {

struct ToolCall {
  std::string tool;
  Json args;
  std::string mode;
};

// The callbacks append to calls_, notes_ and prompts_ under mu_. prompts_ has no locking reader
// like Calls(), so a test that reads it while the engine may still run must take mu_ itself.
class EngineFixture : public ::testing::Test {
 protected:
  // The order matters: the vault is opened over the database, and the engine takes pointers to
  // both.
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ardun-auto-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    auto db = store::DB::Open(dir_ + "/ardun.db", clock_);
    ASSERT_TRUE(db) << db.error().message();
    db_ = std::move(*db);
    auto v = secrets::Vault::Open(*db_, dir_, nullptr);
    ASSERT_TRUE(v) << v.error().message();
    vault_ = std::move(*v);
    Open();
  }
  void TearDown() override {
    // The engine goes first because it was given raw pointers to the vault and the database; the
    // folder goes last, after their owners are gone.
    engine_.reset();
    vault_.reset();
    db_.reset();
    std::filesystem::remove_all(dir_);
  }
  // (Re)makes the engine over the same database, as a restart would.
  void Open() {
    // The old engine is gone before the new one is made, so the two never share the database. The
    // recorded calls are kept across this.
    engine_.reset();
    Executor ex;
    ex.Tool = [this](const Context& ctx, const std::string& tool, const Json& args,
                     const std::string& mode) -> Result<std::string> {
      {
        // The lock ends before the hook runs, so a hook may wait or call Calls() without a
        // deadlock.
        std::lock_guard l(mu_);
        calls_.push_back({tool, args, mode});
      }
      if (tool_hook_) return tool_hook_(ctx, tool, args);
      return "out:" + tool;
    };
    ex.Prompt = [this](const Context&, const std::string& text, const std::string&,
                       bool outside) -> Result<std::string> {
      std::lock_guard l(mu_);
      prompts_.push_back({text, outside});
      return std::string("reply");
    };
    ex.Notify = [this](const std::string& title, const std::string& body) {
      std::lock_guard l(mu_);
      notes_.push_back(title + "|" + body);
    };
    ex.ResolvePath = [](const std::string& p) -> Result<std::string> {
      if (p.find("..") != std::string::npos) return Error("security: path_outside: no");
      return p;
    };
    EngineOptions o;
    o.clock = &clock_;
    o.stop_wait = std::chrono::seconds(5);
    engine_ = std::make_unique<Engine>(db_.get(), vault_.get(), ex, o);
  }
  std::vector<ToolCall> Calls() {
    std::lock_guard l(mu_);
    return calls_;
  }
  std::vector<std::string> Notes() {
    std::lock_guard l(mu_);
    return notes_;
  }
  static Action Notify(std::string title, std::string body = "") {
    Action a;
    a.type = "notify";
    a.title = std::move(title);
    a.body = std::move(body);
    return a;
  }
  static Action ToolAction(std::string tool, Json args) {
    Action a;
    a.type = "tool";
    a.tool = std::move(tool);
    a.args = std::move(args);
    return a;
  }
  // Leaves id and mode empty. A type that needs more, such as "time" with its schedule, must be
  // completed by the test.
  static Rule MakeRule(std::string type, std::vector<Action> actions = {Notify("hi")}) {
    Rule r;
    r.name = "rule";
    r.enabled = true;
    r.trigger.type = std::move(type);
    r.actions = std::move(actions);
    return r;
  }
  Rule SaveOK(Rule r) {
    auto s = engine_->Save(std::move(r));
    // EXPECT and not ASSERT, which cannot be used in a function that returns a value; after a
    // failure the caller gets an empty rule.
    EXPECT_TRUE(s) << s.error().message();
    return s.value_or(Rule{});
  }

  FakeClock clock_;
  std::string dir_;
  std::unique_ptr<store::DB> db_;
  std::unique_ptr<secrets::Vault> vault_;
  std::unique_ptr<Engine> engine_;
  std::function<Result<std::string>(const Context&, const std::string&, const Json&)> tool_hook_;
  std::mutex mu_;
  std::vector<ToolCall> calls_;
  std::vector<std::string> notes_;
  std::vector<std::pair<std::string, bool>> prompts_;  // text, outside
};

// Sets the process's time zone for one test and restores it after.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    // The old value is copied, since setenv may overwrite what getenv returned. had_ keeps an
    // unset TZ apart from an empty one, so that each is restored as it was.
    if (const char* old = getenv("TZ")) old_ = old, had_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~ScopedTZ() {
    if (had_) {
      setenv("TZ", old_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string old_;
  bool had_ = false;
};

}  // namespace ardun::automation
