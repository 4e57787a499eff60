// Cloud speech output: ElevenLabs (`Eleven`: speech, the account's voices,
// voice design, saving a designed voice, the character quota) and OpenAI's
// speech endpoint (`OpenAI`). Both go through the shared HTTP client and read
// their key anew for every request, so a key saved or removed takes effect on
// the next call. Each client keeps a small first-in-first-out cache of clips
// (at most 40 clips and 16 MiB; the newest is always kept). Errors never carry
// the key.
//
// Safe from any thread: the cache is guarded by the client's mutex; network
// exchanges run outside it, so two equal requests at once both reach the
// service and the first clip to arrive is the one kept.
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ardun::tts {

// Sent to ElevenLabs with every speech request.
struct VoiceSettings {
  double stability = 0.5;
  double similarity_boost = 0.75;
  double style = 0;
  bool use_speaker_boost = true;
  double speed = 1;
};

// One ElevenLabs voice.
struct Voice {
  std::string id, name, category, description, preview_url;
  std::map<std::string, std::string> labels;
};

// One designed-voice sample; `audio` is a "data:audio/mpeg;base64," URL.
struct Preview {
  std::string generated_voice_id;
  std::string audio;
  double duration = 0;
};

// The ElevenLabs character quota.
struct Usage {
  std::string tier;
  long long used = 0;
  long long limit = 0;
};

// The four ElevenLabs models offered to the page, the default first.
std::span<const std::string_view> ElevenModels();
// The 11 OpenAI voices (default "nova") and 3 speech models (default
// "gpt-4o-mini-tts").
std::span<const std::string_view> OpenAIVoices();
std::span<const std::string_view> OpenAIModels();
// 1..64 ASCII letters, digits, "_" or "-".
bool ValidVoiceID(std::string_view id);

// The first clips by cache key, oldest dropped first beyond 40 clips or 16 MiB.
class ClipCache {
 public:
  std::optional<std::string> Get(const std::string& key);
  // A key already present keeps its first clip.
  void Put(const std::string& key, std::string clip);
  size_t size();

 private:
  std::mutex mu_;  // guards every field below
  std::unordered_map<std::string, std::string> clips_;
  std::deque<std::string> order_;
  size_t bytes_ = 0;
};

class Eleven {
 public:
  // `key` returns the current key ("" for none); `base` is the API root
  // ("" for the public one), paths below start with "/v1/".
  Eleven(std::function<std::string()> key, std::string base = "");
  bool HasKey() const;
  // MP3 bytes of `text` (1..2500 characters).
  Result<std::string> Speak(const Context& ctx, std::string_view voice_id, std::string_view model,
                            std::string_view text, const VoiceSettings& vs);
  Result<std::vector<Voice>> Voices(const Context& ctx);
  Result<std::vector<Preview>> Design(const Context& ctx, std::string_view description,
                                      std::string_view sample);
  Result<Voice> SaveDesigned(const Context& ctx, std::string_view name,
                             std::string_view description, std::string_view generated_id);
  Result<Usage> GetUsage(const Context& ctx);

 private:
  Result<std::string> request(const Context& ctx, std::string_view method, std::string_view path,
                              const std::string* json_body, std::string_view accept);
  std::function<std::string()> key_;
  std::string base_;
  ClipCache cache_;
};

class OpenAI {
 public:
  // `key` returns the current key; `base` is the API root with its version
  // path ("" for the public one).
  OpenAI(std::function<std::string()> key, std::string base = "");
  bool HasKey() const;
  // MP3 bytes; unknown voices become "nova", unknown models
  // "gpt-4o-mini-tts", speeds outside 0.5..2 become 1.
  Result<std::string> Speak(const Context& ctx, std::string_view voice, std::string_view model,
                            std::string_view text, std::string_view style, double speed);

 private:
  std::function<std::string()> key_;
  std::string base_;
  ClipCache cache_;
};

}  // namespace ardun::tts
