// How well the assistant hears: the real recogniser helper and the real
// listener over a spoken corpus made from text by espeak-ng (bench/voice:
// four voices, three speeds, with and without pink noise mixed in by sox).
// Every clip runs through its own listener and helper, a few at a time.
//
// It prints false wakes per 100 unrelated sentences, the wake detection rate,
// the command word error rate, how often a request said after a pause
// reaches the assistant, and the share of noise clips that produce anything.
//
//   voice_bench [CORPUS]   (CORPUS: a folder made by bench/voice/make_corpus.sh;
//                           without it the corpus is made in a temporary folder)
// ARDUN_BENCH_JOBS sets how many clips run at once (default 3).
#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/text.h"
#include "voice/listener.h"
#include "voice/wake.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
namespace voice = ardun::voice;

struct Clip {
  std::string kind, file, text, voice, speed, noise;
  std::vector<voice::Event> events;
};

std::vector<Clip> ReadManifest(const std::string& dir) {
  std::vector<Clip> out;
  std::ifstream in(dir + "/manifest.tsv");
  std::string line;
  while (std::getline(in, line)) {
    auto f = ardun::text::Split(line, "\t");
    if (f.size() < 4) continue;
    out.push_back({f[0], dir + "/" + f[1], f[2], f[3], f.size() > 4 ? f[4] : "",
                   f.size() > 5 ? f[5] : "", {}});
  }
  return out;
}

// Runs one clip through a listener over the real helper in file mode; the
// helper's exit at the end of the file ends the run.
std::vector<voice::Event> Run(const std::string& file) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<voice::Event> events;
  bool ended = false;
  voice::Listener l(voice::ChildRecognizer({RECOGNIZER_PROGRAM, "--file", file}),
                    ardun::RealClock(), [](std::chrono::milliseconds) { return false; });
  l.OnEvent = [&](const voice::Event& e) {
    std::lock_guard lock(mu);
    if (e.type == "error" && e.text.starts_with("voice listener stopped")) {
      ended = true;
      cv.notify_all();
    } else if (e.type != "level" && e.type != "status") {
      events.push_back(e);
    }
  };
  if (!l.Start(voice::WakeWords(""))) return {};
  std::unique_lock lock(mu);
  cv.wait_for(lock, 120s, [&] { return ended; });
  return events;
}

bool Has(const Clip& c, const std::string& type) {
  return std::any_of(c.events.begin(), c.events.end(),
                     [&](const voice::Event& e) { return e.type == type; });
}

std::string First(const Clip& c, const std::string& type) {
  for (const auto& e : c.events) {
    if (e.type == type) return e.text;
  }
  return "";
}

// Word edits between the reference and the heard words.
size_t Edits(const std::vector<std::string>& ref, const std::vector<std::string>& hyp) {
  std::vector<size_t> prev(hyp.size() + 1), cur(hyp.size() + 1);
  for (size_t j = 0; j <= hyp.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= ref.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= hyp.size(); ++j) {
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (ref[i - 1] != hyp[j - 1])});
    }
    std::swap(prev, cur);
  }
  return prev[hyp.size()];
}

double Percent(size_t n, size_t of) { return of == 0 ? 0 : 100.0 * n / of; }

}  // namespace

