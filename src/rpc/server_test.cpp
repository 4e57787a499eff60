/*
 * Exercises the RPC server end to end over real loopback sockets, and the host check, the widget
 * name list and the event hub by direct calls. The fixture registers a small API in a method
 * table, binds a listener, builds a handler that accepts the bound address, and then serves it.
 * Ordinary calls go through an httplib client, while event streams and half-finished requests use
 * a raw socket client that shows the exact bytes and the moment of closing. Work on the server's
 * threads shows up with a delay, so the tests wait on a condition with a deadline instead of
 * sleeping for a fixed time.
 */
#include "rpc/server.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <thread>

#include "rpc/event_hub.h"
#include "rpc/method_table.h"

namespace ardun::rpc {
namespace {

using namespace std::chrono_literals;

const std::string kToken(64, 'k');
// Has a form that the reply path masks: Fail puts it in its error text, and FailureTable expects
// "[REDACTED]" in its place.
const std::string kSecret = "sk-proj-abcdefghijklmnopqrstuvwxyz0123";

// Each method stands for one outcome of a call: a plain value, an error alone, a value together
// with an error, an exception, or a method that exists but is refused by the allow-list.
class ServedAPI {
 public:
  std::string Init() { return "ok"; }
  std::string Echo(const std::string& s) { return s; }
  // The two parameter types differ so that a bad argument can be told by its index: [1,2] fails at
  // arg 1, because 2 is not a string. With an empty body both parameters take their zero values,
  // and "" followed by "0" gives "0".
  std::string Two(int64_t a, const std::string& b) { return b + std::to_string(a); }
  Status Fail() { return Error("provider said: bad key " + kSecret); }
  WithError<std::string> Both() { return {"partial", Error("half done")}; }
  // The exception's text must not reach the caller; FailureTable expects just "internal error in
  // Boom".
  int Boom() { throw std::runtime_error("kaput"); }
  int Hidden() { return 1; }
};

// A raw HTTP/1.1 client for event streams: it sees the bytes as sent and
// disconnects by closing its socket, as a widget process that dies would.
class RawStream {
 public:
  ~RawStream() { Close(); }

  // Drops the previous connection and everything read from it, so one object can be opened again
  // and again. The request has to leave in a single send; a partial send counts as failure.
  // MSG_NOSIGNAL turns a write to a closed peer into an error return, where SIGPIPE would end the
  // test process.
  bool Open(int port, const std::string& request) {
    Close();
    eof_ = false;
    raw_.clear();
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return false;
    // An empty request is a deliberate case: the connection is made and then stays silent.
    if (request.empty()) return true;
    return send(fd_, request.data(), request.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(request.size());
  }

  // Reads until `done()` holds, the peer closes, or 20 s pass.
  template <class Pred>
  bool ReadUntil(Pred done) {
    // The predicate is tested before the first read, so bytes that arrived earlier can satisfy it
    // at once. It runs on the calling thread, between reads, and may therefore use this object's
    // accessors freely.
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!done()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      pollfd p{fd_, POLLIN, 0};
      // Waiting at most 100 ms at a time brings the loop back to the deadline check even when the
      // peer sends nothing.
      if (poll(&p, 1, 100) <= 0) continue;
      char buf[4096];
      ssize_t n = recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        // The flag is set before the last call of the predicate, so a caller waiting for eof()
        // gets true here, while one waiting for text that never came gets false without sitting
        // out the deadline.
        eof_ = true;
        return done();
      }
      raw_.append(buf, static_cast<size_t>(n));
    }
    return true;
  }

