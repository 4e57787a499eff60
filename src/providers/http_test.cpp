#include "providers/http.h"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "base/json.h"
#include "fake_server.h"

namespace ardun::providers {
namespace {

using fakes::FakeServer;
using fakes::Reply;
using fakes::Request;

// Bytes handed out in fixed-size pieces, to exercise lines split across reads.
class PieceReader : public ByteReader {
 public:
  PieceReader(std::string data, size_t piece) : data_(std::move(data)), piece_(piece) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t take = std::min({n, piece_, data_.size() - off_});
    std::memcpy(buf, data_.data() + off_, take);
    off_ += take;
    return take;
  }

 private:
  std::string data_;
  size_t piece_;
  size_t off_ = 0;
};

// Hands out views of one buffer that it overwrites at every read, as the HTTP
// response does: a reader that keeps a view past the next read sees garbage.
class ViewReader : public PieceReader {
 public:
  using PieceReader::PieceReader;
  Result<std::string_view> ReadView(char*, size_t) override {
    buf_.assign(64, '#');
    auto got = Read(buf_.data(), buf_.size());
    if (!got) return got.error();
    return std::string_view(buf_.data(), *got);
  }

 private:
  std::string buf_;
};

struct Event {
  std::string name, data;
  bool operator==(const Event&) const = default;
};

std::vector<Event> Events(const std::string& stream, size_t piece = 3, bool views = false) {
  PieceReader copying(stream, piece);
  ViewReader viewing(stream, piece);
  ByteReader& r = views ? static_cast<ByteReader&>(viewing) : copying;
  std::vector<Event> out;
  Status st = ReadSSE(r, [&](std::string_view e, std::string_view d) {
    out.push_back({std::string(e), std::string(d)});
    return Ok();
  });
  EXPECT_TRUE(st);
  return out;
}

TEST(ReadSSE, ParsesEventsAsTheFormatDefines) {
  struct Case {
    const char* name;
    std::string stream;
    std::vector<Event> want;
  } cases[] = {
      {"two data lines joined", "data: a\ndata: b\n\n", {{"", "a\nb"}}},
      {"event without data", "event: ping\n\n", {{"ping", ""}}},
      {"comment only", ": keep-alive\n\n", {}},
      {"final event without blank line", "data: x\n\ndata: last", {{"", "x"}, {"", "last"}}},
      {"no space, one space, two spaces",
       "data:v\n\ndata: v\n\ndata:  v\n\n",
       {{"", "v"}, {"", "v"}, {"", " v"}}},
      {"CRLF line ends", "event: e\r\ndata: d\r\n\r\n", {{"e", "d"}}},
      {"other fields ignored", "id: 7\nretry: 10\ndata: d\n\n", {{"", "d"}}},
      {"event name cleared at blank line",
       "event: a\ndata: 1\n\ndata: 2\n\n",
       {{"a", "1"}, {"", "2"}}},
      {"field without colon", "data\n\n", {{"", ""}}},
  };
  for (const auto& c : cases) {
    for (size_t piece : {1u, 3u, 4096u}) {
      EXPECT_EQ(Events(c.stream, piece), c.want) << c.name << " piece " << piece;
      EXPECT_EQ(Events(c.stream, piece, true), c.want) << c.name << " views, piece " << piece;
    }
  }
}

TEST(ReadSSE, BareJSONLinesGoToTheirOwnHandler) {
  const std::string stream = "data: a\n\n{\"error\":\"x\"}\ndata: b\n\n";
  for (size_t piece : {1u, 4096u}) {
    PieceReader r(stream, piece);
    std::vector<std::string> events, lines;
    Status st = ReadSSE(
        r,
        [&](std::string_view, std::string_view d) {
          events.emplace_back(d);
          return Ok();
        },
        [&](std::string_view line) {
          lines.emplace_back(line);
          return Ok();
        });
    ASSERT_TRUE(st);
    EXPECT_EQ(events, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(lines, (std::vector<std::string>{"{\"error\":\"x\"}"}));
  }
  // Without that handler the line is a field like any other, and ignored.
  EXPECT_EQ(Events(stream), (std::vector<Event>{{"", "a"}, {"", "b"}}));
}

TEST(ReadSSE, HandlerErrorStopsReading) {
  PieceReader r("data: 1\n\ndata: 2\n\n", 100);
  int calls = 0;
  Status st = ReadSSE(r, [&](std::string_view, std::string_view) -> Status {
    ++calls;
    return Error("enough");
  });
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "enough");
  EXPECT_EQ(calls, 1);
}

TEST(ReadLines, RefusesOverlongLine) {
  PieceReader r(std::string(100, 'x') + "\n", 7);
  Status st = ReadLines(
      r, [](std::string_view) { return Ok(); }, 50);
  EXPECT_FALSE(st);
}

TEST(HTTPErrorText, TakesTheServicesMessage) {
  std::string long_body(1000, 'a');
  struct Case {
    int status;
    std::string body;
    std::string want;
  } cases[] = {
      {404, R"({"error":{"message":"model not found","type":"x"}})", "HTTP 404: model not found"},
      {400, R"({"error":"bad thing"})", "HTTP 400: bad thing"},
      {500, R"({"error":{"code":5}})", R"(HTTP 500: {"error":{"code":5}})"},
      {502, "upstream down", "HTTP 502: upstream down"},
      {500, long_body, "HTTP 500: " + std::string(400, 'a') + "…"},
      // A cut never splits a character: 399 ASCII bytes then a 2-byte one.
      {500, std::string(399, 'a') + "é" + "tail", "HTTP 500: " + std::string(399, 'a') + "…"},
  };
  for (const auto& c : cases) {
    Error e = HTTPError(c.status, c.body);
    EXPECT_EQ(e.message(), c.want);
    EXPECT_EQ(e.status(), c.status);
    EXPECT_TRUE(e.Is(ErrorKind::kHTTP));
  }
}

TEST(HTTPErrorText, RedactsKeysInTheMessage) {
  Error e = HTTPError(
      401,
      R"({"error":{"message":"Incorrect API key provided: sk-proj-abcdefghijklmnopqrstuvwxyz123456"}})");
  EXPECT_EQ(e.message().find("abcdefghijklmnop"), std::string::npos) << e.message();
}

TEST(SplitDataURL, SplitsOnlyBase64DataURLs) {
  DataURL d = SplitDataURL("data:image/png;base64,iVBORw0KGgo=");
  EXPECT_TRUE(d.ok);
  EXPECT_EQ(d.MediaType, "image/png");
  EXPECT_EQ(d.Data, "iVBORw0KGgo=");
  EXPECT_FALSE(SplitDataURL("https://example.com/cat.png").ok);
  EXPECT_FALSE(SplitDataURL("data:text/plain,hello").ok);
  DataURL empty_type = SplitDataURL("data:;base64,AA==");
  EXPECT_TRUE(empty_type.ok);
  EXPECT_EQ(empty_type.MediaType, "");
}

TEST(SortedUnique, DropsEmptyAndRepeats) {
  EXPECT_EQ(SortedUnique({"b", "", "a", "b"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(SortedUnique({}).empty());
}

TEST(ParseJSON, RefusesDeepNesting) {
  EXPECT_FALSE(ParseJSON(std::string(100000, '[') + std::string(100000, ']')));
  EXPECT_TRUE(
      ParseJSON(R"({"a":"[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[["})"));
}

TEST(ParseJSON, ReadsLoneSurrogateEscapesAsReplacementCharacters) {
  struct Case {
    const char* json;
    const char* want;
  } cases[] = {
      {R"("a\ud83d")", "a\uFFFD"},
      {R"("\ude00b")", "\uFFFDb"},
      {R"("\ud83d\ud83d\ude00")", "\uFFFD\U0001F600"},
      {R"("\ud83d\ude00")", "\U0001F600"},  // a whole pair stays
      {R"("\\ud83d")", "\\ud83d"},          // an escaped backslash, not an escape
      {R"("\uD83Dx\n")", "\uFFFDx\n"},
  };
  for (const auto& c : cases) {
    auto j = ParseJSON(c.json);
    ASSERT_TRUE(j) << c.json << ": " << j.error().message();
    EXPECT_EQ(j->get<std::string>(), c.want) << c.json;
  }
  EXPECT_FALSE(ParseJSON(R"("\ud83d)"));  // still not JSON
}

TEST(InStreamError, MapsErrorObjectsToTheStatusTheyStandFor) {
  struct Case {
    const char* data;
    int status;  // 0: not an error
    const char* message;
  } cases[] = {
      {R"({"choices":[]})", 0, ""},
      {R"({"error":null,"choices":[]})", 0, ""},
      {R"({"error":""})", 0, ""},
      {R"({"error":{"message":"m","type":"invalid_request_error","code":"invalid_api_key"}})", 401,
       "m"},
      {R"({"error":{"message":"m","type":"invalid_request_error","code":null}})", 400, "m"},
      {R"({"error":{"message":"m","code":"404"}})", 404, "m"},
      {R"({"error":{"message":"m","type":"tokens","code":"rate_limit_exceeded"}})", 429, "m"},
      {R"({"error":{"message":"m","type":"insufficient_quota"}})", 429, "m"},
      {R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"}})", 529,
       "Overloaded"},
      {R"({"type":"error","error":{"type":"permission_error","message":"m"}})", 403, "m"},
      {R"({"error":{"code":503,"message":"m","status":"UNAVAILABLE"}})", 503, "m"},
      {R"([{"error":{"code":400,"message":"m","status":"INVALID_ARGUMENT"}}])", 400, "m"},
      {R"({"error":{"message":"m","status":"DEADLINE_EXCEEDED"}})", 504, "m"},
      {R"({"error":"Bad Request","message":"m"})", 400, "m"},
      {R"({"error":"model 'x' not found"})", 404, "model 'x' not found"},
      {R"({"error":{"type":"api_error","message":"the model does not exist"}})", 404,
       "the model does not exist"},
      {R"({"error":"something broke"})", 500, "something broke"},
      {R"({"error":{"type":"server_error"}})", 500, R"({"error":{"type":"server_error"}})"},
  };
  for (const auto& c : cases) {
    auto j = ParseJSON(c.data);
    ASSERT_TRUE(j) << c.data;
    auto err = InStreamError(*j, c.data);
    if (c.status == 0) {
      EXPECT_FALSE(err) << c.data;
      continue;
    }
    ASSERT_TRUE(err) << c.data;
    EXPECT_EQ(err->status(), c.status) << c.data;
    EXPECT_EQ(err->message(), "HTTP " + std::to_string(c.status) + ": " + c.message) << c.data;
    EXPECT_EQ(err->body(), c.data);
  }
}

class HTTPTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.Handle("GET", "/echo", [](const Request&) { return Reply::JSON(R"({"ok":true})"); });
    server_.Handle("POST", "/echo", [](const Request&) { return Reply::JSON(R"({"ok":true})"); });
    ASSERT_TRUE(server_.Start());
  }
  Request Last() { return server_.Requests().back(); }
  FakeServer server_;
  Context ctx_ = Context::Background();
};

TEST_F(HTTPTest, SetsDefaultHeadersThatCallersMayReplace) {
  ASSERT_TRUE(DoJSON(ctx_, "POST", server_.URL() + "/echo", {}, RequestBody::Raw("{}"), nullptr));
  EXPECT_EQ(Last().Header("Content-Type"), "application/json");
  EXPECT_EQ(Last().Header("User-Agent"), "ArdunAI/1.0");

  ASSERT_TRUE(DoJSON(ctx_, "POST", server_.URL() + "/echo",
                     {{"Content-Type", "text/plain"}, {"User-Agent", "other/2"}},
                     RequestBody::Raw("x"), nullptr));
  EXPECT_EQ(Last().Header("Content-Type"), "text/plain");
  EXPECT_EQ(Last().Header("User-Agent"), "other/2");
  EXPECT_EQ(Last().body, "x");

  ASSERT_TRUE(DoJSON(ctx_, "GET", server_.URL() + "/echo", {}, RequestBody(), nullptr));
  EXPECT_FALSE(Last().HasHeader("Content-Type"));
  ASSERT_TRUE(DoJSON(ctx_, "POST", server_.URL() + "/echo", {}, RequestBody(), nullptr));
  EXPECT_FALSE(Last().HasHeader("Content-Type"));
}

TEST_F(HTTPTest, RefusedCallKeepsStatusAndAtMost8192BytesOfBody) {
  std::string big = R"({"error":{"message":"too big"},"pad":")" + std::string(20000, 'p') + "\"}";
  server_.Handle("GET", "/big", [&](const Request&) { return Reply::JSON(big, 413); });
  Status st = DoJSON(ctx_, "GET", server_.URL() + "/big", {}, RequestBody(), nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().status(), 413);
  EXPECT_EQ(st.error().body().size(), 8192u);
  // The cut body is no longer JSON, so the whole (cut) text is the message.
  EXPECT_TRUE(st.error().message().starts_with("HTTP 413: {\"error\""));
}

TEST_F(HTTPTest, DecodeFailureNamesTheDecoder) {
  server_.Handle("GET", "/bad", [](const Request&) { return Reply::JSON("{not json"); });
  Json out;
  Status st = DoJSON(ctx_, "GET", server_.URL() + "/bad", {}, RequestBody(), &out);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().message().starts_with("decode response: ")) << st.error().message();
}

TEST_F(HTTPTest, FollowsTwoRedirectsAndRefusesTheThird) {
  server_.Handle("GET", "/r1",
                 [&](const Request&) { return Reply::Redirect(server_.URL() + "/r2"); });
  server_.Handle("GET", "/r2", [&](const Request&) { return Reply::Redirect("/echo", 307); });
  server_.Handle("GET", "/r0",
                 [&](const Request&) { return Reply::Redirect(server_.URL() + "/r1", 301); });
  Json out;
  ASSERT_TRUE(DoJSON(ctx_, "GET", server_.URL() + "/r1", {}, RequestBody(), &out));
  EXPECT_EQ(out["ok"], true);
  Status st = DoJSON(ctx_, "GET", server_.URL() + "/r0", {}, RequestBody(), nullptr);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("too many redirects"), std::string::npos);
  EXPECT_TRUE(server_.RequestsTo("/echo").size() == 1u);
}

TEST_F(HTTPTest, CredentialsNeverFollowARedirectToAnotherOrigin) {
  FakeServer other;
  other.Handle("POST", "/land", [](const Request&) { return Reply::JSON("{}"); });
  ASSERT_TRUE(other.Start());
  server_.Handle("POST", "/away",
                 [&](const Request&) { return Reply::Redirect(other.URL() + "/land", 307); });
  server_.Handle("POST", "/near", [&](const Request&) { return Reply::Redirect("/echo", 308); });
  Headers creds = {{"Authorization", "Bearer sk-secret"},
                   {"x-api-key", "k1"},
                   {"x-goog-api-key", "k2"},
                   {"X-Subscription-Token", "k3"},
                   {"apikey", "k4"},
                   {"X-Title", "Ardun AI"},
                   {"X-Connector-Pass", "k5"}};

  ASSERT_TRUE(
      DoJSON(ctx_, "POST", server_.URL() + "/away", creds, RequestBody::Raw("{\"a\":1}"), nullptr));
  Request landed = other.Requests().back();
  for (const char* h : {"Authorization", "x-api-key", "x-goog-api-key", "X-Subscription-Token",
                        "apikey", "X-Connector-Pass"}) {
    EXPECT_FALSE(landed.HasHeader(h)) << h;
  }
  EXPECT_EQ(landed.Header("X-Title"), "Ardun AI");
  EXPECT_EQ(landed.body, "{\"a\":1}");  // 307 repeats the request with its body

  // Same scheme, host and port: the credentials stay.
  ASSERT_TRUE(
      DoJSON(ctx_, "POST", server_.URL() + "/near", creds, RequestBody::Raw("{}"), nullptr));
  EXPECT_EQ(Last().Header("Authorization"), "Bearer sk-secret");
  EXPECT_EQ(Last().Header("x-api-key"), "k1");
}

TEST_F(HTTPTest, SeeOtherTurnsAPostIntoAGetWithoutBody) {
  server_.Handle("POST", "/made", [&](const Request&) { return Reply::Redirect("/echo", 303); });
  ASSERT_TRUE(DoJSON(ctx_, "POST", server_.URL() + "/made", {}, RequestBody::Raw("{}"), nullptr));
  EXPECT_EQ(Last().method, "GET");
  EXPECT_FALSE(Last().HasHeader("Content-Type"));
}

TEST_F(HTTPTest, StreamedBodyIsSentAsItIsReadButNeverTwice) {
  auto body = std::make_shared<PieceReader>(std::string(100000, 'z'), 777);
  ASSERT_TRUE(DoJSON(ctx_, "POST", server_.URL() + "/echo",
                     {{"Content-Type", "application/octet-stream"}}, RequestBody::Stream(body),
                     nullptr));
  EXPECT_EQ(Last().body, std::string(100000, 'z'));
  EXPECT_EQ(Last().Header("Content-Type"), "application/octet-stream");

  server_.Handle("POST", "/again", [&](const Request&) { return Reply::Redirect("/echo", 307); });
  Status st = DoJSON(ctx_, "POST", server_.URL() + "/again", {},
                     RequestBody::Stream(std::make_shared<PieceReader>("abc", 1)), nullptr);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("cannot send a streamed body again"), std::string::npos);
}

TEST_F(HTTPTest, TransportFailuresKeepTheirMarkers) {
  // A port that was just free: nothing listens there.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
  socklen_t len = sizeof(addr);
  getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  int port = ntohs(addr.sin_port);
  close(fd);
  Status st = DoJSON(
      ctx_, "GET",
      "http://127.0.0.1:" + std::to_string(port) + "/x?key=AIzaSyA1234567890abcdefghijklmnopqrstuv",
      {}, RequestBody(), nullptr);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("dial tcp"), std::string::npos) << st.error().message();
  EXPECT_NE(st.error().message().find("connection refused"), std::string::npos);
  EXPECT_TRUE(st.error().message().starts_with("Get \"http://127.0.0.1:"));
  EXPECT_EQ(st.error().message().find("AIzaSyA1234567890abcdefghijklmnopqrstuv"), std::string::npos)
      << st.error().message();

  for (const char* bad : {"ftp://127.0.0.1/x", "not a url", "file:///etc/passwd"}) {
    EXPECT_FALSE(DoJSON(ctx_, "GET", bad, {}, RequestBody(), nullptr)) << bad;
  }
  EXPECT_FALSE(DoJSON(ctx_, "GE T", server_.URL() + "/echo", {}, RequestBody(), nullptr));
}

TEST_F(HTTPTest, CutBodyIsUnexpectedEOF) {
  server_.Handle("GET", "/cut", [](const Request&) {
    Reply r;
    r.content_type = "text/plain";
    r.stream = [](fakes::Writer& w) {
      w.Write("partial");
      w.Cut();
    };
    return r;
  });
  auto resp = Do(ctx_, "GET", server_.URL() + "/cut", {}, RequestBody());
  ASSERT_TRUE(resp);
  auto body = (*resp)->ReadAll(1 << 20);
  ASSERT_FALSE(body);
  EXPECT_EQ(body.error().message(), "unexpected EOF");
}

TEST_F(HTTPTest, CancellationStopsAWaitingRequest) {
  server_.Handle("GET", "/slow", [](const Request&) {
    Reply r;
    r.content_type = "text/plain";
    r.stream = [](fakes::Writer& w) {
      while (w.Write(".") && w.Sleep(std::chrono::milliseconds(20))) {
      }
    };
    return r;
  });
  Context ctx = Context::Background().WithCancel();
  auto resp = Do(ctx, "GET", server_.URL() + "/slow", {}, RequestBody());
  ASSERT_TRUE(resp);
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    ctx.Cancel();
  });
  auto body = (*resp)->ReadAll(1 << 30);
  canceller.join();
  ASSERT_FALSE(body);
  EXPECT_TRUE(IsCanceled(body.error())) << body.error().message();

  // A context that is already over never reaches the server.
  server_.ClearRequests();
  Status st = DoJSON(ctx, "GET", server_.URL() + "/echo", {}, RequestBody(), nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsCanceled(st.error())) << st.error().message();
}

