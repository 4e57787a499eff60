// Overhead of the streaming chat path: a local server sends 10,000 tiny
// OpenAI-style event-stream chunks as fast as it can; one benchmark reads them
// through the OpenAI-compatible adapter (HTTP layer, event parsing, JSON per
// chunk, delta callback), the other with a bare libcurl transfer that only
// counts bytes. The ratio of the two is the adapter's cost.
#include <benchmark/benchmark.h>
#include <curl/curl.h>

#include <string>

#include "fake_server.h"
#include "providers/openai.h"

namespace {

constexpr int kChunks = 10000;

ardun::fakes::FakeServer& Server() {
  static ardun::fakes::FakeServer* server = [] {
    auto* s = new ardun::fakes::FakeServer();
    s->Handle("POST", "/v1/chat/completions", [](const ardun::fakes::Request&) {
      ardun::fakes::Reply r;
      r.content_type = "text/event-stream";
      r.stream = [](ardun::fakes::Writer& w) {
        const std::string chunk =
            "data: "
            "{\"choices\":[{\"index\":0,\"delta\":{\"content\":\"tok\"},\"finish_reason\":null}]}"
            "\n\n";
        for (int i = 0; i < kChunks; ++i) {
          if (!w.Write(chunk)) return;
        }
        w.Write("data: {\"choices\":[{\"index\":0,\"delta\":{},\"finish_reason\":\"stop\"}]}\n\n");
        w.Write("data: [DONE]\n\n");
      };
      return r;
    });
    s->Start();
    return s;
  }();
  return *server;
}

void BM_AdapterStream(benchmark::State& state) {
  ardun::providers::Config cfg;
  cfg.ID = "lmstudio";
  cfg.BaseURL = Server().URL() + "/v1";
  cfg.Enabled = true;
  cfg.DefaultModel = "bench";
  ardun::providers::OpenAICompat adapter(cfg);
  ardun::providers::ChatRequest req;
  req.Messages = {{"user", "go", {}}};
  for (auto _ : state) {
    int64_t deltas = 0;
    ardun::providers::ChatResult result;
    auto st = adapter.Chat(
        ardun::Context::Background(), req, [&](std::string_view) { ++deltas; }, &result);
    if (!st || deltas != kChunks) state.SkipWithError("stream incomplete");
    benchmark::DoNotOptimize(result.Text.size());
  }
  state.SetItemsProcessed(state.iterations() * kChunks);
}
BENCHMARK(BM_AdapterStream)->Unit(benchmark::kMillisecond)->UseRealTime();

size_t CountBytes(char*, size_t size, size_t n, void* total) {
  *static_cast<size_t*>(total) += size * n;
  return size * n;
}

void BM_BareCurlStream(benchmark::State& state) {
  const std::string url = Server().URL() + "/v1/chat/completions";
  const std::string body =
      R"({"model":"bench","messages":[{"role":"user","content":"go"}],"stream":true})";
  for (auto _ : state) {
    size_t total = 0;
    CURL* curl = curl_easy_init();
    curl_slist* headers = curl_slist_append(nullptr, "Content-Type: application/json");
    curl_easy_setopt(curl, CURLOPT_URL, url.c_str());
    curl_easy_setopt(curl, CURLOPT_HTTPHEADER, headers);
    curl_easy_setopt(curl, CURLOPT_POSTFIELDS, body.c_str());
    curl_easy_setopt(curl, CURLOPT_WRITEFUNCTION, &CountBytes);
    curl_easy_setopt(curl, CURLOPT_WRITEDATA, &total);
    if (curl_easy_perform(curl) != CURLE_OK) state.SkipWithError("transfer failed");
    curl_slist_free_all(headers);
    curl_easy_cleanup(curl);
    benchmark::DoNotOptimize(total);
  }
  state.SetItemsProcessed(state.iterations() * kChunks);
}
BENCHMARK(BM_BareCurlStream)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
