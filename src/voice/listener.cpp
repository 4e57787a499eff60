/*
 * Turns the recogniser's output lines into events. Start and the respawns go through spawn, which
 * claims a new generation, starts the child and hands it to a reader thread running readLoop. That
 * thread parses each line and passes results to handleResult, which copies the shared state under
 * mu_, scores the candidates and picks the outcome. Stop raises the generation, so a reader or
 * respawn that carries an older number gives up. Locks are released before a child is started or
 * killed and before an event is emitted.
 */
#include "voice/listener.h"

#include <algorithm>
#include <cmath>

#include "base/text.h"
#include "base/utf8.h"
#include "voice/wake.h"

namespace ardun::voice {

using text::AsciiLower;
using text::Join;
using text::Split;
using text::TrimSpace;
namespace {

using std::chrono::milliseconds;
using std::chrono::seconds;

constexpr size_t kMaxSpoken = 4000;
constexpr size_t kMaxTail = 2000;
constexpr size_t kMaxErr = 300;
constexpr int kMaxRestarts = 20;

struct Thresholds {
  double wake, wake_cmd, phrase, stop, dictation;
};

// The noise term: 0 up to a level of 15, rising to 0.15 at 60 and above.
double Noisy(double ambient) { return 0.15 * std::clamp((ambient - 15) / 45, 0.0, 1.0); }

// Returns the lowest accepted confidence per kind of speech. At sensitivity 0.5 in a quiet room
// that is 0.57 for wake, 0.485 for wake_cmd, 0.50 for phrase, 0.51 for stop and 0.31 for
// dictation. In full noise n is 0.15: wake rises to 0.72 and dictation by 1.3 times as much, to
// 0.505. The stop threshold has no noise term, so a loud room does not raise the bar for stop
// phrases.
Thresholds Compute(double s, double ambient) {
  double n = Noisy(ambient);
  return {std::min(0.72 - 0.30 * s + n, 0.9), std::min(0.62 - 0.27 * s + n, 0.9),
          std::min(0.60 - 0.20 * s + n, 0.9), 0.62 - 0.22 * s,
          std::min(0.42 - 0.22 * s + 1.3 * n, 0.8)};
}

std::vector<std::string> CleanWords(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& w : in) {
    std::string t = AsciiLower(TrimSpace(w));
    if (ValidName(t)) out.push_back(std::move(t));
  }
  return out;
}

// The outer spaces make a substring search match whole words only: hold on is not found inside
// threshold on.
std::string Framed(std::string_view s) { return " " + Join(Tokens(s), " ") + " "; }

}  // namespace

Json ToJson(const Event& e) {
  Json j = {{"type", e.type}, {"text", e.text}, {"confidence", e.confidence}};
  if (e.has_command) j["hasCommand"] = true;
  return j;
}

