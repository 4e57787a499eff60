/*
 * Exercises the connector manager from validation to shutdown, and the free functions for slugs,
 * argument lines and JSON requests. The fixture joins an in-memory database, a tool registry, a
 * map-backed vault and a manager; calling Open again replaces just the manager, which acts as a
 * restart over the same stored records. MCP tests start a real child process, whose arguments
 * choose how it misbehaves. Saves activate on the calling thread, so most tests read the result
 * directly, and those with work on other threads or in other processes poll with Eventually.
 */
#include "platform/test_util.h"
#include "integrations/manager.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fake_server.h"
#include "integrations/bridge.h"
#include "store/db.h"
#include "tools/registry.h"

namespace ardun::integrations {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Stands in for the program's vault. It locks because activations started by ActivateAll may read
// secrets from several threads at once.
class MemVault : public Vault {
 public:
  std::string Get(std::string_view name) override {
    std::lock_guard lock(mu_);
    auto it = m_.find(std::string(name));
    return it == m_.end() ? "" : it->second;
  }
  Status Set(std::string_view name, std::string_view value) override {
    // Gives the tests a way to make the vault refuse: 16384 bytes fit, 16385 do not.
    if (value.size() > 16384) return Error("secret too long");
    std::lock_guard lock(mu_);
    m_[std::string(name)] = std::string(value);
    return Ok();
  }
  Status Delete(std::string_view name) override {
    std::lock_guard lock(mu_);
    m_.erase(std::string(name));
    return Ok();
  }
  bool Has(std::string_view name) override {
    std::lock_guard lock(mu_);
    return m_.contains(std::string(name));
  }

 private:
  std::mutex mu_;
  std::map<std::string, std::string> m_;
};

Connector Make(std::string type, std::string name, std::map<std::string, std::string> cfg,
               bool enabled = false) {
  Connector c;
  c.Type = std::move(type);
  c.Name = std::move(name);
  c.Config = std::move(cfg);
  c.Enabled = enabled;
  return c;
}

using platform::testing::ProcessGone;

// Polls every 20 ms until `p` holds or the limit passes. The last call after the loop catches a
// condition that became true during the final sleep, or while a slow check ran past the deadline.
template <class Pred>
bool Eventually(Pred p, std::chrono::seconds limit = 10s) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (p()) return true;
    std::this_thread::sleep_for(20ms);
  }
  return p();
}

class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name make the directory unique, so test processes running side by side
    // do not touch each other's files.
    dir_ = fs::temp_directory_path() /
           ("conn_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
    // An in-memory database lives as long as its connection, so db_ must stay open across Open for
    // records to survive the simulated restart.
    auto db = store::DB::Open(":memory:");
    ASSERT_TRUE(db);
    db_ = std::move(*db);
    reg_ = std::make_unique<tools::Registry>(db_.get());
    Open();
  }
  void TearDown() override {
    // The manager goes first: its destructor stops servers, removes tools from the registry and
    // fires the callback that counts in `changes_`, so all of these must still exist.
    m_.reset();
    fs::remove_all(dir_);
  }
  void Open(ManagerOptions opts = {.start_limit = 20s}) {
    // The old manager is destroyed before the new one is built. Otherwise its shutdown would run
    // after the new one had begun to use the same registry.
    m_.reset();
    m_ = std::make_unique<Manager>(*db_, *reg_, vault_, opts);
    m_->SetOnChange([this] { ++changes_; });
  }
  // For saves that must succeed. It reports a failure without ending the test and then returns an
  // empty connector, so later checks on the result fail too. An activation that fails still counts
  // as a successful save; look at Status for that.
  Connector MustSave(Connector c, std::string secret = "") {
    auto r = m_->Save(Context::Background(), std::move(c), secret);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : Connector{};
  }
  // The arguments are joined with single spaces and split again by the manager, so none may
  // contain a space, a tab or a double quote. {"--tools", "250"} becomes the line "--tools 250".
  Connector MCP(std::string name, std::vector<std::string> args, bool enabled = true) {
    std::string line;
    for (const auto& a : args) line += (line.empty() ? "" : " ") + a;
    return Make("mcp", std::move(name), {{"command", ARDUN_FAKE_MCP}, {"args", line}}, enabled);
  }
  std::vector<std::string> ToolsWithPrefix(std::string_view prefix) {
    std::vector<std::string> out;
    for (const auto& t : reg_->List())
      if (t.name.starts_with(prefix)) out.push_back(t.name);
    return out;
  }
  // Calls the handler directly with a limit of 20 s, so a server that hangs fails the test instead
  // of blocking it. A missing tool comes back as a failed outcome, not a crash.
  tools::Outcome Run(std::string_view name, Json args = Json::object()) {
    auto t = reg_->Get(name);
    if (!t) return Error("no tool " + std::string(name));
    return t->handler(Context::Background().WithTimeout(20s), tools::Args(std::move(args)));
  }

  fs::path dir_;
  std::unique_ptr<store::DB> db_;
  std::unique_ptr<tools::Registry> reg_;
  MemVault vault_;
  std::unique_ptr<Manager> m_;
  std::atomic<int> changes_{0};
};