  int StatusCode() const {
    // "HTTP/1.1 " takes 9 bytes and the code the next 3, so fewer than 12 bytes hold no full
    // status yet and give 0.
    if (raw_.size() < 12) return 0;
    return std::stoi(raw_.substr(9, 3));
  }
  std::string Head() const { return raw_.substr(0, raw_.find("\r\n\r\n")); }
  bool HeadersDone() const { return raw_.find("\r\n\r\n") != std::string::npos; }
  // The body with the chunked transfer coding taken off; `ended` tells
  // whether the final chunk came.
  std::string Body(bool* ended = nullptr) const {
    // Decodes from the start of the buffer on each call, so it can be called repeatedly while data
    // is still arriving. It assumes one response in the buffer: a second one on the same
    // connection would be read as part of the first, which is why such tests use Count.
    size_t at = raw_.find("\r\n\r\n");
    std::string out;
    if (ended) *ended = false;
    if (at == std::string::npos) return out;
    at += 4;
    // Without chunked coding everything after the blank line is the body, whether or not it is
    // complete, and `ended` stays false.
    if (Head().find("chunked") == std::string::npos) return raw_.substr(at);
    for (;;) {
      size_t eol = raw_.find("\r\n", at);
      if (eol == std::string::npos) break;
      // The size line is hexadecimal. For ": ok\n\n" the server sends "6", CRLF, 6 bytes, CRLF:
      // with the size line at offset 0, eol is 1, the data starts at 3 and the next chunk at 1 + 2
      // + 6 + 2 = 11.
      size_t n = std::stoul(raw_.substr(at, eol - at), nullptr, 16);
      if (n == 0) {
        if (ended) *ended = true;
        break;
      }
      // A chunk that has not fully arrived, closing CRLF included, is left out until a later call
      // finds it whole. In the example above, 10 buffered bytes yield nothing and 11 yield the
      // full text.
      if (eol + 2 + n + 2 > raw_.size()) break;
      out += raw_.substr(eol + 2, n);
      at = eol + 2 + n + 2;
    }
    return out;
  }
  bool eof() const { return eof_; }
  int fd() const { return fd_; }
  // How often `text` occurs in what was read.
  size_t Count(std::string_view text) const {
    size_t n = 0;
    // Searches the raw bytes, headers and chunk size lines included, so `text` has to be something
    // that occurs nowhere else. Stepping on by one byte means overlapping matches count too.
    for (size_t at = raw_.find(text); at != std::string::npos; at = raw_.find(text, at + 1)) ++n;
    return n;
  }

  void Close() {
    if (fd_ >= 0) close(fd_);
    // Resetting the descriptor keeps the destructor from closing the same number twice, when it
    // may already belong to another thread's socket. What was read stays available after the
    // close.
    fd_ = -1;
  }