TEST_F(HTTPTest, DeadlineEndsARequestWaitingForHeaders) {
  server_.Handle("GET", "/stall", [](const Request&) {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return Reply::JSON("{}");
  });
  Context ctx = Context::Background().WithTimeout(std::chrono::milliseconds(50));
  Status st = DoJSON(ctx, "GET", server_.URL() + "/stall", {}, RequestBody(), nullptr);
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsDeadlineExceeded(st.error())) << st.error().message();
}

// A reader that stops before the end of the body (a stream's end marker)
// leaves the rest to be finished on close, which keeps the connection.
TEST_F(HTTPTest, AnUnfinishedBodyIsReadToItsEndSoTheConnectionIsKept) {
  server_.Handle("GET", "/stream", [](const Request&) {
    Reply r;
    r.content_type = "text/event-stream";
    r.stream = [](fakes::Writer& w) {
      w.Write("data: [DONE]\n\n");
      w.Sleep(std::chrono::milliseconds(30));
      w.Write(": trailing comment\n\n");
    };
    return r;
  });
  for (int i = 0; i < 3; ++i) {
    auto resp = Do(ctx_, "GET", server_.URL() + "/stream", {}, RequestBody());
    ASSERT_TRUE(resp);
    char buf[14];
    auto got = (*resp)->Read(buf, sizeof(buf));
    ASSERT_TRUE(got);
  }
  ASSERT_TRUE(DoJSON(ctx_, "GET", server_.URL() + "/echo", {}, RequestBody(), nullptr));
  EXPECT_EQ(server_.Connections(), 1);
}

}  // namespace
}  // namespace ardun::providers