TEST_F(ManagerTest, ValidationTable) {
  const std::string app = (dir_ / "prog").string();
  // The temporary stream closes at the end of the statement, so the file exists before the first
  // case looks for it.
  std::ofstream(app) << "#!/bin/sh\n";
  // One byte over the limit of 20000 for a value. The general check comes before the skill's own
  // length check, hence the text "instructions is too long" in its case.
  const std::string big(20001, 'a');
  struct Case {
    Connector c;
    // A part of the message is enough, because the length refusals are matched by the field name
    // alone.
    std::string want;  // "" for success
  } cases[] = {
      {Make("skill", "   ", {{"instructions", "abc"}}), "name"},
      {Make("skill", std::string(61, 'n'), {{"instructions", "abc"}}), "name"},
      {Make("robot", "x", {}), "unknown connector type \"robot\""},
      {Make("skill", "x", {{"instructions", "ab"}}), "instructions"},
      {Make("skill", "x", {{"instructions", big}}), "instructions is too long"},
      {Make("app", "x", {{"path", "relative/prog"}}), "app path must be absolute"},
      {Make("app", "x", {{"path", dir_.string()}}), "app not found at that path"},
      {Make("app", "x", {{"path", app}, {"risk", "extreme"}}), "risk must be low, medium or high"},
      {Make("app", "x", {{"path", app}, {"risk", "low"}}), ""},
      {Make("mcp", "x", {}), "MCP stdio connectors need a command (e.g. npx)"},
      {Make("mcp", "x", {{"command", "npx;ls"}}),
       "command must be a single program, not a shell line"},
      {Make("mcp", "x", {{"command", "npx\nls"}}),
       "command must be a single program, not a shell line"},
      {Make("mcp", "x", {{"transport", "ws"}, {"command", "npx"}}),
       "transport must be stdio or http"},
      {Make("mcp", "x", {{"command", "npx"}, {"env", R"({"A":1})"}}),
       "env must be a JSON object of strings"},
      {Make("mcp", "x", {{"command", "npx"}, {"env", "[]"}}),
       "env must be a JSON object of strings"},
      {Make("mcp", "x", {{"command", "npx"}, {"env", R"({"A":"1"})"}}), ""},
      {Make("mcp", "x", {{"transport", "http"}, {"url", "http://127.0.0.1:9/mcp"}}), ""},
      {Make("oauth", "x", {{"baseUrl", "http://api.example.com"}}), "API base URL must be https"},
      {Make("oauth", "x", {{"baseUrl", "https://api.example.com/"}}), ""},
      {Make("webhook", "x", {{"url", "http://hooks.example.com"}}),
       "outgoing webhooks must use https"},
      {Make("webhook", "x", {{"url", "https://hooks.example.com"}, {"method", "get"}}),
       "method must be POST or PUT"},
      {Make("webhook", "x", {{"url", "https://hooks.example.com"}, {"method", "put"}}), ""},
  };
  // All connectors here are saved disabled, so accepted ones start nothing: the "npx" cases test
  // the rules and need no such program. Accepted records stay in the manager, well below its limit
  // of 100.
  for (auto& k : cases) {
    auto r = m_->Save(Context::Background(), k.c, "");
    if (k.want.empty()) {
      EXPECT_TRUE(r) << k.c.Type << " " << (r ? "" : r.error().message());
    } else {
      ASSERT_FALSE(r) << k.want;
      EXPECT_NE(r.error().message().find(k.want), std::string::npos)
          << r.error().message() << " / " << k.want;
    }
  }
  Connector big_desc = Make("skill", "x", {{"instructions", "abc"}});
  // One byte over the limit of 500. It stands apart from the table because Make takes no
  // description.
  big_desc.Description = std::string(501, 'd');
  auto r = m_->Save(Context::Background(), big_desc, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "description too long");
}

