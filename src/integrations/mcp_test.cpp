/*
 * Exercises both kinds of `MCPClient`, and the helpers `ParseCall` and `LimitedWriter`, through
 * the public header alone. The stdio tests start the program named by `ARDUN_FAKE_MCP`, whose
 * flags choose how it misbehaves; the HTTP tests that send anything run fake servers inside the
 * test process and then inspect the requests those recorded. The usual path is to create a client,
 * call `Initialize`, then `ListTools` or `CallTool`. The contexts passed in carry a deadline or
 * are cancelled by the test, because the client sets no deadline itself and a lost reply would
 * otherwise block the run.
 */
#include "platform/test_util.h"
#include "integrations/mcp.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "fake_server.h"
#include "mcp_fake.h"

namespace ardun::integrations {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A bound on hangs, not a speed requirement: a call that works returns when its reply arrives, and
// the 20 s matter only when none comes.
Context Within(std::chrono::seconds s = 20s) { return Context::Background().WithTimeout(s); }

// Starts the fake server with `args` as its flags. A failed start is recorded and gives null
// instead of stopping the test, since gtest's fatal assertions work only in functions returning
// void; callers therefore assert on the pointer before using it.
std::unique_ptr<MCPClient> Stdio(std::vector<std::string> args,
                                 std::map<std::string, std::string> env = {}) {
  auto c = NewStdioMCP(ARDUN_FAKE_MCP, args, env);
  EXPECT_TRUE(c) << c.error().message();
  return c ? std::move(*c) : nullptr;
}

std::vector<std::string> Names(const std::vector<MCPTool>& tools) {
  std::vector<std::string> out;
  for (const auto& t : tools) out.push_back(t.Name);
  return out;
}

using platform::testing::ProcessGone;

// Polls every 20 ms until `pid` is gone or `limit` has passed. The check after the loop covers a
// process that ended during the last sleep.
bool GoneWithin(pid_t pid, std::chrono::seconds limit) {
  auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (ProcessGone(pid)) return true;
    std::this_thread::sleep_for(20ms);
  }
  return ProcessGone(pid);
}

// Waits up to 5 s (500 sleeps of 10 ms) for another process to create `file`, then reads a number
// from it. A missing or empty file gives 0, so callers must check for a value above 0 before using
// it as a process id.
pid_t ReadPid(const fs::path& file) {
  for (int i = 0; i < 500 && !fs::exists(file); ++i) std::this_thread::sleep_for(10ms);
  pid_t pid = 0;
  std::ifstream(file) >> pid;
  return pid;
}

