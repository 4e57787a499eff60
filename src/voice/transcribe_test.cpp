/*
 * Runs Transcribe against a local fake HTTP server and inspects both what was uploaded and what
 * came back. Each test gets its own server from the fixture, registers a canned reply for the path
 * it expects, makes the call and then reads the recorded request. The failure cases also cover
 * calls that end before any request is sent.
 */
#include "voice/transcribe.h"

#include <gtest/gtest.h>

#include "fake_server.h"

namespace ardun::voice {
namespace {

using fakes::Reply;
using fakes::Request;

// The failure test puts this same text into the server's reply and into a URL, so a leak through
// either would show up in the message.
const std::string kKey = "gsk_SECRETKEY987";

class TranscribeTest : public ::testing::Test {
 protected:
  // A fatal failure here makes GoogleTest skip the test body, so no test runs without its server.
  void SetUp() override { ASSERT_TRUE(server.Start()); }
  fakes::FakeServer server;
};

TEST_F(TranscribeTest, UploadsAMultipartFormAndReadsTheText) {
  server.Handle("POST", "/openai/v1/audio/transcriptions", [](const Request&) {
    return Reply::JSON(R"({"text":"  turn on the lights \n"})");
  });
  // The base ends in a slash on purpose: the handler's path has a single one, so the call succeeds
  // only if the extra slash is dropped. The spaces and newline around the reply's text check the
  // trimming.
  auto r = Transcribe(Context::Background(), server.URL() + "/openai/v1/", kKey,
                      "whisper-large-v3-turbo", "AUDIOBYTES", "audio/webm;codecs=opus");
  ASSERT_TRUE(r.has_value()) << r.error().message();
  EXPECT_EQ(*r, "turn on the lights");
  auto req = server.Requests().back();
  EXPECT_EQ(req.Header("Authorization"), "Bearer " + kKey);
  EXPECT_TRUE(req.Header("Content-Type").starts_with("multipart/form-data; boundary="));
  std::map<std::string, fakes::Request::Part> parts;
  for (const auto& p : req.parts) parts[p.name] = p;
  // Checked before the lookups below, since operator[] on the map would quietly add an empty part
  // for a missing name.
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts["model"].content, "whisper-large-v3-turbo");
  EXPECT_EQ(parts["response_format"].content, "json");
  EXPECT_EQ(parts["file"].filename, "speech.webm");
  EXPECT_EQ(parts["file"].content_type, "audio/webm;codecs=opus");
  EXPECT_EQ(parts["file"].content, "AUDIOBYTES");
}

TEST_F(TranscribeTest, FileExtensionFollowsTheMIMEType) {
  server.Handle("POST", "/v1/audio/transcriptions",
                [](const Request&) { return Reply::JSON(R"({"text":"ok"})"); });
  // The last case has no MIME type at all and must fall back to the webm name.
  struct Case {
    std::string mime, name;
  } cases[] = {{"audio/wav", "speech.wav"},
               {"audio/ogg;codecs=opus", "speech.ogg"},
               {"audio/mp4", "speech.m4a"},
               {"audio/x-m4a", "speech.m4a"},
               {"", "speech.webm"}};
  for (const auto& c : cases) {
    ASSERT_TRUE(
        Transcribe(Context::Background(), server.URL() + "/v1", kKey, "whisper-1", "A", c.mime)
            .has_value());
    std::string name;
    // The server keeps the requests of earlier rounds too, so the newest one belongs to this case.
    auto last = server.Requests().back();
    for (const auto& p : last.parts) {
      if (p.name == "file") name = p.filename;
    }
    EXPECT_EQ(name, c.name) << c.mime;
  }
}

TEST_F(TranscribeTest, FailuresNeverCarryTheKey) {
  // The error body repeats the key, as a real service might; the message expected below holds the
  // status alone.
  server.Handle("POST", "/v1/audio/transcriptions", [](const Request&) {
    return Reply::JSON(R"({"error":{"message":"invalid key gsk_SECRETKEY987"}})", 401);
  });
  auto r =
      Transcribe(Context::Background(), server.URL() + "/v1", kKey, "whisper-1", "A", "audio/wav");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(), "transcription failed: HTTP 401");
  // Nothing is expected to listen on port 1, so this fails without an HTTP status and takes the
  // masking path. The key is part of the URL, so an error text that quotes the address would
  // reveal it if it were not masked.
  auto dead = Transcribe(Context::Background(), "http://127.0.0.1:1/" + kKey, kKey, "whisper-1",
                         "A", "audio/wav");
  ASSERT_FALSE(dead.has_value());
  EXPECT_EQ(dead.error().message().find(kKey), std::string::npos) << dead.error().message();
  // This call and the two size checks after it are refused before a request is made, so they need
  // no handler for the bare server URL.
  EXPECT_EQ(
      Transcribe(Context::Background(), server.URL(), "", "m", "A", "audio/wav").error().message(),
      "add an OpenAI or Groq API key to use voice transcription");
  EXPECT_EQ(
      Transcribe(Context::Background(), server.URL(), kKey, "m", "", "audio/wav").error().message(),
      "audio must be under 25 MB");
  // 26,214,401 bytes, one more than the largest accepted size.
  EXPECT_EQ(Transcribe(Context::Background(), server.URL(), kKey, "m",
                       std::string((25 << 20) + 1, 'a'), "audio/wav")
                .error()
                .message(),
            "audio must be under 25 MB");
}

}  // namespace
}  // namespace ardun::voice
