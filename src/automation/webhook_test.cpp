/*
 * Drives a running WebhookServer over real sockets and checks status codes, bodies and the runs
 * that follow. Post and Get build the request text, Raw sends it and splits the answer, and
 * OpenSlow leaves a request unfinished for the timing tests. The fixture starts a server on a free
 * port with one webhook rule and one registered handler; the rule writes a note per run, so tests
 * drain the engine before reading Notes. Rate limits follow clock_, which a test moves by hand,
 * while deadlines are measured in real time.
 */
#include "automation/webhook.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "automation/test_util.h"

namespace ardun::automation {
namespace {

using namespace std::chrono_literals;

struct Reply {
  // Stays 0 when the connection fails or fewer than 12 bytes come back.
  int status = 0;
  std::string head;
  std::string body;
};

// A socket connected to 127.0.0.1:`port`, or -1.
int Dial(int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    close(fd);
    return -1;
  }
  return fd;
}

// Sends `request` as written to 127.0.0.1:`port` and reads the answer until
// the server closes the connection.
Reply Raw(int port, const std::string& request) {
  Reply out;
  int fd = Dial(port);
  if (fd < 0) return out;
  // If the server never closes, the read loop ends after 10 s of silence instead of hanging the
  // test.
  timeval tv{10, 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  for (size_t sent = 0; sent < request.size();) {
    // send may take just part of a large request, hence the loop. MSG_NOSIGNAL turns a write to a
    // closed connection into an error return, where SIGPIPE would end the test program.
    ssize_t n = send(fd, request.data() + sent, request.size() - sent, MSG_NOSIGNAL);
    if (n <= 0) break;
    sent += static_cast<size_t>(n);
  }
  std::string raw;
  char buf[4096];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    raw.append(buf, static_cast<size_t>(n));
  }
  close(fd);
  // In "HTTP/1.1 200" the code is characters 9 to 11, counted from 0.
  if (raw.size() >= 12) out.status = std::stoi(raw.substr(9, 3));
  size_t end = raw.find("\r\n\r\n");
  out.head = raw.substr(0, end);
  if (end != std::string::npos) out.body = raw.substr(end + 4);
  return out;
}

std::string Post(std::string_view path, std::string_view body, std::string extra = "",
                 std::string host = "127.0.0.1:1") {
  // `extra` holds whole header lines, each with its own line break. "Connection: close" asks the
  // server to close after answering, which ends Raw's loop. The default Host port of 1 passes
  // because the guard compares no port number.
  return "POST " + std::string(path) + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra +
         "Content-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         std::string(body);
}

std::string Get(std::string_view path, std::string extra = "", std::string host = "127.0.0.1:1") {
  return "GET " + std::string(path) + " HTTP/1.1\r\nHost: " + host + "\r\n" + extra +
         "Connection: close\r\n\r\n";
}

class WebhookTest : public EngineFixture {
 protected:
  void SetUp() override {
    EngineFixture::SetUp();
    srv_ = std::make_unique<WebhookServer>(
        *engine_, std::make_unique<security::RateLimiter>(120, 30, clock_));
    // Echoes method, query parameter and body, so a test can see what the server parsed; 202 sets
    // it apart from a rule call's 200.
    srv_->Handle("whatsapp", [](const HttpRequest& req, HttpResponse& res) {
      res.status = 202;
      res.body = req.method + " " + req.Param("hub.challenge") + " " + req.body;
    });
    ASSERT_TRUE(srv_->Start(0));
    port_ = srv_->Port();
    ASSERT_GT(port_, 0);
    // The note reads trigger|body|name, and a value the payload lacks comes out empty.
    hook_ = SaveOK(MakeRule("webhook", {Notify("{{trigger}}", "{{body}}|{{name}}")}));
  }
  void TearDown() override {
    // The server holds a reference to the engine, so it goes before the base fixture is torn down.
    srv_.reset();
    EngineFixture::TearDown();
  }
  std::string Token() const { return "X-Ardun-Token: " + hook_.trigger.token + "\r\n"; }
  std::string Path() const { return "/hook/" + hook_.id; }
  // A rule call whose head is complete and whose body is still coming.
  std::string HeadAndSomeBody() const {
    std::string req = Post(Path(), std::string(100, 'x'), Token());
    // Keeps the head, the 4 bytes that end it and 10 of the 100 body bytes, so the server waits
    // for 90 more.
    return req.substr(0, req.find("\r\n\r\n") + 4 + 10);
  }