TEST_F(ManagerTest, SaveNormalisesTheRecord) {
  // "instructions" is a real key, but of the skill type, and "whatever" belongs to none. Both must
  // vanish without an error, which shows that keys are filtered by type and not by one common
  // list.
  Connector c = MustSave(Make("mcp", "  Tools  ",
                              {{"transport", "http"},
                               {"url", "http://127.0.0.1:1/mcp"},
                               {"instructions", "not mcp"},
                               {"whatever", "x"}}));
  EXPECT_EQ(c.Name, "Tools");
  EXPECT_TRUE(c.ID.starts_with("conn_"));
  EXPECT_GT(c.Created, 0);
  EXPECT_EQ(c.Config, (std::map<std::string, std::string>{{"transport", "http"},
                                                          {"url", "http://127.0.0.1:1/mcp"}}));
  EXPECT_EQ(c.Status, "off");
  EXPECT_FALSE(c.Tools.has_value());

  Connector s = MustSave(Make("mcp", "S", {{"command", "npx"}}));
  EXPECT_EQ(s.Config.at("transport"), "stdio");
  Connector w = MustSave(Make("webhook", "W", {{"url", "https://h.example"}, {"method", "put"}}));
  // The method is checked without regard to case but stored as typed.
  EXPECT_EQ(w.Config.at("method"), "put");

  // An update keeps the creation time; an unknown id is refused.
  Connector upd = c;
  upd.Description = "new";
  // The id from the first save makes this an update. The manager takes the creation time from its
  // own record, whatever the caller passes.
  Connector after = MustSave(upd);
  EXPECT_EQ(after.Created, c.Created);
  EXPECT_EQ(after.Description, "new");
  // An id the manager does not know is an error, never a request to create a connector under that
  // id.
  upd.ID = "conn_missing";
  auto r = m_->Save(Context::Background(), upd, "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "connector not found");
}

TEST_F(ManagerTest, SecretsAreKeptAndDeleted) {
  // The connector is disabled, which shows that the secret is stored whether or not anything is
  // activated.
  Connector c = MustSave(Make("skill", "S", {{"instructions", "do things"}}), "tok-1");
  EXPECT_TRUE(c.HasSecret);
  EXPECT_EQ(vault_.Get("connector:" + c.ID), "tok-1");
  c.Description = "changed";
  c = MustSave(c, "");  // an empty secret keeps the stored one
  EXPECT_TRUE(c.HasSecret);
  EXPECT_EQ(vault_.Get("connector:" + c.ID), "tok-1");

  // A refused secret: the record stays saved, but the call fails.
  Connector d = Make("skill", "T", {{"instructions", "abc"}}, true);
  // The record is written before the secret, so the refusal leaves two connectors in the list. The
  // call returns before activation, although this one is enabled.
  auto r = m_->Save(Context::Background(), d, std::string(16385, 's'));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "secret too long");
  EXPECT_EQ(m_->List().size(), 2u);

  ASSERT_TRUE(m_->Delete(c.ID));
  EXPECT_FALSE(vault_.Has("connector:" + c.ID));
  // A second delete has to report the missing record, while the connector with the refused secret
  // is still there.
  auto again = m_->Delete(c.ID);
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "connector not found");
  EXPECT_EQ(m_->List().size(), 1u);
}

