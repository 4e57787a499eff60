#include "tools/builtins.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <thread>

#include "platform/test_util.h"
#include "store/db.h"
#include "tools/fake_approver.h"

namespace ardun::tools {
namespace {

using namespace std::chrono_literals;

class BuiltinsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    // Tuesday 2026-03-10 14:07:09 UTC.
    clock_.Set(std::chrono::system_clock::time_point(std::chrono::seconds(1773151629)));
    auto db = store::DB::Open(":memory:", clock_);
    ASSERT_TRUE(db);
    db_ = std::move(*db);
    reg_ = std::make_unique<Registry>(db_.get(), clock_);
    env_.db = db_.get();
    env_.clock = &clock_;
    env_.notify = [this](const std::string& t, const std::string& b) {
      notes_seen_.push_back(t + "|" + b);
    };
    env_.open_url = [this](const std::string& url) -> Status {
      opened_.push_back(url);
      return Ok();
    };
    auto stores = RegisterBuiltins(*reg_, env_);
    ASSERT_TRUE(stores) << stores.error().message();
    stores_ = *stores;
  }

  Outcome Run(std::string_view name, Json args = Json::object(), std::string mode = "auto") {
    return reg_->Execute(Context::Background(), name, Args(std::move(args)),
                         ExecOptions{std::move(mode), "chat", &approver_});
  }

  FakeClock clock_;
  std::unique_ptr<store::DB> db_;
  std::unique_ptr<Registry> reg_;
  Env env_;
  Stores stores_;
  FakeApprover approver_;
  std::vector<std::string> notes_seen_;
  std::vector<std::string> opened_;
};

TEST_F(BuiltinsTest, RegistersTheTableWithItsTexts) {
  auto tools = reg_->List();
  std::vector<std::string> names;
  for (const auto& t : tools) names.push_back(t.name);
  EXPECT_EQ(names, (std::vector<std::string>{
                       "browser.open", "fs.delete", "fs.list", "fs.mkdir", "fs.move", "fs.read",
                       "fs.write", "math.eval", "notes.add", "notes.delete", "notes.list",
                       "reminders.add", "reminders.cancel", "reminders.list", "shell.exec",
                       "system.notify", "time.now", "web.fetch", "web.search"}));
  auto math = reg_->Get("math.eval");
  EXPECT_EQ(Json(*math).dump(),
            R"j({"name":"math.eval","description":"Evaluate an arithmetic expression safely.",)j"
            R"j("risk":"low","params":{"expr":"expression, e.g. (2+3)*sqrt(16)"},"category":"core"})j");
  EXPECT_EQ(Json(*reg_->Get("time.now"))["params"], Json::object());
  EXPECT_EQ(reg_->Get("notes.delete")->risk, "medium");
  EXPECT_EQ(reg_->Get("reminders.cancel")->risk, "medium");

  // A second call on existing tables replaces every tool.
  auto again = RegisterBuiltins(*reg_, env_);
  ASSERT_TRUE(again);
  EXPECT_EQ(reg_->List().size(), tools.size());
}