  std::unique_ptr<WebhookServer> srv_;
  int port_ = 0;
  Rule hook_;
};

// The cases go to /health, which needs no token, so a 403 can come from the two guards alone. Port
// 5 is not the port in use and still passes.
TEST_F(WebhookTest, GuardOnHostAndOrigin) {
  const std::vector<std::tuple<std::string, std::string, int, std::string>> cases = {
      {"127.0.0.1:5", "", 200, "ok"},
      {"localhost:5", "", 200, "ok"},
      {"127.0.0.1", "", 403, "forbidden host\n"},
      {"127.0.0.1:", "", 403, "forbidden host\n"},
      {"localhost:x5", "", 403, "forbidden host\n"},
      {"evil.example:5", "", 403, "forbidden host\n"},
      {"127.0.0.1:5", "Origin: null\r\n", 403, "cross-origin requests are not allowed\n"},
      {"127.0.0.1:5", "Origin: http://evil.example\r\n", 403,
       "cross-origin requests are not allowed\n"},
  };
  for (const auto& [host, extra, status, body] : cases) {
    Reply r = Raw(port_, Get("/health", extra, host));
    EXPECT_EQ(r.status, status) << host << " " << extra;
    EXPECT_EQ(r.body, body) << host << " " << extra;
    EXPECT_NE(r.head.find("X-Content-Type-Options: nosniff"), std::string::npos);
    EXPECT_NE(r.head.find("Content-Security-Policy: default-src 'none'"), std::string::npos);
  }
  EXPECT_EQ(Raw(port_, Get("/elsewhere")).body, "404 page not found\n");
}

TEST_F(WebhookTest, RuleCallsStartARunWithTheBody) {
  // The "trigger" in the body must lose to "webhook", as the first note shows.
  Reply r = Raw(port_, Post(Path(), R"({"name":"Ziz","trigger":"x"})", Token()));
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_NE(r.head.find("application/json"), std::string::npos);
  // Runs happen on the engine's threads; draining after each call keeps the notes in call order.
  engine_->Drain();
  // The token in the query, when the header is absent; a body that is not JSON.
  r = Raw(port_, Post(Path() + "?token=" + hook_.trigger.token, "plain words"));
  EXPECT_EQ(r.status, 200);
  engine_->Drain();
  r = Raw(port_, Post(Path(), "[1,2]", Token()));
  EXPECT_EQ(r.status, 200);
  engine_->Drain();
  auto notes = Notes();
  ASSERT_EQ(notes.size(), 3u);
  EXPECT_EQ(notes[0], "webhook||Ziz");
  EXPECT_EQ(notes[1], "webhook|plain words|");
  EXPECT_EQ(notes[2], "webhook|[1 2]|");
}

// Five cases draw on the refused bucket and two, 409 and 413, on the accepted one, so neither
// reaches its burst of 30. The disabled rule gets its own right token, as a wrong one would answer
// 401 first.
TEST_F(WebhookTest, RefusalsTable) {
  Rule manual = SaveOK(MakeRule("manual"));
  Rule disabled = MakeRule("webhook");
  disabled.enabled = false;
  disabled = SaveOK(disabled);
  const std::string tok = Token();
  const std::vector<std::tuple<std::string, int, std::string>> cases = {
      {Get(Path(), tok), 405, "POST only\n"},
      {Post(Path(), "{}", "X-Ardun-Token: wrong\r\n"), 401, "unauthorized\n"},
      {Post(Path(), "{}"), 401, "unauthorized\n"},
      {Post(Path(), "{}", "X-Ardun-Token: \r\n"), 401, "unauthorized\n"},
      {Post("/hook/rule_unknown", "{}", tok), 401, "unauthorized\n"},
      {Post("/hook/" + manual.id, "{}", tok), 401, "unauthorized\n"},
      {Post("/hook/" + disabled.id, "{}", "X-Ardun-Token: " + disabled.trigger.token + "\r\n"), 409,
       "rule disabled\n"},
      {Post(Path(), std::string(kMaxHookBody + 1, 'x'), tok), 413, "body too large\n"},
      {Post("/x/whatsapp?hub.challenge=42", "hi"), 202, "POST 42 hi"},
      {Get("/x/telegram"), 404, "404 page not found\n"},
  };
  for (const auto& [req, status, body] : cases) {
    Reply r = Raw(port_, req);
    EXPECT_EQ(r.status, status) << req.substr(0, 80);
    EXPECT_EQ(r.body, body) << req.substr(0, 80);
  }
  // A run started by mistake might still be under way, so the engine is drained before the notes
  // are checked.
  engine_->Drain();
  EXPECT_TRUE(Notes().empty());
}

// A rule whose token the vault lost accepts no call, not even an empty token.
TEST_F(WebhookTest, EmptyStoredTokenAcceptsNothing) {
  ASSERT_TRUE(vault_->Delete("webhook:" + hook_.id));
  // The server refers to the engine, so it is dropped before Open and built anew on *engine_
  // afterwards.
  srv_.reset();
  Open();
  srv_ = std::make_unique<WebhookServer>(*engine_,
                                         std::make_unique<security::RateLimiter>(120, 30, clock_));
  ASSERT_TRUE(srv_->Start(0));
  // Makes sure the stored token really is empty; otherwise the 401s below could come from a plain
  // mismatch, while here the sent and stored tokens are equal.
  ASSERT_EQ(engine_->Get(hook_.id)->trigger.token, "");
  EXPECT_EQ(Raw(srv_->Port(), Post(Path(), "{}", "X-Ardun-Token: \r\n")).status, 401);
  EXPECT_EQ(Raw(srv_->Port(), Post(Path() + "?token=", "{}")).status, 401);
}

TEST_F(WebhookTest, RefusedTokensCannotUseUpTheOwnersCalls) {
  // A stranger's wrong tokens: 30 pass at once, the 31st waits for the
  // bucket to refill.
  for (int i = 0; i < 30; ++i) {
    ASSERT_EQ(Raw(port_, Post(Path(), "", "X-Ardun-Token: guess\r\n")).status, 401) << i;
  }
  // An unknown rule draws on the same bucket as a wrong token, so this is the 31st draw.
  Reply r = Raw(port_, Post("/hook/rule_x", ""));
  EXPECT_EQ(r.status, 429);
  EXPECT_EQ(r.body, "rate limited\n");
  // The owner's calls have a bucket of their own, with the same burst.
  for (int i = 0; i < 30; ++i) ASSERT_EQ(Raw(port_, Post(Path(), "{}", Token())).status, 200) << i;
  EXPECT_EQ(Raw(port_, Post(Path(), "{}", Token())).status, 429);
  // A GET is refused before it takes a token.
  EXPECT_EQ(Raw(port_, Get(Path())).status, 405);
  // One second refills each bucket by at least the one call that follows.
  clock_.Advance(1s);
  EXPECT_EQ(Raw(port_, Post("/hook/rule_x", "")).status, 401);
  EXPECT_EQ(Raw(port_, Post(Path(), "{}", Token())).status, 200);
  engine_->Drain();
}

// The header lines of the second case, with Host, Connection and line breaks, take 16371 bytes and
// pass; 17000 letters are too many. The last two cases are a line without a colon and one starting
// with a space, which would continue the Host line before it.
TEST_F(WebhookTest, HeadersUpToTheirLimitAndChunkedBodies) {
  const std::vector<std::tuple<std::string, int>> cases = {
      {"X-Big: " + std::string(15000, 'a') + "\r\n", 200},
      {"X-Big: " + std::string(16384 - 60, 'a') + "\r\n", 200},
      {"X-Big: " + std::string(17000, 'a') + "\r\n", 431},
      {"Bad header\r\n", 400},
      {" folded\r\n", 400},
  };
  for (const auto& [extra, status] : cases) {
    EXPECT_EQ(Raw(port_, Get("/health", extra)).status, status) << extra.substr(0, 20);
  }
  // Chunks of 3 and 2 bytes join to "abcde", and the extension ";x=y" is dropped. The two spaces
  // in the answer surround the absent hub.challenge.
  Reply r = Raw(port_, "POST /x/whatsapp HTTP/1.1\r\nHost: 127.0.0.1:1\r\n"
                       "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\n\r\n");
  EXPECT_EQ(r.status, 202);
  EXPECT_EQ(r.body, "POST  abcde");
}

// Opens a connection to 127.0.0.1:`port` and sends `text`; the socket.
int OpenSlow(int port, std::string_view text) {
  int fd = Dial(port);
  if (fd < 0) return -1;
  (void)send(fd, text.data(), text.size(), MSG_NOSIGNAL);
  return fd;
}

TEST_F(WebhookTest, SlowClientsHoldNoWorkerAndStopIsQuick) {
  // More half-sent requests than the server has workers, each still sending.
  std::vector<int> slow;
  for (int i = 0; i < 12; ++i) {
    int fd = OpenSlow(port_, "POST " + Path() + " HTTP/1.1\r\nHost: 127.0.0.1:1\r\nX-A: ");
    ASSERT_GE(fd, 0);
    slow.push_back(fd);
  }
  // A request whose head is in but whose body is still coming.
  int body = OpenSlow(port_, HeadAndSomeBody());
  ASSERT_GE(body, 0);
  for (int round = 0; round < 3; ++round) {
    // Another byte per round keeps the slow heads moving. If they held the workers, /health would
    // have to wait for a head deadline, 5 s by default, well past the 2 s allowed.
    for (int fd : slow) (void)send(fd, "a", 1, MSG_NOSIGNAL);
    const auto t0 = std::chrono::steady_clock::now();
    Reply r = Raw(port_, Get("/health"));
    EXPECT_EQ(r.status, 200);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 2s) << "health waited for slow clients";
    EXPECT_EQ(Raw(port_, Post(Path(), "{}", Token())).status, 200);
  }
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(srv_->Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  // The slow sockets stay open until here, so Stop was timed with unfinished requests pending.
  for (int fd : slow) close(fd);
  close(body);
  engine_->Drain();
}

TEST_F(WebhookTest, TheHeadAndTheRequestHaveDeadlines) {
  LoopbackHttpLimits limits;
  limits.head = 300ms;
  limits.request = 900ms;
  WebhookServer quick(*engine_, std::make_unique<security::RateLimiter>(120, 30, clock_), limits);
  ASSERT_TRUE(quick.Start(0));
  // Bytes keep coming, but the head is not complete in time; then a head
  // that is, with a body that never ends.
  for (const std::string& start :
       {std::string("GET /health HTTP/1.1\r\nHost: 127.0.0.1:1\r\n"),
        HeadAndSomeBody()}) {
    int fd = OpenSlow(quick.Port(), start);
    ASSERT_GE(fd, 0);
    const auto t0 = std::chrono::steady_clock::now();
    std::string got;
    char buf[512];
    // Sends about one byte per 100 ms, so the 90 missing body bytes would need some 9 s, far
    // beyond the 900 ms limit. A byte that arrives must not extend a deadline.
    for (;;) {
      (void)send(fd, "a", 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      pollfd p{fd, POLLIN, 0};
      if (poll(&p, 1, 100) > 0) {
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) break;
        got.append(buf, static_cast<size_t>(n));
      }
      // Gives up when the server never closes; the checks below then fail instead of the test
      // hanging.
      if (std::chrono::steady_clock::now() - t0 > 5s) break;
    }
    close(fd);
    EXPECT_EQ(got.substr(0, 12), "HTTP/1.1 408") << got;
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  }
}

TEST_F(WebhookTest, StartStopPortAndURL) {
  EXPECT_TRUE(srv_->Start(0));  // running: no change
  EXPECT_EQ(srv_->Port(), port_);
  EXPECT_EQ(srv_->URLFor("rule_a"), "http://127.0.0.1:" + std::to_string(port_) + "/hook/rule_a");
  WebhookServer other(*engine_, std::make_unique<security::RateLimiter>(120, 30, clock_));
  EXPECT_FALSE(other.Start(port_));  // port taken
  EXPECT_EQ(other.Port(), 0);
  EXPECT_TRUE(srv_->Stop());
  EXPECT_EQ(srv_->Port(), 0);
  EXPECT_EQ(srv_->URLFor("rule_a"), "http://127.0.0.1:0/hook/rule_a");
  // The second Stop finds no listener left and reports it.
  EXPECT_EQ(srv_->Stop().error().message(), "not running");
}

}  // namespace
}  // namespace ardun::automation
