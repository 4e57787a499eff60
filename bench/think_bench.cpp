// Cost of the think pipeline itself, with an in-process provider that answers
// at once, on a real database file (WAL, as the program opens it).
//
// BM_OverheadBeforeFirstByte: the time from the call of Think to the
// provider's Chat (text check, settings, conversation lookup, history window,
// storing the user's message, local intents, routing and classification, the
// system prompt with memory and Brisel context and the tool list) in a
// conversation of 100,000 messages, with 100,000 memories and 100,000 Brisel
// items. Counters: p50/p95 of wall time in ms.
//
// BM_Stream2000: CPU time of a 2,000-token reply through Think (stream
// filter, events, storing, learning) against calling the same provider
// directly with a callback that keeps the text, in the same run. Counters:
// both CPU times, their ratio, and the ratio of the streaming part alone (a
// 2,000-token Think minus a 1-token Think, over the direct call).
//
// BM_StreamFilterPush: nanoseconds per streamed chunk of a long reply
// through the stream filter alone (needs no data).
//
// The fill takes about a minute; the data is built once per run in a fresh
// temporary folder, removed when the run ends (or a check fails).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "brain/brain.h"
#include "brain/filter.h"
#include "brisel/engine.h"
#include "embed/embed.h"
#include "memory/manager.h"
#include "memory/store.h"
#include "model_fakes.h"
#include "providers/openai.h"
#include "providers/provider.h"
#include "router/balancer.h"
#include "router/cache.h"
#include "store/db.h"
#include "tools/builtins.h"
#include "tools/registry.h"

namespace {

using namespace ardun;
using Steady = std::chrono::steady_clock;

// Streams `tokens` pieces of one word each and notes when it was called.
class InstantProvider : public providers::Provider {
 public:
  InstantProvider() {
    cfg_.ID = "instant";
    cfg_.Label = "Instant";
    cfg_.DefaultModel = "instant-1";
    cfg_.Enabled = true;
    cfg_.Local = true;
  }
  Status Chat(const Context&, const providers::ChatRequest& req,
              const providers::DeltaFunc& on_delta, providers::ChatResult* result) const override {
    called = Steady::now();
    result->Provider = cfg_.ID;
    result->Model = req.Model;
    const int n = tokens.load();
    static const char* const kWords[] = {"the ",  "quick ", "brown ", "fox ", "jumps ",
                                         "over ", "a ",     "lazy ",  "dog. "};
    for (int i = 0; i < n; ++i) {
      const char* w = kWords[i % 9];
      if (on_delta) on_delta(w);
      result->Text += w;
    }
    result->PromptTokens = 100;
    result->CompletionTokens = n;
    result->FinishReason = "stop";
    return Ok();
  }
  providers::Config Config() const override { return cfg_; }
  bool Configured() const override { return true; }
  ardun::Result<providers::Vectors> Embed(const Context&,
                                          const std::vector<std::string>&) const override {
    return providers::ErrNotSupported();
  }
  std::string ID() const override { return cfg_.ID; }
  std::string Label() const override { return cfg_.Label; }
  ardun::Result<std::vector<std::string>> ListModels(const Context&) const override {
    return std::vector<std::string>{cfg_.DefaultModel};
  }

  mutable Steady::time_point called;
  std::atomic<int> tokens{20};

 private:
  providers::Config cfg_;
};

// Deterministic words with Zipf-like frequencies.
class Words {
 public:
  explicit Words(size_t vocabulary, uint32_t seed) : rng_(seed) {
    const char* syll[] = {"ka",  "lo",  "mi",  "ra", "tu",  "sen", "vor", "qui",
                          "dal", "mon", "pex", "zu", "bri", "gal", "tho", "nir"};
    for (size_t i = 0; i < vocabulary; ++i) {
      std::string w;
      for (size_t n = i + 16; n > 0; n /= 16) w += syll[n % 16];
      words_.push_back(w);
    }
    std::vector<double> weights;
    // Ranks start at 100, as in English once the stop words (which never
    // reach a query) are left out.
    for (size_t i = 0; i < vocabulary; ++i) weights.push_back(1.0 / static_cast<double>(i + 100));
    pick_ = std::discrete_distribution<size_t>(weights.begin(), weights.end());
  }
  // Words drawn evenly: mostly rare ones.
  std::string Rare(int n) {
    std::uniform_int_distribution<size_t> even(0, words_.size() - 1);
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i) s += ' ';
      s += words_[even(rng_)];
    }
    return s;
  }
  std::string Sentence(int n) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i) s += ' ';
      s += words_[pick_(rng_)];
    }
    return s;
  }

 private:
  std::mt19937 rng_;
  std::vector<std::string> words_;
  std::discrete_distribution<size_t> pick_;
};

