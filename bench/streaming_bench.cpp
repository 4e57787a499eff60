// Cost of the streamed chat path against the floor any client pays.
//
// A fake OpenAI-compatible service runs in a child process (`ardun-fake`), so
// its work is not counted, and streams `--chunks` tiny chunks per chat. Two
// clients read the same stream over one kept connection:
//   - the adapter: `OpenAICompat::Chat` (HTTP layer, event-stream reader, JSON
//     per chunk, delta callback, cancellation checks);
//   - the floor: a minimal libcurl client that sends the same request bytes on
//     one reused easy handle, splits the body into lines, parses each event's
//     JSON with the same library and appends its delta.
// The benchmark prints the adapter/floor ratio of the wall and CPU medians
// (Google Benchmark repetitions), and of the instructions each side executes
// per chat, counted by re-running itself under `valgrind --tool=callgrind`
// (repeatable on a noisy machine; skipped with --no-callgrind or without
// valgrind).
//
// Internal mode, used under callgrind: --side=adapter|floor --url=U --chats=N
// --chunks=N runs one warm-up chat and counts only the N chats after it.
#include <benchmark/benchmark.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <valgrind/callgrind.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "providers/openai.h"

extern char** environ;

namespace {

// The exact body the adapter sends for the request below.
constexpr std::string_view kRequestBody =
    R"({"model":"bench","messages":[{"role":"user","content":"go"}],"stream":true})";

struct Options {
  std::string side;  // internal mode: "adapter" or "floor"
  std::string url;   // the fake's base URL (".../v1")
  int chunks = 10000;
  int chats = 3;
  bool callgrind = true;
};

// ---- the two clients ----

class AdapterClient {
 public:
  explicit AdapterClient(const std::string& url) : adapter_(Cfg(url)) {
    req_.Messages = {{"user", "go", {}}};
  }
  // Returns the number of deltas received, -1 on failure.
  int64_t Chat() {
    int64_t deltas = 0;
    ardun::providers::ChatResult result;
    auto st = adapter_.Chat(
        ardun::Context::Background(), req_, [&](std::string_view) { ++deltas; }, &result);
    benchmark::DoNotOptimize(result.Text.data());
    return st ? deltas : -1;
  }

 private:
  static ardun::providers::Config Cfg(const std::string& url) {
    ardun::providers::Config cfg;
    cfg.ID = "lmstudio";  // no usage chunk, no token limit: the body above
    cfg.BaseURL = url;
    cfg.Enabled = true;
    cfg.DefaultModel = "bench";
    return cfg;
  }
  ardun::providers::OpenAICompat adapter_;
  ardun::providers::ChatRequest req_;
};

class FloorClient {
 public:
  explicit FloorClient(const std::string& url) : url_(url + "/chat/completions") {
    curl_ = curl_easy_init();
    // The adapter's request headers, byte for byte.
    headers_ = curl_slist_append(headers_, "Content-Type: application/json");
    headers_ = curl_slist_append(headers_, "User-Agent: ArdunAI/1.0");
    headers_ = curl_slist_append(headers_, "Expect:");
    curl_easy_setopt(curl_, CURLOPT_URL, url_.c_str());
    curl_easy_setopt(curl_, CURLOPT_HTTPHEADER, headers_);
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDS, kRequestBody.data());
    curl_easy_setopt(curl_, CURLOPT_POSTFIELDSIZE_LARGE,
                     static_cast<curl_off_t>(kRequestBody.size()));
    curl_easy_setopt(curl_, CURLOPT_WRITEFUNCTION, &FloorClient::OnBody);
    curl_easy_setopt(curl_, CURLOPT_WRITEDATA, this);
  }
  ~FloorClient() {
    curl_slist_free_all(headers_);
    curl_easy_cleanup(curl_);
  }
  FloorClient(const FloorClient&) = delete;
  FloorClient& operator=(const FloorClient&) = delete;

  int64_t Chat() {
    deltas_ = 0;
    done_ = false;
    pending_.clear();
    text_.clear();
    if (curl_easy_perform(curl_) != CURLE_OK || !done_) return -1;
    benchmark::DoNotOptimize(text_.data());
    return deltas_;
  }

 private:
  static size_t OnBody(char* data, size_t size, size_t n, void* self) {
    static_cast<FloorClient*>(self)->Take(std::string_view(data, size * n));
    return size * n;
  }

