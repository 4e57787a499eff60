/*
 * Drives a Listener end to end without a microphone or a real child. Harness gives it a starter
 * that hands out FakeProcess children, a clock moved by hand and a back-off that does not sleep. A
 * test pushes JSON lines into the current fake, the listener's reader thread handles them, and the
 * events it emits are gathered under the harness's mu for comparison. Because that work runs on
 * another thread, tests wait for the reader before they look at its events.
 */
#include "voice/listener.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>

#include "voice/wake.h"

namespace ardun::voice {
namespace {

using namespace std::chrono_literals;

// A scripted recogniser child: the test pushes its output lines and ends it.
class FakeProcess final : public RecognizerProcess {
 public:
  std::optional<std::string> ReadLine() override {
    std::unique_lock lock(mu_);
    // The end counts only once the queue is empty, so lines pushed before End are still read.
    cv_.wait(lock, [&] { return !lines_.empty() || ended_; });
    if (lines_.empty()) return std::nullopt;
    std::string l = std::move(lines_.front());
    lines_.pop_front();
    cv_.notify_all();
    return l;
  }
  std::string Wait() override {
    std::lock_guard lock(mu_);
    return stderr_;
  }
  void Kill() override { End(""); }

  void Push(std::string line) {
    std::lock_guard lock(mu_);
    lines_.push_back(std::move(line));
    cv_.notify_all();
  }
  void End(std::string err) {
    std::lock_guard lock(mu_);
    // The first End wins, so a Kill that follows does not wipe the error text the reader is about
    // to fetch with Wait.
    if (!ended_) stderr_ = std::move(err);
    ended_ = true;
    killed_ = true;
    cv_.notify_all();
  }
  // Waits until the reader has taken every pushed line.
  void Drain() {
    // An empty queue shows that the last line was taken, not that it was handled; Say pushes a
    // further line for that reason.
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return lines_.empty(); });
  }
  bool killed() {
    std::lock_guard lock(mu_);
    return killed_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> lines_;
  bool ended_ = false, killed_ = false;
  std::string stderr_;
};

struct Harness {
  FakeClock clock;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::shared_ptr<FakeProcess>> procs;  // keeps each run alive for the test
  std::vector<RecognizerSetup> setups;
  std::vector<Event> events;
  std::vector<std::chrono::milliseconds> waits;
  bool fail_start = false;
  std::unique_ptr<Listener> l;

  Harness() {
    l = std::make_unique<Listener>(
        [this](const RecognizerSetup& s) -> Result<std::unique_ptr<RecognizerProcess>> {
          std::lock_guard lock(mu);
          if (fail_start) return Error("start ardun-recognizer: no such file");
          setups.push_back(s);
          auto p = std::make_shared<FakeProcess>();
          procs.push_back(p);
          cv.notify_all();
          // The listener owns a forwarding handle; the test keeps the fake.
          struct Handle final : RecognizerProcess {
            std::shared_ptr<FakeProcess> p;
            std::optional<std::string> ReadLine() override { return p->ReadLine(); }
            std::string Wait() override { return p->Wait(); }
            void Kill() override { p->Kill(); }
          };
          auto h = std::make_unique<Handle>();
          h->p = p;
          return std::unique_ptr<RecognizerProcess>(std::move(h));
        },
        clock,
        [this](std::chrono::milliseconds d) {
          std::lock_guard lock(mu);
          waits.push_back(d);
          // The wait is noted and skipped by moving the clock, so minutes of back-off pass at
          // once.
          clock.Advance(d);
          return true;
        });
    l->OnEvent = [this](const Event& e) {
      // emit runs on whichever thread caused the event, so a test must not hold mu while it calls
      // into the listener.
      std::lock_guard lock(mu);
      events.push_back(e);
      cv.notify_all();
    };
  }
  // Destroying the listener joins its readers, and these use procs, events and mu, which must
  // therefore still exist.
  ~Harness() { l.reset(); }