// The run's temporary folder (a few hundred MB), removed when the run ends
// or fails.
std::string g_temp_dir;

void RemoveTempDir() {
  if (g_temp_dir.empty()) return;
  std::error_code ec;
  std::filesystem::remove_all(g_temp_dir, ec);
  g_temp_dir.clear();
}

void Check(const Status& st, const char* what) {
  if (!st) {
    std::fprintf(stderr, "%s: %s\n", what, st.error().message().c_str());
    RemoveTempDir();
    std::abort();
  }
}

struct World {
  World() : words(20'000, 11) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "think_bench_XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    g_temp_dir = dir;
    db = std::move(*store::DB::Open(dir + "/ardun.db"));
    mstore = std::move(*memory::NewSQLiteStore(*db));
    manager = std::make_unique<memory::Manager>(*mstore, hasher);
    engine = std::move(*brisel::Engine::New(db.get()));
    tools = std::make_unique<tools::Registry>(db.get());
    tools::Env env;
    env.db = db.get();
    if (!tools::RegisterBuiltins(*tools, env)) std::abort();
    reg->Register(provider);
    router::Router r{reg, std::make_shared<router::Cache>(256, std::chrono::minutes(15)),
                     std::make_shared<router::Balancer>(), "brisel"};
    brain =
        std::move(*brain::Brain::New(db.get(), reg, r, tools.get(), manager.get(), engine.get()));
    brain->Emit = [this](std::string_view, const Json& payload) {
      events.fetch_add(1, std::memory_order_relaxed);
      benchmark::DoNotOptimize(&payload);
    };
    brain->Settings = [this] {
      brain::Settings s;
      if (!fixed.empty()) {
        s.Router.strategy = "fixed";
        s.Router.provider = fixed;
      }
      s.Mode = "act";
      s.Style = "normal";
      s.Persona = {"Ardun", "Ziz", "English"};
      if (fixed.empty()) s.Router.strategy = "hybrid";
      s.Router.allow_cloud = true;
      s.MemoryBudget = 800;
      s.HistoryBudget = 3000;
      s.MaxSteps = 8;
      return s;
    };

    const auto t0 = Steady::now();
    FillConversation();
    FillMemories();
    FillBrisel();
    // The memory's postings, which the program fills in the background from
    // the first recall on.
    Check(mstore->FillIndex(Context::Background()), "memory postings");
    (void)db->Exec("PRAGMA wal_checkpoint(TRUNCATE)");
    std::fprintf(stderr, "think_bench: filled in %.0f s\n",
                 std::chrono::duration<double>(Steady::now() - t0).count());
  }
  ~World() {
    brain.reset();
    tools.reset();
    engine.reset();
    manager.reset();
    mstore.reset();
    db->Close();
    RemoveTempDir();
  }

  void FillConversation() {
    conv = brain->NewConversation(Context::Background(), "big")->ID;
    const int64_t ts = RealClock().UnixMillis();
    for (int done = 0; done < 100'000;) {
      Check(db->Transaction([&](store::Tx& tx) -> Status {
        for (int end = done + 10'000; done < end; ++done) {
          TRY(
              tx.Exec("INSERT INTO messages(id, conv, role, content, ts, meta) "
                      "VALUES(?, ?, ?, ?, ?, NULL)",
                      {"msg_fill_" + std::to_string(done), conv, done % 2 ? "assistant" : "user",
                       words.Sentence(done % 2 ? 60 : 15), ts}));
        }
        return Ok();
      }),
            "conversation");
    }
  }

  // The store's own statements, thousands per transaction (Remember commits
  // each memory alone).
  void FillMemories() {
    const char* kinds[] = {"episodic", "fact", "preference", "semantic", "procedural"};
    const Clock& clock = RealClock();
    for (int done = 0; done < 100'000;) {
      Check(db->Transaction([&](store::Tx& tx) -> Status {
        for (int end = done + 5000; done < end; ++done) {
          const std::string kind = kinds[done % 5];
          const std::string text = words.Sentence(12) + " " + std::to_string(done);
          const int64_t now = clock.UnixMillis();
          auto ins = TRY(tx.Exec(
              "INSERT INTO memories(id,kind,content,importance,tags,source,created,accessed,"
              "hits,hash,vec) VALUES(?,?,?,?,?,?,?,?,?,?,?)",
              {memory::NewID("m"), kind, text, 0.5, "", "chat", now, now, 0,
               memory::Hash(kind, text),
               store::Value::Blob{embed::Quantize(embed::Vector(text))}}));
          TRY(tx.Exec("INSERT INTO memories_fts(rowid, content) VALUES(?, ?)",
                      {ins.last_insert_id, text}));
        }
        return Ok();
      }),
            "memories");
    }
  }

