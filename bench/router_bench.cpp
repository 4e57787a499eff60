// Cost of the routing work around one model request: choosing the route among
// 21 registered providers, computing the response-cache key and looking it up.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "providers/provider.h"
#include "router/router.h"

namespace {

using namespace ardun;

// A provider that only has a configuration, as the router sees one.
class ConfigOnly final : public providers::Provider {
 public:
  explicit ConfigOnly(providers::Config cfg) : cfg_(std::move(cfg)) {}
  // Picking a route and computing a key need no reply from a model, so this just satisfies the
  // interface and reports an error if it is ever called.
  Status Chat(const Context&, const providers::ChatRequest&, const providers::DeltaFunc&,
              providers::ChatResult*) const override {
    return Error("not used");
  }
  providers::Config Config() const override { return cfg_; }
  // Follows the Enabled flag, so a provider that Setup switches off also reports itself as not
  // configured.
  bool Configured() const override { return cfg_.Enabled; }
  Result<providers::Vectors> Embed(const Context&, const std::vector<std::string>&) const override {
    return providers::ErrNotSupported();
  }
  std::string ID() const override { return cfg_.ID; }
  std::string Label() const override { return cfg_.Label; }
  Result<std::vector<std::string>> ListModels(const Context&) const override {
    return std::vector<std::string>{};
  }

 private:
  providers::Config cfg_;
};

// The member initialisers run before the constructor body, which is why the body can already use
// reg and lb. The router is built from reg, cache and lb and must stay declared after them.
struct Setup {
  Setup() {
    const char* tiers[] = {"strong", "fast", "local"};
    for (int i = 0; i < 21; ++i) {
      providers::Config c;
      c.ID = "provider-" + std::to_string(i);
      c.Label = c.ID;
      c.BaseURL = "https://api.example.invalid/v1";
      c.DefaultModel = "model-" + std::to_string(i);
      // The remainder of i by 3 gives each tier seven providers, and those in the "local" tier are
      // also the ones marked Local. Five are switched off (3, 7, 11, 15 and 19), which leaves 16
      // enabled.
      c.Tier = tiers[i % 3];
      c.Local = i % 3 == 2;
      c.Enabled = i % 4 != 3;  // a few are switched off, as in real use
      c.Headers = {{"X-Title", "Ardun AI"}};
      reg->Register(std::make_shared<ConfigOnly>(c));
    }
    // Some load history so the balancer's scan has work to do.
    for (int i = 0; i < 12; ++i) lb->Begin("provider-1")(i % 3 != 0);
    // Begin returns a function that is called at once with the outcome. Three in a row get false
    // here, while provider-1 above gets false for i = 0, 3, 6 and 9, four times in twelve.
    for (int i = 0; i < 3; ++i) lb->Begin("provider-4")(false);
    req.System = "You are Ardun, a helpful desktop companion.";
    for (int i = 0; i < 6; ++i) {
      req.Messages.push_back({i % 2 ? "assistant" : "user",
                              "A message of ordinary length in a conversation, number " +
                                  std::to_string(i) + ", with a few words more.",
                              {}});
    }
    // The six messages before this alternate and end with the assistant, so the conversation
    // closes on a user turn. The benchmarks pass this last message to Pick.
    req.Messages.push_back({"user", "Can you compare these two approaches for me?", {}});
  }
  std::shared_ptr<providers::Registry> reg = providers::NewRegistry();
  std::shared_ptr<router::Balancer> lb = std::make_shared<router::Balancer>();
  std::shared_ptr<router::Cache> cache =
      std::make_shared<router::Cache>(256, std::chrono::minutes(15));
  router::Router r{reg, cache, lb, "brisel"};
  providers::ChatRequest req;
};

void BM_Pick(benchmark::State& state) {
  Setup s;
  router::Preferences prefs;
  for (auto _ : state) {
    router::Route route = s.r.Pick(s.req.Messages.back().Content, true, prefs);
    benchmark::DoNotOptimize(route);
  }
}
BENCHMARK(BM_Pick);

void BM_PickAndCacheLookup(benchmark::State& state) {
  Setup s;
  router::Preferences prefs;
  // Half the lookups hit: the cache holds a reply for every second provider.
  for (int i = 0; i < 21; i += 2) {
    providers::ChatResult res;
    res.Text = "cached";
    // The id and model must be spelled as in Setup and the request must be the same s.req, or the
    // lookup below computes a different key. The 11 entries fit well within the cache's 256.
    s.cache->Put(router::Key("provider-" + std::to_string(i), "model-" + std::to_string(i), s.req),
                 res);
  }
  providers::ChatResult out;
  for (auto _ : state) {
    router::Route route = s.r.Pick(s.req.Messages.back().Content, true, prefs);
    // The key comes from the route just picked, so a hit needs an even-numbered provider together
    // with its default model.
    bool hit = s.cache->Get(router::Key(route.Provider, route.Model, s.req), &out);
    benchmark::DoNotOptimize(hit);
  }
}
BENCHMARK(BM_PickAndCacheLookup);

// Measures the key step of BM_PickAndCacheLookup by itself, on the same seven-message request, so
// the two results can be set against each other.
void BM_CacheKey(benchmark::State& state) {
  Setup s;
  for (auto _ : state) benchmark::DoNotOptimize(router::Key("provider-1", "model-1", s.req));
}
BENCHMARK(BM_CacheKey);

}  // namespace

BENCHMARK_MAIN();
