// The recogniser helper against speech made by espeak-ng: the protocol is
// asserted exactly; the recognised words are only a smoke check.
#include <gtest/gtest.h>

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
                      double* seconds) {
  PCM all;
  all.rate = 0;
  for (size_t i = 0; i < phrases.size(); ++i) {
    std::string path = dir + "/p" + std::to_string(i) + ".wav";
    platform::Command cmd;
    cmd.argv = {"espeak-ng", "-v", "en-us+klatt", "-w", path, phrases[i]};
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
  std::string out = dir + "/speech.wav";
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

TEST_F(RecognizerTest, ListenerOverTheRealChild) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Event> events;
  Listener l(ChildRecognizer({RECOGNIZER_PROGRAM, "--file", wav_}), RealClock(),
             [](std::chrono::milliseconds) { return false; });  // no respawn after the file
  l.OnEvent = [&](const Event& e) {
    if (e.type == "level") return;
    std::lock_guard lock(mu);
    events.push_back(e);
    cv.notify_all();
  };
  ASSERT_TRUE(l.Start(WakeWords("")).has_value());
  std::unique_lock lock(mu);
  ASSERT_TRUE(
      cv.wait_for(lock, 60s, [&] { return !events.empty() && events.back().type == "error"; }));
  std::string seen;
  for (const auto& e : events) seen += e.type + ":" + e.text + ";";
  EXPECT_TRUE(seen.starts_with("status:listening;status:ready en-US;wake:hey ardun")) << seen;
  EXPECT_TRUE(seen.ends_with("error:voice listener stopped: exit status 0;")) << seen;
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
