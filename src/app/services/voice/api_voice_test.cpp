/*
 * Exercises the voice and speech methods mostly by name through Call, the way a page would reach
 * them, and checks results, exact error texts, vault contents and emitted events. A local fake
 * server stands in for the cloud speech services, and the helper folder does not exist, so offline
 * engines fail at start in a predictable way. Limiter budgets run across the calls within a test,
 * so adding or reordering calls can change which one is refused. A few tests also cover lock,
 * desktop and report methods outside speech.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "app/api.h"
#include "app/api_test_util.h"
#include "base/encoding.h"
#include "fake_server.h"
#include "voice/listener.h"

namespace ardun::app {
namespace {

// Compared as a whole string, so a change of the limiter's wording breaks these tests.
const std::string kLimited = "security: rate_limited: too many requests, slow down a little";

class VoiceAPITest : public APIFixture {
 protected:
  void SetUp() override {
    AppTest::SetUp();
    // The server must be running before its URL goes into the options, and MakeAPI comes last
    // because it takes those options.
    ASSERT_TRUE(speech_.Start());
    Options o = TestOptions();
    o.speech.eleven = speech_.URL();
    o.speech.openai = speech_.URL() + "/v1";
    o.speech.openai_stt = speech_.URL() + "/v1";
    // Groq gets a different path from OpenAI, so a transcription sent to the wrong provider misses
    // the handler registered for the right one.
    o.speech.groq_stt = speech_.URL() + "/openai/v1";
    o.helper_dir = root_ + "/no-helpers";
    MakeAPI(std::move(o));
    // Rules with a notify action run in these tests; the empty function keeps them from showing
    // anything.
    app_->showNotify = [](const std::string&, const std::string&) {};
  }
  fakes::FakeServer speech_;
};

// The calls pass no arguments, yet the lock error is expected even from methods that need some.
// The list includes methods without a guard() of their own, such as VoiceHold and StripWake, which
// depend on their registration flag.
TEST_F(VoiceAPITest, TheLockRefusesEverySpeechVoiceAndHealthMethod) {
  ASSERT_EQ(Call("SetPIN", {"", "1234"}).error, "");
  ASSERT_TRUE(app_->Lock());
  for (const char* locked :
       {"TTSInfo", "VoiceSpeaking", "VoiceHold", "VoiceAmbient", "Hotkeys", "Voice", "StripWake",
        "Health", "HealAll", "SecurityReport", "Features", "HasFeature", "TTSSetOpenAIKey",
        "TTSSetElevenKey", "TTSElevenVoices", "TTSUsage", "TTSLocalVoices", "TTSSpeak",
        "TTSDesign", "TTSSaveDesigned", "VoiceCommand", "VoiceSetWake", "VoiceListenOnce",
        "Transcribe", "Dashboard", "OpenExternal", "OpenDataFolder", "CursorSystem"}) {
    EXPECT_EQ(Call(locked).error, kLocked) << locked;
  }
}

TEST_F(VoiceAPITest, SpeechKeysAreStoredClearedAndLimited) {
  // The apostrophe makes this key implausible; in the next call it is the blank inside.
  EXPECT_EQ(Call("TTSSetElevenKey", {"it's-bad"}).error,
            "that doesn't look like an ElevenLabs API key");
  EXPECT_EQ(Call("TTSSetOpenAIKey", {"a b"}).error, "that doesn't look like an OpenAI API key");
  EXPECT_FALSE(app_->Vault->Has("tts.elevenlabs"));
  auto set = Call("TTSSetElevenKey", {" xi-123 "});
  ASSERT_EQ(set.error, "");
  EXPECT_EQ(set.result["elevenKey"], true);
  EXPECT_EQ(app_->Vault->Get("tts.elevenlabs"), "xi-123");
  // Only blanks, so it trims to an empty key and clears the stored one.
  auto cleared = Call("TTSSetElevenKey", {"   "});
  ASSERT_EQ(cleared.error, "");
  EXPECT_EQ(cleared.result["elevenKey"], false);
  auto rows = Audit(*app_->DB);
  ASSERT_GE(rows.size(), 2u);
  // Rows come newest first: the clearing is row 0 and the earlier set is row 1.
  EXPECT_EQ(rows[0].action, "elevenlabs key");
  EXPECT_EQ(rows[0].detail, "cleared");
  EXPECT_EQ(rows[1].detail, "set");
  // The key limiter: a burst of five, two spent on refusals and two above.
  EXPECT_EQ(Call("TTSSetOpenAIKey", {""}).error, "");
  EXPECT_EQ(Call("TTSSetOpenAIKey", {""}).error, kLimited);
}

TEST_F(VoiceAPITest, SpeakChoosesTheEngine) {
  for (const char* engine : {"openai", "studio", "elevenlabs", "system", "bogus"}) {
    // The text is checked before the engine name, so even "bogus" reports the missing text.
    EXPECT_EQ(Call("TTSSpeak", {engine, "   "}).error, "nothing to say") << engine;
  }
  EXPECT_EQ(Call("TTSSpeak", {"system", "hi"}).error, "unknown voice engine");
  EXPECT_EQ(Call("TTSSpeak", {"Openai", "hi"}).error, "unknown voice engine");

  std::string heard;
  speech_.Handle("POST", "/v1/audio/speech", [&](const fakes::Request& r) {
    heard = r.body;
    fakes::Reply rep;
    rep.content_type = "audio/mpeg";
    rep.body = std::string(80, 'm');
    return rep;
  });
  // No speech key of its own is stored, so the request is expected to carry the general OpenAI
  // provider key.
  ASSERT_TRUE(app_->Vault->Set("provider:openai", "sk-provider").has_value());
  // 3000 letters go in and 2500 must reach the server. The empty voice and style fall back to the
  // settings.
  auto clip = Call("TTSSpeak", {"openai", std::string(3000, 'a'), "", 9, ""});
  ASSERT_EQ(clip.error, "");
  EXPECT_EQ(clip.result, "data:audio/mpeg;base64," + encoding::Base64Encode(std::string(80, 'm')));
  auto body = Json::parse(heard);
  EXPECT_EQ(body["input"].get<std::string>().size(), 2500u);
  EXPECT_EQ(body["voice"], "nova");  // the setting, the argument being empty
  EXPECT_EQ(speech_.Requests().back().Header("Authorization"), "Bearer sk-provider");

  // The offline helper is missing here: the start failure comes back.
  EXPECT_NE(Call("TTSSpeak", {"studio", "hi"}).error.find("ardun-speaker"), std::string::npos);
  // No voice is given and none is stored, so the call fails before any clip is made.
  EXPECT_EQ(Call("TTSSpeak", {"elevenlabs", "hi"}).error,
            "choose an ElevenLabs voice in Settings > Voice");
}

TEST_F(VoiceAPITest, TranscribePrefersGroqAndChecksTheRecording) {
  // Directly, so the test does not spend its time encoding 34 MiB of JSON.
  EXPECT_EQ(api_->Transcribe(std::string(35651585, 'A'), "audio/wav").error().message(),
            "recording too long");
  EXPECT_EQ(Call("Transcribe", {"not*base64", "audio/wav"}).error, "bad audio data");
  // Valid base64, so decoding succeeds and the missing provider key is what fails.
  EXPECT_EQ(Call("Transcribe", {"QUJD", "audio/wav"}).error,
            "add an OpenAI or Groq API key to use voice transcription");
  speech_.Handle("POST", "/openai/v1/audio/transcriptions",
                 [](const fakes::Request&) { return fakes::Reply::JSON(R"({"text":"hello"})"); });
  ASSERT_TRUE(app_->Vault->Set("provider:groq", "gsk-1").has_value());
  // With both keys stored, Voice must name Groq and Transcribe must send the Groq key.
  ASSERT_TRUE(app_->Vault->Set("provider:openai", "sk-1").has_value());
  EXPECT_EQ(Call("Voice").result["whisper"], "groq");
  auto r = Call("Transcribe", {"QUJD", "audio/wav"});
  ASSERT_EQ(r.error, "");
  EXPECT_EQ(r.result, "hello");
  EXPECT_EQ(speech_.Requests().back().Header("Authorization"), "Bearer gsk-1");
  // Refused recordings count against the key limiter too: a burst of five.
  EXPECT_EQ(Call("Transcribe", {"QUJD", "audio/wav"}).error, "");
  EXPECT_EQ(Call("Transcribe", {"QUJD", "audio/wav"}).error, kLimited);
}

TEST_F(VoiceAPITest, VoiceEventsReachThePages) {
  // A level event produces only its own page event, while a wake event also changes the mood.
  app_->onVoice(voice::Event{"level", "", 0.4});
  ASSERT_EQ(events_.Names(), std::vector<std::string>{"voice:level"});
  events_.Clear();
  app_->onVoice(voice::Event{"wake", "hey ardun", 0.9});
  EXPECT_EQ(events_.Names(), (std::vector<std::string>{"voice", "brain:mood"}));
  events_.Clear();
  // One byte over the limit: the call succeeds, but no event may appear.
  EXPECT_EQ(Call("VoiceCommand", {std::string(4001, 'a')}).error, "");
  EXPECT_TRUE(events_.Names().empty());
  EXPECT_EQ(Call("VoiceCommand", {"  what time is it  "}).error, "");
  auto all = events_.All();
  ASSERT_FALSE(all.empty());
  // Only the first event is checked, since the assistant's handling of the command may add more
  // after it.
  EXPECT_EQ(all[0].first, "voice");
  EXPECT_EQ(all[0].second["type"], "command");
  EXPECT_EQ(all[0].second["text"], "what time is it");
  EXPECT_EQ(all[0].second["hasCommand"], true);
}

TEST_F(VoiceAPITest, FinishedVoiceCommandsLeaveNoThreadBehind) {
  // Counts finished requests whether they succeeded or failed, because the test is about threads
  // and not answers. Events are not cleared, so the count grows across the loop.
  auto ended = [&] {
    size_t n = 0;
    for (const auto& name : events_.Names()) n += name == "brain:done" || name == "brain:error";
    return n;
  };
  for (size_t i = 1; i <= 10; ++i) {
    ASSERT_EQ(Call("VoiceCommand", {"what time is it"}).error, "");
    // Waiting for command i to end before sending the next keeps the commands from overlapping, so
    // leftover threads can't be blamed on work still running.
    ASSERT_TRUE(Eventually([&] { return ended() >= i; })) << i;
  }
  // Each command's thread is joined at the next one; only the last few may
  // still be on their way out.
  EXPECT_LE(app_->spawnedThreads(), 3u);
}

TEST_F(VoiceAPITest, AVoiceRuleTakesItsPhraseAwayFromTheAssistant) {
  Json rule = {{"name", "lights"},
               {"enabled", true},
               {"trigger", {{"type", "voice"}, {"phrase", "lights on"}}},
               {"actions", Json::array({{{"type", "notify"}, {"title", "Lights"}}})}};
  // The explicit array passes the rule as one argument.
  ASSERT_EQ(Call("RuleSave", Json::array({rule})).error, "");
  events_.Clear();
  // The command is longer than the phrase, so the rule must match without the two being equal.
  EXPECT_EQ(Call("VoiceCommand", {"lights on please"}).error, "");
  auto ran = [&] {
    auto names = events_.Names();
    return std::find(names.begin(), names.end(), "automation:run") != names.end();
  };
  // The rule has to be seen running before shutdown; otherwise the absence of assistant events
  // would prove little.
  ASSERT_TRUE(Eventually(ran));
  // Shutdown joins every request the core started, so an assistant request
  // would have left its events by now.
  app_->Shutdown();
  for (const auto& [name, payload] : events_.All()) {
    // rfind with position 0 gives 0 only when the name starts with "brain:", so this is a prefix
    // test.
    EXPECT_NE(name.rfind("brain:", 0), 0u) << name << " " << payload.dump();
  }
}

TEST_F(VoiceAPITest, DesktopAndReportMethods) {
  EXPECT_EQ(Call("OpenExternal", {"mailto:someone@example.com"}).error,
            "security: invalid_url: only http(s) links are allowed");
  EXPECT_EQ(Call("OpenExternal", {"file:///etc/passwd"}).error,
            "security: invalid_url: only http(s) links are allowed");
  // Accepted: it reaches the desktop, which the tests do not have.
  EXPECT_EQ(Call("OpenExternal", {"HTTPS://EXAMPLE.COM/x"}).error, "no desktop in tests");
  auto hk = Call("Hotkeys");
  EXPECT_TRUE(hk.result["failed"].is_object());
  EXPECT_TRUE(hk.result["failed"].empty());
  EXPECT_EQ(hk.result["defaults"]["talk"], "Ctrl+Alt+Space");
  // The comma and blank after the wake phrase are removed along with it.
  EXPECT_EQ(Call("StripWake", {"Hey Ardun, open notes"}).result, "open notes");
  auto dash = Call("Dashboard");
  ASSERT_EQ(dash.error, "");
  EXPECT_GT(dash.result["tools"].get<int64_t>(), 0);
  EXPECT_TRUE(dash.result["usage"].is_null());
  auto report = Call("SecurityReport").result;
  EXPECT_TRUE(report.contains("warnings"));
  // The page describes the key protection the vault really uses.
  EXPECT_EQ(report["keyProtection"], app_->Vault->Protection());
  // Above the 30 second cap: the value is shortened, not refused.
  EXPECT_EQ(Call("VoiceHold", {60000}).error, "");
  EXPECT_EQ(Call("VoiceAmbient").result, 0);
}

TEST_F(VoiceAPITest, SetWakeStoresTheSettingAndReportsTheStartFailure) {
  auto r = Call("VoiceSetWake", {true});
  // No recogniser helper in this folder: the start's error comes back beside
  // the status.
  EXPECT_NE(r.error.find("ardun-recognizer"), std::string::npos) << r.error;
  // The settings are written before the listener is started, so both stay on although the start
  // failed.
  auto s = app_->Settings->Get();
  EXPECT_TRUE(s.wake_word);
  EXPECT_TRUE(s.voice_enabled);
  r = Call("VoiceSetWake", {false});
  // Turning it off never tries to start the listener, so the missing helper causes no error this
  // time.
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.result["running"], false);
  EXPECT_FALSE(app_->Settings->Get().wake_word);
}

}  // namespace
}  // namespace ardun::app