 private:
  int fd_ = -1;
  std::string raw_;
  bool eof_ = false;
};

// Polls `cond` every 10 ms for up to 20 s.
template <class Cond>
bool Eventually(Cond cond) {
  // The condition is checked before any sleep, so one that already holds costs no time.
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Holds everything a served request touches. A test calls Start itself, after changing whatever
// the server is to be built with.
class RPCServerTest : public ::testing::Test {
 protected:
  RPCServerTest() : table(&api) {
    table.Add("Init", &ServedAPI::Init)
        .Add("Echo", &ServedAPI::Echo)
        .Add("Two", &ServedAPI::Two)
        .Add("Fail", &ServedAPI::Fail)
        .Add("Both", &ServedAPI::Both)
        .Add("Boom", &ServedAPI::Boom)
        .Add("Hidden", &ServedAPI::Hidden);
  }
  // Members are destroyed in reverse order of declaration, which would take the handler away
  // before the server. Resetting the server here stops its threads while the handler, hub, table
  // and api still exist.
  ~RPCServerTest() override { server.reset(); }

  // Starts a server configured as the shell does (the listener's own address
  // in Hosts, an allow-list), with `adjust` applied on top.
  template <class Adjust>
  void Start(Adjust adjust) {
    // The order matters: the port is known only after Listen, its address has to be in Hosts
    // before the handler copies its options, and Serve needs the finished handler.
    server = std::make_unique<Server>(unproven);
    auto addr = server->Listen();
    ASSERT_TRUE(addr.has_value()) << addr.error().message();
    RPCOptions o;
    o.Token = kToken;
    o.RejectBrowsers = true;
    o.Hosts = {*addr};
    // "Nope" is allowed but not registered, so it gets as far as the method lookup and its 404;
    // "Hidden" is registered but not allowed, so it stops at 403.
    o.Allow = [](std::string_view n) {
      static const std::set<std::string, std::less<>> allowed = {"Init", "Echo", "Two", "Fail",
                                                                 "Both", "Boom", "Nope"};
      return allowed.count(n) > 0;
    };
    // Runs after the defaults are in place, so a test states just what differs and can also clear
    // a default.
    adjust(o);
    handler = std::make_unique<RPCHandler>(table, hub, std::move(o));
    ASSERT_TRUE(server->Serve(*handler).has_value());
  }
  void Start() {
    Start([](RPCOptions&) {});
  }

  httplib::Client Client() {
    httplib::Client c("127.0.0.1", server->port());
    c.set_keep_alive(true);
    c.set_tcp_nodelay(true);  // else each body waits out a delayed ACK
    c.set_read_timeout(20, 0);
    return c;
  }

  // `extra` takes the place of the token header, so passing "" sends none. Each header line in it
  // must bring its own CRLF, because the last CRLF added here ends the header block.
  std::string EventsRequest(const std::string& extra = "X-Ardun-Token: " + kToken + "\r\n") {
    return "GET /events HTTP/1.1\r\nHost: " + server->address() + "\r\n" + extra + "\r\n";
  }

  // Read by Start when it constructs the server; a later change has no effect on a running one.
  std::chrono::milliseconds unproven = 5s;  // the server's limit for unproven connections
  ServedAPI api;
  Methods<ServedAPI> table;
  EventHub hub;
  std::unique_ptr<Server> server;  // destroyed before the handler
  std::unique_ptr<RPCHandler> handler;
};

TEST(HostOK, LoopbackNamesWithoutAList) {
  const std::pair<const char*, bool> cases[] = {
      {"localhost", true},     {"localhost:8080", true}, {"LOCALHOST", false},
      {"LocalHost:80", false}, {"127.0.0.1", true},      {"127.0.0.1:9", true},
      {"::1", true},           {"[::1]:9", true},        {"[::1]", false},
      {"127.0.0.2", false},    {"example.com", false},   {"", false},
      {"127.0.0.1:9:9", false}};
  for (const auto& [host, ok] : cases) EXPECT_EQ(hostOK(host, {}), ok) << host;
}

TEST(HostOK, ListMatchesWholeValueInAnyCase) {
  // Once a list is given the loopback names lose their special standing: "localhost" without the
  // port is refused although "localhost:5000" is listed.
  std::vector<std::string> hosts = {"127.0.0.1:5000", "localhost:5000"};
  EXPECT_TRUE(hostOK("127.0.0.1:5000", hosts));
  EXPECT_TRUE(hostOK("LOCALHOST:5000", hosts));
  EXPECT_FALSE(hostOK("127.0.0.1:5001", hosts));
  EXPECT_FALSE(hostOK("127.0.0.1", hosts));
  EXPECT_FALSE(hostOK("localhost", hosts));
}

TEST(WidgetMethods, HoldsTheThirtyOneNames) {
  const auto& w = WidgetMethods();
  EXPECT_EQ(w.size(), 31u);
  for (const char* n : {"Init", "Send", "Transcribe", "BriselStats", "WidgetState",
                        "CreateCapabilities", "LookAtScreen", "VoiceHold"}) {
    EXPECT_TRUE(w.count(n)) << n;
  }
  EXPECT_FALSE(w.count("UpdateSettings"));
  // Lookup is case-sensitive, so a name in the wrong case is simply not in the set.
  EXPECT_FALSE(w.count("init"));
}

// The rows also pin the order of the checks: the HTTP method (405 even without a token), then the
// shared check ("forbidden"), the allow-list ("not allowed"), the method lookup (404), and last
// the arguments (400). Swapping two of these steps changes what a caller can learn from a refusal.
TEST_F(RPCServerTest, FailureTable) {
  Start();
  const httplib::Headers good = {{"X-Ardun-Token", kToken}};
  // Works on a copy of the good headers, so a row differs from an accepted request in just the
  // header under test.
  auto with = [&](std::initializer_list<std::pair<const std::string, std::string>> extra) {
    httplib::Headers h = good;
    for (const auto& e : extra) h.insert(e);
    return h;
  };
  struct Case {
    const char* what;
    std::string method;
    std::string path;
    httplib::Headers headers;
    std::string body;
    int status;
    // Empty together with status 404 means that the text is not compared.
    std::string reply;
  };
  const std::string ct = "application/json";
  const Case cases[] = {
      {"wrong token", "POST", "/api/Init", {{"X-Ardun-Token", "x"}}, "[]", 403, "forbidden\n"},
      {"token one byte short",
       "POST",
       "/api/Init",
       {{"X-Ardun-Token", kToken.substr(1)}},
       "[]",
       403,
       "forbidden\n"},
      {"missing token", "POST", "/api/Init", {}, "[]", 403, "forbidden\n"},
      {"empty token", "POST", "/api/Init", {{"X-Ardun-Token", ""}}, "[]", 403, "forbidden\n"},
      {"wrong host", "POST", "/api/Init", with({{"Host", "evil.example:80"}}), "[]", 403,
       "forbidden\n"},
      {"loopback name not in list", "POST", "/api/Init", with({{"Host", "localhost"}}), "[]", 403,
       "forbidden\n"},
      {"origin", "POST", "/api/Init", with({{"Origin", "http://x"}}), "[]", 403, "forbidden\n"},
      {"sec-fetch-site", "POST", "/api/Init", with({{"Sec-Fetch-Site", "same-origin"}}), "[]", 403,
       "forbidden\n"},
      {"sec-fetch-mode", "POST", "/api/Init", with({{"Sec-Fetch-Mode", "cors"}}), "[]", 403,
       "forbidden\n"},
      {"GET before token", "GET", "/api/Init", {}, "", 405, "method not allowed\n"},
      {"PUT", "PUT", "/api/Init", good, "[]", 405, "method not allowed\n"},
      {"DELETE", "DELETE", "/api/Init", good, "", 405, "method not allowed\n"},
      {"empty name", "POST", "/api/", good, "[]", 403, "not allowed\n"},
      {"dotted name", "POST", "/api/Init.x", good, "[]", 403, "not allowed\n"},
      {"slashed name", "POST", "/api/Init/x", good, "[]", 403, "not allowed\n"},
      {"refused by Allow", "POST", "/api/Hidden", good, "[]", 403, "not allowed\n"},
      {"wrong case refused by Allow", "POST", "/api/init", good, "[]", 403, "not allowed\n"},
      {"unknown method", "POST", "/api/Nope", good, "[]", 404, "no such method\n"},
      {"body not an array", "POST", "/api/Echo", good, "{\"a\":1}", 400,
       "args must be a JSON array\n"},
      {"body not JSON", "POST", "/api/Echo", good, "hello", 400, "args must be a JSON array\n"},
      {"too many args", "POST", "/api/Two", good, "[1,\"a\",3]", 400, "too many args\n"},
      {"arg invalid", "POST", "/api/Two", good, "[1,2]", 400, "arg 1: invalid\n"},
      {"internal error", "POST", "/api/Boom", good, "[]", 200,
       "{\"result\":null,\"error\":\"internal error in Boom\"}\n"},
      {"method error redacted", "POST", "/api/Fail", good, "[]", 200,
       "{\"result\":null,\"error\":\"provider said: bad key [REDACTED]\"}\n"},
      {"value and error", "POST", "/api/Both", good, "[]", 200,
       "{\"result\":\"partial\",\"error\":\"half done\"}\n"},
      {"ok", "POST", "/api/Two", good, "[2,\"b\"]", 200, "{\"result\":\"b2\",\"error\":\"\"}\n"},
      {"empty body", "POST", "/api/Two", good, "", 200, "{\"result\":\"0\",\"error\":\"\"}\n"},
      {"null arg", "POST", "/api/Echo", good, "[null]", 200, "{\"result\":\"\",\"error\":\"\"}\n"},
      {"other path", "POST", "/apix", good, "[]", 404, ""},
  };
  // One keep-alive connection for all of them: a refused request's body must
  // not leak into the next one.
  httplib::Client c = Client();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // The lambda is called on the spot so that one result can be initialised from four different
    // calls; a method it does not know is sent as GET.
    httplib::Result r = [&] {
      if (k.method == "POST") return c.Post(k.path.c_str(), k.headers, k.body, "application/json");
      if (k.method == "PUT") return c.Put(k.path.c_str(), k.headers, k.body, "application/json");
      if (k.method == "DELETE") return c.Delete(k.path.c_str(), k.headers);
      return c.Get(k.path.c_str(), k.headers);
    }();
    ASSERT_TRUE(r) << httplib::to_string(r.error());
    EXPECT_EQ(r->status, k.status);
    // "/apix" shares the prefix but lies outside "/api/", so the HTTP library's own 404 answers
    // it, and the text and content type are no part of the protocol.
    if (k.status == 404 && k.reply.empty()) continue;
    EXPECT_EQ(r->body, k.reply);
    // A method that fails or throws still answers 200; the failure travels in the "error" member,
    // so these header checks cover those rows as well.
    if (k.status == 200) {
      EXPECT_EQ(r->get_header_value("Content-Type"), ct);
      EXPECT_EQ(r->get_header_value("Cache-Control"), "no-store");
    } else {
      EXPECT_EQ(r->get_header_value("Content-Type"), "text/plain; charset=utf-8");
    }
  }
}

TEST_F(RPCServerTest, EmptyConfiguredTokenRefusesEverything) {
  Start([](RPCOptions& o) { o.Token.clear(); });
  httplib::Client c = Client();
  // The middle case is the critical one: an empty header equals the empty configured token, so a
  // plain comparison would let it in.
  for (const httplib::Headers& h : {httplib::Headers{}, httplib::Headers{{"X-Ardun-Token", ""}},
                                    httplib::Headers{{"X-Ardun-Token", "x"}}}) {
    auto r = c.Post("/api/Init", h, "[]", "application/json");
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 403);
    EXPECT_EQ(r->body, "forbidden\n");
  }
  RawStream s;
  ASSERT_TRUE(s.Open(server->port(), EventsRequest("")));
  ASSERT_TRUE(s.ReadUntil([&] { return s.HeadersDone(); }));
  EXPECT_EQ(s.StatusCode(), 403);
}

