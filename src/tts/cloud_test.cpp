/*
 * Runs both speech clients against a local fake HTTP server and checks what they send, how they
 * map replies and failures, and when they answer without a request. The key function given to each
 * client reads a variable that the test can change, which shows that the key is looked up again on
 * each call. Clips are cached per client, so a test that needs a later speech call to reach the
 * server must use new text or settings. ClipCache is also tested directly for its limits.
 */
#include "tts/cloud.h"

#include <gtest/gtest.h>

#include "base/json.h"
#include "fake_server.h"

namespace ardun::tts {
namespace {

using fakes::Reply;
using fakes::Request;

const std::string kKey = "sk-test-SECRETKEY123";
// 100 bytes, enough to pass the 64-byte minimum below which Speak reports that no audio came back.
const std::string kMP3(100, 'm');

class ElevenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(server.Start());
    // Captures the fixture rather than a copy of the key, so changing or clearing the member
    // affects the next call.
    client = std::make_unique<Eleven>([this] { return key; }, server.URL());
  }
  fakes::FakeServer server;
  std::string key = kKey;
  // Declared last and so destroyed first, while the key its callback refers to still exists.
  std::unique_ptr<Eleven> client;
};

TEST_F(ElevenTest, SpeakSendsTheRequestAndCachesTheClip) {
  server.Handle("POST", "/v1/text-to-speech/*", [](const Request&) {
    Reply r;
    r.content_type = "audio/mpeg";
    r.body = kMP3;
    return r;
  });
  VoiceSettings vs;
  // The padded text and the empty model exercise trimming and the default model, both checked in
  // the request body below.
  auto clip = client->Speak(Context::Background(), "voice_1", "", "  Hello  ", vs);
  ASSERT_TRUE(clip.has_value()) << clip.error().message();
  EXPECT_EQ(*clip, kMP3);
  auto reqs = server.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].target, "/v1/text-to-speech/voice_1?output_format=mp3_44100_128");
  EXPECT_EQ(reqs[0].Header("xi-api-key"), kKey);
  EXPECT_EQ(reqs[0].Header("Accept"), "audio/mpeg");
  auto body = Json::parse(reqs[0].body);
  EXPECT_EQ(body["text"], "Hello");
  EXPECT_EQ(body["model_id"], "eleven_flash_v2_5");
  EXPECT_EQ(body["voice_settings"]["use_speaker_boost"], true);
  // The cached clip plays even after the key was removed.
  key.clear();
  // "Hello" matches the earlier "  Hello  " because the cache key is built from the trimmed text.
  EXPECT_EQ(client->Speak(Context::Background(), "voice_1", "", "Hello", vs).value(), kMP3);
  EXPECT_EQ(server.Requests().size(), 1u);
  // New text misses the cache, so this call does need the key and fails without it.
  auto other = client->Speak(Context::Background(), "voice_1", "", "Bye", vs);
  ASSERT_FALSE(other.has_value());
  EXPECT_EQ(other.error().message(), "add your ElevenLabs API key in Settings > Voice");
}

TEST_F(ElevenTest, SpeakChecksTextThenVoice) {
  VoiceSettings vs;
  // The first case breaks both rules, so its message proves that the text is checked before the
  // voice. 2501 characters and a 65-character id are each one past their limit.
  struct Case {
    std::string voice, text, err;
  } cases[] = {
      {"bad voice", "  ", "nothing to say"},
      {"v", std::string(2501, 'a'), "text too long for one request (max 2500 characters)"},
      {"bad voice", "hi", "choose an ElevenLabs voice in Settings > Voice"},
      {std::string(65, 'a'), "hi", "choose an ElevenLabs voice in Settings > Voice"},
  };
  for (const auto& c : cases) {
    auto r = client->Speak(Context::Background(), c.voice, "", c.text, vs);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.err);
  }
  // Each case must be refused before anything is sent.
  EXPECT_TRUE(server.Requests().empty());
}

