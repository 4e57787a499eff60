// Picture and short-video generation through outside services, paid with the
// user's own provider keys: the OpenAI images API, the Gemini API (pictures
// through generateContent; videos through its interactions endpoint and its
// file store) and OpenRouter chat completions with image output.
//
// The clients keep no state and know no keys: the caller hands them a `Keys`
// value that answers, per provider id ("openai", "google", "openrouter"), the
// API key and base URL and, optionally, the provider's model list. Every
// request goes over the shared HTTP client (`providers::Do`), with its time
// limits; the caller's context bounds the whole call and cuts the pause
// between video polls short.
//
// Every reply is read under a cap. Downloads (a picture fetched by URL, the
// finished video) are streamed into a new owner-only file in `Keys::TempDir`
// when one is given, so a large video is never held whole in memory; pictures
// that arrive inside a JSON reply come back as bytes.
//
// All functions are safe to call from several threads at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ardun::studio {

// Bytes read from a reply at most.
inline constexpr size_t kImageCap = 64u << 20;           // picture replies, a picture by URL
inline constexpr size_t kVideoReplyCap = 200u << 20;     // the video generation reply
inline constexpr size_t kFileStateCap = 1u << 20;        // a video file's state
inline constexpr size_t kVideoDownloadCap = 500u << 20;  // the video download

// Polls of a video file's state, and the pause between two of them.
inline constexpr int kMaxPolls = 120;
inline constexpr std::chrono::seconds kPollPause{5};

// The Gemini API's public root, used when the "google" provider has no base URL.
inline constexpr std::string_view kGeminiBase = "https://generativelanguage.googleapis.com/v1beta";

// Longest prompt, in bytes.
inline constexpr size_t kMaxPrompt = 4000;

// One provider's key as `Keys::Key` answers it. `ok` is false when the
// provider cannot be used (not configured, disabled or without a key).
struct ProviderKey {
  std::string APIKey;
  std::string BaseURL;  // may be empty
  bool ok = false;
};

// What the caller supplies.
struct Keys {
  // REQUIRED. The key and base URL of a provider id.
  std::function<ProviderKey(std::string_view provider)> Key;
  // Optional: the provider's model ids. Absent, failing or empty means every
  // choice falls back to its default model.
  std::function<Result<std::vector<std::string>>(const Context& ctx, std::string_view provider)>
      Models;
  // The Gemini root when the "google" key carries no base URL.
  std::string GeminiBase = std::string(kGeminiBase);
  // Folder for downloaded files (created by the caller); empty: downloads are
  // returned as bytes.
  std::string TempDir;
  // The pause between two video polls: false (and the context's error) when
  // `ctx` ended first. Empty: Context::WaitFor. Tests replace it so that no
  // test really waits.
  std::function<bool(const Context& ctx, std::chrono::seconds d)> Wait;
};

// A generated picture or video: its media type, the model id sent to the
// service, and either `Bytes` or, for a download into `Keys::TempDir`, the
// path of that file in `File` (the caller moves or removes it).
struct Media {
  std::string MediaType;
  std::string Bytes;
  std::string File;
  std::string Model;
};

// A picture from `prompt` (trimmed; 1 to 4000 bytes). `provider` is one
// provider id, or empty to try "openai", "google" and "openrouter" in this
// order; the first success wins, and when all fail the last failure is
// returned as "<provider>: <failure>". `size` is "square", "portrait" or
// "landscape" (anything else counts as square).
Result<Media> Image(const Context& ctx, const Keys& keys, std::string_view provider,
                    std::string_view prompt, std::string_view size);

// A short video from `prompt` through the Gemini interactions endpoint;
// `aspect` is "9:16", anything else "16:9". A video delivered by file URI is
// polled up to kMaxPolls times, kPollPause apart, and then downloaded.
Result<Media> Video(const Context& ctx, const Keys& keys, std::string_view prompt,
                    std::string_view aspect);

// Model choice: for each pattern (RE2, matched anywhere) in order, the
// greatest id in byte order that it matches; ids are compared and returned
// without a leading "models/". The first pattern with a match decides; none
// gives "".
std::string pick(const std::vector<std::string>& ids, const std::vector<std::string>& patterns);

// The patterns of each purpose, in order.
const std::vector<std::string>& OpenAIImagePatterns();
const std::vector<std::string>& GeminiImagePatterns();
const std::vector<std::string>& OpenRouterImagePatterns();
const std::vector<std::string>& GeminiVideoPatterns();

}  // namespace ardun::studio
