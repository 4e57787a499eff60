// Cost of the loopback RPC layer: the method table's own dispatch (decode,
// call, encode), a cheap call over a keep-alive loopback connection next to a
// bare HTTP handler on the same library (the difference is what the RPC layer
// adds), and event fan-out through the hub to 8 listeners, in process and over
// real event streams.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "base/json.h"
#include "rpc/event_hub.h"
#include "rpc/method_table.h"
#include "rpc/server.h"

namespace {

using namespace std::chrono_literals;
using ardun::Json;
using ardun::rpc::EventHub;
using ardun::rpc::RPCHandler;
using ardun::rpc::RPCOptions;
using ardun::rpc::Server;
using ardun::rpc::Table;

const std::string kToken(64, 'k');

struct Note {
  std::string Title;
  std::string Body;
  std::vector<std::string> Tags;
};
void to_json(Json& j, const Note& n) {
  j = Json{{"title", n.Title}, {"body", n.Body}, {"tags", n.Tags}};
}
void from_json(const Json& j, Note& n) {
  ardun::json::GetTo(j, "title", n.Title);
  ardun::json::GetTo(j, "body", n.Body);
  ardun::json::GetTo(j, "tags", n.Tags);
}

void Register(Table& t) {
  t.Add("Add", [](int64_t a, int64_t b) { return a + b; });
  t.Add("NoteSave", [](Note n, bool pin) {
    if (pin) n.Tags.push_back("pinned");
    return n;
  });
}

void BM_TableDispatchScalar(benchmark::State& state) {
  Table t;
  Register(t);
  for (auto _ : state) {
    auto r = t.Call("Add", "[1,2]");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_TableDispatchScalar);

void BM_TableDispatchRecord(benchmark::State& state) {
  Table t;
  Register(t);
  const std::string args =
      R"([{"title":"Shopping","body":"milk, eggs and a loaf of bread","tags":["inbox"]},true])";
  for (auto _ : state) {
    auto r = t.Call("NoteSave", args);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_TableDispatchRecord);

// Times each request and reports the median and 99th percentile in µs.
template <class Call>
void TimeCalls(benchmark::State& state, Call call) {
  std::vector<double> us;
  us.reserve(1 << 16);
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    if (!call()) {
      state.SkipWithError("request failed");
      return;
    }
    us.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start)
                     .count());
  }
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["p50_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[us.size() * 99 / 100];
  }
  state.SetItemsProcessed(state.iterations());
}

httplib::Client KeepAliveClient(int port) {
  httplib::Client c("127.0.0.1", port);
  c.set_keep_alive(true);
  c.set_tcp_nodelay(true);
  return c;
}

void BM_RPCCallKeepAlive(benchmark::State& state) {
  Table t;
  Register(t);
  EventHub hub;
  Server server;
  auto addr = server.Listen();
  RPCOptions o;
  o.Token = kToken;
  o.Hosts = {*addr};
  o.Allow = [](std::string_view n) { return n == "Add"; };
  RPCHandler handler(t, hub, o);
  (void)server.Serve(handler);
  httplib::Client c = KeepAliveClient(server.port());
  const httplib::Headers h = {{"X-Ardun-Token", kToken}};
  TimeCalls(state, [&] {
    auto r = c.Post("/api/Add", h, "[1,2]", "application/json");
    return r && r->status == 200;
  });
  server.Stop();
}
BENCHMARK(BM_RPCCallKeepAlive)->UseRealTime();

// The same request against a bare handler that answers a fixed reply.
void BM_PlainHTTPKeepAlive(benchmark::State& state) {
  httplib::Server svr;
  svr.set_tcp_nodelay(true);
  svr.set_keep_alive_max_count(1u << 30);
  svr.Post("/api/Add", [](const httplib::Request&, httplib::Response& res) {
    res.set_content("{\"result\":3,\"error\":\"\"}\n", "application/json");
  });
  int port = svr.bind_to_any_port("127.0.0.1");
  std::thread th([&] { svr.listen_after_bind(); });
  httplib::Client c = KeepAliveClient(port);
  const httplib::Headers h = {{"X-Ardun-Token", kToken}};
  TimeCalls(state, [&] {
    auto r = c.Post("/api/Add", h, "[1,2]", "application/json");
    return r && r->status == 200;
  });
  svr.stop();
  th.join();
}
BENCHMARK(BM_PlainHTTPKeepAlive)->UseRealTime();