  void Take(std::string_view data) {
    while (!data.empty()) {
      size_t nl = data.find('\n');
      if (nl == std::string_view::npos) {
        pending_.append(data);
        return;
      }
      if (pending_.empty()) {
        Line(data.substr(0, nl));
      } else {
        pending_.append(data.substr(0, nl));
        Line(pending_);
        pending_.clear();
      }
      data.remove_prefix(nl + 1);
    }
  }

  void Line(std::string_view line) {
    if (done_ || !line.starts_with("data: ")) return;
    line.remove_prefix(6);
    if (line == "[DONE]") {
      done_ = true;
      return;
    }
    auto j = nlohmann::ordered_json::parse(line.begin(), line.end(), nullptr, false);
    auto choices = j.find("choices");
    if (choices == j.end() || !choices->is_array() || choices->empty()) return;
    auto delta = (*choices)[0].find("delta");
    if (delta == (*choices)[0].end()) return;
    auto content = delta->find("content");
    if (content == delta->end() || !content->is_string()) return;
    const auto& piece = content->get_ref<const std::string&>();
    if (piece.empty()) return;
    text_.append(piece);
    ++deltas_;
  }

  std::string url_;
  CURL* curl_ = nullptr;
  curl_slist* headers_ = nullptr;
  std::string pending_;
  std::string text_;
  int64_t deltas_ = 0;
  bool done_ = false;
};

// ---- Google Benchmark runs ----

Options g_opts;

