/*
 * Chooses among listed model names and sorts failed calls into classes, by running fixed tables of
 * regular expressions over names and response bodies. For a choice, the names are trimmed,
 * filtered to those fit for chat or for images, and matched against a preference list whose order
 * is the ranking. For a failure, the HTTP status and the body text together settle the class, and
 * the test for a missing model first rules out a refusal of images. The tables are built on first
 * use and only read afterwards, so threads share them without a lock.
 */
#include "providers/model_choice.h"

#include <re2/re2.h>

#include <charconv>
#include <cstdint>
#include <limits>
#include <memory>
#include <span>
#include <utility>

#include "base/json.h"
#include "base/text.h"
#include "providers/provider.h"
#include "providers/vision.h"

namespace ardun::providers {

namespace {

using Patterns = std::vector<std::shared_ptr<const RE2>>;

// RE2 objects can't be copied, so the lists hold shared pointers, which the braced tables below
// can copy freely.
Patterns Compile(std::initializer_list<const char*> patterns) {
  Patterns out;
  out.reserve(patterns.size());
  for (const char* p : patterns) out.push_back(std::make_shared<const RE2>(p));
  return out;
}

// Preferred chat models per provider, best first. Case-sensitive unless the
// pattern says otherwise.
const Patterns* ChatPreferences(std::string_view provider_id) {
  // Allocated once and not deleted, so the returned pointer stays valid until the process ends.
  // The order inside a list matters: for "openai" gpt-5-mini is taken before gpt-5, and a broad
  // last pattern such as "^gemini-" catches what the narrower ones missed.
  static const auto* table = new std::vector<std::pair<std::string_view, Patterns>>{
      {"openai", Compile({R"(^gpt-\d+(\.\d+)*-mini$)", R"(^gpt-\d+(\.\d+)*$)",
                          R"(^gpt-\d+(\.\d+)*-[a-z]+$)", R"(^o\d+(-mini)?$)", R"(^gpt-4o-mini$)"})},
      {"anthropic", Compile({R"(^claude-sonnet-[\d.-]+$)", R"(^claude-[a-z]+-sonnet)",
                             R"(^claude-sonnet)", R"(^claude-haiku)", R"(^claude-)"})},
      {"google", Compile({R"(^gemini-flash-latest$)", R"(^gemini-[\d.]+-flash$)",
                          R"(^gemini-[\d.]+-flash)", R"(^gemini-pro-latest$)", R"(^gemini-)"})},
      {"deepseek", Compile({R"(^deepseek-chat$)", R"(^deepseek-v)", R"(^deepseek-)"})},
      {"qwen", Compile({R"(^qwen-plus$)", R"(^qwen-plus-latest$)", R"(^qwen\d*(\.\d+)?-plus)",
                        R"(^qwen-max$)", R"(^qwen-turbo$)", R"(^qwen)"})},
      {"moonshot", Compile({R"(^kimi-latest$)", R"(^kimi-k\d+(\.\d+)*$)", R"(^kimi-)",
                            R"(^moonshot-v1-auto$)", R"(^moonshot-)"})},
      {"mistral", Compile({R"(^mistral-medium-latest$)", R"(^mistral-small-latest$)",
                           R"(^mistral-large-latest$)", R"(^mistral-)"})},
      {"groq", Compile({R"(^openai/gpt-oss-120b$)", R"(^llama-3\.3-70b-versatile$)",
                        R"(^meta-llama/llama-4)", R"(^llama)", R"(^qwen)", R"(^openai/)"})},
      {"openrouter", Compile({R"(^openrouter/auto$)"})},
      {"hermes", Compile({R"((?i)^hermes-\d+(\.\d+)*-\d+b$)", R"((?i)hermes)"})},
      {"xai", Compile({R"(^grok-4$)", R"(^grok-4)", R"(^grok-\d+)", R"(^grok)"})},
      {"together",
       Compile({R"((?i)llama-4)", R"((?i)llama-3\.3)", R"((?i)qwen)", R"((?i)deepseek)"})},
      {"fireworks",
       Compile({R"((?i)llama-v3p3)", R"((?i)llama-v3p1)", R"((?i)qwen)", R"((?i)deepseek)"})},
      {"cerebras", Compile({R"((?i)llama-3\.3)", R"((?i)llama)", R"((?i)qwen)"})},
      {"perplexity", Compile({R"(^sonar-pro$)", R"(^sonar$)", R"(^sonar)"})},
      {"zhipu", Compile({R"(^glm-4\.6$)", R"(^glm-4\.5)", R"(^glm-4)", R"(^glm)"})},
  };
  for (const auto& [id, patterns] : *table) {
    if (id == provider_id) return &patterns;
  }
  // An id without a list, such as "ollama", leaves PickModel with the first chat model.
  return nullptr;
}

const RE2& NonChat() {
  // Matched anywhere in the name, so "embed" drops text-embedding-3-small, while the alternatives
  // with "$" need the end: "-pro$" drops gemini-2.5-pro, and "-\d{8}$" drops
  // claude-3-5-haiku-20241022. The pieces join into one pattern, so the "|" that closes a piece
  // must stay or two words would fuse.
  static const RE2 re(
      R"((?i)(embed|whisper|tts|audio|realtime|transcri|moderation|dall-e|image|vision-preview|)"
      R"(search|similarity|rerank|guard|:batch|-\d{4}-\d{2}-\d{2}$|-\d{8}$|instruct$|babbage|)"
      R"(davinci|codex|computer-use|deep-research|-pro$|-max-preview|ocr|veo|imagen|sora|lyria|)"
      R"(nano-banana|aqa|learnlm|gemma|tuning|live))");
  return re;
}

// A service's words for a model it does not have: the word "model" alone is
// no sign (a context length or a permission named after models is not), it
// must be said to be missing, unknown, invalid or gone.
const RE2& ModelErrorRE() {
  // The gaps exclude full stops and line breaks, which keeps "model" and the complaint in one
  // sentence. "The model `gpt-9` does not exist" matches; "This model's maximum context length is
  // 8192 tokens" doesn't, as no word for missing follows. The last alternative takes the reverse
  // order, as in "not found: model x".
  static const RE2 re(
      R"((?i)(model_not_found|no such model|(unknown|invalid|unsupported|nonexistent) model|)"
      R"(not a valid model|\bmodels?\b[^.\n]{0,60}?\b(not found|does not exist|not exist|is not )"
      R"(available|unavailable|no longer (available|supported|exists)|deprecated|retired|)"
      R"(decommissioned|discontinued|is not supported|invalid)|(does not exist|not found|)"
      R"(deprecated|retired|decommissioned)[^.\n]{0,30}?\bmodel))");
  return re;
}

// The code and type a service gave its error ("error.code", "error.type",
// "error.status", or the same keys at the top), lower case; empty when the
// body is no JSON object.
std::vector<std::string> ErrorCodes(const std::string& body) {
  std::vector<std::string> out;
  // Parsing without exceptions: a plain text body gives a discarded value, which is no object, so
  // the result is empty.
  Json j = Json::parse(body, nullptr, false);
  if (!j.is_object()) return out;
  auto collect = [&out](const Json& o) {
    for (const char* key : {"code", "type", "status"}) {
      auto it = o.find(key);
      // Numbers and nulls are skipped: {"code":404,"status":"NOT_FOUND"} yields just "not_found".
      if (it != o.end() && it->is_string()) out.push_back(text::AsciiLower(it->get<std::string>()));
    }
  };
  collect(j);
  if (auto it = j.find("error"); it != j.end() && it->is_object()) collect(*it);
  return out;
}

// Codes that say only what kind of request failed, not why.
bool GenericCode(std::string_view code) {
  // Compared exactly, so it relies on the lower case from ErrorCodes. A code that isn't listed
  // here counts as specific, and IsModelError then answers no unless it is "model_not_found".
  return code == "invalid_request_error" || code == "invalid_request" || code == "bad_request" ||
         code == "invalid_argument" || code == "failed_precondition" || code == "api_error" ||
         code == "error" || code == "not_found" || code == "not_found_error";
}

const RE2& ParamErrorRE() {
  static const RE2 re(R"((?i)(temperature|top_p|unsupported (value|parameter)|max_tokens))");
  return re;
}

const RE2& VisionErrorRE() {
  // "image_url is only supported by certain models" matches through its first words. The dot
  // doesn't match a line break, so the ".*" parts stay within one line.
  static const RE2 re(
      R"((?i)(multimodal|image[_ ]?url|image input|does not support.*(image|vision|multimodal)|)"
      R"((image|vision|multimodal).*(not supported|unsupported)|unsupported (image|vision|content)))");
  return re;
}

const Patterns& VisionPreferences() {
  // "^gemma3:4b" must stand before "^gemma3", which matches the same names and more. Patterns
  // without "^" also accept an owner in front, as in "qwen/qwen2.5-vl-7b".
  static const auto* list = new Patterns(Compile({
      "(?i)^moondream",
      "(?i)^llava",
      "(?i)^gemma3:4b",
      "(?i)^gemma3",
      R"((?i)qwen2\.5vl)",
      R"((?i)qwen2\.5-vl)",
      "(?i)qwen3-vl",
      "(?i)minicpm-v",
      R"((?i)llama3\.2-vision)",
      "(?i)pixtral",
      "(?i)gpt-4o-mini",
      "(?i)gemini",
  }));
  return *list;
}

bool Search(const RE2& re, std::string_view text) { return RE2::PartialMatch(text, re); }

bool IsChatModel(std::string_view name) {
  // sonar-pro ends in "-pro" and would be lost to NonChat without the exception for its prefix.
  return !Search(NonChat(), name) || name == "openrouter/auto" || name.starts_with("sonar");
}

// Trimmed, without "models/", empty names dropped; order kept.
std::vector<std::string_view> Clean(const std::vector<std::string>& models) {
  // The views refer to the caller's strings, so `models` must outlive them; the pick functions
  // copy the winner into a new string.
  std::vector<std::string_view> out;
  out.reserve(models.size());
  for (const auto& m : models) {
    // Trimming comes first because the prefix is looked for at the very start. The empty check
    // comes last, so a bare "models/" is dropped too.
    std::string_view name = StripModelsPrefix(text::TrimSpace(m));
    if (!name.empty()) out.push_back(name);
  }
  return out;
}

// The newest name that `re` matches (the earliest of equals), or "".
std::string_view NewestMatch(const RE2& re, std::span<const std::string_view> names) {
  std::string_view best;
  bool found = false;
  for (auto name : names) {
    if (!Search(re, name)) continue;
    // The first match is taken without a comparison: newer("sonar", "") is false, since neither
    // has a number and the shorter name wins. Later ones must be strictly newer, which keeps the
    // earliest of equals.
    if (!found || newer(name, best)) best = name;
    found = true;
  }
  return best;
}

}  // namespace

std::string_view StripModelsPrefix(std::string_view name) {
  constexpr std::string_view kPrefix = "models/";
  if (name.size() >= kPrefix.size() && name.starts_with(kPrefix))
    name.remove_prefix(kPrefix.size());
  return name;
}

bool ContainsModel(const std::vector<std::string>& models, std::string_view model) {
  for (const auto& m : models) {
    // Just the listed side loses its prefix: "models/x" in the list matches "x" but not
    // "models/x".
    if (StripModelsPrefix(m) == model) return true;
  }
  return false;
}

std::vector<int64_t> versionKey(std::string_view name) {
  std::vector<int64_t> key;
  size_t i = 0;
  while (i < name.size()) {
    if (name[i] < '0' || name[i] > '9') {
      ++i;
      continue;
    }
    size_t j = i;
    while (j < name.size() && name[j] >= '0' && name[j] <= '9') ++j;
    int64_t v = 0;
    // On overflow from_chars leaves v at 0, which would rank the longest number as the oldest.
    if (std::from_chars(name.data() + i, name.data() + j, v).ec == std::errc::result_out_of_range) {
      v = std::numeric_limits<int64_t>::max();
    }
    key.push_back(v);
    i = j;
  }
  return key;
}

bool newer(std::string_view a, std::string_view b) {
  auto ka = versionKey(a);
  auto kb = versionKey(b);
  for (size_t i = 0; i < ka.size() && i < kb.size(); ++i) {
    // gpt-5-mini with {5} beats gpt-4.1-mini with {4, 1}, although its key is shorter.
    if (ka[i] != kb[i]) return ka[i] > kb[i];
  }
  if (ka.size() != kb.size()) return ka.size() > kb.size();
  // Strict, so two names with equal keys and equal lengths are newer in neither direction.
  return a.size() < b.size();
}

std::string PickModel(std::string_view provider_id, const std::vector<std::string>& models) {
  std::vector<std::string_view> cleaned = Clean(models);
  if (cleaned.empty()) return "";
  std::vector<std::string_view> chat;
  chat.reserve(cleaned.size());
  for (auto name : cleaned) {
    if (IsChatModel(name)) chat.push_back(name);
  }
  if (const Patterns* prefs = ChatPreferences(provider_id)) {
    // With gpt-4.1-mini, gpt-5-mini and gpt-5 the first pattern fits two names, the newer
    // gpt-5-mini is returned, and gpt-5 isn't looked at. An empty result can only mean no match,
    // since Clean drops empty names.
    for (const auto& re : *prefs) {
      std::string_view best = NewestMatch(*re, chat);
      if (!best.empty()) return std::string(best);
    }
  }
  // With just gemini-2.5-pro and gemini-1.5-pro no name passes as a chat model, so the first
  // cleaned name is returned.
  return std::string(chat.empty() ? cleaned.front() : chat.front());
}

std::string PickVisionModel(const std::vector<std::string>& models) {
  std::vector<std::string_view> seeing;
  for (auto name : Clean(models)) {
    if (SeesImages(name)) seeing.push_back(name);
  }
  if (seeing.empty()) return "";
  // Patterns form the outer loop, so preference beats list order. Within one pattern the first
  // listed name wins; versions aren't compared here.
  for (const auto& re : VisionPreferences()) {
    for (auto name : seeing) {
      if (Search(*re, name)) return std::string(name);
    }
  }
  return std::string(seeing.front());
}

bool IsVisionError(const Error& err) {
  if (!err.Is(ErrorKind::kHTTP)) return false;
  switch (err.status()) {
    case 400:
    case 404:
    case 415:
    case 422:
      return Search(VisionErrorRE(), err.body());
    default:
      return false;
  }
}

bool IsModelError(const Error& err) {
  // Without this check a 404 saying "model does not support image input" would count as a missing
  // model below.
  if (IsVisionError(err) || !err.Is(ErrorKind::kHTTP)) return false;
  // The service's own code first: "model_not_found" settles it, and a code
  // naming another failure (a context too long, a missing permission) rules
  // the model out whatever the message says.
  for (const std::string& code : ErrorCodes(err.body())) {
    if (code == "model_not_found") return true;
    if (!GenericCode(code)) return false;
  }
  switch (err.status()) {
    case 404:
      // Reached when no specific code was given; the status is then enough, even with a body like
      // "nothing here".
      return true;
    case 400:
    case 403:
    case 410:
    case 422:
      return Search(ModelErrorRE(), err.body());
    default:
      return false;
  }
}

bool IsParamError(const Error& err) {
  // The other classes aren't consulted, so a body may satisfy this test and IsModelError at once.
  return err.Is(ErrorKind::kHTTP) && err.status() == 400 && Search(ParamErrorRE(), err.body());
}

bool IsTransient(const Error& err) {
  if (err.Is(ErrorKind::kHTTP)) {
    switch (err.status()) {
      case 429:
      case 500:
      case 502:
      case 503:
      case 504:
      case 529:  // an overloaded service (the Messages API's own status)
        return true;
      default:
        return false;
    }
  }
  // Another try would go against a caller that gave up or whose time has run out.
  if (IsCanceled(err) || IsDeadlineExceeded(err)) return false;
  if (IsNotConfigured(err) || IsNotSupported(err)) return false;
  return true;
}

std::string Friendly(std::string_view label, const Error& err) {
  std::string l(label);
  if (err.Is(ErrorKind::kHTTP)) {
    const int status = err.status();
    const std::string body = text::AsciiLower(err.body());
    if (status == 401 || (status == 400 && body.find("api key") != std::string::npos)) {
      return l + " rejected the API key. Check it in Settings → AI models.";
    }
    // Must precede the plain 429 below, which would tell a user without quota to try again in a
    // moment.
    if (status == 402 || (status == 429 && body.find("quota") != std::string::npos)) {
      return l + " says the account has no credit or quota left.";
    }
    if (status == 429) return l + " is rate-limiting requests. Try again in a moment.";
    if (status == 403) {
      return l + " refused access (403). The key may not have permission for this model.";
    }
    if (status < 500) return l + ": " + err.message();
    return l + " is having problems right now (" + std::to_string(status) + ").";
  }
  if (IsNotConfigured(err)) return l + " isn't set up yet. Add a key in Settings → AI models.";
  if (IsUnreachable(err)) {
    return "Couldn't reach " + l +
           ". Check your internet connection (or that the local server is running).";
  }
  return l + ": " + err.message();
}

bool IsUnreachable(const Error& err) {
  // A status proves the service answered, so a 504 that mentions "timeout" isn't unreachable.
  if (err.Is(ErrorKind::kHTTP) || IsNotConfigured(err)) return false;
  const std::string& msg = err.message();
  for (std::string_view marker : {"no such host", "dial tcp", "timeout"}) {
    if (msg.find(marker) != std::string::npos) return true;
  }
  return false;
}

std::string NotRunning(std::string_view label, std::string_view address) {
  return std::string(label) + " isn't running at " + std::string(address) +
         ". Start its server there, then press Check again.";
}

std::string CutOffReason(std::string_view label, const Error& err) {
  std::string_view text = err.message();
  if (err.Is(ErrorKind::kHTTP)) {
    // Error::HTTP spells its text "HTTP <status>: <the service's message>".
    const std::string prefix = "HTTP " + std::to_string(err.status()) + ": ";
    // A wrapped error such as "chat: HTTP 503: ..." doesn't start with the prefix and is shown
    // whole.
    if (text.starts_with(prefix)) text.remove_prefix(prefix.size());
  }
  // Trimming has to follow the cut: the prefix ends in a space, and "HTTP 500: " with a blank
  // message would lose that space and no longer match.
  text = text::TrimSpace(text);
  if (text.empty()) return std::string(label) + " stopped without saying why";
  return std::string(label) + ": " + std::string(text);
}

}  // namespace ardun::providers
