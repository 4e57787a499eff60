// Cost of the Brisel engine's work on a real database file (WAL, as the
// program opens it): logging one exchange, one learning pass over 10,000
// exchanges, and recall, prompt context, offline answers and the concept graph
// over 100,000 knowledge items and a graph of 10,000 concepts.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "base/context.h"
#include "brisel/engine.h"
#include "store/db.h"

namespace {

using namespace ardun;

// Deterministic text over a vocabulary whose words occur with Zipf-like
// frequencies, so that full-text queries meet both rare and very common terms.
class Words {
 public:
  explicit Words(size_t vocabulary, uint32_t seed = 7) : rng_(seed) {
    const char* syll[] = {"ka",  "lo",  "mi",  "ra", "tu",  "sen", "vor", "qui",
                          "dal", "mon", "pex", "zu", "bri", "gal", "tho", "nir"};
    for (size_t i = 0; i < vocabulary; ++i) {
      std::string w;
      for (size_t n = i + 16; n > 0; n /= 16) w += syll[n % 16];
      words_.push_back(w);
    }
    std::vector<double> weights;
    for (size_t i = 0; i < vocabulary; ++i) weights.push_back(1.0 / static_cast<double>(i + 1));
    pick_ = std::discrete_distribution<size_t>(weights.begin(), weights.end());
  }
  // Words drawn by frequency (`rare` false) or evenly from the vocabulary, so
  // mostly rare ones (`rare` true).
  std::string Sentence(int n, bool rare = false) {
    std::string s;
    for (int i = 0; i < n; ++i) {
      if (i) s += ' ';
      s += words_[rare ? rng_() % words_.size() : pick_(rng_)];
    }
    return s;
  }

 private:
  std::mt19937 rng_;
  std::vector<std::string> words_;
  std::discrete_distribution<size_t> pick_;
};

// A database file in a fresh folder, removed at the end.
struct Store {
  Store() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "brisel_bench_XXXXXX").string();
    if (!mkdtemp(tmpl.data())) std::abort();
    dir = tmpl;
    auto d = store::DB::Open(dir + "/ardun.db");
    if (!d) std::abort();
    db = std::move(*d);
    auto e = brisel::Engine::New(db.get());
    if (!e) std::abort();
    engine = std::move(*e);
  }
  ~Store() {
    engine.reset();
    db->Close();
    std::filesystem::remove_all(dir);
  }
  std::string dir;
  std::unique_ptr<store::DB> db;
  std::unique_ptr<brisel::Engine> engine;
};

// The exchanges of a user: questions, stated facts and preferences, chatter.
std::pair<std::string, std::string> Exchange(Words& w, int i) {
  switch (i % 4) {
    case 0:
      return {"What is " + w.Sentence(6) + "?", w.Sentence(40)};
    case 1:
      return {"I like " + w.Sentence(3) + " and I live in " + w.Sentence(1), w.Sentence(25)};
    case 2:
      return {"Explain " + w.Sentence(8), w.Sentence(60)};
    default:
      return {w.Sentence(12), w.Sentence(30)};
  }
}

void IngestMany(brisel::Engine& e, Words& w, int n) {
  const Context ctx = Context::Background();
  for (int i = 0; i < n; ++i) {
    auto [p, r] = Exchange(w, i);
    if (!e.Ingest(ctx, p, r, "chat", brisel::ReplyKind::kModel)) std::abort();
  }
}