  std::shared_ptr<FakeProcess> Proc(size_t i) {
    std::unique_lock lock(mu);
    // A respawn comes from the reader thread, so the child may not be there yet. nullptr after 10
    // s means it never came.
    cv.wait_for(lock, 10s, [&] { return procs.size() > i; });
    return procs.size() > i ? procs[i] : nullptr;
  }
  // Sends a result line and waits until the reader handled it.
  void Say(std::string_view grammar, std::string_view text, double conf, std::string alts = "[]") {
    auto p = Proc(procs.size() - 1);
    Json j = {{"type", "result"}, {"grammar", grammar}, {"text", text}, {"conf", conf}};
    j["alts"] = Json::parse(alts);
    p->Push(json::Dump(j));
    p->Push(R"({"type":"sync"})");  // an unknown type the reader skips
    p->Drain();
    // The reader finished handling the result once it took the next line.
  }
  std::vector<Event> Take() {
    std::lock_guard lock(mu);
    std::vector<Event> out;
    for (auto& e : events) {
      // Level and status reports are thrown away with the rest, so WaitEvent cannot find one from
      // before a Take.
      if (e.type != "level" && e.type != "status") out.push_back(e);
    }
    events.clear();
    return out;
  }
  bool WaitEvent(std::string_view type, std::string_view text) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 10s, [&] {
      for (auto& e : events) {
        if (e.type == type && e.text == text) return true;
      }
      return false;
    });
  }
};

Options Opt(void (*f)(Options&)) {
  Options o;
  f(o);
  return o;
}

// Joins the events to one string, such as wake:hey ardun;cancel:never mind; and so checks type,
// text, order and number in one comparison.
std::string Types(const std::vector<Event>& ev) {
  std::string s;
  for (auto& e : ev) s += e.type + ":" + e.text + ";";
  return s;
}

TEST(Listener, StartReportsListeningAndReady) {
  Harness h;
  // The first phrase is trimmed and put in lower case and bad1 is dropped, as the setup below
  // shows.
  ASSERT_TRUE(h.l->Start({"  Hey Ardun ", "bad1"}).has_value());
  EXPECT_TRUE(h.l->Running());
  auto p = h.Proc(0);
  p->Push(R"({"type":"ready","text":"en-US-with-a-very-long-culture-name"})");
  // The culture name is cut after 20 bytes.
  EXPECT_TRUE(h.WaitEvent("status", "ready en-US-with-a-very-lo"));
  EXPECT_EQ(h.setups[0].wake, (std::vector<std::string>{"hey ardun"}));
  EXPECT_EQ(h.setups[0].stop.size(), 27u);
  EXPECT_EQ(h.setups[0].lang, "en-US");
}

TEST(Listener, WakeThresholdFollowsSensitivityAndNoise) {
  Harness h;
  h.l->SetOptions(Opt([](Options& o) { o.sensitivity = 0.5; }));
  ASSERT_TRUE(h.l->Start({}).has_value());
  // The quiet threshold is 0.72 - 0.30 * 0.5 = 0.57; a score equal to it is enough.
  h.Say("wake", "hey ardun", 0.56);
  EXPECT_EQ(Types(h.Take()), "");
  h.Say("wake", "hey ardun", 0.57);
  EXPECT_EQ(Types(h.Take()), "wake:hey ardun;");
  // A loud room: the level lines raise the noise estimate to 60 and above.
  auto p = h.Proc(0);
  // The first line sets the estimate to 0.3 * 95 = 28.5, then each closes 3% of the gap to 95,
  // passing 60 after some twenty more. With the noise term at its full 0.15, wake now needs 0.72.
  for (int i = 0; i < 400; ++i) p->Push(R"({"type":"level","conf":95})");
  p->Drain();
  EXPECT_GE(h.l->Ambient(), 60);
  h.clock.Advance(20s);
  h.Say("wake", "hey ardun", 0.71);
  EXPECT_EQ(Types(h.Take()), "");
  h.Say("wake", "hey ardun", 0.72);
  EXPECT_EQ(Types(h.Take()), "wake:hey ardun;");
}