TEST_F(RPCServerTest, BrowserHeadersPassWhenNotRejected) {
  // The same Origin header gets 403 in FailureTable; with this one option changed, the call goes
  // through.
  Start([](RPCOptions& o) { o.RejectBrowsers = false; });
  httplib::Client c = Client();
  auto r = c.Post("/api/Init", {{"X-Ardun-Token", kToken}, {"Origin", "http://x"}}, "[]",
                  "application/json");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->status, 200);
}

#if defined(ARDUN_DEVELOPER) && ARDUN_DEVELOPER
TEST_F(RPCServerTest, DevelopmentOptions) {
  Start([](RPCOptions& o) {
    // Clearing the allow-list makes the method table the sole judge of names, so "/api/init" now
    // ends in 404 where FailureTable sees 403.
    o.Allow = nullptr;
    o.QueryToken = true;
  });
  httplib::Client c = Client();
  // Without Allow every method is callable, and letter case decides lookup.
  auto hidden = c.Post("/api/Hidden", {{"X-Dev-Token", kToken}}, "", "application/json");
  ASSERT_TRUE(hidden);
  EXPECT_EQ(hidden->status, 200);
  auto lower = c.Post("/api/init", {{"X-Ardun-Token", kToken}}, "", "application/json");
  ASSERT_TRUE(lower);
  EXPECT_EQ(lower->status, 404);
  // The query token never opens "/api/".
  auto query = c.Post(("/api/Init?token=" + kToken).c_str(), "", "application/json");
  ASSERT_TRUE(query);
  EXPECT_EQ(query->status, 403);

  RawStream s;
  std::string req =
      "GET /events?token=" + kToken + " HTTP/1.1\r\nHost: " + server->address() + "\r\n\r\n";
  ASSERT_TRUE(s.Open(server->port(), req));
  ASSERT_TRUE(s.ReadUntil([&] { return s.Body().find(": ok") != std::string::npos; }));
  EXPECT_EQ(s.StatusCode(), 200);
}