void BM_Ingest(benchmark::State& state) {
  Store s;
  Words w(10'000);
  const Context ctx = Context::Background();
  int i = 0;
  for (auto _ : state) {
    state.PauseTiming();
    auto [p, r] = Exchange(w, i++);
    state.ResumeTiming();
    if (!s.engine->Ingest(ctx, p, r, "chat", brisel::ReplyKind::kModel)) std::abort();
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_Ingest)->Unit(benchmark::kMicrosecond)->Iterations(5000);

void BM_LearningPass10k(benchmark::State& state) {
  Store s;
  Words w(10'000);
  IngestMany(*s.engine, w, 10'000);
  s.engine->SetSummarizer([](const Context&, const std::vector<std::string>& excerpts) {
    return Result<std::string>("- a summary of " + std::to_string(excerpts.size()) + " talks");
  });
  const Context ctx = Context::Background();
  for (auto _ : state) {
    state.PauseTiming();
    // Every pass starts from nothing learned.
    for (const char* sql :
         {"DELETE FROM brisel_knowledge",
          "INSERT INTO brisel_knowledge_fts(brisel_knowledge_fts) VALUES('delete-all')"}) {
      if (!s.db->Exec(sql)) std::abort();
    }
    if (!s.db->PutJSON("brisel.cursor", 0)) std::abort();
    state.ResumeTiming();
    brisel::ConsolidateResult r;
    if (!s.engine->Consolidate(ctx, 10'000, &r) || r.processed != 10'000) std::abort();
    state.counters["learned"] = r.learned;
    state.counters["merged"] = r.merged;
  }
  state.SetItemsProcessed(state.iterations() * 10'000);
}
BENCHMARK(BM_LearningPass10k)->Unit(benchmark::kMillisecond)->Iterations(3);

// 100,000 knowledge items and a graph of over 10,000 concepts, built once.
struct Large {
  Large() : w(10'000) {
    const Context ctx = Context::Background();
    // The exchanges draw on a wider vocabulary, enough for over 10,000 concepts.
    Words talk(30'000, 11);
    IngestMany(*s.engine, talk, 12'000);
    const char* kinds[] = {"fact", "preference", "qa", "summary"};
    for (int i = 0; i < 100'000; ++i) {
      std::string kind = kinds[i % 4];
      std::string subject = kind == "qa" ? "What is " + w.Sentence(5) + "?" : "user.note";
      if (!s.engine->Learn(ctx, kind, subject, w.Sentence(kind == "summary" ? 40 : 14),
                           1 + i % 5)) {
        std::abort();
      }
    }
  }
  Store s;
  Words w;
};

Large& Big() {
  static Large l;  // destroyed at exit, which removes its folder
  return l;
}

// Arg 0: queries of words drawn by frequency, which match tens of thousands of
// items; arg 1: queries of words drawn evenly, which match a few hundred. Every
// match is ranked by bm25, so the cost follows the number of matching items.
void BM_Recall100k(benchmark::State& state) {
  Large& l = Big();
  const Context ctx = Context::Background();
  Words q(10'000, 99);
  for (auto _ : state) {
    state.PauseTiming();
    std::string question = "what is " + q.Sentence(6, state.range(0) == 1);
    state.ResumeTiming();
    auto r = l.s.engine->Recall(ctx, question, 6);
    if (!r) std::abort();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_Recall100k)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_BuildContext100k(benchmark::State& state) {
  Large& l = Big();
  const Context ctx = Context::Background();
  Words q(10'000, 98);
  for (auto _ : state) {
    state.PauseTiming();
    std::string question = q.Sentence(10, state.range(0) == 1);
    state.ResumeTiming();
    auto r = l.s.engine->BuildContext(ctx, question, 400);
    if (!r) std::abort();
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_BuildContext100k)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_Answer100k(benchmark::State& state) {
  Large& l = Big();
  const Context ctx = Context::Background();
  Words q(10'000, 97);
  size_t pieces = 0;
  for (auto _ : state) {
    state.PauseTiming();
    providers::ChatRequest req;
    req.Messages = {{"user", "what is " + q.Sentence(5, state.range(0) == 1) + "?", {}}};
    state.ResumeTiming();
    providers::ChatResult res;
    if (!l.s.engine->Answer(
            ctx, req, [&](std::string_view) { ++pieces; }, &res))
      std::abort();
  }
  benchmark::DoNotOptimize(pieces);
}
BENCHMARK(BM_Answer100k)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond)->Iterations(200);

void BM_Graph10k(benchmark::State& state) {
  Large& l = Big();
  const Context ctx = Context::Background();
  brisel::Stats st;
  if (!l.s.engine->Stats(ctx, &st)) std::abort();
  state.counters["concepts"] = static_cast<double>(st.concepts);
  state.counters["edges"] = static_cast<double>(st.edges);
  for (auto _ : state) {
    std::vector<brisel::GraphNode> nodes;
    std::vector<brisel::GraphEdge> edges;
    if (!l.s.engine->Graph(ctx, static_cast<int>(state.range(0)), &nodes, &edges)) std::abort();
    benchmark::DoNotOptimize(edges);
  }
}
BENCHMARK(BM_Graph10k)->Arg(80)->Arg(300)->Unit(benchmark::kMicrosecond)->Iterations(100);

void BM_Stats100k(benchmark::State& state) {
  Large& l = Big();
  const Context ctx = Context::Background();
  for (auto _ : state) {
    brisel::Stats st;
    if (!l.s.engine->Stats(ctx, &st)) std::abort();
    benchmark::DoNotOptimize(st);
  }
}
BENCHMARK(BM_Stats100k)->Unit(benchmark::kMicrosecond)->Iterations(50);

}  // namespace

BENCHMARK_MAIN();