TEST(Listener, WakeWithCommandThenAwakeCommandsAndCancel) {
  Harness h;
  ASSERT_TRUE(h.l->Start({}).has_value());
  h.Say("wakecmd", "hey ardun open my notes", 0.9);
  auto ev = h.Take();
  ASSERT_EQ(Types(ev), "wake:hey ardun open my notes;command:open my notes;");
  EXPECT_TRUE(ev[0].has_command);
  // The command closed the awake window: plain speech is only heard.
  h.Say("dictation", "what a day", 0.9);
  EXPECT_EQ(Types(h.Take()), "heard:what a day;");
  h.Say("wake", "hey ardun", 0.9);
  h.Say("stop", "never mind", 0.9);
  EXPECT_EQ(Types(h.Take()), "wake:hey ardun;cancel:never mind;");
  h.Say("   ", "", 0.9);
  EXPECT_EQ(Types(h.Take()), "");
}

TEST(Listener, WeakAlternateNeverWakes) {
  Harness h;
  ASSERT_TRUE(h.l->Start({}).has_value());
  // phrase threshold 0.5 at sensitivity 0.5: alternates need 0.4.
  h.Say("dictation", "hay are done", 0.9, R"([{"grammar":"wake","text":"hey ardun","conf":0.39}])");
  EXPECT_EQ(Types(h.Take()), "heard:hay are done;");
  h.Say("dictation", "hay are done", 0.9, R"([{"grammar":"wake","text":"hey ardun","conf":0.6}])");
  // The event text is the main result's, although the alternate did the waking; 0.6 passes both
  // the floor of 0.4 and the wake threshold of 0.57.
  EXPECT_EQ(Types(h.Take()), "wake:hay are done;");
}

TEST(Listener, BargeInWhileSpeaking) {
  Harness h;
  ASSERT_TRUE(h.l->Start({}).has_value());
  h.l->SetSpeaking(true, "Please wait a second while I look that up for you", false);
  // The first 250 ms of speech are ignored.
  h.Say("wake", "hey ardun", 0.95);
  EXPECT_EQ(Types(h.Take()), "");
  h.clock.Advance(300ms);
  // A stop phrase the assistant itself is saying needs 0.85.
  h.Say("stop", "wait a second", 0.8);
  EXPECT_EQ(Types(h.Take()), "");
  h.Say("stop", "wait a second", 0.86);
  EXPECT_EQ(Types(h.Take()), "interrupt:;");
  // A stop phrase it is not saying interrupts at the stop threshold (0.51).
  h.l->SetSpeaking(true, "The weather is fine", false);
  h.clock.Advance(300ms);
  h.Say("stop", "hold on", 0.52);
  EXPECT_EQ(Types(h.Take()), "interrupt:;");
  // Smart barge-in: two words never, three words not in the first 600 ms.
  h.l->SetSpeaking(true, "The weather is fine", false);
  h.clock.Advance(300ms);
  h.Say("dictation", "play music", 0.99);
  h.Say("dictation", "play some music", 0.99);
  // At 300 ms both are dropped without even a heard event. After 400 ms more the same three words
  // pass.
  EXPECT_EQ(Types(h.Take()), "");
  h.clock.Advance(400ms);
  h.Say("dictation", "play some music", 0.99);
  EXPECT_EQ(Types(h.Take()), "interrupt:play some music;command:play some music;");
}

TEST(Listener, BargeInAnyAndOff) {
  Harness h;
  h.l->SetOptions(Opt([](Options& o) { o.barge_in = "any"; }));
  ASSERT_TRUE(h.l->Start({}).has_value());
  h.l->SetSpeaking(true, "The weather is fine", false);
  h.clock.Advance(300ms);
  h.Say("dictation", "play music", 0.99);
  EXPECT_EQ(Types(h.Take()), "interrupt:play music;command:play music;");
  h.l->SetOptions(Opt([](Options& o) { o.barge_in = "off"; }));
  h.l->SetSpeaking(true, "The weather is fine", false);
  h.clock.Advance(1s);
  h.Say("wake", "hey ardun", 0.99);
  h.Say("stop", "stop", 0.99);
  EXPECT_EQ(Types(h.Take()), "");
}

