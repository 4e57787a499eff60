/*
 * Posts one recording to a speech-to-text service and returns the recognised words. Transcribe
 * refuses a missing key and audio of the wrong size before any network use, then builds the
 * multipart body by hand in one string, since audio bytes and form text travel together. The reply
 * is read as JSON and only its "text" member is used. The key goes into the Authorization header,
 * and the error paths are split so that it does not come back in a message.
 */
#include "voice/transcribe.h"

#include "base/crypto.h"
#include "base/json.h"
#include "base/text.h"
#include "providers/http.h"

namespace ardun::voice {

Result<std::string> Transcribe(const Context& ctx, std::string_view base, std::string_view key,
                               std::string_view model, std::string_view audio,
                               std::string_view mime) {
  if (key.empty()) return Error("add an OpenAI or Groq API key to use voice transcription");
  // Empty audio gets the same message as oversized audio. The limit is 25 << 20 = 26,214,400
  // bytes, and exactly that many still passes.
  if (audio.empty() || audio.size() > (size_t{25} << 20)) return Error("audio must be under 25 MB");
  // An empty or unlisted type keeps "webm". The tests below look for substrings, so parameters
  // such as ";codecs=opus" do not matter.
  std::string ext = "webm";
  if (mime.find("wav") != std::string_view::npos) {
    ext = "wav";
  } else if (mime.find("ogg") != std::string_view::npos) {
    ext = "ogg";
  } else if (mime.find("mp4") != std::string_view::npos ||
             mime.find("m4a") != std::string_view::npos) {
    ext = "m4a";
  }
  // Random, so that the audio bytes are not expected to contain the boundary and end their part
  // early.
  std::string boundary = "ardun" + crypto::RandomHex(16);
  std::string body;
  auto field = [&](std::string_view name, std::string_view value) {
    body += "--" + boundary + "\r\nContent-Disposition: form-data; name=\"" + std::string(name) +
            "\"\r\n\r\n" + std::string(value) + "\r\n";
  };
  field("model", model);
  field("response_format", "json");
  // The MIME type is the caller's; line breaks in it would forge headers.
  std::string type(mime);
  if (type.empty() || type.find_first_of("\r\n\"") != std::string::npos)
    type = "application/octet-stream";
  body += "--" + boundary +
          "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"speech." + ext +
          "\"\r\nContent-Type: " + type + "\r\n\r\n";
  body.append(audio);
  body += "\r\n--" + boundary + "--\r\n";

  std::string url(base);
  while (!url.empty() && url.back() == '/') url.pop_back();
  url += "/audio/transcriptions";
  std::string k(key);
  auto resp = providers::Do(ctx, "POST", url,
                            {{"Content-Type", "multipart/form-data; boundary=" + boundary},
                             {"Authorization", "Bearer " + k}},
                            providers::RequestBody::Raw(std::move(body)));
  if (!resp) {
    const Error& e = resp.error();
    // Only the status is passed on, because the service's reply may quote the key.
    if (e.Is(ErrorKind::kHTTP))
      return Error("transcription failed: HTTP " + std::to_string(e.status()));
    // Returned unchanged so that the caller can still tell a cancellation or timeout by its kind.
    if (e.Is(ErrorKind::kCanceled) || e.Is(ErrorKind::kDeadlineExceeded)) return e;
    return Error(text::ReplaceAll(e.message(), k, "***"));
  }
  auto data = TRY((*resp)->ReadAll(size_t{1} << 20));
  auto j = json::Parse(data);
  if (!j) return j.error();
  if (!j->is_object()) return Error("transcription failed: unexpected reply");
  auto t = j->find("text");
  // A reply without a "text" string counts as success with nothing heard, not as an error.
  if (t == j->end() || !t->is_string()) return std::string();
  return std::string(text::TrimSpace(t->get<std::string>()));
}

}  // namespace ardun::voice