std::optional<RecognizerLine> ParseRecognizerLine(std::string_view line) {
  auto parsed = json::Parse(line);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const Json& j = *parsed;
  RecognizerLine out;
  auto text = [](const Json& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  auto num = [](const Json& o, const char* k) {
    auto it = o.find(k);
    return it != o.end() && it->is_number() ? it->get<double>() : 0.0;
  };
  out.type = text(j, "type");
  out.grammar = text(j, "grammar");
  out.text = text(j, "text");
  out.conf = num(j, "conf");
  if (auto it = j.find("alts"); it != j.end() && it->is_array()) {
    for (const auto& a : *it) {
      if (!a.is_object()) continue;
      out.alts.push_back({text(a, "grammar"), text(a, "text"), num(a, "conf")});
    }
  }
  return out;
}

Listener::Listener(RecognizerStarter starter, const Clock& clock, BackoffWait backoff)
    : starter_(std::move(starter)), clock_(clock), backoff_(std::move(backoff)) {
  // The default wait lasts until d has passed or closing_ is set. wait_for returns the predicate,
  // so the result is false exactly when the listener is being destroyed.
  if (!backoff_) {
    backoff_ = [this](milliseconds d) {
      std::unique_lock lock(mu_);
      return !closing_cv_.wait_for(lock, d, [this] { return closing_; });
    };
  }
}

Listener::~Listener() {
  {
    // closing_ is set first: from then on claim refuses new runs and back-off waits end. Stop then
    // kills the child, which ends the reader's ReadLine, so the joins below can finish.
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  closing_cv_.notify_all();
  Stop();
  std::list<Worker> threads;
  {
    std::lock_guard lock(threads_mu_);
    threads.swap(threads_);
  }
  for (auto& w : threads) {
    if (w.thread.joinable()) w.thread.join();
  }
}

void Listener::startThread(std::function<void()> fn) {
  std::lock_guard lock(threads_mu_);
  // Join the runs that have ended so threads do not pile up over restarts.
  for (auto it = threads_.begin(); it != threads_.end();) {
    // done is the last thing a worker sets, so this join is short. A reader that respawns comes
    // through here itself; its own flag is still false, so it never joins itself.
    if (it->done->load()) {
      it->thread.join();
      it = threads_.erase(it);
    } else {
      ++it;
    }
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  threads_.push_back({std::thread([fn = std::move(fn), done] {
                        fn();
                        done->store(true);
                      }),
                      done});
}

bool Listener::SetOptions(Options o) {
  o.sensitivity = std::clamp(o.sensitivity, 0.0, 1.0);
  if (o.follow_up < milliseconds(0) || o.follow_up > seconds(30)) o.follow_up = seconds(8);
  if (o.barge_in != "off" && o.barge_in != "any") o.barge_in = "smart";
  if (!ValidLang(o.lang)) o.lang = "en-US";
  std::vector<std::string> aliases;
  for (const auto& a : o.aliases) {
    std::string t = AsciiLower(TrimSpace(a));
    if (ValidName(t)) aliases.push_back(std::move(t));
  }
  o.aliases = std::move(aliases);
  std::lock_guard lock(mu_);
  bool need = o.lang != opts_.lang || Join(o.aliases, ",") != Join(opts_.aliases, ",");
  opts_ = std::move(o);
  return need && running_;
}

std::vector<std::string> Listener::allWords() const {
  std::vector<std::string> out = words_;
  for (const auto& a : opts_.aliases) {
    out.push_back("hey " + a);
    out.push_back(a);
  }
  return out;
}

Status Listener::Start(const std::vector<std::string>& words) {
  auto clean = CleanWords(words);
  if (clean.empty()) {
    for (auto p : DefaultWakePhrases()) clean.emplace_back(p);
  }
  {
    std::lock_guard lock(mu_);
    words_ = std::move(clean);
  }
  return spawn(0);
}

std::optional<Listener::Claim> Listener::claim(uint64_t g) {
  std::lock_guard lock(mu_);
  // g is 0 for a start from outside and the reader's generation for a respawn. A respawn is valid
  // only while its generation is current. gen_ is raised before use, so the first run has number 1
  // and 0 stays free as the mark.
  if (running_ || closing_ || (g != 0 && g != gen_)) return std::nullopt;
  ++gen_;
  running_ = true;
  if (g == 0) restarts_ = 0;
  return Claim{gen_, allWords(), opts_.lang};
}

void Listener::release(uint64_t g) {
  std::lock_guard lock(mu_);
  // A Stop or newer start during the failed start owns running_ by now and must keep it.
  if (g == gen_) running_ = false;
}

Status Listener::spawn(uint64_t g) {
  auto c = claim(g);
  if (!c) return Ok();
  RecognizerSetup setup{c->words, {}, c->lang};
  for (auto s : StopPhrases()) setup.stop.emplace_back(s);
  auto started = starter_(setup);
  if (!started) {
    release(c->gen);
    return started.error();
  }
  std::shared_ptr<RecognizerProcess> proc = std::move(*started);
  bool current;
  {
    std::lock_guard lock(mu_);
    // A Stop while starter_ ran found no child in cmd_ to kill. It did raise gen_, so the new
    // child is killed here.
    current = c->gen == gen_;
    if (current) cmd_ = proc;
  }
  if (!current) {
    proc->Kill();
    return Ok();
  }
  emit({"status", "listening"});
  uint64_t gen = c->gen;
  startThread([this, proc, gen] { readLoop(proc, gen); });
  return Ok();
}

void Listener::readLoop(std::shared_ptr<RecognizerProcess> proc, uint64_t gen) {
  while (auto line = proc->ReadLine()) {
    auto rec = ParseRecognizerLine(*line);
    if (!rec) continue;
    if (rec->type == "error") {
      emit({"error", std::string(utf8::CutBytes(rec->text, kMaxErr))});
    } else if (rec->type == "level") {
      noteLevel(rec->conf);
      emit({"level", "", rec->conf / 100});
    } else if (rec->type == "ready") {
      {
        std::lock_guard lock(mu_);
        restarts_ = 0;
      }
      emit({"status", "ready " + std::string(utf8::CutBytes(rec->text, 20))});
    } else if (rec->type == "result") {
      if (rec->alts.size() > 8) rec->alts.resize(8);
      handleResult(rec->grammar, rec->text, rec->alts, rec->conf);
    }
  }
  std::string detail = proc->Wait();
  int n;
  bool restart;
  {
    std::lock_guard lock(mu_);
    // A Stop or newer start has taken over, so this run ends without an error event and leaves
    // cmd_ and running_ alone.
    if (gen != gen_) return;
    running_ = false;
    cmd_.reset();
    n = ++restarts_;
    restart = restart_req_;
    restart_req_ = false;
  }
  if (restart) {
    if (auto st = spawn(gen); !st)
      emit({"error", std::string(utf8::CutBytes(st.error().message(), kMaxErr))});
    return;
  }
  emit({"error", "voice listener stopped: " + std::string(utf8::CutBytes(detail, kMaxErr))});
  if (n >= kMaxRestarts) return;
  // The wait grows by 2 s per failure. running_ is false meanwhile, so Start may step in; the old
  // generation then makes spawn below do nothing.
  if (!backoff_(milliseconds(2000) * n)) return;
  if (auto st = spawn(gen); !st) {
    emit({"error",
          "voice listener stopped: " + std::string(utf8::CutBytes(st.error().message(), kMaxErr))});
  }
}

void Listener::Stop() {
  std::shared_ptr<RecognizerProcess> proc;
  bool was;
  {
    std::lock_guard lock(mu_);
    // Raised even when nothing runs, so a reader sitting in its back-off wait does not respawn
    // afterwards.
    ++gen_;
    was = running_;
    running_ = false;
    proc = std::move(cmd_);
    restarts_ = 0;
  }
  if (proc) proc->Kill();
  if (was) emit({"status", "stopped"});
}

void Listener::Restart() {
  std::shared_ptr<RecognizerProcess> proc;
  {
    std::lock_guard lock(mu_);
    if (!running_ || !cmd_) return;
    // The generation stays the same: the reader must still count as current when its output ends,
    // since it does the respawn.
    restart_req_ = true;
    proc = cmd_;
  }
  proc->Kill();
}

bool Listener::Running() const {
  std::lock_guard lock(mu_);
  return running_;
}

void Listener::SetSpeaking(bool on, std::string_view text, bool follow_up) {
  bool send_followup = false;
  long secs = 0;
  {
    std::lock_guard lock(mu_);
    auto now = clock_.Now();
    bool ended = !on && speaking_;
    if (on) {
      // Only the first call of a speech sets its start; later calls with longer text must not
      // begin the 250 ms and 600 ms limits anew.
      if (!speaking_) speak_since_ = now;
      speaking_ = true;
      spoken_ = std::string(utf8::CutBytes(text, kMaxSpoken));
      tail_.clear();
    } else {
      speaking_ = false;
      spoken_.clear();
      tail_ = std::string(utf8::CutBytes(text, kMaxTail));
      tail_til_ = tail_.empty() ? Clock::TimePoint{} : now + seconds(3);
    }
    if (ended && follow_up && opts_.follow_up > milliseconds(0)) {
      awake_til_ = now + opts_.follow_up;
      send_followup = running_;
      secs = std::chrono::duration_cast<seconds>(opts_.follow_up).count();
    }
  }
  if (send_followup) emit({"followup", std::to_string(secs)});
}

void Listener::Hold(milliseconds d) {
  std::lock_guard lock(mu_);
  hold_ = d > milliseconds(0) ? clock_.Now() + d : Clock::TimePoint{};
}

double Listener::Ambient() const {
  std::lock_guard lock(mu_);
  return ambient_;
}

void Listener::noteLevel(double x) {
  std::lock_guard lock(mu_);
  // Falls fast and rises slowly, so it follows the room's quiet floor rather
  // than speech.
  if (x < ambient_ || ambient_ == 0) {
    // From 0 a first level of 50 gives 15. Another 50 lifts that by 1.05 to 16.05, while a level
    // of 10 would drop it by 1.5 to 13.5.
    ambient_ = 0.3 * x + 0.7 * ambient_;
  } else {
    ambient_ = 0.03 * x + 0.97 * ambient_;
  }
}

Result<std::string> Listener::ListenOnce(const Context& ctx, milliseconds timeout) {
  if (!Running()) {
    std::vector<std::string> words;
    {
      std::lock_guard lock(mu_);
      words = words_;
    }
    TRY(Start(words));
  }
  // Shared, since handleResult may still hold the slot after this call has timed out. A later call
  // replaces it in once_, and the earlier one then waits until it is cancelled or times out.
  auto q = std::make_shared<Once>();
  {
    std::lock_guard lock(mu_);
    once_ = q;
  }
  auto clear = [&] {
    std::lock_guard lock(mu_);
    if (once_ == q) once_.reset();
  };
  auto deadline = std::chrono::steady_clock::now() + timeout;
  std::unique_lock lock(q->mu);
  while (!q->text) {
    if (ctx.Done()) {
      lock.unlock();
      clear();
      return ctx.Err().error();
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= deadline) {
      lock.unlock();
      clear();
      return Error("didn't catch anything");
    }
    // Short slices so a cancelled context is noticed promptly.
    q->cv.wait_for(lock,
                   std::min<std::chrono::steady_clock::duration>(deadline - now, milliseconds(50)));
  }
  std::string text = std::move(*q->text);
  lock.unlock();
  clear();
  return text;
}

void Listener::emit(const Event& e) {
  if (OnEvent) OnEvent(e);
}

void Listener::interrupt(const std::string& cmd, double conf) {
  {
    std::lock_guard lock(mu_);
    speaking_ = false;
    spoken_.clear();
    awake_til_ = clock_.Now() + seconds(10);
  }
  emit({"interrupt", cmd, conf});
  // A bare wake or stop phrase leaves the 10 s window open for what comes next; command closes it
  // again at once.
  if (!cmd.empty() && !IsStopPhrase(cmd)) command(cmd, conf);
}

void Listener::command(const std::string& text, double conf) {
  {
    std::lock_guard lock(mu_);
    awake_til_ = Clock::TimePoint{};
  }
  emit({"command", text, conf});
}

void Listener::handleResult(std::string_view grammar, std::string_view raw,
                            const std::vector<Alt>& alts, double conf) {
  std::string text(TrimSpace(raw));
  if (text.empty()) return;

  std::vector<std::string> words;
  bool awake, speaking, held;
  std::string tail, spoken;
  std::shared_ptr<Once> once;
  Options opts;
  double ambient;
  Clock::TimePoint speak_since;
  auto now = clock_.Now();
  {
    std::lock_guard lock(mu_);
    words = allWords();
    awake = now < awake_til_;
    if (now < tail_til_) tail = tail_;
    once = once_;
    speaking = speaking_;
    spoken = spoken_;
    opts = opts_;
    ambient = ambient_;
    held = now < hold_;
    speak_since = speak_since_;
  }
  Thresholds th = Compute(opts.sensitivity, ambient);

  std::vector<Alt> cands;
  cands.push_back(Alt{std::string(grammar), text, conf});
  for (const auto& a : alts)
    cands.push_back(Alt{a.grammar, std::string(TrimSpace(a.text)), a.conf});

  bool woke = false;
  std::string wake_cmd;
  double wake_conf = 0;
  for (size_t i = 0; i < cands.size() && !woke; ++i) {
    const Alt& c = cands[i];
    // Alternates must also clear a floor of 0.8 times phrase, 0.4 at a threshold of 0.5. The main
    // result at index 0 is exempt.
    if (i > 0 && c.conf < 0.8 * th.phrase) continue;
    if (c.grammar == "wake") {
      if (c.conf >= th.wake) woke = true;
    } else if (c.grammar == "wakecmd") {
      if (c.conf >= th.wake_cmd) {
        auto m = MatchWake(c.text, words);
        if (m.found) {
          woke = true;
          wake_cmd = m.rest;
        }
      }
    } else {
      auto m = MatchWake(c.text, words);
      if (m.found) {
        // If StripWake matches as well, a lower score will do: 0.375 instead of 0.5. An alternate
        // cannot use all of that, as it already had to reach 0.4.
        double need = StripWake(c.text, words).found ? 0.75 * th.phrase : th.phrase;
        if (c.conf >= need) {
          woke = true;
          wake_cmd = m.rest;
        }
      }
    }
    if (woke) wake_conf = c.conf;
  }

  if (speaking) {
    if (opts.barge_in == "off") return;
    auto lasted = now - speak_since;
    if (lasted < milliseconds(250)) return;
    if (woke && EchoOverlap(text, spoken) < 0.6) {
      interrupt(wake_cmd, wake_conf);
      return;
    }
    std::string framed_spoken = Framed(spoken);
    for (const auto& c : cands) {
      if (c.grammar != "stop" && !IsStopPhrase(c.text)) continue;
      double need = th.stop;
      if (framed_spoken.find(Framed(c.text)) != std::string::npos) need = std::max(need, 0.85);
      if (c.conf >= need) {
        interrupt("", c.conf);
        return;
      }
    }
    size_t nwords = Tokens(text).size();
    if (grammar != "dictation") return;
    // With the default sensitivity and little noise, any takes two words at 0.46, smart three at
    // 0.41 but only after 600 ms. What passes neither test is dropped while speaking, even if a
    // one-shot waits.
    if (opts.barge_in == "any") {
      if (conf >= th.dictation + 0.15 && nwords >= 2 && EchoOverlap(text, spoken) < 0.5) {
        interrupt(text, conf);
      }
    } else if (nwords >= 3 && conf >= th.dictation + 0.10 && EchoOverlap(text, spoken) < 0.45 &&
               lasted >= milliseconds(600)) {
      interrupt(text, conf);
    }
    return;
  }

  if (woke) {
    {
      std::lock_guard lock(mu_);
      awake_til_ = now + seconds(8);
    }
    emit({"wake", text, wake_conf, !wake_cmd.empty()});
    if (!wake_cmd.empty()) command(wake_cmd, wake_conf);
    return;
  }

  // A stop result cancels only in an open window with no one-shot waiting. Too weak for that, at
  // 0.4 say, it goes on below as plain text and can become a command; a one-shot takes it as its
  // answer.
  if (grammar == "stop") {
    if (awake && conf >= th.stop && !once) {
      {
        std::lock_guard lock(mu_);
        awake_til_ = Clock::TimePoint{};
      }
      emit({"cancel", text, conf});
      return;
    }
    if (!once && !awake) return;
  } else if (grammar != "dictation") {
    return;
  }
  if (conf < th.dictation) return;
  if (once) {
    bool mine;
    {
      std::lock_guard lock(mu_);
      // The slot may have been replaced or have timed out since the copy was made. If so, the text
      // goes on as plain speech.
      mine = once_ == once;
      if (mine) once_.reset();
    }
    if (mine) {
      {
        std::lock_guard lock(once->mu);
        once->text = text;
      }
      once->cv.notify_all();
      return;
    }
  }
  // Wake words, cancels and one-shots were settled above, so a hold stops just plain commands and
  // heard events.
  if (held) return;
  if (awake) {
    if (!tail.empty() && EchoOverlap(text, tail) >= 0.5) return;
    command(text, conf);
    return;
  }
  emit({"heard", text, conf});
}

}  // namespace ardun::voice
