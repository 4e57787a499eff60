// The widget process's bridge against a small local stand-in for the main
// process's loopback server: the allow-list enforced before any request, the
// answers and refusals as the page sees them, and the event relay that gives
// up once the main process is gone.
#include <gtest/gtest.h>
#include <httplib.h>
#include <stdlib.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "cmd/ardunai/widgetproc.h"

namespace ardun::shell {
namespace {

using namespace std::chrono_literals;

const std::string kToken(64, 't');

// The main process as the bridge sees it: counts requests, answers calls from
// a table and streams the queued events once per connection.
class FakeMain {
 public:
  FakeMain() {
    srv_.Post(R"(/api/(\w+))", [this](const httplib::Request& req, httplib::Response& res) {
      ++calls_;
      std::string m = req.matches[1];
      last_token_ = req.get_header_value("X-Ardun-Token");
      last_body_ = req.body;
      if (m == "Init")
        res.set_content(R"({"result":{"version":"1"},"error":""})", "application/json");
      if (m == "Stop")
        res.set_content(R"({"result":null,"error":"nothing to stop"})", "application/json");
      if (m == "Messages") res.set_content("not json", "application/json");
      if (m == "Voice") {
        res.status = 403;
        res.set_content("not allowed\n", "text/plain");
      }
    });
    srv_.Get("/events", [this](const httplib::Request&, httplib::Response& res) {
      ++streams_;
      res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
        std::string events =
            "data: {\"name\":\"brain:delta\",\"data\":{\"text\":\"hi\"}}\n\n"
            ": comment\n\n"
            "data: {\"name\":\"\",\"data\":1}\n\n"
            "data: not json\n\n"
            "data: {\"name\":\"settings\",\"data\":null}\n\n";
        sink.write(events.data(), events.size());
        sink.done();  // the stream ends, as when the main process closes it
        return true;
      });
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // A stop before the listener runs would be lost (and the join hang).
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~FakeMain() { Stop(); }
  void Stop() {
    srv_.stop();
    if (thread_.joinable()) thread_.join();
  }
  // Stops listening without waiting (safe from the server's own threads).
  void Close() { srv_.stop(); }
  HandOver Hand() const { return {"127.0.0.1:" + std::to_string(port_), kToken, 0}; }

  std::atomic<int> calls_{0}, streams_{0};
  std::string last_token_, last_body_;

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

TEST(WidgetBridge, OnlyAllowListedMethodsReachTheMainProcess) {
  FakeMain main;
  WidgetBridge b(main.Hand());
  for (const char* m : {"UpdateSettings", "SetProviderKey", "ToolRun", "init", ""}) {
    auto r = b.Call(m, "[]");
    ASSERT_FALSE(r.has_value()) << m;
    EXPECT_EQ(r.error().message(), std::string("not available in the widget: ") + m);
  }
  auto big = b.Call("NotesAdd", std::string(WidgetBridge::kMaxArgs + 1, ' '));
  ASSERT_FALSE(big.has_value());
  EXPECT_EQ(big.error().message(), "request too large");
  EXPECT_EQ(main.calls_, 0);
  EXPECT_EQ(b.Requests(), 0);
}

TEST(WidgetBridge, AnswersAsThePageSeesThem) {
  FakeMain main;
  WidgetBridge b(main.Hand());
  auto init = b.Call("Init", "");
  ASSERT_TRUE(init.has_value()) << init.error().message();
  EXPECT_EQ(*init, R"({"version":"1"})");
  EXPECT_EQ(main.last_token_, kToken);  // the bridge carries the token, the page never sees it
  EXPECT_EQ(main.last_body_, "[]");     // empty arguments go as an empty array

  const struct {
    const char* method;
    const char* error;
  } cases[] = {
      {"Stop", "nothing to stop"},               // the back end's error text
      {"Messages", "bad response from Ardun"},   // undecodable answer
      {"Voice", "not allowed"},                  // a refusal's trimmed body
      {"NotesList", "bad response from Ardun"},  // 200 with an empty body
  };
  for (const auto& c : cases) {
    auto r = b.Call(c.method, "[]");
    ASSERT_FALSE(r.has_value()) << c.method;
    EXPECT_EQ(r.error().message(), c.error) << c.method;
  }
  main.Stop();
  auto gone = b.Call("Init", "[]");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().message(), "Ardun is not responding");
}

TEST(WidgetBridge, RelayPassesEventsAndGivesUpWhenTheMainProcessIsGone) {
  FakeMain main;
  WidgetBridge b(main.Hand());
  std::mutex mu;
  std::vector<std::pair<std::string, std::string>> got;
  auto emit = [&](std::string_view n, std::string_view j) {
    std::lock_guard lock(mu);
    got.emplace_back(n, j);
    // After two streams the main process goes away.
    if (n == "settings" && main.streams_ == 2) main.Close();
  };
  EXPECT_TRUE(b.Events(emit, 5ms));  // true: it gave up
  std::lock_guard lock(mu);
  ASSERT_GE(got.size(), 3u);
  EXPECT_EQ(got[0], (std::pair<std::string, std::string>{"widget:connected", "true"}));
  EXPECT_EQ(got[1], (std::pair<std::string, std::string>{"brain:delta", R"({"text":"hi"})"}));
  EXPECT_EQ(got[2], (std::pair<std::string, std::string>{"settings", "null"}));
  // Two streams, then eight passes in a row without one (the first of them
  // the end of the second stream).
  EXPECT_EQ(b.Requests(), 2 + WidgetBridge::kMaxFailures - 1);
}

TEST(WidgetBridge, CancelEndsAnOpenStream) {
  httplib::Server srv;
  srv.Get("/events", [](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [](size_t, httplib::DataSink& sink) {
      std::this_thread::sleep_for(20ms);
      return sink.is_writable();
    });
  });
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread t([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(1ms);
  WidgetBridge b({"127.0.0.1:" + std::to_string(port), kToken, 0});
  std::atomic<bool> connected{false};
  std::thread relay([&] {
    EXPECT_FALSE(b.Events([&](std::string_view, std::string_view) { connected = true; }));
  });
  for (int i = 0; i < 3000 && !connected; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(connected);
  b.Cancel();
  relay.join();
  srv.stop();
  t.join();
}

TEST(WidgetBridge, KeepsAtMostSixteenSaneHitAreas) {
  std::vector<platform::HitArea> in;
  in.push_back({{0, 0, 5000, 10}, false});   // too wide
  in.push_back({{-600, 0, 10, 10}, false});  // too far left
  in.push_back({{0, 0, 0, 10}, false});      // empty
  for (int i = 0; i < 17; ++i) in.push_back({{i, i, 10, 10}, i % 2 == 0});
  auto kept = KeepHitAreas(in);
  ASSERT_EQ(kept.size(), 16u);
  EXPECT_EQ(kept.front(), (platform::HitArea{{0, 0, 10, 10}, true}));
  EXPECT_EQ(kept.back(), (platform::HitArea{{15, 15, 10, 10}, false}));
}

TEST(WidgetBridge, HandOverIsCheckedAndTheTokenLeavesTheEnvironment) {
  const struct {
    const char* ipc;
    std::string token;
    const char* parent;
    bool ok;
    pid_t pid;
  } cases[] = {
      {"127.0.0.1:4000", kToken, "77", true, 77}, {"127.0.0.1:4000", kToken, "x7", true, 0},
      {"localhost:4000", kToken, "1", false, 0},  {"127.0.0.1:", kToken, "1", false, 0},
      {"127.0.0.1", kToken, "1", false, 0},       {"127.0.0.1:4000", kToken + "a", "1", false, 0},
  };
  for (const auto& c : cases) {
    ::setenv("ARDUN_IPC", c.ipc, 1);
    ::setenv("ARDUN_IPC_TOKEN", c.token.c_str(), 1);
    ::setenv("ARDUN_PARENT", c.parent, 1);
    auto h = ReadHandOver();
    EXPECT_EQ(h.has_value(), c.ok) << c.ipc;
    EXPECT_EQ(std::getenv("ARDUN_IPC_TOKEN"), nullptr);
    if (h) {
      EXPECT_EQ(h->token, c.token);
      EXPECT_EQ(h->parent, c.pid);
    }
  }
  ::unsetenv("ARDUN_IPC");
  ::unsetenv("ARDUN_PARENT");
}

}  // namespace
}  // namespace ardun::shell