TEST_F(ElevenTest, ErrorMapping) {
  struct Case {
    int status;
    // 401 and 429 have fixed messages whatever the body says. The 400 and 422 cases cover detail
    // as an object and as a plain string, and the empty 500 body falls back to the reason phrase.
    std::string body, err;
  } cases[] = {
      {401, "{}", "ElevenLabs rejected the API key (401). Check it in Settings > Voice"},
      {429, "{}", "ElevenLabs rate limit or quota reached (429)"},
      {400, R"({"detail":{"status":"x","message":"voice not found"}})",
       "ElevenLabs error 400: voice not found"},
      {422, R"({"detail":"bad text"})", "ElevenLabs error 422: bad text"},
      {500, "", "ElevenLabs error 500: Internal Server Error"},
  };
  for (const auto& c : cases) {
    // Each pass needs its handler to take the place of the previous one. Voices caches nothing, so
    // every call reaches it.
    server.Handle("GET", "/v1/voices",
                  [&](const Request&) { return Reply::JSON(c.body, c.status); });
    auto r = client->Voices(Context::Background());
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.err);
  }
}

TEST_F(ElevenTest, TransportErrorNeverCarriesTheKey) {
  key = "127.0.0.1";  // a key that the transport error text would contain
  // Nothing is expected to listen on port 1, so the call fails in transport, with no HTTP status
  // to map.
  Eleven dead([this] { return key; }, "http://127.0.0.1:1");
  auto r = dead.Voices(Context::Background());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("ElevenLabs unreachable (are you online?): "))
      << r.error().message();
  EXPECT_EQ(r.error().message().find("127.0.0.1"), std::string::npos) << r.error().message();
}

TEST_F(ElevenTest, VoicesAreFilteredAndCut) {
  server.Handle("GET", "/v1/voices", [](const Request&) {
    // The first voice is complete, the second must vanish because its id contains a space, and the
    // third must stay but lose its preview link, which is not https.
    Json v = {{"voices",
               {{{"voice_id", "ok_1"},
                 {"name", std::string(100, 'n')},
                 {"preview_url", "https://cdn.example/a.mp3"},
                 {"labels", {{"accent", "british"}}}},
                {{"voice_id", "bad id"}, {"name", "x"}},
                {{"voice_id", "ok_2"}, {"preview_url", "http://cdn.example/a.mp3"}}}}};
    return Reply::JSON(json::Dump(v));
  });
  auto r = client->Voices(Context::Background());
  ASSERT_TRUE(r.has_value()) << r.error().message();
  ASSERT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[0].name.size(), 80u);
  EXPECT_EQ((*r)[0].preview_url, "https://cdn.example/a.mp3");
  EXPECT_EQ((*r)[0].labels.at("accent"), "british");
  EXPECT_EQ((*r)[1].preview_url, "");
}

TEST_F(ElevenTest, DesignAndSave) {
  // "!!" is not valid Base64, so the preview g2 must be dropped while g1 is still returned.
  server.Handle("POST", "/v1/text-to-voice/design", [](const Request&) {
    return Reply::JSON(
        R"({"previews":[{"audio_base_64":"QUJD","generated_voice_id":"g1","duration_secs":2.5},{"audio_base_64":"!!","generated_voice_id":"g2"}]})");
  });
  std::string desc = "A calm, warm narrator voice with a low pitch";
  // 99 characters is one short of the minimum sample length, so the sample must be left out and
  // the service asked to write its own text.
  auto p = client->Design(Context::Background(), desc, std::string(99, 's'));
  ASSERT_TRUE(p.has_value()) << p.error().message();
  ASSERT_EQ(p->size(), 1u);
  EXPECT_EQ((*p)[0].audio, "data:audio/mpeg;base64,QUJD");
  auto body = Json::parse(server.Requests().back().body);
  EXPECT_EQ(body["auto_generate_text"], true);
  EXPECT_FALSE(body.contains("text"));
  // Nine characters, below the minimum of 20.
  auto short_desc = client->Design(Context::Background(), "too short", "");
  EXPECT_EQ(short_desc.error().message(), "describe the voice in 20 to 1000 characters");

  // 25 characters of three bytes each: 75 bytes.
  std::string wide;
  for (int i = 0; i < 25; ++i) wide += "\u4e2d";
  // The limit of 60 applies to bytes, so this name is refused although it has only 25 characters.
  EXPECT_EQ(client->SaveDesigned(Context::Background(), wide, desc, "g1").error().message(),
            "voice name must be 1-60 characters");
  EXPECT_EQ(client->SaveDesigned(Context::Background(), "Nia", desc, "g 1").error().message(),
            "invalid preview id");
  server.Handle("POST", "/v1/text-to-voice",
                [](const Request&) { return Reply::JSON(R"({"voice_id":"v9","name":"Nia"})"); });
  auto v = client->SaveDesigned(Context::Background(), " Nia ", desc, "g1");
  ASSERT_TRUE(v.has_value()) << v.error().message();
  EXPECT_EQ(v->id, "v9");
  // The reply carries no category; SaveDesigned fills it in itself.
  EXPECT_EQ(v->category, "generated");
  EXPECT_EQ(Json::parse(server.Requests().back().body)["labels"]["created_by"], "ardun");
}

