/*
 * Checks the rate mapping, then runs `Local` against two kinds of child: the real speech helper,
 * for audio and durations, and small shell scripts that hang, exit or answer wrongly. The scripts
 * make each failure path of the request loop happen on purpose, and the expected messages show
 * which path was taken.
 */
#include "tts/local.h"

#include <gtest/gtest.h>

#include "voice/wav.h"

namespace ardun::tts {
namespace {

using namespace std::chrono_literals;

// The cases cover both clamped ends, rounding in between and factors of zero or below. For 0.5 the
// value is -6.31, which rounds to -6.
TEST(SAPIRate, MapsSpeedFactorsOnTheThreeFoldScale) {
  struct Case {
    double factor;
    int rate;
  } cases[] = {{1.0 / 3, -10}, {0.5, -6}, {0.8, -2}, {1, 0}, {1.2, 2}, {1.5, 4},
               {2, 6},         {3, 10},   {9, 10},   {0, 0}, {-2, 0},  {0.1, -10}};
  for (const auto& c : cases) EXPECT_EQ(SAPIRate(c.factor), c.rate) << c.factor;
}

TEST(Local, RealHelperSpeaksAValidWAVAndListsVoices) {
  Local local({SPEAKER_PROGRAM});
  auto voices = local.Voices(Context::Background());
  ASSERT_TRUE(voices.has_value()) << voices.error().message();
  EXPECT_FALSE(voices->empty());
  // An unknown voice is ignored by the child, which keeps its current one.
  auto wav = local.Speak(Context::Background(), "  Hello there.  ", "no such voice", 1.5);
  ASSERT_TRUE(wav.has_value()) << wav.error().message();
  auto pcm = voice::DecodeWAV(*wav);
  ASSERT_TRUE(pcm.has_value());
  // More than a quarter of a second of sound, so a bare header does not pass.
  EXPECT_GT(pcm->samples.size(), static_cast<size_t>(pcm->rate) / 4);
  // A second request goes to the same child.
  EXPECT_TRUE(local.Speak(Context::Background(), "again", "", 0).has_value());
  // Closing twice checks that the second call copes with having no child.
  local.Close();
  local.Close();
}

// The rate's whole range is reached, also past espeak-ng's own slowest and
// fastest rates: one third and three times the normal duration.
TEST(Local, RealHelperSpeaksFromOneThirdToThreeTimesTheNormalSpeed) {
  Local local({SPEAKER_PROGRAM});
  const std::string text = "The quick brown fox jumps over the lazy dog, twice.";
  // Returns the length of the speech in seconds, or 0 after recording a failure.
  auto seconds = [&](double speed) {
    auto wav = local.Speak(Context::Background(), text, "en-us", speed);
    EXPECT_TRUE(wav.has_value()) << wav.error().message();
    if (!wav) return 0.0;
    auto pcm = voice::DecodeWAV(*wav);
    EXPECT_TRUE(pcm.has_value());
    return pcm ? static_cast<double>(pcm->samples.size()) / pcm->rate : 0.0;
  };
  // This length is the divisor below, so the test stops here if synthesis failed or gave hardly
  // any sound.
  double normal = seconds(1);
  ASSERT_GT(normal, 1.0);
  // The ratio is duration, the inverse of speed. The ends allow about 5%; the middle cases are
  // wider because rates are whole steps: speed 2 becomes rate 6, a factor of 1.93, so about 0.52
  // of the normal length.
  struct Case {
    double speed, low, high;
  } cases[] = {{1.0 / 3, 2.85, 3.15}, {3, 1 / 3.15, 1 / 2.85}, {0.5, 1.6, 2.4}, {2, 0.4, 0.6}};
  for (const auto& c : cases) {
    double ratio = seconds(c.speed) / normal;
    EXPECT_GE(ratio, c.low) << "speed " << c.speed;
    EXPECT_LE(ratio, c.high) << "speed " << c.speed;
  }
}

// The program path does not exist, so a check that let bad input through would show up as a start
// failure instead of the expected text.
TEST(Local, ArgumentChecksSendNothing) {
  Local local({"/nonexistent/ardun-speaker"});
  struct Case {
    std::string text, voice, err;
  } cases[] = {
      {"   ", "", "nothing to say"},
      {std::string(5001, 'a'), "", "text too long (max 5000 characters)"},
      {"hi", std::string(201, 'v'), "invalid voice name"},
      {"hi", "bad\nvoice", "invalid voice name"},
  };
  for (const auto& c : cases) {
    auto r = local.Speak(Context::Background(), c.text, c.voice, 1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.err);
  }
  // A program that cannot start fails at once with the start failure.
  auto r = local.Speak(Context::Background(), "hi", "", 1);
  ASSERT_FALSE(r.has_value());
  // A start failure leaves `call` without a second attempt, so the message is the one from
  // starting the process, not the general one given after two tries.
  EXPECT_NE(r.error().message().find("/nonexistent/ardun-speaker"), std::string::npos);
}

// Builds the argv that runs a shell script in place of the helper.
std::vector<std::string> Script(std::string s) { return {"/bin/sh", "-c", std::move(s)}; }

// The child never reads, but the short request fits in the pipe, so the write succeeds and the 300
// ms reply limit is what ends the call.
TEST(Local, HungChildTimesOutAndIsReplaced) {
  Local local(Script("exec sleep 30"), 300ms);
  auto r = local.Speak(Context::Background(), "hi", "", 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "offline voice timed out");
}

// The 200 ms context ends long before the default reply timeout, so the error must come from the
// context.
TEST(Local, CancelledCallerKillsTheChild) {
  Local local(Script("exec sleep 30"));
  auto ctx = Context::Background().WithTimeout(200ms);
  auto r = local.Voices(ctx);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(IsDeadlineExceeded(r.error()));
}

// Each child exits at once, so either the write fails or the read meets the end of output; both
// lead to the one retry.
TEST(Local, DeadChildIsRetriedOnceThenReported) {
  Local local(Script("exit 0"));
  auto r = local.Voices(Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "offline voice helper failed to start");
}

TEST(Local, SkipsRepliesOfOtherRequestsAndKeepsErrors) {
  // Answers every request first with a stale id, then an error for its own.
  Local local(
      Script("while read -r l; do id=$(echo \"$l\" | sed 's/.*\"id\":\\([0-9]*\\).*/\\1/');"
             " echo '{\"id\":999,\"wav\":\"UklGRg==\"}'; echo 'junk';"
             " echo \"{\\\"id\\\":$id,\\\"error\\\":\\\"synthesis failed\\\"}\"; done"));
  auto r = local.Speak(Context::Background(), "hi", "", 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "synthesis failed");
  // The error reply did not stop the child, so the same script answers this request under its new
  // id.
  auto again = local.Speak(Context::Background(), "hi", "", 1);
  ASSERT_FALSE(again.has_value());
  EXPECT_EQ(again.error().message(), "synthesis failed");
}

// The reply has the right id and no error, so it passes `call` and is refused by the audio check
// in `Speak`.
TEST(Local, ReplyWithoutRIFFIsInvalidAudio) {
  Local local(
      Script("while read -r l; do id=$(echo \"$l\" | sed 's/.*\"id\":\\([0-9]*\\).*/\\1/');"
             " echo \"{\\\"id\\\":$id,\\\"wav\\\":\\\"bm90IGEgd2F2\\\"}\"; done"));
  auto r = local.Speak(Context::Background(), "hi", "", 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "offline voice returned invalid audio");
}

}  // namespace
}  // namespace ardun::tts