int main(int argc, char** argv) {
  std::string corpus = argc > 1 ? argv[1] : "";
  if (corpus.empty()) {
    char tmpl[] = "/tmp/voice_bench.XXXXXX";
    if (mkdtemp(tmpl) == nullptr) return 1;
    corpus = tmpl;
    std::string cmd = "bash '" VOICE_CORPUS_SCRIPT "' '" + corpus + "'";
    if (std::system(cmd.c_str()) != 0) {
      fprintf(stderr, "voice_bench: the corpus could not be made\n");
      return 1;
    }
  }
  auto clips = ReadManifest(corpus);
  if (clips.empty()) {
    fprintf(stderr, "voice_bench: no clips in %s/manifest.tsv\n", corpus.c_str());
    return 1;
  }
  int jobs = 3;
  if (const char* j = getenv("ARDUN_BENCH_JOBS")) jobs = std::clamp(atoi(j), 1, 16);
  std::atomic<size_t> next{0}, done{0};
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::thread> workers;
  for (int w = 0; w < jobs; ++w) {
    workers.emplace_back([&] {
      for (size_t i; (i = next++) < clips.size();) {
        clips[i].events = Run(clips[i].file);
        size_t d = ++done;
        if (d % 50 == 0) fprintf(stderr, "voice_bench: %zu of %zu clips\n", d, clips.size());
      }
    });
  }
  for (auto& t : workers) t.join();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();

  size_t unrelated = 0, false_wakes = 0, commands = 0, command_wakes = 0;
  size_t wakes = 0, woke = 0, paused = 0, paused_ok = 0, noise = 0, noise_out = 0;
  size_t ref_words = 0, edits = 0, plain_ref = 0, plain_edits = 0;
  // Wake detection by kind of clip, voice, speed and background noise.
  std::map<std::string, std::pair<size_t, size_t>> by;
  for (const auto& c : clips) {
    bool wake = Has(c, "wake") || Has(c, "interrupt");
    if (c.kind == "unrelated") {
      ++unrelated;
      if (wake) {
        ++false_wakes;
        fprintf(stderr, "false wake: \"%s\" (%s) -> \"%s\"\n", c.text.c_str(), c.voice.c_str(),
                First(c, "wake").c_str());
      }
    } else if (c.kind == "command") {
      ++commands;
      command_wakes += wake;
      // Said without the wake word: heard in passing, its words compared.
      auto ref = voice::Tokens(c.text);
      plain_ref += ref.size();
      std::string heard = First(c, "heard");
      plain_edits += Edits(ref, voice::Tokens(heard));
    } else if (c.kind == "wake" || c.kind == "wakecmd" || c.kind == "wakepause") {
      ++wakes;
      woke += wake;
      for (const std::string& key : {"kind " + c.kind, "voice " + c.voice, "speed " + c.speed,
                                     std::string(c.noise == "1" ? "with noise" : "without noise"),
                                     "phrase " + ardun::text::Split(c.text, " | ")[0]}) {
        by[key].first += wake;
        ++by[key].second;
      }
      auto parts = ardun::text::Split(c.text, " | ");
      if (parts.size() == 2) {
        auto ref = voice::Tokens(parts[1]);
        ref_words += ref.size();
        edits += Edits(ref, voice::Tokens(First(c, "command")));
      }
      if (c.kind == "wakepause") {
        ++paused;
        paused_ok += wake && Has(c, "command");
      }
    } else if (c.kind == "noise") {
      ++noise;
      noise_out += !c.events.empty();
    }
  }
  printf("voice benchmark: %zu clips in %.0f s (%d at a time)\n", clips.size(), secs, jobs);
  printf("  false wakes per 100 unrelated sentences: %.1f (%zu of %zu)\n",
         Percent(false_wakes, unrelated), false_wakes, unrelated);
  printf("  false wakes per 100 commands said without the wake word: %.1f (%zu of %zu)\n",
         Percent(command_wakes, commands), command_wakes, commands);
  printf("  wake detection rate: %.1f %% (%zu of %zu wake phrases)\n", Percent(woke, wakes), woke,
         wakes);
  printf("  command word error rate after the wake word: %.1f %% (%zu edits, %zu words)\n",
         Percent(edits, ref_words), edits, ref_words);
  printf("  word error rate of commands heard without it: %.1f %% (%zu edits, %zu words)\n",
         Percent(plain_edits, plain_ref), plain_edits, plain_ref);
  printf("  requests after a pause that reach the assistant: %.1f %% (%zu of %zu)\n",
         Percent(paused_ok, paused), paused_ok, paused);
  printf("  noise clips that produce anything: %.1f %% (%zu of %zu)\n", Percent(noise_out, noise),
         noise_out, noise);
  printf("  wake detection by clip:\n");
  for (const auto& [key, n] : by) {
    printf("    %-30s %5.1f %% (%zu of %zu)\n", key.c_str(), Percent(n.first, n.second), n.first,
           n.second);
  }
  return 0;
}