TEST_F(BuiltinsTest, TimeNowReadsTheLocalClock) {
  auto out = Run("time.now");
  ASSERT_FALSE(out.failed());
  EXPECT_EQ(out.result.output, "Tuesday, 10 March 2026 14:07:09 UTC");
  EXPECT_EQ(out.result.data.dump(),
            R"({"iso":"2026-03-10T14:07:09Z","unix":1773151629,"zone":"UTC"})");
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  out = Run("time.now");
  EXPECT_EQ(out.result.data["iso"], "2026-03-10T19:37:09+05:30");
  EXPECT_EQ(out.result.data["zone"], "IST");
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST_F(BuiltinsTest, MathEval) {
  auto out = Run("math.eval", {{"expr", "(2+3)*sqrt(16)"}});
  ASSERT_FALSE(out.failed());
  EXPECT_EQ(out.result.output, "20");
  EXPECT_EQ(out.result.data.get<double>(), 20.0);
  out = Run("math.eval", {{"expr", "1/0"}});
  ASSERT_TRUE(out.failed());
  EXPECT_EQ(out.error->message(), "division by zero");
}

TEST_F(BuiltinsTest, NotesThroughTheTools) {
  auto empty = Run("notes.list");
  EXPECT_EQ(empty.result.output, "No notes yet.");
  EXPECT_EQ(empty.result.data, Json::array());

  auto added = Run("notes.add", {{"body", "  buy   oat milk \n tomorrow "}});
  ASSERT_FALSE(added.failed());
  EXPECT_EQ(added.result.output, "Saved note \"buy oat milk tomorrow\"");
  std::string id = added.result.data["id"];

  std::string long_body(200, 'z');
  ASSERT_FALSE(Run("notes.add", {{"title", "long"}, {"body", long_body}}).failed());
  auto list = Run("notes.list", {{"query", "milk"}});
  EXPECT_EQ(list.result.output, "- buy oat milk tomorrow: buy oat milk tomorrow\n");
  auto all = Run("notes.list");
  EXPECT_NE(all.result.output.find("- long: " + std::string(160, 'z') + "…\n"), std::string::npos);

  auto del = Run("notes.delete", {{"id", id}});  // medium: allowed in auto mode
  ASSERT_FALSE(del.failed());
  EXPECT_EQ(del.result.output, "Deleted");
  del = Run("notes.delete", {{"id", id}});
  ASSERT_TRUE(del.failed());
  EXPECT_EQ(del.error->message(), "note not found");

  // In act mode the delete asks, naming the note.
  approver_.Answer("deny");
  (void)Run("notes.delete", {{"id", "n_1"}}, "act");
  ASSERT_EQ(approver_.Requests().size(), 1u);
  EXPECT_EQ(approver_.Requests()[0].summary, "Delete note n_1");
  EXPECT_EQ(approver_.Requests()[0].target, "n_1");
}

TEST_F(BuiltinsTest, RemindersThroughTheTools) {
  EXPECT_EQ(Run("reminders.list").result.output, "No upcoming reminders.");
  auto added = Run("reminders.add", {{"text", " stretch "}, {"when", "in 10 minutes"}});
  ASSERT_FALSE(added.failed()) << added.error->message();
  EXPECT_EQ(added.result.output, "Reminder set for Tue 10 Mar 14:17: stretch");
  EXPECT_EQ(added.result.data["at"], clock_.UnixMillis() + 600'000);
  ASSERT_FALSE(Run("reminders.add", {{"text", "call"}, {"when", "2026-03-11 09:05"}}).failed());

  EXPECT_EQ(Run("reminders.list").result.output,
            "- Tue 10 Mar 14:17 — stretch\n- Wed 11 Mar 09:05 — call\n");

  auto bad = Run("reminders.add", {{"text", "x"}, {"when", "someday"}});
  ASSERT_TRUE(bad.failed());
  EXPECT_EQ(bad.error->message(), "I couldn't understand the time \"someday\"");
  bad = Run("reminders.add", {{"when", "in 1 h"}});
  ASSERT_TRUE(bad.failed());
  EXPECT_EQ(bad.error->code(), "invalid_text");

  std::string id = added.result.data["id"];
  EXPECT_EQ(Run("reminders.cancel", {{"id", id}}).result.output, "Cancelled");
  EXPECT_EQ(Run("reminders.cancel", {{"id", id}}).error->message(), "no such reminder");

  // The store's notify hook is the environment's.
  clock_.Advance(24h);
  ASSERT_TRUE(stores_.reminders->Due(Context::Background(), clock_.Now()));
  EXPECT_EQ(notes_seen_, (std::vector<std::string>{"Reminder|call"}));
}

TEST_F(BuiltinsTest, SystemNotify) {
  EXPECT_EQ(Run("system.notify", {{"title", "  "}, {"body", " hi "}}).result.output, "Notified");
  ASSERT_FALSE(Run("system.notify", {{"title", " Tea "}, {"body", "ready"}}).failed());
  EXPECT_EQ(notes_seen_, (std::vector<std::string>{"Ardun| hi ", " Tea |ready"}));

  Env bare;
  bare.db = db_.get();
  Registry reg(nullptr);
  ASSERT_TRUE(RegisterBuiltins(reg, bare));
  auto out = reg.Execute(Context::Background(), "system.notify", {}, ExecOptions{"act", "t", nullptr});
  ASSERT_FALSE(out.failed());
  EXPECT_EQ(out.result.output, "Notified");
}

TEST_F(BuiltinsTest, BrowserOpenChecksTheURL) {
  struct Case {
    const char* url;
    const char* error;  // nullptr: opened
  };
  const Case cases[] = {
      {" https://example.com/a?b=1 ", nullptr},
      {"http://example.com:8080/", nullptr},
      {"https://user:pw@example.com/", "security: invalid_url: malformed URL"},
      {"https://@example.com/", "security: invalid_url: malformed URL"},
      {"https:///path", "security: invalid_url: malformed URL"},
      {"https://example.com:port/", "security: invalid_url: malformed URL"},
      {"file:///etc/passwd", "security: invalid_url: only http(s) links are allowed"},
      {"javascript:alert(1)", "security: invalid_url: only http(s) links are allowed"},
  };
  for (const auto& c : cases) {
    opened_.clear();
    auto out = Run("browser.open", {{"url", c.url}}, "auto");
    if (c.error) {
      ASSERT_TRUE(out.failed()) << c.url;
      EXPECT_EQ(out.error->message(), c.error) << c.url;
      EXPECT_TRUE(opened_.empty());
    } else {
      ASSERT_FALSE(out.failed()) << c.url << ": " << out.error->message();
      std::string trimmed = std::string(c.url);
      trimmed = trimmed.substr(trimmed.find_first_not_of(' '));
      trimmed = trimmed.substr(0, trimmed.find_last_not_of(' ') + 1);
      EXPECT_EQ(opened_, std::vector<std::string>{trimmed});
      EXPECT_EQ(out.result.output, "Opened " + trimmed);
    }
  }
  // The approval card names the host; an "always" grant covers that host only.
  approver_.Answer("always");
  ASSERT_FALSE(Run("browser.open", {{"url", "https://example.com:8080/x"}}, "act").failed());
  EXPECT_EQ(approver_.Requests().back().summary, "Open https://example.com:8080/x");
  EXPECT_EQ(reg_->Grants().at(0).scope, "example.com:8080");
  approver_.Answer("deny");
  EXPECT_FALSE(Run("browser.open", {{"url", "https://example.com:8080/y"}}, "act").failed());
  EXPECT_TRUE(Run("browser.open", {{"url", "https://other.example/"}}, "act").failed());
}

TEST_F(BuiltinsTest, BrowserOpenWithoutAnOpenerUsesTheDesktopHandler) {
  platform::testing::TempDir dir;
  const std::string log = dir.path() + "/args";
  // A stand-in for xdg-open that records its arguments (renamed into place, so
  // a half-written log is never read).
  std::ofstream(dir.path() + "/xdg-open") << "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > '" << log
                                          << ".tmp'\nmv '" << log << ".tmp' '" << log << "'\n";
  ::chmod((dir.path() + "/xdg-open").c_str(), 0755);
  platform::testing::ScopedEnv path("PATH", dir.path() + ":/usr/bin:/bin");

  Env env = env_;
  env.open_url = nullptr;
  Registry reg(db_.get(), clock_);
  ASSERT_TRUE(RegisterBuiltins(reg, env));
  auto out = reg.Execute(Context::Background(), "browser.open",
                         Args(Json{{"url", " https://example.com/a?b=$(id) "}}),
                         ExecOptions{"auto", "chat", &approver_});
  ASSERT_FALSE(out.failed()) << out.error->message();
  EXPECT_EQ(out.result.output, "Opened https://example.com/a?b=$(id)");
  std::string got;
  for (int i = 0; i < 500 && got.empty(); ++i) {  // up to 10 s on a loaded machine
    std::this_thread::sleep_for(20ms);
    std::ifstream in(log);
    std::getline(in, got, '\0');
  }
  EXPECT_EQ(got, "1\nhttps://example.com/a?b=$(id)\n");
}

TEST_F(BuiltinsTest, NoteToolsMaskKeysBeforeCuttingTheBody) {
  // The key sits across the 160-character cut of the list line: cut first, a
  // piece of it too short to be recognised would be shown.
  const std::string key = "sk-ant-api03-" + std::string(60, 'k');
  const std::string body = std::string(140, 'a') + " " + key + " tail";
  auto added = Run("notes.add", {{"body", body}});
  ASSERT_FALSE(added.failed());
  EXPECT_EQ(added.result.output.find("kkkk"), std::string::npos) << added.result.output;
  EXPECT_EQ(added.result.data["body"], std::string(140, 'a') + " [REDACTED] tail");

  auto list = Run("notes.list");
  ASSERT_FALSE(list.failed());
  EXPECT_EQ(list.result.output.find("kkkk"), std::string::npos) << list.result.output;
  EXPECT_NE(list.result.output.find("[REDACTED] tail"), std::string::npos) << list.result.output;
  EXPECT_EQ(list.result.data.dump().find("kkkk"), std::string::npos);

  // The title made from such a body holds no piece of the key either.
  auto titled = Run("notes.add", {{"body", "key " + key}});
  ASSERT_FALSE(titled.failed());
  EXPECT_EQ(titled.result.data["title"], "key [REDACTED]");
  // The store keeps what the user wrote.
  auto stored = stores_.notes->List(Context::Background(), "tail", 10);
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  EXPECT_EQ(stored->at(0).body, body);
}

TEST(HumanSizeTest, Boundaries) {
  struct Case {
    int64_t n;
    const char* want;
  };
  const Case cases[] = {
      {0, "0 B"},           {1023, "1023 B"},         {1024, "1.0 KB"},
      {1536, "1.5 KB"},     {1048575, "1024.0 KB"},   {1048576, "1.0 MB"},
      {1073741823, "1024.0 MB"}, {1073741824, "1.0 GB"}, {5368709120, "5.0 GB"},
  };
  for (const auto& c : cases) EXPECT_EQ(HumanSize(c.n), c.want) << c.n;
}

}  // namespace
}  // namespace ardun::tools