template <class Client>
void BM_Stream(benchmark::State& state) {
  Client client(g_opts.url);
  for (auto _ : state) {
    if (client.Chat() != g_opts.chunks) {
      state.SkipWithError("stream incomplete");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations() * g_opts.chunks);
}

// Keeps the medians of each benchmark's repetitions.
class MedianReporter : public benchmark::ConsoleReporter {
 public:
  struct Times {
    double real = 0;
    double cpu = 0;
  };
  void ReportRuns(const std::vector<Run>& runs) override {
    for (const auto& r : runs) {
      if (r.aggregate_name == "median") {
        medians[r.run_name.function_name] = {r.GetAdjustedRealTime(), r.GetAdjustedCPUTime()};
      }
    }
    ConsoleReporter::ReportRuns(runs);
  }
  std::map<std::string, Times> medians;
};

// ---- processes ----

struct Child {
  pid_t pid = -1;
  int out = -1;  // its stdout
};

std::optional<Child> Spawn(const std::vector<std::string>& args, bool capture_stdout) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  int pipefd[2] = {-1, -1};
  if (capture_stdout) {
    if (pipe(pipefd) != 0) return std::nullopt;
    posix_spawn_file_actions_adddup2(&fa, pipefd[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&fa, pipefd[0]);
    posix_spawn_file_actions_addclose(&fa, pipefd[1]);
  }
  Child c;
  int rc = posix_spawnp(&c.pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (capture_stdout) close(pipefd[1]);
  if (rc != 0) {
    if (capture_stdout) close(pipefd[0]);
    return std::nullopt;
  }
  c.out = pipefd[0];
  return c;
}

int Wait(pid_t pid) {
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadLine(int fd) {
  std::string line;
  char c;
  while (read(fd, &c, 1) == 1 && c != '\n') line.push_back(c);
  return line;
}

std::string SelfPath() {
  std::vector<char> buf(4096);
  ssize_t n = readlink("/proc/self/exe", buf.data(), buf.size() - 1);
  return n > 0 ? std::string(buf.data(), static_cast<size_t>(n)) : std::string();
}

// Instructions counted by callgrind for `chats` chats of one side, or 0.
uint64_t CountInstructions(const std::string& side) {
  char tmpl[] = "/tmp/streaming_bench_cg_XXXXXX";
  int fd = mkstemp(tmpl);
  if (fd < 0) return 0;
  close(fd);
  const std::string out = tmpl;
  auto child = Spawn(
      {"valgrind", "--tool=callgrind", "--collect-atstart=no", "--callgrind-out-file=" + out,
       "--log-file=/dev/null", SelfPath(), "--side=" + side, "--url=" + g_opts.url,
       "--chats=" + std::to_string(g_opts.chats), "--chunks=" + std::to_string(g_opts.chunks)},
      false);
  uint64_t total = 0;
  if (child && Wait(child->pid) == 0) {
    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line)) {
      if (line.starts_with("totals:")) total = std::strtoull(line.c_str() + 7, nullptr, 10);
    }
  }
  std::remove(out.c_str());
  return total;
}

// The internal mode: one warm-up chat (connection, first-use set-up), then
// `chats` chats with callgrind collecting.
int RunSide() {
  auto run = [](auto& client) {
    if (client.Chat() != g_opts.chunks) return 1;
    CALLGRIND_TOGGLE_COLLECT;
    bool ok = true;
    for (int i = 0; i < g_opts.chats; ++i) ok = client.Chat() == g_opts.chunks && ok;
    CALLGRIND_TOGGLE_COLLECT;
    return ok ? 0 : 1;
  };
  if (g_opts.side == "adapter") {
    AdapterClient c(g_opts.url);
    return run(c);
  }
  FloorClient c(g_opts.url);
  return run(c);
}

bool Flag(std::string_view arg, std::string_view name, std::string* value) {
  if (!arg.starts_with(name) || arg.size() <= name.size() || arg[name.size()] != '=') return false;
  *value = std::string(arg.substr(name.size() + 1));
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  curl_global_init(CURL_GLOBAL_DEFAULT);
  // Our flags first; the rest goes to Google Benchmark, after our defaults
  // (later flags win, so the caller may override them).
  std::vector<std::string> bench_args = {argv[0], "--benchmark_repetitions=7",
                                         "--benchmark_report_aggregates_only=true"};
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    std::string v;
    if (Flag(a, "--side", &v)) {
      g_opts.side = v;
    } else if (Flag(a, "--url", &v)) {
      g_opts.url = v;
    } else if (Flag(a, "--chunks", &v)) {
      g_opts.chunks = std::max(1, std::atoi(v.c_str()));
    } else if (Flag(a, "--chats", &v)) {
      g_opts.chats = std::max(1, std::atoi(v.c_str()));
    } else if (a == "--no-callgrind") {
      g_opts.callgrind = false;
    } else {
      bench_args.emplace_back(a);
    }
  }
  if (!g_opts.side.empty()) return RunSide();

  auto server = Spawn(
      {ARDUN_FAKE_CLI, "openai", "--text", "tok", "--pieces", std::to_string(g_opts.chunks)}, true);
  if (!server) {
    std::cerr << "cannot start " << ARDUN_FAKE_CLI << "\n";
    return 1;
  }
  g_opts.url = ReadLine(server->out);
  if (g_opts.url.empty()) {
    std::cerr << "the fake service did not start\n";
    return 1;
  }

  benchmark::RegisterBenchmark("BM_AdapterStream", BM_Stream<AdapterClient>)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  benchmark::RegisterBenchmark("BM_FloorStream", BM_Stream<FloorClient>)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime();
  std::vector<char*> bargv;
  for (auto& a : bench_args) bargv.push_back(a.data());
  int bargc = static_cast<int>(bargv.size());
  benchmark::Initialize(&bargc, bargv.data());
  MedianReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);

  const auto& m = reporter.medians;
  if (m.contains("BM_AdapterStream") && m.contains("BM_FloorStream")) {
    const auto& a = m.at("BM_AdapterStream");
    const auto& f = m.at("BM_FloorStream");
    std::printf("\nadapter / floor, medians over the repetitions (%d chunks a chat):\n",
                g_opts.chunks);
    std::printf("  wall: %.2f ms / %.2f ms = %.3fx\n", a.real, f.real, a.real / f.real);
    std::printf("  cpu:  %.2f ms / %.2f ms = %.3fx\n", a.cpu, f.cpu, a.cpu / f.cpu);
  }

  if (g_opts.callgrind) {
    uint64_t adapter = CountInstructions("adapter");
    uint64_t floor = CountInstructions("floor");
    if (adapter && floor) {
      const double per = static_cast<double>(g_opts.chats) * g_opts.chunks;
      std::printf("\ninstructions (callgrind, %d chats of %d chunks after a warm-up chat):\n",
                  g_opts.chats, g_opts.chunks);
      std::printf("  adapter: %llu (%.0f a chunk)\n", static_cast<unsigned long long>(adapter),
                  adapter / per);
      std::printf("  floor:   %llu (%.0f a chunk)\n", static_cast<unsigned long long>(floor),
                  floor / per);
      std::printf("  ratio:   %.3fx (%+.0f instructions a chunk)\n",
                  static_cast<double>(adapter) / static_cast<double>(floor),
                  (static_cast<double>(adapter) - static_cast<double>(floor)) / per);
    } else {
      std::printf("\ninstructions: not counted (valgrind missing or a run failed)\n");
    }
  }

  kill(server->pid, SIGTERM);
  Wait(server->pid);
  close(server->out);
  return 0;
}
