// The wake-word listener. It owns one recogniser child at a time (started
// through a `RecognizerStarter`, respawned with back-off when it dies), reads
// its result and level lines on one reader thread per child run, and decides
// what each utterance is: a wake word (with or without a command), a command
// while awake, a stop phrase, a barge-in on the assistant's own speech, the
// answer to a one-shot request, or speech heard in passing. Every decision is
// reported as an `Event` through `OnEvent`, always called without the lock.
//
// Safe from any thread. Generation counters make stale readers, stale respawns
// and children started during a `Stop` harmless. The destructor stops the
// listener and joins every thread it started.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace ardun::voice {

// One report of the listener. "level" events carry the level 0..1 in
// `confidence`.
struct Event {
  std::string type;
  std::string text;
  double confidence = 0;
  bool has_command = false;  // "wake" only
};
Json ToJson(const Event& e);

// One recognition alternative.
struct Alt {
  std::string grammar;
  std::string text;
  double conf = 0;
};

struct Options {
  double sensitivity = 0.5;                   // 0 strict .. 1 lenient
  std::chrono::milliseconds follow_up{8000};  // 0: no follow-up window
  std::string barge_in = "smart";             // "off", "any" or "smart"
  std::string lang = "en-US";
  std::vector<std::string> aliases;
};

// What a recogniser child is started with.
struct RecognizerSetup {
  std::vector<std::string> wake;  // the phrase list
  std::vector<std::string> stop;  // the stop phrases
  std::string lang;
};

// One running recogniser child as the listener sees it. `ReadLine` and `Wait`
// are called by the one reader thread; `Kill` from any thread, any number of
// times, also after the child ended.
class RecognizerProcess {
 public:
  virtual ~RecognizerProcess() = default;
  // The next output line without its line feed; nullopt once the output ended
  // (exit, kill, read failure, a line over 1 MiB).
  virtual std::optional<std::string> ReadLine() = 0;
  // Waits for the process to end; returns its trimmed standard error, or the
  // exit text when that is empty.
  virtual std::string Wait() = 0;
  virtual void Kill() = 0;
};

using RecognizerStarter =
    std::function<Result<std::unique_ptr<RecognizerProcess>>(const RecognizerSetup&)>;

// Starts the recogniser helper (`argv[0]` is its path) with ARDUN_WAKE,
// ARDUN_STOP and ARDUN_LANG added to this process's environment.
RecognizerStarter ChildRecognizer(std::vector<std::string> argv);

// Parses one output line of the recogniser protocol; nullopt when the line is
// not a JSON object. Missing fields stay empty or 0.
struct RecognizerLine {
  std::string type, grammar, text;
  double conf = 0;
  std::vector<Alt> alts;
};
std::optional<RecognizerLine> ParseRecognizerLine(std::string_view line);

class Listener {
 public:
  // Waits `d` before a respawn; returns false when the wait was cut short
  // (the listener is being destroyed). The default waits on a real timer.
  using BackoffWait = std::function<bool(std::chrono::milliseconds d)>;

  // `clock` (not owned, outlives the listener) times the awake window, the
  // tail, the hold and the speech start.
  Listener(RecognizerStarter starter, const Clock& clock = RealClock(),
           BackoffWait backoff = nullptr);
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  // Set once by the owner before the first start; unset drops the events.
  std::function<void(const Event&)> OnEvent;

  // Normalises and stores `o`. True when the listener runs and the language or
  // the aliases changed: the caller then calls Restart.
  bool SetOptions(Options o);
  // Sets the wake phrases (the defaults when none is valid) and starts the
  // child unless one runs (then the phrases apply at the next respawn).
  Status Start(const std::vector<std::string>& words);
  void Stop();
  // Respawns the running child with the current phrases, language and aliases.
  void Restart();
  bool Running() const;
  // The page reports the start, growth (on) and end (off) of its own speech.
  void SetSpeaking(bool on, std::string_view text, bool follow_up);
  // Ignores plain utterances for `d` from now; 0 releases the hold.
  void Hold(std::chrono::milliseconds d);
  double Ambient() const;
  // The next accepted utterance; "didn't catch anything" after `timeout`.
  Result<std::string> ListenOnce(const Context& ctx,
                                 std::chrono::milliseconds timeout = std::chrono::seconds(20));

 private:
  struct Once {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<std::string> text;
  };
  struct Claim {
    uint64_t gen;
    std::vector<std::string> words;
    std::string lang;
  };

  std::optional<Claim> claim(uint64_t g);
  void release(uint64_t g);
  Status spawn(uint64_t g);
  void readLoop(std::shared_ptr<RecognizerProcess> proc, uint64_t gen);
  void handleResult(std::string_view grammar, std::string_view text, const std::vector<Alt>& alts,
                    double conf);
  void noteLevel(double x);
  void interrupt(const std::string& command, double conf);
  void command(const std::string& text, double conf);
  void emit(const Event& e);
  std::vector<std::string> allWords() const;  // REQUIRES: mu_ held
  void startThread(std::function<void()> fn);

  RecognizerStarter starter_;
  const Clock& clock_;
  BackoffWait backoff_;

  mutable std::mutex mu_;  // guards every field below
  std::shared_ptr<RecognizerProcess> cmd_;
  bool running_ = false;
  std::vector<std::string> words_;
  Options opts_;
  Clock::TimePoint awake_til_{};
  std::shared_ptr<Once> once_;
  bool restart_req_ = false;
  int restarts_ = 0;
  uint64_t gen_ = 0;
  bool speaking_ = false;
  std::string spoken_;
  Clock::TimePoint speak_since_{};
  std::string tail_;
  Clock::TimePoint tail_til_{};
  double ambient_ = 0;
  Clock::TimePoint hold_{};
  bool closing_ = false;  // the destructor runs: back-off waits end at once
  std::condition_variable closing_cv_;

  std::mutex threads_mu_;  // guards threads_
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::list<Worker> threads_;
};

}  // namespace ardun::voice