TEST_F(ManagerTest, RestartForgetsRunTimeState) {
  Connector skill = MustSave(Make("skill", "Tone", {{"instructions", "Be brief."}}, true));
  EXPECT_EQ(skill.Status, "ok");
  ASSERT_TRUE(skill.Tools.has_value());
  // An active skill has an empty tool list, which is not the same as no list: that would mean it
  // is not active.
  EXPECT_TRUE(skill.Tools->empty());
  // Validation looks at the form of a command, not at whether it exists. The save therefore
  // succeeds and the failure shows up as status "error".
  Connector bad = MustSave(Make("mcp", "Broken", {{"command", "/nonexistent/server"}}, true));
  EXPECT_EQ(bad.Status, "error");
  EXPECT_NE(bad.Error.find("cannot start MCP server"), std::string::npos);

  Json stored;
  ASSERT_TRUE(db_->GetJSON("integrations.connectors.v1", stored));
  // The last write happened before the broken server was started, and a status change is not
  // written, so the stored form knows nothing of the failure.
  for (const Json& j : stored) EXPECT_FALSE(j.contains("error"));

  // Reads the stored records into a new manager. Both connectors are still enabled, yet nothing is
  // started until someone asks for it.
  Open();
  auto list = m_->List();
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, "Tone");  // oldest first
  for (const auto& c : list) {
    EXPECT_EQ(c.Status, "off");
    EXPECT_EQ(c.Error, "");
    EXPECT_FALSE(c.Tools.has_value());
    EXPECT_TRUE(c.Enabled);
  }
  // The skill's status is "off" here, but its text is included, because the prompt depends on the
  // enabled flag alone.
  EXPECT_EQ(m_->SkillsPrompt(), "## Tone\nBe brief.\n");
}

TEST_F(ManagerTest, UnreadableStoreStartsEmpty) {
  // Valid JSON of the wrong shape: the loader expects a list and takes an object for no connectors
  // at all, without failing.
  ASSERT_TRUE(db_->PutJSON("integrations.connectors.v1", Json{{"not", "a list"}}));
  Open();
  EXPECT_TRUE(m_->List().empty());
  EXPECT_EQ(m_->SkillsPrompt(), "");
}

TEST_F(ManagerTest, AtMostAHundredConnectors) {
  for (int i = 0; i < 100; ++i)
    MustSave(Make("skill", "s" + std::to_string(i), {{"instructions", "abc"}}));
  // The limit is tested when a record is created, so the hundredth save passes and this one fails.
  // Updates of existing records do not go through that test.
  auto r =
      m_->Save(Context::Background(), Make("skill", "one more", {{"instructions", "abc"}}), "");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "too many connectors");
}

TEST_F(ManagerTest, AFailedWriteIsAnErrorAndChangesNothing) {
  Connector c = MustSave(Make("skill", "S", {{"instructions", "abc"}}));
  // Without its table every write fails, while the manager still answers List from memory. Save,
  // Toggle and Delete each have their own undo step, and the final checks cover all three: no
  // second record, the flag still off, and the deleted record back in place.
  ASSERT_TRUE(db_->Exec("DROP TABLE kv"));
  auto r = m_->Save(Context::Background(), Make("skill", "T", {{"instructions", "abc"}}), "");
  EXPECT_FALSE(r);
  auto t = m_->Toggle(Context::Background(), c.ID, true);
  EXPECT_FALSE(t);
  EXPECT_FALSE(m_->Delete(c.ID));
  auto list = m_->List();
  ASSERT_EQ(list.size(), 1u);
  EXPECT_FALSE(list[0].Enabled);
}

TEST_F(ManagerTest, SkillsText) {
  MustSave(Make("skill", "Off", {{"instructions", "hidden"}}, false));
  MustSave(Make("skill", "Long", {{"instructions", std::string(5000, 'x')}}, true));
  // The 5000 bytes are cut to 3000 and the disabled skill is absent. With plain ASCII text the cut
  // falls exactly on the limit.
  EXPECT_EQ(m_->SkillsPrompt(), "## Long\n" + std::string(3000, 'x') + "\n");
}