// Gives each test a scratch directory for the files its child processes write. The process id and
// the test name in the path keep parallel runs of this binary apart.
class StdioProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("mcp_test_" + std::to_string(::getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST(StdioMCP, HandshakeListAndCallsWithBannerLines) {
  auto c = Stdio({"--banner"});
  ASSERT_TRUE(c);
  ASSERT_TRUE(c->Initialize(Within()));
  auto tools = c->ListTools(Within());
  ASSERT_TRUE(tools) << tools.error().message();
  EXPECT_EQ(Names(*tools)[0], "echo");
  EXPECT_EQ((*tools)[0].InputSchema["properties"]["text"]["type"], "string");

  auto r = c->CallTool(Within(), "echo", Json{{"text", "hello"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text, "hello");
  EXPECT_FALSE(r->is_error);

  // A tool that reports its own failure is still a successful request: the result holds its text
  // and `is_error` is set.
  auto failed = c->CallTool(Within(), "fail", Json::object());
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->text, "it broke");
  EXPECT_TRUE(failed->is_error);

  // A tool the server does not know is refused at the JSON-RPC level, so here the `Result` itself
  // is the error, with the server's code and message in its text.
  auto unknown = c->CallTool(Within(), "nope", Json::object());
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "MCP error -32602: unknown tool nope");
  c->Close();
  c->Close();  // idempotent
}

// Eight calls wait on one server at once, and each sends a different text, "n0" to "n7". A reply
// handed to the wrong caller would not match that thread's own text, so the count would stay below
// 8.
TEST(StdioMCP, ConcurrentCallsGetTheirOwnReplies) {
  auto c = Stdio({});
  ASSERT_TRUE(c && c->Initialize(Within()));
  std::vector<std::thread> threads;
  std::atomic<int> right{0};
  for (int i = 0; i < 8; ++i) {
    // `i` is captured by value because the loop changes it while the threads run; the client and
    // the counter are shared by reference and outlive the joins below.
    threads.emplace_back([&, i] {
      auto r = c->CallTool(Within(), "echo", Json{{"text", "n" + std::to_string(i)}});
      if (r && r->text == "n" + std::to_string(i)) ++right;
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(right.load(), 8);
}

TEST(StdioMCP, ServerRequestWithIdIsRefusedAndNotificationIgnored) {
  auto c = Stdio({"--server-request"});
  ASSERT_TRUE(c && c->Initialize(Within()));
  auto tools = c->ListTools(Within());
  ASSERT_TRUE(tools) << tools.error().message();
  // The outcome is read from the name of the last tool listed, as the test cannot see the client's
  // answer to the server directly.
  EXPECT_EQ(Names(*tools).back(), "roots_refused");
}

TEST(StdioMCP, ExitDuringListingReportsStandardError) {
  auto c = Stdio({"--exit-on", "tools/list"});
  ASSERT_TRUE(c && c->Initialize(Within()));
  auto tools = c->ListTools(Within());
  ASSERT_FALSE(tools);
  // The text after the colon is what the server wrote to its standard error before it exited.
  EXPECT_EQ(tools.error().message(), "MCP server exited: fatal: cannot handle tools/list");
  // Every later call fails the same way.
  auto again = c->CallTool(Within(), "echo", Json::object());
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().message().starts_with("MCP server exited")) << again.error().message();
}

TEST(StdioMCP, ATalkativeServerNeverStallsAndItsStandardErrorIsBounded) {
  auto c = Stdio({"--stderr-flood", "1000000", "--exit-on", "tools/list"});
  ASSERT_TRUE(c && c->Initialize(Within()));
  auto tools = c->ListTools(Within());
  ASSERT_FALSE(tools);
  const std::string& msg = tools.error().message();
  // Of the 1,000,000 bytes asked for, the message holds exactly the first 16,384. The full
  // comparison also shows that nothing written after the limit gets into the error.
  EXPECT_EQ(msg, "MCP server exited: " + std::string(kMCPStderrLimit, 'e'));
}

// Covers both ways a context can end, a deadline of 300 ms and a cancel from another thread, and
// checks that each gives its own kind of error. The second call uses the same client, so a call
// that timed out must leave it usable.
TEST(StdioMCP, HungServerEndsWithTheContext) {
  auto c = Stdio({"--hang-on", "tools/list"});
  ASSERT_TRUE(c && c->Initialize(Within()));
  auto tools = c->ListTools(Context::Background().WithTimeout(300ms));
  ASSERT_FALSE(tools);
  EXPECT_TRUE(IsDeadlineExceeded(tools.error())) << tools.error().message();

  Context cancel = Context::Background().WithCancel();
  std::thread canceller([&] {
    std::this_thread::sleep_for(100ms);
    cancel.Cancel();
  });
  auto cancelled = c->ListTools(cancel);
  // Joined before the assertion below: a failed `ASSERT` returns from the test, and destroying a
  // thread that is still joinable ends the whole process.
  canceller.join();
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(IsCanceled(cancelled.error()));
}

TEST_F(StdioProcess, CloseEndsTheServerAndWhatItStarted) {
  auto c = Stdio({"--pidfile", (dir_ / "pid").string(), "--grandchild", (dir_ / "gc").string(),
                  "--hang-on", "tools/list"});
  ASSERT_TRUE(c && c->Initialize(Within()));
  pid_t server = ReadPid(dir_ / "pid");
  pid_t grandchild = ReadPid(dir_ / "gc");
  ASSERT_GT(server, 0);
  ASSERT_GT(grandchild, 0);
  // Shows that the grandchild was alive before `Close`; without this, its absence at the end would
  // prove nothing.
  EXPECT_FALSE(ProcessGone(grandchild));

  // A call waiting on the server when it is closed ends at once.
  std::thread waiter([&] {
    // The 60 s deadline lies far beyond the 100 ms pause below, so it is `Close` and not the
    // context that should end this call.
    auto r = c->ListTools(Within(60s));
    EXPECT_FALSE(r);
  });
  std::this_thread::sleep_for(100ms);
  c->Close();
  waiter.join();
  // Polled rather than checked once, since a killed process may take a moment to disappear after
  // `Close` returns.
  EXPECT_TRUE(GoneWithin(server, 10s));
  EXPECT_TRUE(GoneWithin(grandchild, 10s));
}

TEST(StdioMCP, ServerSeesOnlyTheMinimalEnvironmentAndItsOwnEntries) {
  // Set before the server starts, because a child's environment is fixed at that point. The
  // variable is on neither the fixed list nor the `env` map, so the server must not see it.
  setenv("ARDUN_TEST_PRIVATE", "leak", 1);
  // "bad name" holds a space and is no identifier, so it is dropped without failing the start; the
  // other two entries are passed on.
  auto c = Stdio({}, {{"MY_VAR", "mine"}, {"bad name", "dropped"}, {"MCP_API_KEY", "k-1"}});
  ASSERT_TRUE(c && c->Initialize(Within()));
  auto r = c->CallTool(Within(), "env", Json::object());
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_NE(r->text.find("MY_VAR=mine"), std::string::npos);
  EXPECT_NE(r->text.find("MCP_API_KEY=k-1"), std::string::npos);
  EXPECT_EQ(r->text.find("ARDUN_TEST_PRIVATE"), std::string::npos);
  EXPECT_EQ(r->text.find("bad name"), std::string::npos);
  unsetenv("ARDUN_TEST_PRIVATE");
}

TEST(StdioMCP, CommandRefusals) {
  struct Case {
    std::string command, want;
  } cases[] = {
      {"", "MCP command required"},
      {"npx; rm -rf /", "MCP command must be a program path, not a shell line"},
      {"a|b", "MCP command must be a program path, not a shell line"},
      {"$HOME/x", "MCP command must be a program path, not a shell line"},
  };
  for (const auto& c : cases) {
    auto r = NewStdioMCP(c.command, {}, {});
    ASSERT_FALSE(r) << c.command;
    EXPECT_EQ(r.error().message(), c.want);
  }
  // A plain path passes the shell check and fails only when the program is started. Just the
  // prefix is compared, as the rest describes the cause.
  auto missing = NewStdioMCP("/nonexistent/mcp-server", {}, {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message().starts_with("cannot start MCP server: "))
      << missing.error().message();
}

// Creating a client sends nothing, so the remote hosts here are not contacted. The last two
// refused hosts merely begin with a loopback name or address, which shows that the whole host is
// compared and not its prefix.
TEST(HTTPMCP, PlainHTTPOnlyToLoopback) {
  struct Case {
    std::string url;
    bool ok;
  } cases[] = {
      {"http://localhost:8080/mcp", true},      {"http://127.0.0.1/mcp", true},
      {"http://[::1]:9000/x/y", true},          {"HTTP://127.0.0.5:1/", true},
      {"https://example.com/mcp", true},        {"http://example.com/mcp", false},
      {"http://10.0.0.1/mcp", false},           {"http://localhost.example.com/", false},
      {"http://127.0.0.1.example.com/", false},
  };
  for (const auto& c : cases) {
    auto r = NewHTTPMCP(c.url, {});
    EXPECT_EQ(static_cast<bool>(r), c.ok) << c.url;
    if (!c.ok && !r) {
      EXPECT_EQ(r.error().message(), "remote MCP servers must use https") << c.url;
    }
  }
  // A loopback host does not excuse a scheme other than http or https.
  EXPECT_FALSE(NewHTTPMCP("ftp://127.0.0.1/", {}));
}

TEST(HTTPMCP, SessionHeaderAndIdsAcrossTheHandshake) {
  fakes::MCPHTTPFake fake;
  ASSERT_TRUE(fake.Start());
  auto c =
      NewHTTPMCP(fake.URL(), {{"X-Extra", "1"}, {"accept", "application/json, text/event-stream"}});
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Initialize(Within()));
  auto tools = (*c)->ListTools(Within());
  ASSERT_TRUE(tools) << tools.error().message();
  auto r = (*c)->CallTool(Within(), "echo", Json{{"text", "hi"}});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->text, "hi");

  auto reqs = fake.server().RequestsTo("/mcp");
  // One request each for `initialize`, its notification, the listing and the call. The
  // notification carries no id and uses none up, so the ids run 1, none, 2, 3.
  ASSERT_EQ(reqs.size(), 4u);
  auto body = [&](size_t i) { return Json::parse(reqs[i].body); };
  EXPECT_EQ(body(0)["id"], 1);
  EXPECT_EQ(body(0)["params"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(body(0)["params"]["clientInfo"]["name"], "Ardun AI");
  EXPECT_FALSE(body(1).contains("id"));
  EXPECT_FALSE(body(1).contains("params"));
  EXPECT_EQ(body(2)["id"], 2);
  EXPECT_EQ(body(3)["id"], 3);
  // The first request has no session to name yet; the id that came with its answer is then sent on
  // the three that follow.
  EXPECT_EQ(reqs[0].Header("Mcp-Session-Id"), "");
  for (size_t i = 1; i < 4; ++i) EXPECT_EQ(reqs[i].Header("Mcp-Session-Id"), "sess-1");
  EXPECT_EQ(reqs[2].Header("MCP-Protocol-Version"), "2025-06-18");
  EXPECT_EQ(reqs[2].Header("X-Extra"), "1");
}

// A session id may come with any answer: with the refusal of a request whose
// session the server no longer knows, and with a refused notification.
TEST(HTTPMCP, SessionIdIsTakenFromErrorAnswersToo) {
  fakes::FakeServer srv;
  ASSERT_TRUE(srv.Start());
  // Guards `lists`, which the handler changes while serving requests.
  std::mutex mu;
  int lists = 0;
  srv.Handle("POST", "/mcp", [&](const fakes::Request& r) {
    Json msg = Json::parse(r.body);
    std::string method = msg.value("method", "");
    auto with = [](fakes::Reply rep, const char* sid) {
      rep.headers.push_back({"Mcp-Session-Id", sid});
      return rep;
    };
    if (method == "initialize") {
      return fakes::Reply::JSON(
          Json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", Json::object()}}.dump());
    }
    if (method == "notifications/initialized") {
      return with(fakes::Reply::Text("no session yet", 400), "sess-a");
    }
    std::lock_guard l(mu);
    // Only the first listing is refused. Its answer also replaces the session id, so the second
    // listing must arrive with "sess-b".
    if (++lists == 1) return with(fakes::Reply::Text("session expired", 404), "sess-b");
    return fakes::Reply::JSON(
        Json{{"jsonrpc", "2.0"}, {"id", msg["id"]}, {"result", {{"tools", Json::array()}}}}
            .dump());
  });
  auto c = NewHTTPMCP(srv.URL() + "/mcp", {});
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Initialize(Within()));
  auto first = (*c)->ListTools(Within());
  ASSERT_FALSE(first);
  EXPECT_EQ(first.error().message(), "MCP HTTP 404: session expired");
  auto again = (*c)->ListTools(Within());
  ASSERT_TRUE(again) << again.error().message();

  auto reqs = srv.RequestsTo("/mcp");
  // Exactly four requests: the client reports the 404 to its caller and does not repeat the
  // listing by itself.
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[1].Header("Mcp-Session-Id"), "");
  EXPECT_EQ(reqs[2].Header("Mcp-Session-Id"), "sess-a");
  EXPECT_EQ(reqs[3].Header("Mcp-Session-Id"), "sess-b");
}

TEST(HTTPMCP, EventStreamWithNotificationsFirstAndRejectedNotification) {
  fakes::MCPHTTPFake fake({.sse = true, .notify_status = 400});
  ASSERT_TRUE(fake.Start());
  auto c = NewHTTPMCP(fake.URL(), {});
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Initialize(Within()));  // the 400 to the notification is ignored
  auto tools = (*c)->ListTools(Within());
  ASSERT_TRUE(tools) << tools.error().message();
  EXPECT_EQ(Names(*tools)[0], "echo");
}

TEST(HTTPMCP, FailuresOfTheServer) {
  fakes::FakeServer srv;
  ASSERT_TRUE(srv.Start());
  srv.Handle("POST", "/500", [](const fakes::Request&) {
    // The body holds a key-shaped string, so the test can check that the error quotes the start of
    // the body without that string.
    return fakes::Reply::Text("broken key=sk-abcdefghijklmnopqrstuvwx123456", 500);
  });
  srv.Handle("POST", "/wrongid", [](const fakes::Request&) {
    // The first request of a new client has id 1, so a reply with id 42 answers nothing that was
    // asked.
    return fakes::Reply::JSON(R"({"jsonrpc":"2.0","id":42,"result":{}})");
  });
  srv.Handle("POST", "/rpcerr", [](const fakes::Request&) {
    return fakes::Reply::JSON(R"({"jsonrpc":"2.0","id":1,"error":{"code":-1,"message":"no"}})");
  });
  srv.Handle("POST", "/nostream", [](const fakes::Request&) {
    fakes::Reply r;
    r.content_type = "text/event-stream";
    // A well-formed event that has a method but no id is a notification, so the stream ends with
    // the request still unanswered.
    r.body = "data: {\"jsonrpc\":\"2.0\",\"method\":\"x\"}\n\n";
    return r;
  });
  srv.Handle("POST", "/accepted",
             [](const fakes::Request&) { return fakes::Reply::Text("", 202); });
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/wrongid", "unexpected MCP response"},
      {"/rpcerr", "MCP error -1: no"},
      {"/nostream", "MCP server closed the stream without a response"},
  };
  // A new client for each case, because "/rpcerr" answers with the fixed id 1, which matches only
  // a client's first request.
  for (const auto& k : cases) {
    auto c = NewHTTPMCP(srv.URL() + k.path, {});
    ASSERT_TRUE(c);
    auto r = (*c)->Initialize(Within());
    ASSERT_FALSE(r) << k.path;
    EXPECT_EQ(r.error().message(), k.want);
  }
  auto c = NewHTTPMCP(srv.URL() + "/500", {});
  auto r = (*c)->Initialize(Within());
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().message().starts_with("MCP HTTP 500: broken")) << r.error().message();
  EXPECT_EQ(r.error().message().find("sk-abcdefghijklmnop"), std::string::npos);

  // A 202 answer to a request leaves a result that is no JSON object.
  auto acc = NewHTTPMCP(srv.URL() + "/accepted", {});
  auto listed = (*acc)->ListTools(Within());
  ASSERT_FALSE(listed);
  EXPECT_TRUE(listed.error().Is(ErrorKind::kSecurity)) << listed.error().message();
}

TEST(HTTPMCP, CredentialsDoNotFollowARedirectToAnotherHost) {
  fakes::MCPHTTPFake target;
  ASSERT_TRUE(target.Start());
  fakes::FakeServer front;
  ASSERT_TRUE(front.Start());
  std::string to = target.URL();
  // Status 307 keeps the method and the body, so the redirected message reaches the target as the
  // same POST.
  front.Handle("POST", "/mcp",
               [to](const fakes::Request&) { return fakes::Reply::Redirect(to, 307); });
  auto c = NewHTTPMCP(front.URL() + "/mcp", {{"Authorization", "Bearer s3cret-token"}});
  ASSERT_TRUE(c);
  ASSERT_TRUE((*c)->Initialize(Within()));
  ASSERT_FALSE(front.RequestsTo("/mcp").empty());
  EXPECT_EQ(front.RequestsTo("/mcp")[0].Header("Authorization"), "Bearer s3cret-token");
  auto reached = target.server().RequestsTo("/mcp");
  // Without a request at the target, the loop below would pass with nothing checked.
  ASSERT_FALSE(reached.empty());
  for (const auto& r : reached) EXPECT_FALSE(r.HasHeader("Authorization"));
}

// Each case pairs a raw result with the text expected from it. The last one shows two rules:
// spaces around the text are trimmed, and `structuredContent` is ignored once an item has given
// text.
TEST(ParseCall, ContentShapes) {
  struct Case {
    std::string result, text;
    bool is_error;
  } cases[] = {
      {R"({"content":[{"type":"text","text":"bad"}],"isError":true})", "bad", true},
      {R"({"content":[],"structuredContent":{"a":1}})", R"({"a":1})", false},
      {R"({"content":[{"type":"image","data":"x"},{"type":"text","text":"cap"}]})",
       "[image content]\ncap", false},
      {R"({"content":[{"type":"resource_link","uri":"file:///a"},{"type":"audio"}]})",
       "[resource] file:///a\n[audio content]", false},
      {R"({"content":[{"type":"text","text":"  x  "}],"structuredContent":{"b":2}})", "x", false},
  };
  for (const auto& c : cases) {
    auto r = ParseCall(c.result);
    ASSERT_TRUE(r) << c.result;
    EXPECT_EQ(r->text, c.text) << c.result;
    EXPECT_EQ(r->is_error, c.is_error);
  }
  // Refused in turn: no JSON at all, JSON that is not an object, and an object with a forbidden
  // key.
  EXPECT_FALSE(ParseCall(""));
  EXPECT_FALSE(ParseCall("[1]"));
  EXPECT_FALSE(ParseCall(R"({"__proto__":{}})"));
}

// With a limit of 5, "abc" leaves room for 2 bytes, so "defgh" adds only "de" but still reports 5.
TEST(LimitedWriterTest, KeepsTheLimitAndReportsEverythingWritten) {
  LimitedWriter w(5);
  EXPECT_EQ(w.Write("abc"), 3u);
  EXPECT_EQ(w.Write("defgh"), 5u);
  EXPECT_EQ(w.String(), "abcde");
}

}  // namespace
}  // namespace ardun::integrations
