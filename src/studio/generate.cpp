/*
 * Turns a text prompt into an image or a video through the HTTP API of a connected provider.
 * `Image` tries the providers in turn until one succeeds, while `Video` uses Google alone. Each
 * route picks a model from the provider's list with a fixed fallback, posts a JSON request and
 * digs the media out of the reply. Media embedded in the reply is decoded in memory; media behind
 * a link is fetched, into a file when a temporary folder is set. Google videos given by link are
 * polled until ready before that download.
 */
#include "studio/generate.h"

#include <fcntl.h>
#include <re2/re2.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "providers/http.h"

namespace ardun::studio {
namespace {

// The starting error of `Image`, so it surfaces only when no provider was attempted; a failed
// attempt replaces it.
constexpr std::string_view kNoProvider =
    "no connected provider can do this yet: add an OpenAI, Google Gemini or OpenRouter key in "
    "Settings → AI models";
constexpr std::string_view kTooLarge = "the file is larger than Ardun can download";

// The text member `key` of an object, "" when absent or not text.
std::string Str(const Json& j, const char* key) {
  // Accepting any kind of value lets the reply parsers chain lookups without checking each level;
  // a reply of unexpected shape ends as empty text.
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// The array member `key` of an object; an empty array when absent.
const Json& Arr(const Json& j, const char* key) {
  static const Json kEmpty = Json::array();
  if (!j.is_object()) return kEmpty;
  auto it = j.find(key);
  return it != j.end() && it->is_array() ? *it : kEmpty;
}

// Like `Arr`, this returns a reference into `j`, so `j` must outlive it. The fallback is static
// because a reference to a local empty value would dangle.
const Json& Obj(const Json& j, const char* key) {
  static const Json kEmpty = Json::object();
  if (!j.is_object()) return kEmpty;
  auto it = j.find(key);
  return it != j.end() && it->is_object() ? *it : kEmpty;
}

// One segment of a URL path: unreserved characters and ":@&=+$" stay, the
// rest is percent-encoded, so a model id cannot add path parts or a query.
std::string PathEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  // Taken as unsigned because `std::isalnum` is undefined for negative values, and so that the
  // shift below gives an index from 0 to 15 for bytes above 127.
  for (unsigned char c : s) {
    if (std::isalnum(c) || std::strchr("-_.~:@&=+$", c) != nullptr) {
      out.push_back(static_cast<char>(c));
    } else {
      // A slash, byte 0x2F, becomes %2F: high half 2, low half 15.
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// POSTs `body` as JSON and decodes at most `cap` bytes of a 2xx reply into
// `out` (a longer reply is cut and so fails to decode).
Status postJSON(const Context& ctx, const std::string& url, const providers::Headers& headers,
                const Json& body, Json* out, size_t cap) {
  providers::Headers h = headers;
  h["Content-Type"] = "application/json";
  auto resp = TRY(providers::Do(ctx, "POST", url, h, providers::RequestBody::JSON(body)));
  std::string raw = TRY(resp->ReadAll(cap));
  // `out` is assigned only after a successful parse, so a failure leaves the caller's value as it
  // was.
  auto parsed = providers::ParseJSON(raw);
  if (!parsed) return parsed.error().Wrap("decode response: %w");
  *out = std::move(*parsed);
  return Ok();
}

// A fresh owner-only file in `dir` for one download.
Result<std::pair<int, std::string>> NewDownloadFile(const std::string& dir) {
  // O_EXCL makes `open` fail if the name exists, so an existing file is never overwritten. Only
  // that clash is retried with a new random name; another error, such as a missing folder, would
  // recur and is returned at once. On success the caller owns both the descriptor and the file.
  for (int attempt = 0; attempt < 8; ++attempt) {
    std::string path = dir + "/.download-" + crypto::RandomHex(8);
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return std::make_pair(fd, path);
    if (errno != EEXIST) return Error(std::string("create download file: ") + std::strerror(errno));
  }
  return Error("create download file: name taken");
}

// `bytes` and `file` are never both filled; which one is used depends on whether a folder was
// passed to `getBytes`.
struct Fetched {
  std::string bytes;  // when no folder was given
  std::string file;   // the download's path otherwise
  std::string content_type;
};

// GETs `url` and reads at most `cap` bytes of a 2xx reply, into a new file in
// `dir` when it is not empty. More than `cap` bytes fail and leave no file.
Result<Fetched> getBytes(const Context& ctx, const std::string& url,
                         const providers::Headers& headers, size_t cap,
                         const std::string& dir = "") {
  auto resp = TRY(providers::Do(ctx, "GET", url, headers, providers::RequestBody()));
  Fetched out;
  out.content_type = resp->Header("Content-Type");
  int fd = -1;
  if (!dir.empty()) {
    // Created only after the request has succeeded, so a failed request leaves no file to remove.
    auto f = TRY(NewDownloadFile(dir));
    fd = f.first;
    out.file = f.second;
  }
  // For errors while the file is still open: closes it and deletes the partial download. In memory
  // mode there is nothing to undo.
  auto fail = [&](Error e) -> Result<Fetched> {
    if (fd >= 0) {
      ::close(fd);
      ::unlink(out.file.c_str());
    }
    return e;
  };
  std::string buf(64 << 10, '\0');
  size_t total = 0;
  for (;;) {
    auto n = resp->Read(buf.data(), buf.size());
    if (!n) return fail(n.error());
    if (*n == 0) break;
    total += *n;
    // Checked before the block is stored, so no more than `cap` bytes are ever kept. With a cap of
    // 100, a total of 100 passes and 101 fails.
    if (total > cap) return fail(Error(std::string(kTooLarge)));
    if (fd < 0) {
      out.bytes.append(buf.data(), *n);
      continue;
    }
    // `write` may accept only part of a block: if 40000 of 65536 bytes go out, the next round
    // sends the remaining 25536. A call interrupted by a signal is repeated from the same offset.
    for (size_t off = 0; off < *n;) {
      ssize_t w = ::write(fd, buf.data() + off, *n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) return fail(Error(std::string("write download: ") + std::strerror(errno)));
      off += static_cast<size_t>(w);
    }
  }
  // Some file systems report a failed write only at close, so the path is not handed on before
  // this succeeds. `fail` is not used here because it would close the descriptor a second time,
  // and by then another thread may have been given the same number.
  if (fd >= 0 && ::close(fd) != 0) {
    fd = -1;
    ::unlink(out.file.c_str());
    return Error(std::string("write download: ") + std::strerror(errno));
  }
  return out;
}

// The list is only a help in choosing: a missing callback or a failed request gives an empty list,
// and `Choose` then uses its fallback instead of failing the generation.
std::vector<std::string> ModelList(const Context& ctx, const Keys& keys,
                                   std::string_view provider) {
  if (!keys.Models) return {};
  auto list = keys.Models(ctx, provider);
  if (!list) return {};
  return *list;
}

// The fallback also applies when the list arrived but no id in it matches.
std::string Choose(const Context& ctx, const Keys& keys, std::string_view provider,
                   const std::vector<std::string>& patterns, std::string_view fallback) {
  std::string m = pick(ModelList(ctx, keys, provider), patterns);
  return m.empty() ? std::string(fallback) : m;
}

// A base address stored with the key wins over the general one. The trailing slash is trimmed
// because callers append paths that begin with one.
std::string GeminiRoot(const Keys& keys, const ProviderKey& k) {
  return providers::TrimSlash(k.BaseURL.empty() ? keys.GeminiBase : k.BaseURL);
}

enum class Shape { kSquare, kPortrait, kLandscape };

// Unknown or empty sizes count as square, so a bad value is never an error.
Shape ShapeOf(std::string_view size) {
  if (size == "portrait") return Shape::kPortrait;
  if (size == "landscape") return Shape::kLandscape;
  return Shape::kSquare;
}

Result<Media> openaiImage(const Context& ctx, const Keys& keys, const ProviderKey& k,
                          const std::string& prompt, std::string_view size) {
  std::string model = Choose(ctx, keys, "openai", OpenAIImagePatterns(), "gpt-image-1");
  // The two model families take different sizes for the same shape, and the name prefix decides:
  // portrait is 1024x1792 for dall-e and 1024x1536 otherwise. Square is 1024x1024 for both.
  const bool dalle = model.starts_with("dall-e");
  std::string dims = "1024x1024";
  switch (ShapeOf(size)) {
    case Shape::kPortrait:
      dims = dalle ? "1024x1792" : "1024x1536";
      break;
    case Shape::kLandscape:
      dims = dalle ? "1792x1024" : "1536x1024";
      break;
    case Shape::kSquare:
      break;
  }
  Json body = {{"model", model}, {"prompt", prompt}, {"n", 1}, {"size", dims}};
  // Asks the dall-e models for the image inside the reply, which saves a second download.
  if (dalle) body["response_format"] = "b64_json";
  Json reply;
  TRY(postJSON(ctx, providers::TrimSlash(k.BaseURL) + "/images/generations",
               {{"Authorization", "Bearer " + k.APIKey}}, body, &reply, kImageCap));
  const Json& data = Arr(reply, "data");
  // Guards the `data[0]` accesses below, which need at least one element.
  if (data.empty()) return Error("no image returned");
  if (std::string b64 = Str(data[0], "b64_json"); !b64.empty()) {
    return Media{"image/png", TRY(encoding::Base64Decode(b64)), "", model};
  }
  // Sent without headers on purpose: the link comes from the reply and may point to another host,
  // which must not receive the API key.
  Fetched f = TRY(getBytes(ctx, Str(data[0], "url"), {}, kImageCap, keys.TempDir));
  return Media{f.content_type, std::move(f.bytes), std::move(f.file), model};
}

Result<Media> geminiImage(const Context& ctx, const Keys& keys, const ProviderKey& k,
                          const std::string& prompt, std::string_view size) {
  std::string model = Choose(ctx, keys, "google", GeminiImagePatterns(), "gemini-3.1-flash-image");
  std::string ratio = "1:1";
  if (ShapeOf(size) == Shape::kPortrait) ratio = "3:4";
  if (ShapeOf(size) == Shape::kLandscape) ratio = "16:9";
  Json body = {
      {"contents", Json::array({{{"role", "user"}, {"parts", Json::array({{{"text", prompt}}})}}})},
      {"generationConfig",
       {{"responseModalities", Json::array({"TEXT", "IMAGE"})},
        {"imageConfig", {{"aspectRatio", ratio}}}}}};
  Json reply;
  // The model id is escaped on its own, before the method suffix is added, so a slash within it
  // cannot change the path.
  TRY(postJSON(ctx, GeminiRoot(keys, k) + "/models/" + PathEscape(model) + ":generateContent",
               {{"x-goog-api-key", k.APIKey}}, body, &reply, kImageCap));
  // Collects text parts met before an image. If no image turns up, this text often says why, so it
  // goes into the error.
  std::string said;
  for (const Json& cand : Arr(reply, "candidates")) {
    for (const Json& part : Arr(Obj(cand, "content"), "parts")) {
      const Json& inline_data = Obj(part, "inlineData");
      if (std::string data = Str(inline_data, "data"); !data.empty()) {
        return Media{Str(inline_data, "mimeType"), TRY(encoding::Base64Decode(data)), "", model};
      }
      said += Str(part, "text");
    }
  }
  if (said.empty()) return Error("no image returned");
  // Shortened to 200 bytes without splitting a character; the ellipsis is added only if something
  // was cut.
  std::string shown(utf8::CutBytes(said, 200));
  if (shown.size() < said.size()) shown += "…";
  return Error("the model replied without an image: " + shown);
}

Result<Media> openrouterImage(const Context& ctx, const Keys& keys, const ProviderKey& k,
                              const std::string& prompt, std::string_view size) {
  std::string model =
      Choose(ctx, keys, "openrouter", OpenRouterImagePatterns(), "google/gemini-3.1-flash-image");
  std::string content = prompt;
  // This request has no size field, so the shape is put into words within the prompt; square adds
  // nothing.
  if (ShapeOf(size) == Shape::kPortrait) content += " (portrait orientation)";
  if (ShapeOf(size) == Shape::kLandscape) content += " (landscape orientation)";
  Json body = {{"model", model},
               {"modalities", Json::array({"image", "text"})},
               {"messages", Json::array({{{"role", "user"}, {"content", content}}})}};
  Json reply;
  TRY(postJSON(ctx, providers::TrimSlash(k.BaseURL) + "/chat/completions",
               {{"Authorization", "Bearer " + k.APIKey}}, body, &reply, kImageCap));
  for (const Json& choice : Arr(reply, "choices")) {
    for (const Json& img : Arr(Obj(choice, "message"), "images")) {
      providers::DataURL d = providers::SplitDataURL(Str(Obj(img, "image_url"), "url"));
      // An entry that is not a data URL is passed over, and a later one may still hold the image.
      // Bad base64 in an accepted entry, by contrast, ends the call with an error.
      if (!d.ok) continue;
      return Media{d.MediaType, TRY(encoding::Base64Decode(d.Data)), "", model};
    }
  }
  return Error("no image returned");
}

// Only the file id is taken from `uri`: one ending in `files/abc-1:download` gives `abc-1`. The
// addresses are rebuilt on `base`, so the API key goes to the configured service and not to
// whatever host the reply names.
Result<Media> waitFile(const Context& ctx, const Keys& keys, const ProviderKey& k,
                       const std::string& base, const std::string& uri, const std::string& model) {
  static const RE2 kFileID("files/([A-Za-z0-9_-]+)");
  std::string id;
  if (!RE2::PartialMatch(uri, kFileID, &id)) return Error("unexpected video URI");
  const providers::Headers headers = {{"x-goog-api-key", k.APIKey}};
  for (int poll = 0; poll < kMaxPolls; ++poll) {
    Fetched st = TRY(getBytes(ctx, base + "/files/" + id, headers, kFileStateCap));
    std::string state;
    // A status body that cannot be parsed leaves `state` empty and counts as not ready yet,
    // whereas a failed status request ends the wait through `TRY`.
    if (auto j = providers::ParseJSON(st.bytes)) state = Str(*j, "state");
    if (state == "ACTIVE") {
      Fetched f = TRY(getBytes(ctx, base + "/files/" + id + ":download?alt=media", headers,
                               kVideoDownloadCap, keys.TempDir));
      // Drops parameters, so `video/mp4; codecs=x` becomes `video/mp4`. Without a semicolon `find`
      // returns npos and the whole value is kept.
      std::string type(text::TrimSpace(f.content_type.substr(0, f.content_type.find(';'))));
      if (type.empty()) type = "video/mp4";
      return Media{type, std::move(f.bytes), std::move(f.file), model};
    }
    if (state == "FAILED") return Error("video generation failed");
    // `keys.Wait`, when set, replaces the real pause. Either one returning false ends the polling.
    bool waited = keys.Wait ? keys.Wait(ctx, kPollPause) : ctx.WaitFor(kPollPause);
    if (!waited) {
      Status err = ctx.Err();
      // `err` is true when the context reports no error; the wait was refused all the same, so
      // that case is reported as a cancellation.
      return err ? Error::Canceled() : err.error();
    }
  }
  return Error("video took too long");
}

}  // namespace

// Ordered from strict to loose for `pick`. The first pattern accepts `gpt-image-1.5` but not
// `gpt-image-1-mini`, which only the second one lets through, so a variant is chosen only when no
// plain version is listed.
const std::vector<std::string>& OpenAIImagePatterns() {
  static const std::vector<std::string> p = {R"(^gpt-image-\d+(\.\d+)?$)", "^gpt-image",
                                             "^dall-e-3$"};
  return p;
}
const std::vector<std::string>& GeminiImagePatterns() {
  static const std::vector<std::string> p = {R"(^gemini-[\d.]+-flash-image$)",
                                             "^gemini-.*flash.*image", "^gemini-.*image"};
  return p;
}
// Ids here carry a vendor prefix, so the anchors include it. The last pattern has no anchor and
// accepts any id containing "image".
const std::vector<std::string>& OpenRouterImagePatterns() {
  static const std::vector<std::string> p = {R"(^google/gemini-[\d.]+-flash-image$)",
                                             "^google/gemini-.*image", "^openai/gpt-.*image",
                                             "image"};
  return p;
}
const std::vector<std::string>& GeminiVideoPatterns() {
  static const std::vector<std::string> p = {R"(^gemini-omni-[\d.]+-flash$)", "^gemini-omni"};
  return p;
}

// The first pattern that matches anything decides, and later ones are not consulted even if they
// would match a greater id. Returns "" when nothing matches or either list is empty.
std::string pick(const std::vector<std::string>& ids, const std::vector<std::string>& patterns) {
  for (const std::string& pattern : patterns) {
    RE2 re(pattern);
    std::string best;
    bool found = false;
    for (std::string_view id : ids) {
      // The prefix has to go before matching because the patterns are anchored at the start; the
      // result is also without it, as the Gemini request path adds its own `/models/`.
      if (id.starts_with("models/")) id.remove_prefix(7);
      if (!RE2::PartialMatch(id, re)) continue;
      // Among matches the greatest in byte order wins, so `gpt-image-1.5` beats `gpt-image-1`
      // regardless of list order.
      if (!found || id > best) best = std::string(id);
      found = true;
    }
    if (found) return best;
  }
  return "";
}

Result<Media> Image(const Context& ctx, const Keys& keys, std::string_view provider,
                    std::string_view prompt, std::string_view size) {
  // Trimmed before the check, so a prompt of blanks is refused before any key is looked up or
  // request sent.
  const std::string p(text::TrimSpace(prompt));
  if (p.empty() || p.size() > kMaxPrompt) {
    return Error("describe the image (up to 4000 characters)");
  }
  std::vector<std::string> order = {"openai", "google", "openrouter"};
  // Naming a provider turns off the fallback to the others.
  if (!provider.empty()) order = {std::string(provider)};
  Error last{std::string(kNoProvider)};
  for (const std::string& id : order) {
    // An unknown name is skipped like a provider without a key, so asking for one ends with the
    // `kNoProvider` text.
    if (id != "openai" && id != "google" && id != "openrouter") continue;
    ProviderKey k = keys.Key(id);
    if (!k.ok) continue;
    Result<Media> r = id == "openai"   ? openaiImage(ctx, keys, k, p, size)
                      : id == "google" ? geminiImage(ctx, keys, k, p, size)
                                       : openrouterImage(ctx, keys, k, p, size);
    if (r) return r;
    // Each failure overwrites the one before, so the caller sees the last provider tried, for
    // example "google: no image returned". Providers skipped for lack of a key do not disturb an
    // earlier error.
    last = r.error().Wrap(id + ": %w");
  }
  return last;
}

Result<Media> Video(const Context& ctx, const Keys& keys, std::string_view prompt,
                    std::string_view aspect) {
  const std::string p(text::TrimSpace(prompt));
  if (p.empty() || p.size() > kMaxPrompt) {
    return Error("describe the video (up to 4000 characters)");
  }
  ProviderKey k = keys.Key("google");
  if (!k.ok) {
    return Error(
        "video needs a Google Gemini key (Settings → AI models). OpenAI's Sora API was shut down "
        "in September 2026");
  }
  std::string model = Choose(ctx, keys, "google", GeminiVideoPatterns(), "gemini-omni-1.1-flash");
  // Only an exact "9:16" gives portrait; all other values, including an empty one, give landscape.
  const std::string ratio = aspect == "9:16" ? "9:16" : "16:9";
  Json body = {
      {"model", model},
      {"input", p},
      {"store", false},
      {"response_format", {{"type", "video"}, {"aspect_ratio", ratio}, {"delivery", "uri"}}}};
  const std::string base = GeminiRoot(keys, k);
  Json reply;
  TRY(postJSON(ctx, base + "/interactions", {{"x-goog-api-key", k.APIKey}}, body, &reply,
               kVideoReplyCap));
  // The first video item with data or a link settles the call, and an item with neither is passed
  // over. Embedded data is preferred because it needs no polling, even though the request asks for
  // a link.
  for (const Json& step : Arr(reply, "steps")) {
    if (Str(step, "type") != "model_output") continue;
    for (const Json& item : Arr(step, "content")) {
      if (Str(item, "type") != "video") continue;
      if (std::string data = Str(item, "data"); !data.empty()) {
        std::string type = Str(item, "mime_type");
        if (type.empty()) type = "video/mp4";
        return Media{type, TRY(encoding::Base64Decode(data)), "", model};
      }
      if (std::string uri = Str(item, "uri"); !uri.empty()) {
        return waitFile(ctx, keys, k, base, uri, model);
      }
    }
  }
  return Error("no video returned (status " + Str(reply, "status") + ")");
}

}  // namespace ardun::studio