TEST_F(ManagerTest, StdioServerBecomesTools) {
  // Compared with "greater than" below, since one save reports several changes: those of the
  // status during activation and the save itself.
  int before = changes_;
  Connector c = MustSave(MCP("Files", {"--banner"}), "key-123");
  EXPECT_GT(changes_, before);
  ASSERT_EQ(c.Status, "ok") << c.Error;
  ASSERT_TRUE(c.Tools.has_value());
  // Names are "mcp.", the slug of the connector's name, and the slug of the tool's name. "Same
  // Name" and "same-name" both give "same_name", so the second gets the suffix "_2".
  EXPECT_EQ(*c.Tools, (std::vector<std::string>{"mcp.files.echo", "mcp.files.fail", "mcp.files.env",
                                                "mcp.files.image", "mcp.files.structured",
                                                "mcp.files.same_name", "mcp.files.same_name_2",
                                                "mcp.files.slow"}));
  auto echo = reg_->Get("mcp.files.echo");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->description, "[MCP Files] Echoes its text");
  // The connector sets no risk, so this is the default.
  EXPECT_EQ(echo->risk, "medium");
  EXPECT_EQ(echo->category, "mcp");
  EXPECT_EQ(echo->params, (std::map<std::string, std::string>{
                              {"count", "integer"}, {"odd", "value"}, {"text", "what to echo"}}));
  EXPECT_EQ(echo->describe(tools::Args()).summary, "Call echo on Files");
  EXPECT_EQ(echo->describe(tools::Args()).target, "Files");

  auto out = Run("mcp.files.echo", Json{{"text", "hi"}});
  ASSERT_FALSE(out.failed()) << out.error->message();
  EXPECT_EQ(out.result.output, "hi");
  // Each of two tools whose names give one slug calls its own server tool.
  EXPECT_EQ(Run("mcp.files.same_name").result.output, "called Same Name");
  EXPECT_EQ(Run("mcp.files.same_name_2").result.output, "called same-name");
  // A tool that reports an error gives a failed outcome that still carries the server's text as
  // output, while the message adds a prefix to it.
  auto failed = Run("mcp.files.fail");
  ASSERT_TRUE(failed.failed());
  EXPECT_EQ(failed.error->message(), "MCP tool error: it broke");
  EXPECT_FALSE(failed.result.ok);
  EXPECT_EQ(failed.result.output, "it broke");
  // The stored secret reaches the server as MCP_API_KEY.
  EXPECT_NE(Run("mcp.files.env").result.output.find("MCP_API_KEY=key-123"), std::string::npos);

  auto off = m_->Toggle(Context::Background(), c.ID, false);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->Status, "off");
  EXPECT_TRUE(ToolsWithPrefix("mcp.files.").empty());
  // Turning it on again must give the same eight names. Leftover names from the first activation
  // would have pushed the new ones to a suffix.
  auto on = m_->Toggle(Context::Background(), c.ID, true);
  ASSERT_TRUE(on);
  EXPECT_EQ(on->Status, "ok");
  EXPECT_EQ(ToolsWithPrefix("mcp.files.").size(), 8u);
  // Shutdown removes the tools and sets the status to "off" while the record itself stays
  // readable.
  m_->Shutdown();
  EXPECT_TRUE(ToolsWithPrefix("mcp.").empty());
  EXPECT_EQ(m_->Get(c.ID)->Status, "off");
}

TEST_F(ManagerTest, AServerOffersAtMostTwoHundredTools) {
  // The server is asked for 250 tools, above the limit of 200. The entry without a name does not
  // use up a place, so the list runs from t0 to t199.
  Connector c = MustSave(MCP("Many", {"--tools", "250"}));
  ASSERT_EQ(c.Status, "ok") << c.Error;
  ASSERT_TRUE(c.Tools);
  EXPECT_EQ(c.Tools->size(), 200u);
  EXPECT_EQ(c.Tools->front(), "mcp.many.t0");  // the nameless entry is skipped
  EXPECT_EQ(c.Tools->back(), "mcp.many.t199");
  EXPECT_EQ(ToolsWithPrefix("mcp.many.").size(), 200u);
}

TEST_F(ManagerTest, ConnectorsWithOneSlugKeepTheirOwnTools) {
  Connector a = MustSave(MCP("My Server", {}));
  // "My Server" and "my-server" share the slug "my_server", so the second connector's whole prefix
  // gets the suffix, not its single tools.
  Connector b = MustSave(MCP("my-server", {}));
  ASSERT_EQ(a.Status, "ok");
  ASSERT_EQ(b.Status, "ok");
  EXPECT_EQ(a.Tools->front(), "mcp.my_server.echo");
  EXPECT_EQ(b.Tools->front(), "mcp.my_server_2.echo");
  ASSERT_TRUE(m_->Toggle(Context::Background(), a.ID, false));
  // The final dot matters: without it the search would also match "mcp.my_server_2." and find the
  // other connector's tools.
  EXPECT_TRUE(ToolsWithPrefix("mcp.my_server.").empty());
  EXPECT_EQ(ToolsWithPrefix("mcp.my_server_2.").size(), 8u);
  EXPECT_EQ(Run("mcp.my_server_2.echo", Json{{"text", "b"}}).result.output, "b");
}