TEST_F(RPCServerTest, QueryTokenNeedsTheOption) {
  Start();
  RawStream s;
  std::string req =
      "GET /events?token=" + kToken + " HTTP/1.1\r\nHost: " + server->address() + "\r\n\r\n";
  ASSERT_TRUE(s.Open(server->port(), req));
  ASSERT_TRUE(s.ReadUntil([&] { return s.HeadersDone(); }));
  EXPECT_EQ(s.StatusCode(), 403);
}
#else
TEST_F(RPCServerTest, ReleaseBuildHasNoDevelopmentWays) {
  // The same missing allow-list that opens every method in a developer build refuses every name
  // here, even with a valid token.
  Start([](RPCOptions& o) { o.Allow = nullptr; });
  httplib::Client c = Client();
  // Without an allow-list nothing may be called.
  auto init = c.Post("/api/Init", {{"X-Ardun-Token", kToken}}, "", "application/json");
  ASSERT_TRUE(init);
  EXPECT_EQ(init->status, 403);
  EXPECT_EQ(init->body, "not allowed\n");
  // Neither the development token header nor the query token is read.
  auto dev = c.Post("/api/Init", {{"X-Dev-Token", kToken}}, "", "application/json");
  ASSERT_TRUE(dev);
  EXPECT_EQ(dev->status, 403);
  EXPECT_EQ(dev->body, "forbidden\n");
  RawStream s;
  // Carries both development forms of the token at once, so a single 403 shows that neither is
  // accepted.
  std::string req = "GET /events?token=" + kToken + " HTTP/1.1\r\nHost: " + server->address() +
                    "\r\nX-Dev-Token: " + kToken + "\r\n\r\n";
  ASSERT_TRUE(s.Open(server->port(), req));
  ASSERT_TRUE(s.ReadUntil([&] { return s.HeadersDone(); }));
  EXPECT_EQ(s.StatusCode(), 403);
}
#endif