  void FillBrisel() {
    const Context ctx = Context::Background();
    const char* kinds[] = {"fact", "preference", "qa", "summary"};
    for (int i = 0; i < 100'000; ++i) {
      const std::string kind = kinds[i % 4];
      const std::string subject = kind == "qa" ? "What is " + words.Sentence(5) + "?" : "user.note";
      if (!engine->Learn(ctx, kind, subject, words.Sentence(kind == "summary" ? 40 : 14),
                         1 + i % 5)) {
        std::abort();
      }
    }
  }

  std::string dir;
  Words words;
  std::unique_ptr<store::DB> db;
  embed::Hasher hasher;
  std::unique_ptr<memory::SQLiteStore> mstore;
  std::unique_ptr<memory::Manager> manager;
  std::unique_ptr<brisel::Engine> engine;
  std::unique_ptr<tools::Registry> tools;
  std::shared_ptr<providers::Registry> reg = providers::NewRegistry();
  std::shared_ptr<InstantProvider> provider = std::make_shared<InstantProvider>();
  std::unique_ptr<brain::Brain> brain;
  std::string conv;
  std::atomic<int64_t> events{0};
  std::string fixed;  // a provider id the router must pick; empty: its own choice
};

std::unique_ptr<World> g_world;

World& W() {
  if (!g_world) g_world = std::make_unique<World>();
  return *g_world;
}

double ThreadCPUms() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

double Percentile(std::vector<double> v, int p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, v.size() * static_cast<size_t>(p) / 100)];
}