TEST_F(ManagerTest, FailedStartsAreErrorsThatHealRetries) {
  Connector c = MustSave(MCP("Dies", {"--exit-on", "initialize"}));
  EXPECT_EQ(c.Status, "error");
  EXPECT_EQ(c.Error, "MCP server exited: fatal: cannot handle initialize");
  EXPECT_FALSE(c.Tools.has_value());
  EXPECT_FALSE(m_->Healthy());
  // Heal starts the server anew, and it dies the same way, so the status stays "error". The retry
  // itself must not fail or leave the status at "connecting".
  m_->Heal(Context::Background());
  EXPECT_EQ(m_->Get(c.ID)->Status, "error");
  ASSERT_TRUE(m_->Toggle(Context::Background(), c.ID, false));
  // Disabled connectors do not count towards health, so turning off the broken one is enough.
  EXPECT_TRUE(m_->Healthy());
}

TEST_F(ManagerTest, AServerThatNeverAnswersFailsAtTheStartLimit) {
  // A short limit keeps the test quick. It covers the handshake and the tool list together, and
  // the server hangs on the list, so the start fails with the context's own deadline text.
  Open({.start_limit = 500ms});
  Connector c = MustSave(MCP("Hangs", {"--hang-on", "tools/list"}));
  EXPECT_EQ(c.Status, "error");
  EXPECT_EQ(c.Error, "context deadline exceeded");
  EXPECT_TRUE(ToolsWithPrefix("mcp.hangs.").empty());
}

TEST_F(ManagerTest, DeletingOrDisablingDuringActivationLeavesNoToolsAndNoProcess) {
  Open({.start_limit = 60s});
  // Deleting and disabling take separate paths through the manager, so both run against a server
  // that is still starting.
  for (bool remove : {true, false}) {
    const std::string pidfile = (dir_ / (remove ? "pid-delete" : "pid-disable")).string();
    // Saved disabled, so this call returns at once and the test knows the id before the slow start
    // begins.
    Connector c = MustSave(MCP("Slow", {"--pidfile", pidfile, "--hang-on", "tools/list"}, false));
    // Save runs the activation to its end on the calling thread and would block here, so it gets a
    // thread of its own. Its result is ignored: in the delete round the record is gone by the time
    // it returns.
    std::thread saver([&] {
      Connector on = c;
      on.Enabled = true;
      (void)m_->Save(Context::Background(), on, "");
    });
    // Waits for both signs, the pid file and the status, so that the cancellation meets a live
    // process in the middle of its start and not an activation that has yet to begin.
    ASSERT_TRUE(
        Eventually([&] { return fs::exists(pidfile) && m_->Get(c.ID)->Status == "connecting"; }));
    pid_t pid = 0;
    std::ifstream(pidfile) >> pid;
    ASSERT_GT(pid, 0);
    auto started = std::chrono::steady_clock::now();
    if (remove) {
      ASSERT_TRUE(m_->Delete(c.ID));
    } else {
      auto off = m_->Toggle(Context::Background(), c.ID, false);
      ASSERT_TRUE(off);
    }
    saver.join();
    // Half the start limit: finishing sooner shows that the activation was cancelled and did not
    // simply time out.
    EXPECT_LT(std::chrono::steady_clock::now() - started, 30s);  // not the 60 s start limit
    if (remove) {
      EXPECT_TRUE(m_->List().empty());
    } else {
      EXPECT_EQ(m_->Get(c.ID)->Status, "off");
      EXPECT_FALSE(m_->Get(c.ID)->Enabled);
      ASSERT_TRUE(m_->Delete(c.ID));
    }
    EXPECT_TRUE(ToolsWithPrefix("mcp.").empty());
    // Polled, because the operating system may need a moment to remove the process after the
    // manager has let go of it.
    EXPECT_TRUE(Eventually([&] { return ProcessGone(pid); }));
  }
}