TEST_F(RPCServerTest, EventStreamFramingIsByteExact) {
  Start();
  RawStream s;
  ASSERT_TRUE(s.Open(server->port(), EventsRequest()));
  // The greeting has to be in before the first Emit; it shows that the stream is open, so both
  // events belong to it.
  ASSERT_TRUE(s.ReadUntil([&] { return s.Body() == ": ok\n\n"; })) << s.Body();
  EXPECT_EQ(s.StatusCode(), 200);
  std::string head = s.Head();
  EXPECT_NE(head.find("Content-Type: text/event-stream"), std::string::npos) << head;
  EXPECT_NE(head.find("Cache-Control: no-cache"), std::string::npos) << head;

  // The byte 0xFF is not valid UTF-8. It must come out as U+FFFD, the bytes EF BF BD, and must not
  // break the event or the stream.
  hub.Emit("chat:delta", Json{{"text", "h\xff"}});
  hub.Emit("ping", nullptr);
  const std::string want =
      ": ok\n\n"
      "data: {\"name\":\"chat:delta\",\"data\":{\"text\":\"h\xEF\xBF\xBD\"}}\n\n"
      "data: {\"name\":\"ping\",\"data\":null}\n\n";
  // Waits for the length and compares afterwards, so wrong bytes show up as a readable difference
  // and not as a time-out.
  ASSERT_TRUE(s.ReadUntil([&] { return s.Body().size() >= want.size(); }));
  EXPECT_EQ(s.Body(), want);
}

TEST_F(RPCServerTest, EventsNeedTheSharedCheck) {
  Start();
  const std::vector<std::string> extras = {"", "X-Ardun-Token: nope\r\n",
                                           "X-Ardun-Token: " + kToken + "\r\nOrigin: x\r\n"};
  for (const std::string& extra : extras) {
    RawStream s;
    ASSERT_TRUE(s.Open(server->port(), EventsRequest(extra)));
    ASSERT_TRUE(s.ReadUntil([&] { return s.eof() || s.Body() == "forbidden\n"; }));
    EXPECT_EQ(s.StatusCode(), 403);
    EXPECT_EQ(s.Body(), "forbidden\n");
  }
  // A refused request must not leave a subscription behind, or it would use up one of the limited
  // places.
  EXPECT_EQ(hub.subscribers(), 0u);
}

TEST_F(RPCServerTest, NinthListenerIsRefusedUntilOneLeaves) {
  Start();
  std::vector<std::unique_ptr<RawStream>> streams;
  for (int i = 0; i < 8; ++i) {
    auto s = std::make_unique<RawStream>();
    ASSERT_TRUE(s->Open(server->port(), EventsRequest()));
    // Waiting for each greeting makes sure that all eight places are taken before the ninth client
    // tries.
    ASSERT_TRUE(s->ReadUntil([&] { return s->Body() == ": ok\n\n"; })) << i;
    streams.push_back(std::move(s));
  }
  RawStream ninth;
  ASSERT_TRUE(ninth.Open(server->port(), EventsRequest()));
  ASSERT_TRUE(ninth.ReadUntil([&] { return ninth.Body() == "too many listeners\n"; }));
  EXPECT_EQ(ninth.StatusCode(), 429);

  // A client that goes away while no event is flowing frees its place.
  streams.front()->Close();
  // The server notices the closed socket in its own time, so the count is polled. Connecting
  // before it has dropped from 8 to 7 could meet another 429.
  ASSERT_TRUE(Eventually([&] { return hub.subscribers() == 7; }));
  RawStream again;
  ASSERT_TRUE(again.Open(server->port(), EventsRequest()));
  ASSERT_TRUE(again.ReadUntil([&] { return again.Body() == ": ok\n\n"; }));
  EXPECT_EQ(again.StatusCode(), 200);
}

