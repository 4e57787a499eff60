/*
 * Turns text into MP3 clips through two cloud services and manages ElevenLabs voices and usage. A
 * speech call trims and checks its text, builds a cache key from everything that shapes the sound,
 * and goes to the network only on a miss; a clip is stored only after a minimum size check. The
 * Eleven methods share one request helper that fetches the key, sets headers and maps failures to
 * messages for the user, while OpenAI::Speak does the same inline. JSON replies are read field by
 * field, so a bad list entry is skipped and an optional field of the wrong type is left at its
 * default.
 */
#include "tts/cloud.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <sstream>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "providers/http.h"

namespace ardun::tts {
namespace {

using text::TrimSpace;

// 20 MiB, the limit handed to ReadAll. It is larger than kMaxCacheBytes, so a single clip can
// exceed the whole cache budget; ClipCache::Put allows for that.
constexpr size_t kMaxBody = size_t{20} << 20;
constexpr size_t kMaxClips = 40;
constexpr size_t kMaxCacheBytes = size_t{16} << 20;
// Compared with a rune count, so it is in characters, whereas kMaxMessage is a byte limit.
constexpr size_t kMaxSpeech = 2500;
constexpr size_t kMaxMessage = 240;
constexpr std::string_view kElevenBase = "https://api.elevenlabs.io";
constexpr std::string_view kOpenAIBase = "https://api.openai.com/v1";

// The order matters: Eleven::Speak uses the first entry when no model is given.
constexpr std::array<std::string_view, 4> kElevenModels = {"eleven_flash_v2_5", "eleven_turbo_v2_5",
                                                           "eleven_multilingual_v2", "eleven_v3"};
constexpr std::array<std::string_view, 11> kOpenAIVoices = {
    "alloy", "ash", "ballad", "coral", "echo", "fable", "nova", "onyx", "sage", "shimmer", "verse"};
constexpr std::array<std::string_view, 3> kOpenAIModels = {"gpt-4o-mini-tts", "tts-1-hd", "tts-1"};

// Masks the key in text that may end up in an error message. The early return keeps ReplaceAll
// from being given an empty search string.
std::string StripKey(std::string_view text, std::string_view key) {
  if (key.empty()) return std::string(text);
  return text::ReplaceAll(text, key, "***");
}

std::string Cut(std::string_view s, size_t n) { return std::string(utf8::CutBytes(s, n)); }

std::string CacheKey(std::initializer_list<std::string> parts) {
  // Length-prefixed parts, so ("ab","c") and ("a","bc") differ.
  std::string all;
  // ("ab","c") becomes "2:ab1:c" and ("a","bc") becomes "1:a2:bc". Hashing then keeps the stored
  // key at 64 hex digits however long the text is.
  for (const auto& p : parts) all += std::to_string(p.size()) + ":" + p;
  return crypto::SHA256Hex(all);
}

// Default stream formatting drops trailing zeros and keeps six significant digits, so 0.75 gives
// "0.75" and 1.0 gives "1".
std::string Num(double v) {
  std::ostringstream os;
  os << v;
  return os.str();
}

// Stands in when the service sent no message of its own. 401 and 429 are not listed because both
// error mappers answer them before they get here; an unlisted status such as 418 reads "HTTP 418".
std::string ReasonPhrase(int status) {
  switch (status) {
    case 400:
      return "Bad Request";
    case 402:
      return "Payment Required";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 408:
      return "Request Timeout";
    case 413:
      return "Request Entity Too Large";
    case 422:
      return "Unprocessable Entity";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "HTTP " + std::to_string(status);
  }
}

// Accepts both shapes of detail, {"detail":{"message":"..."}} and {"detail":"..."}. Anything else,
// including a body that is not JSON, gives "", which makes ElevenError fall back to the reason
// phrase.
std::string ElevenMessage(const std::string& body) {
  auto j = json::Parse(body);
  if (!j || !j->is_object()) return "";
  auto d = j->find("detail");
  if (d == j->end() || d->is_null()) return "";
  if (d->is_object()) {
    auto m = d->find("message");
    if (m != d->end() && m->is_string() && !m->get<std::string>().empty()) {
      return m->get<std::string>();
    }
  }
  if (d->is_string()) return d->get<std::string>();
  return "";
}

// 401 and 429 get fixed wording that tells the user what to do, so the service's own message shows
// only for other statuses: 422 with {"detail":"bad text"} becomes "ElevenLabs error 422: bad
// text".
Error ElevenError(int status, const std::string& body) {
  std::string msg = Cut(ElevenMessage(body), kMaxMessage);
  if (status == 401)
    return Error("ElevenLabs rejected the API key (401). Check it in Settings > Voice");
  if (status == 429) return Error("ElevenLabs rate limit or quota reached (429)");
  return Error("ElevenLabs error " + std::to_string(status) + ": " +
               (msg.empty() ? ReasonPhrase(status) : msg));
}

// Takes the message only from the form {"error":{"message":"..."}}; with any other body it stays
// empty and the reason phrase is used. The key is needed here because the service may quote it
// back in its message.
Error OpenAIError(int status, const std::string& body, std::string_view key) {
  std::string msg;
  if (auto j = json::Parse(body); j && j->is_object()) {
    auto e = j->find("error");
    if (e != j->end() && e->is_object()) {
      auto m = e->find("message");
      if (m != e->end() && m->is_string()) msg = m->get<std::string>();
    }
  }
  msg = Cut(msg, kMaxMessage);
  if (status == 401)
    return Error("OpenAI rejected the API key (401). Check it in Settings > Models");
  if (status == 429) return Error("OpenAI rate limit or quota reached (429)");
  return Error("OpenAI speech error " + std::to_string(status) + ": " +
               StripKey(msg.empty() ? ReasonPhrase(status) : msg, key));
}

// Uses the fallback for an empty base and drops trailing slashes, because callers append paths
// that start with "/". "host/v1//" becomes "host/v1".
std::string Trimmed(std::string_view base, std::string_view fallback) {
  std::string b(base.empty() ? fallback : base);
  while (!b.empty() && b.back() == '/') b.pop_back();
  return b;
}

// Percent-encodes each byte outside the unreserved URL characters, so a space (0x20) becomes "%20"
// and a multi-byte character becomes one escape per byte.
std::string EscapeSegment(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unsigned, so that bytes above 127 stay non-negative; isalnum requires that, and so does the
  // index c >> 4 into hex.
  for (unsigned char c : s) {
    if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// A missing key and a value that is not a string both give "", so callers need to handle only one
// case.
std::string JStr(const Json& o, const char* k) {
  auto it = o.find(k);
  return it != o.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

std::span<const std::string_view> ElevenModels() { return kElevenModels; }
std::span<const std::string_view> OpenAIVoices() { return kOpenAIVoices; }
std::span<const std::string_view> OpenAIModels() { return kOpenAIModels; }

bool ValidVoiceID(std::string_view id) {
  static const RE2 re("^[A-Za-z0-9_-]{1,64}$");
  return RE2::FullMatch(id, re);
}

// Returns a copy, so the caller's clip outlives an eviction by another thread once the lock is
// released. A hit does not move the key within order_, so clips leave by age of insertion, not by
// last use.
std::optional<std::string> ClipCache::Get(const std::string& key) {
  std::lock_guard lock(mu_);
  auto it = clips_.find(key);
  if (it == clips_.end()) return std::nullopt;
  return it->second;
}

void ClipCache::Put(const std::string& key, std::string clip) {
  std::lock_guard lock(mu_);
  // Besides keeping the first clip, this keeps each key in order_ only once and bytes_ equal to
  // the sum of the stored sizes. The eviction loop relies on both when it looks up the front key
  // without checking the result.
  if (clips_.contains(key)) return;
  // Must come before the move below, after which the size of clip is no longer dependable.
  bytes_ += clip.size();
  clips_.emplace(key, std::move(clip));
  order_.push_back(key);
  // Drops the oldest clips until both limits hold. The size() > 1 test spares the clip just added
  // even if it is over the byte limit alone: a 17 MiB clip pushes out everything else and stays.
  while (clips_.size() > 1 && (clips_.size() > kMaxClips || bytes_ > kMaxCacheBytes)) {
    auto it = clips_.find(order_.front());
    bytes_ -= it->second.size();
    clips_.erase(it);
    order_.pop_front();
  }
}

size_t ClipCache::size() {
  std::lock_guard lock(mu_);
  return clips_.size();
}

// ---- ElevenLabs ----

Eleven::Eleven(std::function<std::string()> key, std::string base)
    : key_(std::move(key)), base_(std::move(base)) {}

// Calling an empty std::function throws, so key_ itself is tested first.
bool Eleven::HasKey() const { return key_ && !key_().empty(); }

// Does one exchange and returns the raw reply body, leaving the parsing to the caller. json_body
// is null for requests without a body, and then no Content-Type is set.
Result<std::string> Eleven::request(const Context& ctx, std::string_view method,
                                    std::string_view path, const std::string* json_body,
                                    std::string_view accept) {
  // Read once into a local, so the key sent in the header is also the one masked in errors, even
  // if the stored key changes during the exchange.
  std::string key = key_ ? key_() : "";
  if (key.empty()) return Error("add your ElevenLabs API key in Settings > Voice");
  providers::Headers h = {{"xi-api-key", key}};
  providers::RequestBody body;
  if (json_body != nullptr) {
    h["Content-Type"] = "application/json";
    body = providers::RequestBody::Raw(*json_body);
  }
  if (!accept.empty()) h["Accept"] = std::string(accept);
  auto resp = providers::Do(ctx, method, Trimmed(base_, kElevenBase) + std::string(path), h,
                            std::move(body));
  if (!resp) {
    const Error& e = resp.error();
    if (e.Is(ErrorKind::kHTTP)) return ElevenError(e.status(), e.body());
    // Passed on unchanged, so a caller can still tell a cancelled or timed-out call from a network
    // failure by its kind.
    if (e.Is(ErrorKind::kCanceled) || e.Is(ErrorKind::kDeadlineExceeded)) return e;
    return Error("ElevenLabs unreachable (are you online?): " + StripKey(e.message(), key));
  }
  auto data = (*resp)->ReadAll(kMaxBody);
  if (!data) return Error(StripKey(data.error().message(), key));
  return *data;
}

Result<std::string> Eleven::Speak(const Context& ctx, std::string_view voice_id,
                                  std::string_view model, std::string_view text,
                                  const VoiceSettings& vs) {
  // Trimming comes before the length check and the cache key, so "  Hello  " and "Hello" share one
  // clip.
  std::string t(TrimSpace(text));
  if (t.empty()) return Error("nothing to say");
  if (utf8::RuneCount(t) > kMaxSpeech) {
    return Error("text too long for one request (max " + std::to_string(kMaxSpeech) +
                 " characters)");
  }
  if (!ValidVoiceID(voice_id)) return Error("choose an ElevenLabs voice in Settings > Voice");
  // Only an empty model gets the default; any other name is sent as given.
  std::string m(model.empty() ? kElevenModels[0] : model);
  std::string key =
      CacheKey({std::string(voice_id), m, t, Num(vs.stability), Num(vs.similarity_boost),
                Num(vs.style), vs.use_speaker_boost ? "1" : "0", Num(vs.speed)});
  // Comes before request reads the API key, so a cached clip is returned even when no key is set.
  if (auto hit = cache_.Get(key)) return *hit;
  Json body = {{"text", t},
               {"model_id", m},
               {"voice_settings",
                {{"stability", vs.stability},
                 {"similarity_boost", vs.similarity_boost},
                 {"style", vs.style},
                 {"use_speaker_boost", vs.use_speaker_boost},
                 {"speed", vs.speed}}}};
  std::string b = json::Dump(body);
  // A failure leaves through TRY before Put, so errors are never cached.
  auto clip = TRY(request(
      ctx, "POST", "/v1/text-to-speech/" + EscapeSegment(voice_id) + "?output_format=mp3_44100_128",
      &b, "audio/mpeg"));
  // Refused even though the status was a success; once cached, it would be replayed for every
  // repeat of the same text.
  if (clip.size() < 64) return Error("ElevenLabs returned no audio");
  cache_.Put(key, clip);
  return clip;
}

Result<std::vector<Voice>> Eleven::Voices(const Context& ctx) {
  auto body = TRY(request(ctx, "GET", "/v1/voices", nullptr, "application/json"));
  auto j = json::Parse(body);
  if (!j || !j->is_object() || !j->contains("voices") || !(*j)["voices"].is_array()) {
    return Error("unexpected ElevenLabs response: " +
                 (j ? std::string("no voice list") : j.error().message()));
  }
  std::vector<Voice> out;
  for (const auto& v : (*j)["voices"]) {
    if (!v.is_object()) continue;
    std::string id = JStr(v, "voice_id");
    // Skipped rather than reported, so one bad entry does not hide the other voices. Speak would
    // refuse such an id anyway.
    if (!ValidVoiceID(id)) continue;
    Voice r;
    r.id = id;
    r.name = Cut(JStr(v, "name"), 80);
    r.category = Cut(JStr(v, "category"), 30);
    r.description = Cut(JStr(v, "description"), 300);
    std::string preview = JStr(v, "preview_url");
    // Requires https in any letter case, a non-empty host and no whitespace. A link that fails
    // only leaves preview_url empty; the voice itself is kept.
    static const RE2 https("^(?i)https://[^/?#\\s]+([/?#]\\S*)?$");
    if (RE2::FullMatch(preview, https)) r.preview_url = preview;
    if (auto l = v.find("labels"); l != v.end() && l->is_object()) {
      for (auto it = l->begin(); it != l->end(); ++it) {
        if (it.value().is_string()) r.labels[it.key()] = it.value().get<std::string>();
      }
    }
    out.push_back(std::move(r));
  }
  return out;
}

Result<std::vector<Preview>> Eleven::Design(const Context& ctx, std::string_view description,
                                            std::string_view sample) {
  std::string d(TrimSpace(description));
  size_t dn = utf8::RuneCount(d);
  if (dn < 20 || dn > 1000) return Error("describe the voice in 20 to 1000 characters");
  std::string s(TrimSpace(sample));
  size_t sn = utf8::RuneCount(s);
  Json body = {{"voice_description", d}, {"model_id", "eleven_multilingual_ttv_v2"}};
  // A sample of unsuitable length is not an error: the service is asked to write the text itself.
  // With 99 characters, auto_generate_text is sent and the sample is dropped.
  if (sn >= 100 && sn <= 1000) {
    body["text"] = s;
  } else {
    body["auto_generate_text"] = true;
  }
  std::string b = json::Dump(body);
  auto reply = TRY(request(ctx, "POST", "/v1/text-to-voice/design", &b, "application/json"));
  auto j = json::Parse(reply);
  if (!j || !j->is_object() || !j->contains("previews") || !(*j)["previews"].is_array()) {
    return Error("unexpected ElevenLabs response: " +
                 (j ? std::string("no previews list") : j.error().message()));
  }
  std::vector<Preview> out;
  for (const auto& p : (*j)["previews"]) {
    if (!p.is_object()) continue;
    std::string id = JStr(p, "generated_voice_id");
    std::string audio = JStr(p, "audio_base_64");
    // Decoded only to check that it is valid Base64; the encoded text itself goes into the data
    // URL.
    if (!ValidVoiceID(id) || !encoding::Base64Decode(audio)) continue;
    double dur = 0;
    if (auto it = p.find("duration_secs"); it != p.end() && it->is_number())
      dur = it->get<double>();
    out.push_back({id, "data:audio/mpeg;base64," + audio, dur});
  }
  // Also reached when every entry was skipped above, so success means at least one playable
  // preview.
  if (out.empty()) return Error("ElevenLabs returned no previews");
  return out;
}

Result<Voice> Eleven::SaveDesigned(const Context& ctx, std::string_view name,
                                   std::string_view description, std::string_view generated_id) {
  std::string n(TrimSpace(name));
  // size() counts bytes, while the description below is counted in characters: a name of 21
  // three-byte characters is 63 bytes and is refused.
  if (n.empty() || n.size() > 60) return Error("voice name must be 1-60 characters");
  std::string d(TrimSpace(description));
  size_t dn = utf8::RuneCount(d);
  if (dn < 20 || dn > 1000) return Error("description must be 20 to 1000 characters");
  if (!ValidVoiceID(generated_id)) return Error("invalid preview id");
  Json body = {{"voice_name", n},
               {"voice_description", d},
               {"generated_voice_id", generated_id},
               {"labels", {{"created_by", "ardun"}}}};
  std::string b = json::Dump(body);
  auto reply = TRY(request(ctx, "POST", "/v1/text-to-voice", &b, "application/json"));
  auto j = json::Parse(reply);
  // Checked with the same rule as in Speak, so the id of a returned voice can be used there
  // directly.
  if (!j || !j->is_object() || !ValidVoiceID(JStr(*j, "voice_id"))) {
    return Error("unexpected ElevenLabs response");
  }
  Voice v;
  v.id = JStr(*j, "voice_id");
  v.name = Cut(JStr(*j, "name"), 80);
  v.category = "generated";
  return v;
}

// Only a failed request or unparsable JSON is an error. Missing fields, or a reply that is not an
// object, leave the defaults of an empty tier and zero counts.
Result<Usage> Eleven::GetUsage(const Context& ctx) {
  auto reply = TRY(request(ctx, "GET", "/v1/user/subscription", nullptr, "application/json"));
  auto j = json::Parse(reply);
  if (!j) return j.error();
  Usage u;
  if (!j->is_object()) return u;
  u.tier = Cut(JStr(*j, "tier"), 30);
  if (auto it = j->find("character_count"); it != j->end() && it->is_number())
    u.used = it->get<long long>();
  if (auto it = j->find("character_limit"); it != j->end() && it->is_number())
    u.limit = it->get<long long>();
  return u;
}

// ---- OpenAI ----

OpenAI::OpenAI(std::function<std::string()> key, std::string base)
    : key_(std::move(key)), base_(std::move(base)) {}

bool OpenAI::HasKey() const { return key_ && !key_().empty(); }

Result<std::string> OpenAI::Speak(const Context& ctx, std::string_view voice,
                                  std::string_view model, std::string_view text,
                                  std::string_view style, double speed) {
  // The key is checked before the text and the cache, so, unlike Eleven::Speak, this returns no
  // cached clip without a key.
  std::string key = key_ ? key_() : "";
  if (key.empty()) {
    return Error(
        "add your OpenAI API key in Settings > Models (or a speech key in Settings > Voice)");
  }
  std::string t(TrimSpace(text));
  if (t.empty()) return Error("nothing to say");
  if (utf8::RuneCount(t) > kMaxSpeech) {
    return Error("text too long for one request (max " + std::to_string(kMaxSpeech) +
                 " characters)");
  }
  std::string v(voice), m(model);
  // The match is exact and case-sensitive, so "Echo" also becomes "nova".
  if (std::find(kOpenAIVoices.begin(), kOpenAIVoices.end(), v) == kOpenAIVoices.end()) v = "nova";
  if (std::find(kOpenAIModels.begin(), kOpenAIModels.end(), m) == kOpenAIModels.end()) {
    m = "gpt-4o-mini-tts";
  }
  // An out-of-range speed is reset, not clamped: 2.5 becomes 1, while 0.5 and 2 themselves are
  // accepted.
  if (speed < 0.5 || speed > 2) speed = 1;
  std::string st(utf8::CutRunes(TrimSpace(style), 500));
  Json body = {
      {"model", m}, {"voice", v}, {"input", t}, {"speed", speed}, {"response_format", "mp3"}};
  // The other models are sent no instructions, though st still takes part in the cache key.
  if (!st.empty() && m == "gpt-4o-mini-tts") body["instructions"] = st;
  // Built from the adjusted values, so an unknown voice shares its clip with "nova". Any new
  // setting that changes the sound must be added here, or stale clips would be returned.
  std::string ck = CacheKey({"openai", v, m, t, st, Num(speed)});
  if (auto hit = cache_.Get(ck)) return *hit;
  auto resp =
      providers::Do(ctx, "POST", Trimmed(base_, kOpenAIBase) + "/audio/speech",
                    {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + key}},
                    providers::RequestBody::Raw(json::Dump(body)));
  if (!resp) {
    const Error& e = resp.error();
    if (e.Is(ErrorKind::kHTTP)) return OpenAIError(e.status(), e.body(), key);
    if (e.Is(ErrorKind::kCanceled) || e.Is(ErrorKind::kDeadlineExceeded)) return e;
    return Error("OpenAI unreachable (are you online?): " + StripKey(e.message(), key));
  }
  auto clip = (*resp)->ReadAll(kMaxBody);
  if (!clip) return Error(StripKey(clip.error().message(), key));
  if (clip->size() < 64) return Error("OpenAI returned no audio");
  cache_.Put(ck, *clip);
  return *clip;
}

}  // namespace ardun::tts