TEST(OpenAISpeech, NormalisesArgumentsAndStripsTheKey) {
  fakes::FakeServer server;
  ASSERT_TRUE(server.Start());
  server.Handle("POST", "/v1/audio/speech", [](const Request&) {
    Reply r;
    r.content_type = "audio/mpeg";
    r.body = kMP3;
    return r;
  });
  std::string key = kKey;
  // The base already includes the version path, unlike the one for Eleven, whose paths start with
  // "/v1/".
  OpenAI openai([&] { return key; }, server.URL() + "/v1");
  // Three adjustments at once: "Nova" with a capital is not a listed voice and falls back to
  // "nova", 2.5 is too fast and is reset to 1, and "tts-1" is sent no instructions although a
  // style is given.
  ASSERT_TRUE(openai.Speak(Context::Background(), "Nova", "tts-1", "hi", std::string(600, 's'), 2.5)
                  .has_value());
  auto req = server.Requests().back();
  EXPECT_EQ(req.Header("Authorization"), "Bearer " + kKey);
  auto body = Json::parse(req.body);
  EXPECT_EQ(body["voice"], "nova");
  EXPECT_EQ(body["model"], "tts-1");
  EXPECT_EQ(body["speed"], 1);
  EXPECT_FALSE(body.contains("instructions"));
  // The unknown model falls back to "gpt-4o-mini-tts", which does take instructions, so the
  // 600-character style now arrives, cut to 500.
  ASSERT_TRUE(openai.Speak(Context::Background(), "echo", "bogus", "hi", std::string(600, 's'), 1)
                  .has_value());
  body = Json::parse(server.Requests().back().body);
  EXPECT_EQ(body["model"], "gpt-4o-mini-tts");
  EXPECT_EQ(body["instructions"].get<std::string>().size(), 500u);

  server.Handle("POST", "/v1/audio/speech", [](const Request&) {
    return Reply::JSON(R"({"error":{"message":"bad key sk-test-SECRETKEY123 here"}})", 400);
  });
  // The text differs from the earlier calls, so the cache cannot answer and the error reply is
  // reached.
  auto r = openai.Speak(Context::Background(), "nova", "", "other text", "", 1);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "OpenAI speech error 400: bad key *** here");
  server.Handle("POST", "/v1/audio/speech", [](const Request&) { return Reply::JSON("{}", 401); });
  EXPECT_EQ(openai.Speak(Context::Background(), "nova", "", "third", "", 1).error().message(),
            "OpenAI rejected the API key (401). Check it in Settings > Models");
  key.clear();
  // The text is blank as well, so this message proves that the key is checked before the text.
  EXPECT_EQ(openai.Speak(Context::Background(), "nova", "", "  ", "", 1).error().message(),
            "add your OpenAI API key in Settings > Models (or a speech key in Settings > Voice)");
}

TEST(ClipCache, KeepsFortyClipsAndSixteenMiB) {
  ClipCache cache;
  // One clip more than the limit of 40, so only the oldest, k0, is dropped.
  for (int i = 0; i < 41; ++i) cache.Put("k" + std::to_string(i), "clip");
  EXPECT_EQ(cache.size(), 40u);
  EXPECT_FALSE(cache.Get("k0").has_value());
  EXPECT_TRUE(cache.Get("k1").has_value());
  cache.Put("k1", "other");
  EXPECT_EQ(cache.Get("k1").value(), "clip");  // the first clip stays
  // 17 MiB is over the 16 MiB limit by itself, so all older clips are evicted.
  cache.Put("big", std::string(17 << 20, 'b'));
  EXPECT_EQ(cache.size(), 1u);  // the newest clip is kept alone
  EXPECT_TRUE(cache.Get("big").has_value());
}

}  // namespace
}  // namespace ardun::tts