TEST_F(RPCServerTest, StopEndsStreamsAndIdleConnections) {
  Start();
  RawStream s;
  ASSERT_TRUE(s.Open(server->port(), EventsRequest()));
  ASSERT_TRUE(s.ReadUntil([&] { return s.Body() == ": ok\n\n"; }));
  // An idle keep-alive connection must not hold the stop for its two minutes.
  httplib::Client c = Client();
  auto r = c.Post("/api/Init", {{"X-Ardun-Token", kToken}}, "[]", "application/json");
  ASSERT_TRUE(r);

  auto start = std::chrono::steady_clock::now();
  server->Stop();
  // The bound is generous for slow machines yet far below the 120 s idle limit, so a stop that
  // waited for the idle connection would fail here.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  bool ended = false;
  // Either a proper final chunk or a plain close counts as the end of the stream.
  ASSERT_TRUE(s.ReadUntil([&] {
    s.Body(&ended);
    return ended || s.eof();
  }));
  EXPECT_EQ(hub.subscribers(), 0u);
}

TEST_F(RPCServerTest, SilentConnectionsCannotHoldTheWorkers) {
  unproven = 400ms;
  Start();
  // More connections that send nothing, or a request without the token, than
  // the server has workers.
  std::vector<std::unique_ptr<RawStream>> silent;
  // That makes 40 connections against 32 workers. Odd ones send nothing; even ones send a request
  // line whose headers never end, so neither kind ever passes the checks.
  for (int i = 0; i < Server::kThreads + 8; ++i) {
    silent.push_back(std::make_unique<RawStream>());
    ASSERT_TRUE(silent.back()->Open(server->port(), i % 2 ? "" : "POST /api/Init HTTP/1.1\r\n"));
  }
  // A caller with the token gets through at once, and its idle keep-alive
  // connection is not cut.
  RawStream owner;
  const std::string call = "POST /api/Init HTTP/1.1\r\nHost: " + server->address() +
                           "\r\nX-Ardun-Token: " + kToken +
                           "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n[]";
  auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(owner.Open(server->port(), call));
  ASSERT_TRUE(owner.ReadUntil([&] { return owner.Body() == "{\"result\":\"ok\",\"error\":\"\"}\n"; }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  // Every silent connection is cut once its time is up.
  for (auto& s : silent) {
    // These clients never close first, so reaching the end of the stream means that the server cut
    // them.
    EXPECT_TRUE(s->ReadUntil([&] { return s->eof(); }));
  }
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  // The second call uses the same socket after the silent ones are gone, so it is answered only if
  // the owner's connection was left alone.
  ASSERT_EQ(send(owner.fd(), call.data(), call.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(call.size()));
  ASSERT_TRUE(owner.ReadUntil([&] { return owner.Count("\"result\":\"ok\"") == 2; }));

  start = std::chrono::steady_clock::now();
  // Open closes the old socket and connects anew, so Stop meets ten fresh connections that have
  // sent nothing, and must not wait long for them.
  for (int i = 0; i < 10; ++i) silent[static_cast<size_t>(i)]->Open(server->port(), "");
  server->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
}

// Connections open and close on many threads while the doorman cuts the
// silent ones, a stream watches for its client leaving, and the server stops:
// every socket is touched only by the worker that owns it or under the lock
// that worker takes before it closes it (a ThreadSanitizer build checks this),
// and nothing the owner sends is lost on the way.
TEST_F(RPCServerTest, ConnectionsComingAndGoingWhileWatched) {
  unproven = 400ms;  // as long as a loaded machine may take to read a request
  Start();
  RawStream stream;
  ASSERT_TRUE(stream.Open(server->port(), EventsRequest()));
  ASSERT_TRUE(stream.ReadUntil([&] { return stream.Body() == ": ok\n\n"; }));
  const std::string call = "POST /api/Init HTTP/1.1\r\nHost: " + server->address() +
                           "\r\nX-Ardun-Token: " + kToken +
                           "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n[]";
  std::atomic<int> calls{0};
  std::atomic<int> answered{0};
  std::vector<std::thread> clients;
  for (int t = 0; t < 4; ++t) {
    clients.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        RawStream c;
        // Over 15 rounds each thread plays each of the three roles 5 times, which gives 20 owner
        // calls in all. Adding t shifts the roles, so the threads mix them at any moment.
        if ((i + t) % 3 == 0) {  // the owner: answered, then leaves
          // Counted before connecting, so a failed connect shows as a difference between the two
          // totals.
          ++calls;
          if (c.Open(server->port(), call) &&
              c.ReadUntil([&] { return c.Count("\"result\":\"ok\"") == 1; })) {
            ++answered;
          }
        } else if ((i + t) % 3 == 1) {  // says nothing and leaves at once
          c.Open(server->port(), "");
        } else {  // says nothing until it is cut
          c.Open(server->port(), "GET /api/Init HTTP/1.1\r\n");
          c.ReadUntil([&] { return c.eof(); });
        }
        // One event per round whatever the role, so the stream opened at the start must receive 4
        // * 15 = 60 of them.
        hub.Emit("ping", i);
      }
    });
  }
  for (auto& c : clients) c.join();
  EXPECT_EQ(answered.load(), calls.load());
  ASSERT_TRUE(stream.ReadUntil([&] { return stream.Count("data: ") == 4 * 15; }));
  EXPECT_FALSE(stream.eof());

  // Stopping while connections arrive and leave.
  std::atomic<bool> stop{false};
  std::thread late([&] {
    while (!stop) RawStream().Open(server->port(), "");
  });
  server->Stop();
  // Set after Stop returns, so that connections keep arriving during the whole shutdown, and
  // before the join, which would otherwise wait for a loop that never ends.
  stop = true;
  late.join();
  bool ended = false;
  ASSERT_TRUE(stream.ReadUntil([&] {
    stream.Body(&ended);
    return ended || stream.eof();
  }));
}

