#include "security/redact.h"

#include <re2/re2.h>

#include <array>
#include <memory>

#include "base/text.h"
#include "base/utf8.h"
#include "security/errors.h"

namespace ardun::security {
namespace {

struct Patterns {
  // Key and token formats, applied in order; each match becomes "[REDACTED]".
  std::vector<std::unique_ptr<RE2>> keys;
  std::unique_ptr<RE2> bearer;      // becomes "Bearer [REDACTED]"
  std::unique_ptr<RE2> assignment;  // keeps group 1, the key word and separator
  std::unique_ptr<RE2> id;
};

const Patterns& P() {
  static const Patterns* p = [] {
    auto* out = new Patterns;
    static constexpr const char* kKeys[] = {
        // The "sk-" family starts at a word boundary so that hyphenated words
        // ("task-", "risk-", "disk-") are never taken for keys.
        R"(\bsk-ant-[A-Za-z0-9_\-]{16,})",        // Anthropic
        R"(\bsk-or-v1-[A-Za-z0-9]{16,})",         // OpenRouter
        R"(\bsk-(?:proj-)?[A-Za-z0-9_\-]{20,})",  // OpenAI (after the two above)
        R"(gsk_[A-Za-z0-9]{20,})",                // Groq
        R"(AIza[A-Za-z0-9_\-]{30,})",             // Google API key
        R"(ya29\.[A-Za-z0-9_\-\.]{20,})",         // Google OAuth access token
        R"(gh[pousr]_[A-Za-z0-9]{30,})",          // GitHub, five kinds
        R"(xox[abprs]-[A-Za-z0-9\-]{10,})",       // Slack, five kinds
        R"(AKIA[A-Z0-9]{16})",                    // AWS access key id
        R"(\b[0-9]{8,10}:[A-Za-z0-9_\-]{35}\b)",  // Telegram bot token
        R"(EAA[A-Za-z0-9]{30,})",                 // Meta Graph access token
        R"(eyJ[A-Za-z0-9_\-]{7,}\.[A-Za-z0-9_\-]{10,}\.[A-Za-z0-9_\-]{10,})",          // JWT
        R"((?s)-----BEGIN[A-Z ]*PRIVATE KEY-----.*?-----END[A-Z ]*PRIVATE KEY-----)",  // PEM
        R"(\bsk_[A-Za-z0-9]{16,})",                                                    // ElevenLabs
        R"(\bsb_(?:secret|publishable)_[A-Za-z0-9_\-]{10,})",  // Supabase API keys
        R"(\bsbp_[A-Za-z0-9]{20,})",                           // Supabase access token
    };
    for (const char* k : kKeys) out->keys.push_back(std::make_unique<RE2>(k));
    out->bearer = std::make_unique<RE2>(R"((?i)\b(bearer)\s+[A-Za-z0-9_\-\.=]{16,})");
    out->assignment = std::make_unique<RE2>(
        R"re((?i)((?:api[_-]?key|token|secret|password|passwd|pwd)["']?\s*[:=]\s*["']?)[^\s"',;]{6,})re");
    out->id = std::make_unique<RE2>(R"(^[A-Za-z0-9_\-\.:]{1,128}$)");
    return out;
  }();
  return *p;
}

}  // namespace

std::string RedactSecrets(std::string_view text) {
  const Patterns& p = P();
  std::string out(text);
  for (const auto& re : p.keys) RE2::GlobalReplace(&out, *re, "[REDACTED]");
  RE2::GlobalReplace(&out, *p.bearer, "Bearer [REDACTED]");
  RE2::GlobalReplace(&out, *p.assignment, "\\1[REDACTED]");
  return out;
}

Status ValidateLength(std::string_view field, std::string_view value, int64_t min, int64_t max) {
  const auto n = static_cast<int64_t>(utf8::RuneCount(value));
  const std::string f(field);
  if (n < min) {
    return NewError("invalid_" + f, f + " must be at least " + std::to_string(min) + " characters");
  }
  if (max > 0 && n > max) {
    return NewError("invalid_" + f, f + " must be at most " + std::to_string(max) + " characters");
  }
  if (!utf8::Valid(value)) return NewError("invalid_" + f, f + " is not valid UTF-8");
  return Ok();
}

Status ValidateID(std::string_view id) {
  if (RE2::FullMatch(id, *P().id)) return Ok();
  return NewError("invalid_id", "identifier contains invalid characters");
}

Status ValidateURL(std::string_view url, bool https_only) {
  TRY(ValidateLength("url", url, 8, 4096));
  const std::string lower = text::AsciiLower(url.substr(0, 8));
  if (lower.starts_with("https://")) return Ok();
  if (!https_only && lower.starts_with("http://")) return Ok();
  return NewError("invalid_url", "only http(s) links are allowed");
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // volatile keeps the compiler from turning the loop into an early-exit compare.
  volatile unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  }
  return diff == 0;
}

}  // namespace ardun::security
