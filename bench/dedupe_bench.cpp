// The duplicate finder over a generated tree: most files have a size of their
// own and are never opened; a few pairs share a size and only some of those
// share their content. Counters report the files walked and bytes read.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "dedupe/scan.h"

namespace {

namespace fs = std::filesystem;

// `files` files in folders of 100, sizes 4096 + i; every tenth one has a twin
// of the same size, every twentieth an identical copy.
std::string MakeTree(int files) {
  char tmpl[] = "/tmp/dedupe_bench.XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return "";
  std::string root = tmpl;
  for (int i = 0; i < files; ++i) {
    std::string dir = root + "/d" + std::to_string(i / 100);
    fs::create_directories(dir);
    std::string body(4096 + i, static_cast<char>('a' + i % 26));
    std::ofstream(dir + "/f" + std::to_string(i), std::ios::binary) << body;
    if (i % 10 == 0) {
      if (i % 20 != 0) body.back() = '#';
      std::ofstream(dir + "/twin" + std::to_string(i), std::ios::binary) << body;
    }
  }
  return root;
}

void BM_Scan(benchmark::State& state) {
  const std::string root = MakeTree(static_cast<int>(state.range(0)));
  int64_t bytes = 0, scanned = 0;
  for (auto _ : state) {
    auto r = ardun::dedupe::Scan(ardun::Context::Background(), {root}, 0, 0, 0, 0);
    if (!r) {
      state.SkipWithError(r.error().message().c_str());
      break;
    }
    bytes = r->BytesRead;
    scanned = r->Scanned;
    benchmark::DoNotOptimize(r->Groups.size());
  }
  state.counters["files"] = static_cast<double>(scanned);
  state.counters["bytesRead"] = static_cast<double>(bytes);
  fs::remove_all(root);
}
BENCHMARK(BM_Scan)->Arg(1000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
