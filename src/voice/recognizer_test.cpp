// The recogniser helper against speech made by espeak-ng: the protocol is
// asserted exactly; the recognised words are only a smoke check.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "base/text.h"
#include "platform/process.h"
#include "voice/listener.h"
#include "voice/wake.h"
#include "voice/wav.h"

namespace ardun::voice {
namespace {

using namespace std::chrono_literals;

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Speaks each phrase with espeak-ng and joins them with silence around them.
std::string SpokenWAV(const std::vector<std::string>& phrases, const std::string& dir,
                      double* seconds, const std::string& voice = "en-us+klatt",
                      const std::string& name = "speech.wav") {
  PCM all;
  all.rate = 0;
  for (size_t i = 0; i < phrases.size(); ++i) {
    std::string path = dir + "/p" + std::to_string(i) + ".wav";
    platform::Command cmd;
    cmd.argv = {"espeak-ng", "-v", voice, "-w", path, phrases[i]};
    auto r = platform::RunCommand(Context::Background(), cmd, 30s);
    if (!r || r->exit_code != 0) return "";
    auto pcm = DecodeWAV(ReadAll(path));
    if (!pcm) return "";
    if (all.rate == 0) all.rate = pcm->rate;
    std::vector<int16_t> silence(static_cast<size_t>(all.rate * 0.8), 0);
    all.samples.insert(all.samples.end(), silence.begin(), silence.end());
    all.samples.insert(all.samples.end(), pcm->samples.begin(), pcm->samples.end());
    all.samples.insert(all.samples.end(), silence.begin(), silence.end());
  }
  *seconds = static_cast<double>(all.samples.size()) / all.rate;
  std::string out = dir + "/" + name;
  std::ofstream(out, std::ios::binary) << EncodeWAV(all);
  return out;
}

class RecognizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = std::filesystem::temp_directory_path() /
           ("ardun-rec-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
    wav_ = SpokenWAV({"hey ardun, what time is it", "stop talking"}, dir_, &seconds_);
    ASSERT_FALSE(wav_.empty()) << "espeak-ng could not speak the fixture";
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  RecognizerSetup Phrases() {
    RecognizerSetup s{WakeWords(""), {}, "en-US"};
    for (auto p : StopPhrases()) s.stop.emplace_back(p);
    return s;
  }
  std::string dir_;
  std::string wav_;
  double seconds_ = 0;
};

TEST_F(RecognizerTest, FileModeSpeaksTheLineProtocol) {
  auto start = ChildRecognizer({RECOGNIZER_PROGRAM, "--file", wav_});
  auto proc = start(Phrases());
  ASSERT_TRUE(proc.has_value()) << proc.error().message();
  std::vector<RecognizerLine> lines;
  while (auto l = (*proc)->ReadLine()) {
    auto rec = ParseRecognizerLine(*l);
    ASSERT_TRUE(rec.has_value()) << *l;
    lines.push_back(*rec);
  }
  EXPECT_EQ((*proc)->Wait(), "exit status 0");
  ASSERT_FALSE(lines.empty());
  EXPECT_EQ(lines[0].type, "ready");
  EXPECT_EQ(lines[0].text, "en-US");
  size_t levels = 0;
  std::vector<RecognizerLine> results;
  for (const auto& l : lines) {
    if (l.type == "level") {
      ++levels;
      EXPECT_GE(l.conf, 0);
      EXPECT_LE(l.conf, 100);
    } else if (l.type == "result") {
      results.push_back(l);
      EXPECT_LE(l.alts.size(), 5u);
      EXPECT_GT(l.conf, 0);
      EXPECT_LE(l.conf, 1);
    } else {
      EXPECT_EQ(l.type, "ready") << l.text;
    }
  }
  // One level line per 180 ms of audio, never more.
  EXPECT_EQ(levels, static_cast<size_t>(seconds_ * 16000) / 2880);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_TRUE(results[0].grammar == "wake" || results[0].grammar == "wakecmd")
      << results[0].grammar << ": " << results[0].text;
  EXPECT_TRUE(results[0].text.starts_with("hey ardun")) << results[0].text;
  EXPECT_EQ(results[1].grammar, "stop") << results[1].text;
  EXPECT_TRUE(IsStopPhrase(results[1].text)) << results[1].text;
}

// What a listener over the real helper reports for one file, up to the error
// that ends it at the file's end; "level" events are left out, and "status"
// ones too unless `statuses`.
std::vector<Event> ListenTo(const std::string& wav, bool statuses = false) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> events;
  Listener l(ChildRecognizer({RECOGNIZER_PROGRAM, "--file", wav}), RealClock(),
             [](std::chrono::milliseconds) { return false; });  // no respawn after the file
  l.OnEvent = [&](const Event& e) {
    if (e.type == "level" || (!statuses && e.type == "status")) return;
    std::lock_guard lock(mu);
    events.push_back(e);
    cv.notify_all();
  };
  if (!l.Start(WakeWords("")).has_value()) {
    ADD_FAILURE() << "the listener did not start";
    return {};
  }
  std::unique_lock lock(mu);
  EXPECT_TRUE(
      cv.wait_for(lock, 60s, [&] { return !events.empty() && events.back().type == "error"; }))
      << wav;
  return std::vector<Event>(events);
}

// The events as one line, for failure messages.
std::string Seen(const std::vector<Event>& events) {
  std::string seen;
  for (const auto& e : events) seen += e.type + ":" + e.text + ";";
  return seen;
}

TEST_F(RecognizerTest, ListenerOverTheRealChild) {
  const std::string seen = Seen(ListenTo(wav_, /*statuses=*/true));
  EXPECT_TRUE(seen.starts_with("status:listening;status:ready en-US;wake:hey ardun")) << seen;
  EXPECT_TRUE(seen.ends_with("error:voice listener stopped: exit status 0;")) << seen;
}

// The result lines of the helper over one file.
std::vector<RecognizerLine> Results(const std::string& wav, const RecognizerSetup& setup,
                                    std::vector<std::string>* errors = nullptr) {
  auto proc = ChildRecognizer({RECOGNIZER_PROGRAM, "--file", wav})(setup);
  EXPECT_TRUE(proc.has_value());
  std::vector<RecognizerLine> out;
  if (!proc) return out;
  while (auto l = (*proc)->ReadLine()) {
    auto rec = ParseRecognizerLine(*l);
    if (rec && rec->type == "result") out.push_back(*rec);
    if (rec && rec->type == "error" && errors) errors->push_back(rec->text);
  }
  (void)(*proc)->Wait();
  return out;
}

// Everyday sentences that the spotter once took for the short greetings
// ("oi ardun", "yo ardun") or for a greeting said in full ("hey there
// ardun") do not wake, whatever the voice.
TEST_F(RecognizerTest, UnrelatedSentencesDoNotWake) {
  struct Case {
    const char* text;
    const char* voice;
  } cases[] = {{"I need to order more paper", "en-us+klatt"},
               {"I need to order more paper", "en-us+f2"},
               {"The garden looks lovely this time of year", "en-us+klatt"},
               {"We are going to the beach on Saturday", "en-gb"},
               {"Hey there how are you doing today", "en-us+f2"}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    double secs = 0;
    auto wav = SpokenWAV({cases[i].text}, dir_, &secs, cases[i].voice,
                         "u" + std::to_string(i) + ".wav");
    ASSERT_FALSE(wav.empty());
    // A weak hit may be reported, but below what the middle sensitivity
    // accepts (wake 0.57, wake with a command 0.485).
    for (const auto& r : Results(wav, Phrases())) {
      if (r.grammar == "wake") EXPECT_LT(r.conf, 0.57) << cases[i].text << ": " << r.text;
      if (r.grammar == "wakecmd") EXPECT_LT(r.conf, 0.485) << cases[i].text << ": " << r.text;
    }
  }
}

// A wake phrase with the request in the same breath: the command is the
// request, without the end of the phrase heard again as words before it.
TEST_F(RecognizerTest, RequestAfterTheWakePhraseIsTheCommand) {
  for (const char* voice : {"en-us+klatt", "en-us+f2"}) {
    double secs = 0;
    auto wav = SpokenWAV({"hey ardun, close the window"}, dir_, &secs, voice,
                         std::string(voice) + ".wav");
    ASSERT_FALSE(wav.empty());
    const std::vector<Event> events = ListenTo(wav);
    const std::string seen = Seen(events);
    ASSERT_GE(events.size(), 3u) << voice << ": " << seen;
    EXPECT_EQ(events[0].type, "wake") << voice << ": " << seen;
    EXPECT_EQ(events[1].type, "command") << voice << ": " << seen;
    EXPECT_TRUE(events[1].text.starts_with("close")) << voice << ": " << seen;
  }
}

// Noise is not speech: three seconds of it give no result at all, where the
// dictation once heard "if" at full confidence.
TEST_F(RecognizerTest, NoiseGivesNoResult) {
  PCM noise{16000, {}};
  uint32_t x = 12345;
  for (int i = 0; i < 16000 / 2; ++i) noise.samples.push_back(0);
  for (int i = 0; i < 16000 * 3; ++i) {
    x = x * 1664525u + 1013904223u;
    noise.samples.push_back(static_cast<int16_t>(static_cast<int32_t>(x >> 16) - 32768) / 4);
  }
  for (int i = 0; i < 16000 / 2; ++i) noise.samples.push_back(0);
  std::string path = dir_ + "/noise.wav";
  std::ofstream(path, std::ios::binary) << EncodeWAV(noise);
  auto results = Results(path, Phrases());
  for (const auto& r : results) ADD_FAILURE() << r.grammar << " " << r.text << " " << r.conf;
}

// Confidences are the decoder's: they vary with what was heard, and a wake
// phrase said clearly scores above the wake threshold of the middle setting.
TEST_F(RecognizerTest, ConfidencesComeFromTheDecoder) {
  auto results = Results(wav_, Phrases());
  ASSERT_EQ(results.size(), 2u);
  EXPECT_GE(results[0].conf, 0.57) << results[0].text;
  for (const auto& r : results) {
    EXPECT_GT(r.conf, 0) << r.text;
    EXPECT_LE(r.conf, 1) << r.text;
    for (double constant : {0.9, 0.85, 0.8}) EXPECT_NE(r.conf, constant) << r.text;
  }
  EXPECT_NE(results[0].conf, results[1].conf);
}

// Spoken at `speed` words a minute with faint white noise over it (and 0.8 s
// of silence around the speech before the noise), as a room would add.
std::string NoisyWAV(const std::string& text, const std::string& voice, int speed,
                     const std::string& dir, const std::string& name) {
  std::string raw = dir + "/raw-" + name;
  platform::Command cmd;
  cmd.argv = {"espeak-ng", "-v", voice, "-s", std::to_string(speed), "-w", raw, text};
  auto r = platform::RunCommand(Context::Background(), cmd, 30s);
  if (!r || r->exit_code != 0) return "";
  auto pcm = DecodeWAV(ReadAll(raw));
  if (!pcm) return "";
  PCM out{pcm->rate, std::vector<int16_t>(static_cast<size_t>(pcm->rate * 0.8), 0)};
  out.samples.insert(out.samples.end(), pcm->samples.begin(), pcm->samples.end());
  out.samples.insert(out.samples.end(), static_cast<size_t>(pcm->rate * 0.8), 0);
  uint32_t x = 12345;
  for (auto& v : out.samples) {
    x = x * 1664525u + 1013904223u;
    int noise = (static_cast<int>(x >> 16) - 32768) * 300 / 32768;
    v = static_cast<int16_t>(std::clamp(v + noise, -32768, 32767));
  }
  std::string path = dir + "/" + name;
  std::ofstream(path, std::ios::binary) << EncodeWAV(out);
  return path;
}

// British voices say the name without the r ("aadun"): the phrase still
// wakes at the middle setting, and is reported as the name is spelt.
TEST_F(RecognizerTest, NameSaidWithoutTheRWakes) {
  struct Case {
    const char* text;
    const char* voice;
  } cases[] = {{"yo ardun", "en-gb"}, {"okay ardun", "en+m3"}};
  for (size_t i = 0; i < std::size(cases); ++i) {
    auto wav = NoisyWAV(cases[i].text, cases[i].voice, 140, dir_, "r" + std::to_string(i) + ".wav");
    ASSERT_FALSE(wav.empty());
    auto results = Results(wav, Phrases());
    ASSERT_EQ(results.size(), 1u) << cases[i].text;
    EXPECT_EQ(results[0].grammar, "wake") << cases[i].text;
    EXPECT_EQ(results[0].text, cases[i].text);
    EXPECT_GE(results[0].conf, 0.57) << cases[i].text;
  }
}

// A wake phrase alone, a pause, then the request: the phrase opens the awake
// window without a command, and the request that follows is the command.
TEST_F(RecognizerTest, WakePhraseThenPauseThenRequestIsACommand) {
  PCM all{16000, {}};
  double secs = 0;
  auto a = DecodeWAV(ReadAll(SpokenWAV({"hey ardun"}, dir_, &secs, "en-us+klatt", "a.wav")));
  auto b = DecodeWAV(ReadAll(SpokenWAV({"what time is it"}, dir_, &secs, "en-us+klatt", "b.wav")));
  ASSERT_TRUE(a && b);
  auto a16 = Resample(*a, 16000), b16 = Resample(*b, 16000);
  all.samples = a16.samples;
  all.samples.insert(all.samples.end(), 16000, 0);  // one more second of silence
  all.samples.insert(all.samples.end(), b16.samples.begin(), b16.samples.end());
  std::string path = dir_ + "/pause.wav";
  std::ofstream(path, std::ios::binary) << EncodeWAV(all);

  const std::vector<Event> events = ListenTo(path);
  const std::string seen = Seen(events);
  ASSERT_GE(events.size(), 3u) << seen;
  EXPECT_EQ(events[0].type, "wake") << seen;
  EXPECT_FALSE(events[0].has_command) << seen;
  EXPECT_EQ(events[1].type, "command") << seen;
  EXPECT_FALSE(events[1].text.empty()) << seen;
  for (const auto& e : events) EXPECT_NE(e.type, "heard") << seen;
}

// A wake phrase with a word the recogniser does not know is reported, once
// per word, instead of being dropped without a word.
TEST_F(RecognizerTest, UnknownWakeWordsAreReported) {
  RecognizerSetup s = Phrases();
  s.wake.push_back("hey zorblaxx");
  s.wake.push_back("hi zorblaxx");
  std::vector<std::string> errors;
  auto results = Results(wav_, s, &errors);
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0], "cannot listen for \"zorblaxx\": the speech recogniser does not know the word");
  ASSERT_FALSE(results.empty());
  EXPECT_TRUE(results[0].text.starts_with("hey ardun")) << results[0].text;
}

TEST(Recognizer, BadArgumentsExitWithOneErrorLine) {
  platform::Command cmd;
  cmd.argv = {RECOGNIZER_PROGRAM, "--nope"};
  auto r = platform::RunCommand(Context::Background(), cmd, 30s);
  ASSERT_TRUE(r.has_value());
  EXPECT_EQ(r->exit_code, 2);
  auto line = ParseRecognizerLine(text::TrimSpace(r->out));
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->type, "error");
}

}  // namespace
}  // namespace ardun::voice