TEST(Listener, FollowUpWindowAndEchoTail) {
  Harness h;
  h.l->SetOptions(Opt([](Options& o) { o.follow_up = 5s; }));
  ASSERT_TRUE(h.l->Start({}).has_value());
  h.l->SetSpeaking(true, "It is sunny and warm today", false);
  h.l->SetSpeaking(false, "It is sunny and warm today", true);
  EXPECT_EQ(Types(h.Take()), "followup:5;");
  // Its own last words are ignored while the tail counts (3 s).
  h.Say("dictation", "sunny and warm today", 0.9);
  EXPECT_EQ(Types(h.Take()), "");
  // 3.1 s is past the 3 s tail but inside the 5 s window, so the same words now are a command.
  h.clock.Advance(3100ms);
  h.Say("dictation", "sunny and warm today", 0.9);
  EXPECT_EQ(Types(h.Take()), "command:sunny and warm today;");
  // Out-of-range follow-ups become 8 s; 0 opens nothing.
  h.l->SetOptions(Opt([](Options& o) { o.follow_up = 31s; }));
  h.l->SetSpeaking(true, "x", false);
  h.l->SetSpeaking(false, "x", true);
  EXPECT_EQ(Types(h.Take()), "followup:8;");
  // Lets the 8 s window and the tail lapse, so that only the new setting is tested.
  h.clock.Advance(9s);
  h.l->SetOptions(Opt([](Options& o) { o.follow_up = 0s; }));
  h.l->SetSpeaking(true, "x", false);
  // Empty text leaves no tail, and a follow-up of 0 opens no window, so the words are merely
  // heard.
  h.l->SetSpeaking(false, "", true);
  h.Say("dictation", "what now", 0.9);
  EXPECT_EQ(Types(h.Take()), "heard:what now;");
}

TEST(Listener, HoldSuppressesOnlyPlainSpeech) {
  Harness h;
  ASSERT_TRUE(h.l->Start({}).has_value());
  h.l->Hold(5s);
  h.Say("dictation", "what now", 0.9);
  EXPECT_EQ(Types(h.Take()), "");
  // Both pass during the hold: wake words and cancels are settled before the hold is checked.
  h.Say("wake", "hey ardun", 0.9);
  h.Say("stop", "cancel", 0.9);
  EXPECT_EQ(Types(h.Take()), "wake:hey ardun;cancel:cancel;");
  h.l->Hold(0ms);
  h.Say("dictation", "what now", 0.9);
  EXPECT_EQ(Types(h.Take()), "heard:what now;");
}

TEST(Listener, OverlappingListenOnceLaterWins) {
  Harness h;
  ASSERT_TRUE(h.l->Start({}).has_value());
  auto first_ctx = Context::Background().WithCancel();
  auto first = std::async(std::launch::async, [&] { return h.l->ListenOnce(first_ctx); });
  std::this_thread::sleep_for(100ms);
  auto second =
      std::async(std::launch::async, [&] { return h.l->ListenOnce(Context::Background()); });
  std::this_thread::sleep_for(100ms);
  h.Say("dictation", "turn on the lights", 0.9);
  auto got = second.get();
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "turn on the lights");
  // The replaced call gets no text and would sit out its 20 s; cancelling ends it at the next 50
  // ms slice.
  first_ctx.Cancel();
  auto f = first.get();
  ASSERT_FALSE(f.has_value());
  EXPECT_TRUE(IsCanceled(f.error()));
  EXPECT_EQ(Types(h.Take()), "");  // the one-shot took it: no "heard"
  // This timeout runs on the real steady clock, not on the fake one.
  auto late = h.l->ListenOnce(Context::Background(), 50ms);
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().message(), "didn't catch anything");
}