// Arg 0: question words drawn like the stored text (frequent ones match tens
// of thousands of rows); 1: drawn evenly (mostly rare). Every question is new
// (a counter ends it), so the response cache never answers; a turn that still
// reaches no provider is counted as not_called and left out of the figures.
void BM_OverheadBeforeFirstByte(benchmark::State& state) {
  World& w = W();
  const bool rare = state.range(0) == 1;
  w.provider->tokens = 20;
  Words questions(20'000, 99);
  const Context ctx = Context::Background();
  static int64_t asked = 0;  // across repetitions, which restart the words
  std::vector<double> ms;
  int64_t not_called = 0;
  {
    // The run's first turn fills the knowledge's full-text postings; reported
    // on its own, outside the percentiles.
    static bool first = true;
    if (first) {
      first = false;
      brain::ThinkRequest req;
      req.Conv = w.conv;
      req.Text = "Tell me about the first turn please";
      brain::ThinkResult res;
      const auto t0 = Steady::now();
      Check(w.brain->Think(ctx, req, &res), "think");
      state.counters["first_turn_ms"] =
          std::chrono::duration<double, std::milli>(Steady::now() - t0).count();
    }
  }
  for (auto _ : state) {
    state.PauseTiming();
    brain::ThinkRequest req;
    req.Conv = w.conv;
    req.Text = "Tell me about " + (rare ? questions.Rare(6) : questions.Sentence(6)) +
               " please, note " + std::to_string(++asked);
    brain::ThinkResult res;
    w.provider->called = Steady::time_point::min();
    state.ResumeTiming();
    const auto t0 = Steady::now();
    Check(w.brain->Think(ctx, req, &res), "think");
    if (w.provider->called < t0) {
      ++not_called;
      continue;
    }
    ms.push_back(std::chrono::duration<double, std::milli>(w.provider->called - t0).count());
  }
  if (!ms.empty()) {
    state.counters["p50_ms"] = Percentile(ms, 50);
    state.counters["p95_ms"] = Percentile(ms, 95);
  }
  state.counters["goal_p95_ms"] = 5;
  state.counters["not_called"] = static_cast<double>(not_called);
}
BENCHMARK(BM_OverheadBeforeFirstByte)
    ->Arg(0)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(200);

// Where the overhead goes: p95 wall ms of each stage before the first byte.
void BM_Stages(benchmark::State& state) {
  World& w = W();
  const bool rare = state.range(0) == 1;
  Words questions(20'000, 5);
  const Context ctx = Context::Background();
  brain::Settings s = w.brain->Settings();
  std::map<std::string, std::vector<double>> ms;
  auto time = [&](const char* name, auto&& fn) {
    const auto t0 = Steady::now();
    fn();
    ms[name].push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
  };
  for (auto _ : state) {
    const std::string text =
        "Tell me about " + (rare ? questions.Rare(6) : questions.Sentence(6)) + " please";
    time("history", [&] { benchmark::DoNotOptimize(w.brain->history(ctx, w.conv, 3000)); });
    time("store_user", [&] {
      benchmark::DoNotOptimize(w.brain->saveMessageAs(ctx, "", w.conv, "user", text, nullptr));
    });
    time("intent", [&] { benchmark::DoNotOptimize(w.brain->localIntent(ctx, text, false)); });
    time("memory", [&] { benchmark::DoNotOptimize(w.manager->ContextFor(ctx, text, 800)); });
    time("brisel", [&] { benchmark::DoNotOptimize(w.engine->BuildContext(ctx, text, 400)); });
    time("prompt_all",
         [&] { benchmark::DoNotOptimize(w.brain->systemPrompt(ctx, "act", text, "", s, false)); });
    time("prompt_outside",
         [&] { benchmark::DoNotOptimize(w.brain->systemPrompt(ctx, "act", text, "", s, true)); });
  }
  for (auto& [name, v] : ms) state.counters[name + "_p95"] = Percentile(v, 95);
}
BENCHMARK(BM_Stages)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond)->Iterations(100);

void BM_Stream2000(benchmark::State& state) {
  World& w = W();
  const Context ctx = Context::Background();
  // A small conversation of its own, so the big one's costs stay out.
  const std::string conv = w.brain->NewConversation(ctx, "stream")->ID;
  Words questions(20'000, 7);
  double direct = 0, think = 0, think1 = 0;
  int64_t rounds = 0;
  auto ask = [&](int tokens) {
    w.provider->tokens = tokens;
    brain::ThinkRequest req;
    req.Conv = conv;
    req.Text = "Write about " + questions.Sentence(5);
    brain::ThinkResult res;
    const double c0 = ThreadCPUms();
    Check(w.brain->Think(ctx, req, &res), "think");
    return ThreadCPUms() - c0;
  };
  for (auto _ : state) {
    // Directly: the provider with a callback that keeps the text.
    w.provider->tokens = 2000;
    providers::ChatRequest req;
    req.Model = "instant-1";
    req.Messages.push_back({"user", "Write about it", {}});
    std::string kept;
    providers::ChatResult res;
    double c0 = ThreadCPUms();
    Check(w.provider->Chat(
              ctx, req, [&](std::string_view p) { kept += p; }, &res),
          "direct");
    direct += ThreadCPUms() - c0;
    benchmark::DoNotOptimize(kept);

    think += ask(2000);
    think1 += ask(1);
    ++rounds;
  }
  const double n = static_cast<double>(rounds);
  state.counters["direct_cpu_ms"] = direct / n;
  state.counters["think_cpu_ms"] = think / n;
  state.counters["think_1token_cpu_ms"] = think1 / n;
  state.counters["ratio_whole"] = think / direct;
  state.counters["ratio_streaming"] = (direct + think - think1) / direct;
  state.counters["stream_ns_per_token"] = (think - think1) / n / 2000 * 1e6;
}
BENCHMARK(BM_Stream2000)->Unit(benchmark::kMillisecond)->Iterations(100);

double ProcessCPUms() {
  timespec ts{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return static_cast<double>(ts.tv_sec) * 1e3 + static_cast<double>(ts.tv_nsec) / 1e6;
}

// The same comparison with a real adapter: the OpenAI-compatible one reading
// an SSE stream from the local fake server. CPU of the whole process (the fake
// server's thread included, the same in every arm). Each round times four
// turns: the adapter called directly and through Think, each with a reply of
// 2,000 chunks and of 1 chunk, so the fixed cost of a turn (prompt, storing)
// cancels out of the per-token figures:
//   ratio: a whole 2,000-token turn through Think over the direct call;
//   ratio_per_token: what each further token costs through Think (stream
//     filter, one event per token, and the finishing work that grows with the
//     reply) over what it costs the adapter alone (goal 1.05).
void BM_Stream2000OpenAI(benchmark::State& state) {
  World& w = W();
  const Context ctx = Context::Background();
  fakes::FakeModelServer fake(fakes::Protocol::kOpenAI);
  if (!fake.Start()) std::abort();
  static const char* const kWords[] = {"the ",  "quick ", "brown ", "fox ", "jumps ",
                                       "over ", "a ",     "lazy ",  "dog. "};
  fakes::Script long_reply, short_reply;
  long_reply.pieces.clear();
  for (int i = 0; i < 2000; ++i) long_reply.pieces.push_back(kWords[i % 9]);
  short_reply.pieces = {"the "};
  providers::Config c;
  c.ID = "openai";
  c.Label = "OpenAI";
  c.BaseURL = fake.BaseURL();
  c.APIKey = "sk-bench";
  c.HasKey = true;
  c.DefaultModel = "fake-model";
  c.Enabled = true;
  auto openai = providers::NewOpenAICompat(c);
  w.reg->Register(openai);
  w.fixed = "openai";
  const std::string conv = w.brain->NewConversation(ctx, "stream-openai")->ID;
  Words questions(20'000, 8);
  double direct = 0, direct1 = 0, think = 0, think1 = 0;
  int64_t rounds = 0;
  static int64_t asked = 0;  // every question new: the response cache never answers
  auto direct_call = [&](const fakes::Script& script) {
    fake.SetScript(script);
    providers::ChatRequest req;
    req.Model = "fake-model";
    req.Messages.push_back({"user", "Write about " + questions.Sentence(5), {}});
    std::string kept;
    providers::ChatResult res;
    const double c0 = ProcessCPUms();
    Check(openai->Chat(
              ctx, req, [&](std::string_view p) { kept += p; }, &res),
          "direct");
    return ProcessCPUms() - c0;
  };
  auto think_call = [&](const fakes::Script& script) {
    fake.SetScript(script);
    brain::ThinkRequest treq;
    treq.Conv = conv;
    treq.Text = "Write about " + questions.Sentence(5) + " #" + std::to_string(++asked);
    brain::ThinkResult tres;
    const double c0 = ProcessCPUms();
    Check(w.brain->Think(ctx, treq, &tres), "think");
    return ProcessCPUms() - c0;
  };
  for (auto _ : state) {
    direct += direct_call(long_reply);
    direct1 += direct_call(short_reply);
    think += think_call(long_reply);
    think1 += think_call(short_reply);
    ++rounds;
  }
  w.fixed.clear();
  fake.Stop();
  const double n = static_cast<double>(rounds);
  state.counters["direct_cpu_ms"] = direct / n;
  state.counters["think_cpu_ms"] = think / n;
  state.counters["ratio"] = think / direct;
  state.counters["adapter_ns_per_token"] = (direct - direct1) / n / 1999 * 1e6;
  state.counters["think_ns_per_token"] = (think - think1) / n / 1999 * 1e6;
  state.counters["ratio_per_token"] = (think - think1) / (direct - direct1);
  state.counters["goal_ratio_per_token"] = 1.05;
}
BENCHMARK(BM_Stream2000OpenAI)->Unit(benchmark::kMillisecond)->Iterations(40);

// A reply of ~4-byte pieces as a model streams them, with code fences and
// comparison signs that make the filter hold bytes back now and then.
std::vector<std::string> ReplyPieces(size_t n) {
  const char* words[] = {"The",   " answer", " is", " `x",   " <", " 3",   "``",  "`cpp", "\n",
                         " café", " naïve",  " —",  " done", ".",  " Let", " me", " see"};
  std::vector<std::string> out;
  for (size_t i = 0; i < n; ++i) out.push_back(words[(i * 7 + i / 3) % std::size(words)]);
  return out;
}

void BM_StreamFilterPush(benchmark::State& state) {
  const auto pieces = ReplyPieces(static_cast<size_t>(state.range(0)));
  size_t bytes = 0;
  for (auto _ : state) {
    brain::StreamFilter filter([&](std::string_view s) { bytes += s.size(); });
    for (const std::string& p : pieces) filter.Push(p);
    filter.Flush();
  }
  benchmark::DoNotOptimize(bytes);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(pieces.size()));
  state.counters["ns_per_chunk"] =
      benchmark::Counter(static_cast<double>(state.iterations() * pieces.size()),
                         benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_StreamFilterPush)->Arg(1000)->Arg(16000);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  g_world.reset();  // closes the database and removes the temporary folder
  RemoveTempDir();
  return 0;
}