TEST_F(ManagerTest, ActivateAllStartsEnabledConnectorsAndShutdownStopsThem) {
  Connector a = MustSave(MCP("A", {}, false));
  Connector b = MustSave(MCP("B", {}, false));
  // Enable both without activating: restart over the stored records.
  for (Connector c : {a, b}) ASSERT_TRUE(m_->Toggle(Context::Background(), c.ID, true));
  Open();
  EXPECT_TRUE(ToolsWithPrefix("mcp.").empty());
  m_->ActivateAll(Context::Background());
  // ActivateAll returns before the servers are up, so the status has to be polled. The size is
  // tested first because the lambda then indexes two elements.
  ASSERT_TRUE(Eventually([&] {
    auto l = m_->List();
    return l.size() == 2 && l[0].Status == "ok" && l[1].Status == "ok";
  }));
  // Two connectors with the fake server's eight tools each.
  EXPECT_EQ(ToolsWithPrefix("mcp.").size(), 16u);
  m_->Shutdown();
  EXPECT_TRUE(ToolsWithPrefix("mcp.").empty());
}

TEST_F(ManagerTest, AppToolLaunchesWithSplitArguments) {
  const fs::path out = dir_ / "args.txt";
  const std::string prog = (dir_ / "prog.sh").string();
  // The script prints one argument per line into a temporary file and then renames it. The test
  // waits for the final name, so it can never read a half-written file.
  std::ofstream(prog) << "#!/bin/sh\nprintf '%s\\n' \"$@\" > " << out.string() << ".tmp\nmv "
                      << out.string() << ".tmp " << out.string() << "\n";
  ::chmod(prog.c_str(), 0755);
  Connector c = MustSave(
      Make("app", "Editor", {{"path", prog}, {"args", R"(a  "b c" "" d)"}, {"risk", "low"}}, true));
  ASSERT_EQ(c.Status, "ok") << c.Error;
  auto t = reg_->Get("app.editor.open");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->risk, "low");
  EXPECT_EQ(t->describe(tools::Args()).summary, "Open Editor");
  EXPECT_EQ(t->describe(tools::Args()).target, prog);
  auto r = Run("app.editor.open");
  ASSERT_FALSE(r.failed());
  EXPECT_EQ(r.result.output, "Opened Editor");
  // Starting the program does not wait for it, so the tool's success says nothing yet about the
  // script having run.
  ASSERT_TRUE(Eventually([&] { return fs::exists(out); }));
  std::ifstream in(out);
  std::string all((std::istreambuf_iterator<char>(in)), {});
  // The line `a  "b c" "" d` gives three arguments: the double space adds none, the quotes keep "b
  // c" together, and the empty pair is dropped.
  EXPECT_EQ(all, "a\nb c\nd\n");
}

TEST_F(ManagerTest, OAuthToolRefusalsAndRisk) {
  // The two slashes at the end of the base URL are removed, as the description below shows.
  Connector c = MustSave(Make("oauth", "Acme", {{"baseUrl", "https://api.acme.example//"}}, true));
  ASSERT_EQ(c.Status, "ok");
  auto t = reg_->Get("oauth.acme.request");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->description, "Call the Acme API (https://api.acme.example) with your stored token");
  struct Case {
    Json args;
    std::string want;
  } cases[] = {
      {{{"path", "v1/me"}},
       "security: bad_path: path must start with / and stay under the base URL"},
      {{{"path", "/v1/../admin"}},
       "security: bad_path: path must start with / and stay under the base URL"},
      {{{"path", "/v1//x"}},
       "security: bad_path: path must start with / and stay under the base URL"},
      {{{"path", "/@evil.example"}},
       "security: bad_path: path must start with / and stay under the base URL"},
      {{{"path", "/a\\b"}},
       "security: bad_path: path must start with / and stay under the base URL"},
      {{{"path", "/v1/me"}, {"method", "TRACE"}}, "unsupported method"},
      {{{"path", "/v1/me"}, {"method", "get"}}, "no token stored for this connector"},
  };
  // The cases follow the order of the checks: path first, then method, then token. "get" in lower
  // case passes the method check and stops at the missing token, so no case sends a request.
  for (const auto& k : cases) {
    auto r = Run("oauth.acme.request", k.args);
    ASSERT_TRUE(r.failed()) << k.args.dump();
    EXPECT_EQ(r.error->message(), k.want) << k.args.dump();
  }
  EXPECT_EQ(t->risk_for(tools::Args(Json{{"method", "get"}})), "low");
  // A call without a method is rated like "get"; one that can change data is "high" even though
  // the connector sets no risk.
  EXPECT_EQ(t->risk_for(tools::Args(Json::object())), "low");
  EXPECT_EQ(t->risk_for(tools::Args(Json{{"method", "POST"}})), "high");
  auto d = t->describe(tools::Args(Json{{"method", "delete"}, {"path", "/v1/x"}}));
  EXPECT_EQ(d.summary, "DELETE Acme/v1/x");
  EXPECT_EQ(d.target, "api.acme.example");

  Connector hook =
      MustSave(Make("webhook", "Team Chat", {{"url", "https://hooks.example/x"}}, true));
  auto w = reg_->Get("webhook.team_chat.send");
  ASSERT_TRUE(w);
  auto wd = w->describe(tools::Args(Json{{"text", std::string(100, 'y')}}));
  // Text of 100 characters is shortened to 80 plus an ellipsis, so the summary stays short however
  // long the message is.
  EXPECT_EQ(wd.summary, "Send to webhook Team Chat: " + std::string(80, 'y') + "…");
  EXPECT_EQ(wd.target, "hooks.example");
}