// Emit alone: one encoding and 8 offers to queues nobody reads (they fill and
// drop, which costs the emitter the same).
void BM_HubEmitTo8Idle(benchmark::State& state) {
  EventHub hub;
  std::vector<std::unique_ptr<ardun::rpc::Subscription>> subs;
  for (int i = 0; i < 8; ++i) subs.push_back(hub.Subscribe());
  const Json payload = {{"conversation", "c1"}, {"text", "a token of streamed reply"}};
  for (auto _ : state) hub.Emit("chat:delta", payload);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HubEmitTo8Idle);

// Emit cost with 8 subscribers that drain their queues on their own threads
// (waking a waiting reader is most of it).
void BM_HubEmitTo8(benchmark::State& state) {
  EventHub hub;
  std::vector<std::unique_ptr<ardun::rpc::Subscription>> subs;
  for (int i = 0; i < 8; ++i) subs.push_back(hub.Subscribe());
  std::atomic<bool> stop{false};
  std::vector<std::thread> readers;
  for (auto& s : subs) {
    readers.emplace_back([&, sub = s.get()] {
      std::vector<std::shared_ptr<const std::string>> events;
      while (!stop) {
        events.clear();
        sub->TakeAll(events, 10ms);
      }
    });
  }
  const Json payload = {{"conversation", "c1"}, {"text", "a token of streamed reply"}};
  for (auto _ : state) hub.Emit("chat:delta", payload);
  stop = true;
  for (auto& t : readers) t.join();
  size_t dropped = 0;
  for (auto& s : subs) dropped += s->dropped();
  state.counters["dropped"] = static_cast<double>(dropped);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_HubEmitTo8)->UseRealTime();

// End to end: events per second delivered to 8 real event-stream clients,
// emitted in batches the clients drain, so nothing is dropped.
void BM_EventStreamsTo8(benchmark::State& state) {
  Table t;
  EventHub hub;
  Server server;
  auto addr = server.Listen();
  RPCOptions o;
  o.Token = kToken;
  o.Hosts = {*addr};
  o.Allow = [](std::string_view) { return false; };
  RPCHandler handler(t, hub, o);
  (void)server.Serve(handler);

  constexpr int kBatch = 256;
  std::atomic<int64_t> seen[8] = {};
  std::atomic<bool> stop{false};
  std::vector<int> fds;
  std::vector<std::thread> readers;
  const std::string req =
      "GET /events HTTP/1.1\r\nHost: " + *addr + "\r\nX-Ardun-Token: " + kToken + "\r\n\r\n";
  for (int i = 0; i < 8; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(server.port()));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        send(fd, req.data(), req.size(), MSG_NOSIGNAL) < 0) {
      state.SkipWithError("connect failed");
      return;
    }
    fds.push_back(fd);
    readers.emplace_back([&, fd, i] {
      std::string carry;
      char buf[65536];
      while (!stop) {
        pollfd p{fd, POLLIN, 0};
        if (poll(&p, 1, 50) <= 0) continue;
        ssize_t n = recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return;
        carry.append(buf, static_cast<size_t>(n));
        size_t at = 0;
        int64_t count = 0;
        while ((at = carry.find("data: ", at)) != std::string::npos) {
          ++count;
          at += 6;
        }
        seen[i] += count;
        // Keep the tail in case a marker was split between reads.
        carry.erase(0, carry.size() > 5 ? carry.size() - 5 : 0);
      }
    });
  }
  while (hub.subscribers() < 8) std::this_thread::sleep_for(1ms);
  std::this_thread::sleep_for(50ms);  // let each stream write its opening line

  const Json payload = {{"conversation", "c1"}, {"text", "a token of streamed reply"}};
  int64_t sent = 0;
  for (auto _ : state) {
    for (int k = 0; k < kBatch; ++k) hub.Emit("chat:delta", payload);
    sent += kBatch;
    for (auto& s : seen) {
      while (s.load() < sent) std::this_thread::yield();
    }
  }
  stop = true;
  for (auto& th : readers) th.join();
  for (int fd : fds) close(fd);
  server.Stop();
  state.SetItemsProcessed(state.iterations() * kBatch);
}
BENCHMARK(BM_EventStreamsTo8)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