TEST(EventHub, StuckSubscriberLosesOnlyItsOwnEvents) {
  EventHub hub;
  constexpr int kReaders = 7;
  constexpr int kTotal = 700;
  constexpr int kBatch = 100;
  // One subscriber that never reads while events flow, plus seven readers, fill the eight places,
  // so the next Subscribe returns null.
  auto stuck = hub.Subscribe();
  std::vector<std::unique_ptr<Subscription>> subs;
  for (int i = 0; i < kReaders; ++i) subs.push_back(hub.Subscribe());
  ASSERT_EQ(hub.Subscribe(), nullptr);  // the ninth

  // The counters are atomic because the main thread polls them while the readers run. Each slot of
  // `last` has a single writer and is read after the join, so plain strings are enough.
  std::atomic<int> read[kReaders] = {};
  std::vector<std::string> last(kReaders);
  std::vector<std::thread> readers;
  for (int i = 0; i < kReaders; ++i) {
    readers.emplace_back([&, i] {
      std::string ev;
      while (read[i] < kTotal) {
        // Next returns false when no event comes within the 100 ms; the loop then just tries
        // again.
        if (subs[i]->Next(ev, 100ms)) {
          last[i] = ev;
          ++read[i];
        }
      }
    });
  }
  // Emit in batches the readers drain between, so only the stuck queue fills.
  for (int n = 0; n < kTotal; n += kBatch) {
    // A slow reader may have a whole batch queued, so kBatch must not exceed EventHub::kQueueSize,
    // or the readers would drop events too.
    for (int k = n; k < n + kBatch; ++k) hub.Emit("tick", Json(k));
    ASSERT_TRUE(Eventually([&] {
      for (auto& r : read)
        if (r < n + kBatch) return false;
      return true;
    }));
  }
  for (auto& t : readers) t.join();
  for (int i = 0; i < kReaders; ++i) {
    EXPECT_EQ(subs[i]->dropped(), 0u);
    EXPECT_EQ(last[i], "{\"name\":\"tick\",\"data\":699}");
  }
  // The full queue turns new events away and keeps the old ones: everything past the first
  // kQueueSize is counted as dropped, and the first event read is still tick 0.
  EXPECT_EQ(stuck->dropped(), static_cast<size_t>(kTotal) - EventHub::kQueueSize);
  std::string first;
  ASSERT_TRUE(stuck->Next(first, 0ms));
  EXPECT_EQ(first, "{\"name\":\"tick\",\"data\":0}");

  // Destroying one subscription frees its place, so the hub accepts a new subscriber again.
  subs.pop_back();
  EXPECT_NE(hub.Subscribe(), nullptr);
}

}  // namespace
}  // namespace ardun::rpc