TEST(SendJSONTest, AnyStatusIsAReply) {
  fakes::FakeServer srv;
  ASSERT_TRUE(srv.Start());
  srv.Handle("POST", "/ok",
             [](const fakes::Request&) { return fakes::Reply::JSON("{\"made\":1}", 201); });
  srv.Handle("PUT", "/missing",
             [](const fakes::Request&) { return fakes::Reply::Text("no such thing", 404); });
  // A 201 and, below, a 404 are both successful results: the error side is kept for transport
  // failures, and callers must look at the status themselves.
  auto ok = SendJSON(Context::Background().WithTimeout(20s), "POST", srv.URL() + "/ok",
                     {{"Authorization", "Bearer t"}}, Json{{"text", "hi"}});
  ASSERT_TRUE(ok) << ok.error().message();
  EXPECT_EQ(ok->status, 201);
  EXPECT_EQ(ok->body, "{\"made\":1}");
  auto req = srv.RequestsTo("/ok").at(0);
  EXPECT_EQ(req.Header("Content-Type"), "application/json");
  EXPECT_EQ(req.Header("User-Agent"), "ArdunAI/1.0");
  EXPECT_EQ(req.Header("Authorization"), "Bearer t");
  EXPECT_EQ(Json::parse(req.body)["text"], "hi");

  auto missing = SendJSON(Context::Background().WithTimeout(20s), "PUT", srv.URL() + "/missing", {},
                          std::nullopt);
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
  EXPECT_EQ(missing->body, "no such thing");
  // Without a body no content type may be sent either.
  EXPECT_FALSE(srv.RequestsTo("/missing").at(0).HasHeader("Content-Type"));
}

TEST(SlugTest, Table) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"GitHub", "github"},
      {"My  Server!", "my_server"},
      {"__a--b__", "a_b"},
      {"Ünïcode name", "n_code_name"},
      {"", "x"},
      {"!!!", "x"},
      {"abcdefghijklmnopqrstuvwxyz0123", "abcdefghijklmnopqrstuvwx"},
      {"abcdefghijklmnopqrstuvw yz", "abcdefghijklmnopqrstuvw_"},
  };
  // Two rows show the order of steps. In "Ünïcode name" the bytes of each accented letter become
  // one "_", and the leading one is trimmed. In the last row the 24th byte is a "_" that stays,
  // because trimming happens before the cut.
  for (const auto& c : cases) EXPECT_EQ(Slug(c.in), c.want) << c.in;
}

TEST(SplitArgsTest, Table) {
  struct Case {
    std::string in;
    std::vector<std::string> want;
  } cases[] = {
      {"", {}},
      {"  a\tb  ", {"a", "b"}},
      {R"(-y "@scope/pkg name" --flag)", {"-y", "@scope/pkg name", "--flag"}},
      {R"(a "" b)", {"a", "b"}},
      {R"(pre"fix mid"post)", {"prefix midpost"}},
      {R"("open quote runs on)", {"open quote runs on"}},
      {R"(back\slash "q\"x)", {"back\\slash", "q\\x"}},
  };
  // Quotes switch quoting inside a word, so `pre"fix mid"post` is one argument. A backslash is an
  // ordinary character: in `"q\"x` the second quote closes the quoting, which leaves `q\x`.
  for (const auto& c : cases) EXPECT_EQ(SplitArgs(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace ardun::integrations