TEST(Listener, ChildFailuresBackOffThenGiveUp) {
  Harness h;
  ASSERT_TRUE(h.l->Start({}).has_value());
  // No run sends a ready line, so the failure count is never reset.
  for (size_t i = 0; i < 20; ++i) {
    auto p = h.Proc(i);
    ASSERT_NE(p, nullptr) << i;
    p->End("no microphone");
  }
  ASSERT_TRUE(h.WaitEvent("error", "voice listener stopped: no microphone"));
  // Wait until the 20th failure was reported.
  {
    std::unique_lock lock(h.mu);
    h.cv.wait_for(lock, 10s, [&] {
      return std::count_if(h.events.begin(), h.events.end(),
                           [](auto& e) { return e.type == "error"; }) == 20;
    });
  }
  // Leaves time for a 21st child or a 20th wait to show up if the limit did not hold.
  std::this_thread::sleep_for(50ms);
  std::lock_guard lock(h.mu);
  ASSERT_EQ(h.waits.size(), 19u);
  // The waits are 2, 4, up to 38 s; the 20th failure gets none.
  for (size_t i = 0; i < 19; ++i) EXPECT_EQ(h.waits[i], std::chrono::seconds(2 * (i + 1)));
  EXPECT_EQ(h.procs.size(), 20u);
}

TEST(Listener, RestartRespawnsWithoutErrorAndStopMakesReadersStale) {
  Harness h;
  h.l->Restart();  // stopped: nothing happens
  EXPECT_FALSE(h.l->Running());
  ASSERT_TRUE(h.l->Start({}).has_value());
  // True because the child runs and both language and aliases changed. It does not restart by
  // itself.
  EXPECT_TRUE(h.l->SetOptions(Opt([](Options& o) {
    o.lang = "de-DE";
    o.aliases = {" Jarvis ", "R2"};
  })));
  h.l->Restart();
  auto p1 = h.Proc(1);
  ASSERT_NE(p1, nullptr);
  p1->Push(R"({"type":"ready","text":"de-DE"})");  // the reader of the new run is up
  ASSERT_TRUE(h.WaitEvent("status", "ready de-DE"));
  EXPECT_EQ(h.setups[1].lang, "de-DE");
  // R2 is dropped and each alias adds the hey form before the bare one, so the list ends with
  // jarvis.
  EXPECT_EQ(h.setups[1].wake.back(), "jarvis");
  ASSERT_TRUE(h.l->Start({"hey computer"}).has_value());  // running: keeps the child
  EXPECT_EQ(h.procs.size(), 2u);
  h.l->Stop();
  EXPECT_TRUE(p1->killed());
  EXPECT_FALSE(h.l->Running());
  std::lock_guard lock(h.mu);
  ASSERT_FALSE(h.events.empty());
  // Stop was the last call, and the child it killed reports nothing: its reader sees a newer
  // generation.
  EXPECT_EQ(h.events.back().text, "stopped");
  for (auto& e : h.events) EXPECT_NE(e.type, "error") << e.text;
}

TEST(Listener, StartFailureIsReturnedAndClearsRunning) {
  Harness h;
  h.fail_start = true;
  auto st = h.l->Start({});
  ASSERT_FALSE(st.has_value());
  EXPECT_FALSE(h.l->Running());
  // ListenOnce tries to start the child itself when none runs and passes that error on.
  auto once = h.l->ListenOnce(Context::Background());
  ASSERT_FALSE(once.has_value());
  EXPECT_EQ(once.error().message(), "start ardun-recognizer: no such file");
}

TEST(RecognizerLine, ParsesFieldsAndSkipsJunk) {
  EXPECT_FALSE(ParseRecognizerLine("not json").has_value());
  // Valid JSON that is not an object is refused too.
  EXPECT_FALSE(ParseRecognizerLine("[1]").has_value());
  auto r = ParseRecognizerLine(
      R"({"type":"result","grammar":"wake","text":"hey ardun","conf":0.7,"alts":[{"text":"a","conf":0.1,"grammar":"dictation"}]})");
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->grammar, "wake");
  ASSERT_EQ(r->alts.size(), 1u);
  EXPECT_EQ(r->alts[0].grammar, "dictation");
}

TEST(Event, JsonLeavesOutFalseHasCommand) {
  EXPECT_EQ(json::Dump(ToJson({"heard", "hi", 0.5})),
            R"({"type":"heard","text":"hi","confidence":0.5})");
  EXPECT_EQ(json::Dump(ToJson({"wake", "x", 0.5, true})),
            R"({"type":"wake","text":"x","confidence":0.5,"hasCommand":true})");
}

}  // namespace
}  // namespace ardun::voice
