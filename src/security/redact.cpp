#include "security/redact.h"

#include <re2/re2.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "base/text.h"
#include "base/utf8.h"
#include "security/errors.h"

namespace ardun::security {
namespace {

// One replacement pass: every match of `re` becomes `rewrite` (which may keep
// groups with \1, \2).
struct Rule {
  std::unique_ptr<RE2> re;
  const char* rewrite;
};

// Key words whose assigned value is a secret, shared by the assignment, the
// command-line flag and the XML element forms. A suffix may follow the word
// ("SECRET_KEY", "aws_secret_access_key", "SECRET_KEY_BASE", "privateKey"),
// but no other letters, so "max_tokens", "tokenizer" and "secretary" stay.
// A bare "pass" counts only as the end of a name ("DB_PASS", "smtp.pass",
// "\"pass\"") because the word alone is common in prose.
constexpr const char* kKeyWord =
    R"((?:api[_-]?key|secret|token|password|passwd|pwd|passphrase|private[_-]?key|)"
    R"(access[_-]?key|[_.\-"']pass)(?:[_.\-]?(?:access[_.\-]?)?key(?:[_.\-]?base)?)?)";

// A value of six or more characters. A backslash is part of it only before an
// ordinary character, so the closing \" of a JSON text quoted inside JSON stays.
constexpr const char* kValue = R"((?:\\[^\s"']|[^\s"'\\,;]){6,})";

struct Patterns {
  std::vector<Rule> rules;  // applied in order, each to the output of the one before
  std::unique_ptr<RE2> id;
};

const Patterns& P() {
  static const Patterns* p = [] {
    auto* out = new Patterns;
    auto add = [&](const std::string& re, const char* rewrite) {
      out->rules.push_back(Rule{std::make_unique<RE2>(re), rewrite});
    };
    // Keys with a short prefix that could end an ordinary word ("task-", "disk-")
    // must not follow a letter or digit; "_" or "-" may glue them to a name
    // ("KEY_sk-ant-…"). The character before is kept. In one alternation, so a
    // longer prefix listed first wins over a shorter one at the same place.
    add(R"((^|[^A-Za-z0-9]))"
        R"((?:sk-ant-[A-Za-z0-9_\-]{16,})"                   // Anthropic
        R"(|sk-or-v1-[A-Za-z0-9]{16,})"                      // OpenRouter
        R"(|sk-(?:proj-)?[A-Za-z0-9_\-]{20,})"               // OpenAI, plain, project, service
        R"(|[sr]k_(?:live|test)_[A-Za-z0-9]{20,})"           // Stripe secret and restricted
        R"(|sk_[A-Za-z0-9]{16,})"                            // ElevenLabs
        R"(|whsec_[A-Za-z0-9]{20,})"                         // Stripe webhook signing secret
        R"(|sb_(?:secret|publishable)_[A-Za-z0-9_\-]{10,})"  // Supabase API keys
        R"(|sbp_[A-Za-z0-9]{20,})"                           // Supabase access token
        R"(|github_pat_[A-Za-z0-9_]{22,})"                   // GitHub fine-grained
        R"(|gl(?:pat|dt|rt|ptt|cbt|ft|soat|oas|imt|agent|ffct)-[A-Za-z0-9_\-]{20,})"  // GitLab
        R"(|npm_[A-Za-z0-9]{36,})"                                                    // npm
        R"(|hf_[A-Za-z0-9]{30,})"                 // Hugging Face
        R"(|pypi-[A-Za-z0-9_\-]{50,})"            // PyPI
        R"(|dckr_pat_[A-Za-z0-9_\-]{20,})"        // Docker Hub
        R"(|do[opr]_v1_[a-f0-9]{64})"             // DigitalOcean
        R"(|shp(?:at|ss|ca|pa)_[a-fA-F0-9]{32})"  // Shopify
        R"(|xai-[A-Za-z0-9]{40,})"                // xAI
        R"(|pplx-[A-Za-z0-9]{40,})"               // Perplexity
        R"(|tvly-[A-Za-z0-9\-]{20,})"             // Tavily
        R"(|r8_[A-Za-z0-9]{30,})"                 // Replicate
        R"(|lin_api_[A-Za-z0-9]{30,}))",          // Linear
        "\\1[REDACTED]");
    // Prefixes distinctive enough to match anywhere.
    add(R"(gsk_[A-Za-z0-9]{20,})"                        // Groq
        R"(|AIza[A-Za-z0-9_\-]{30,})"                    // Google API key
        R"(|ya29\.[A-Za-z0-9_\-\.]{19,}[A-Za-z0-9_\-])"  // Google OAuth access token
        R"(|GOCSPX-[A-Za-z0-9_\-]{20,})"                 // Google OAuth client secret
        R"(|gh[pousr]_[A-Za-z0-9]{30,})"                 // GitHub, five kinds
        R"(|(?:xoxe\.)?xox[abeprs]-[A-Za-z0-9\-]{10,})"  // Slack tokens
        R"(|xapp-[0-9]+-[A-Za-z0-9\-]{10,})"             // Slack app-level token
        R"(|(?:AKIA|ASIA|ABIA|ACCA)[A-Z0-9]{16})"  // AWS access key ids, long-lived and temporary
        R"(|EAA[A-Za-z0-9]{30,})"                  // Meta Graph access token
        R"(|SG\.[A-Za-z0-9_\-]{16,}\.[A-Za-z0-9_\-]{16,})"                      // SendGrid
        R"(|eyJ[A-Za-z0-9_\-]{7,}\.[A-Za-z0-9_\-]{10,}\.[A-Za-z0-9_\-]{10,})",  // JWT
        "[REDACTED]");
    // Telegram bot token, also inside an API address ("…/bot123456789:AA…/").
    add(R"((^|[^0-9])[0-9]{8,10}:[A-Za-z0-9_\-]{35}\b)", "\\1[REDACTED]");
    // A private-key block to its end marker, or to the end of a text that was cut
    // before it.
    add(R"((?s)-----BEGIN[A-Z ]*PRIVATE KEY(?: BLOCK)?-----.*?)"
        R"((?:-----END[A-Z ]*PRIVATE KEY(?: BLOCK)?-----|$))",
        "[REDACTED]");
    // Incoming-webhook addresses whose path is the credential.
    add(R"((?i)https?://(?:hooks\.slack\.com/(?:services|workflows|triggers)/[A-Za-z0-9_/\-]+)"
        R"(|(?:(?:canary|ptb)\.)?discord(?:app)?\.com/api/webhooks/[0-9]+/[A-Za-z0-9_\-]+)"
        R"(|[a-z0-9\-]+\.webhook\.office\.com/webhookb2/[^\s"'<>]+))",
        "[REDACTED]");
    // The password of an address ("scheme://user:password@host"); the user stays.
    add(R"((?i)\b([a-z][a-z0-9+.\-]*://[^\s:/?#@"'<>]*:)[^\s/?#"'<>]+@)", "\\1[REDACTED]@");
    // Authorization values: the Bearer scheme, then the other credential schemes
    // (which only count right after the header name: "basic" is a common word).
    // A token does not end in ".", which is the sentence's.
    add(R"((?i)\b(bearer)\s+[A-Za-z0-9_\-\.=+/~]{15,}[A-Za-z0-9_\-=+/~])", "Bearer [REDACTED]");
    add(R"((?i)\b((?:proxy-)?authorization\\?["']?\s*[:=]\s*\\?["']?)"
        R"((?:basic|token|bot|key|apikey|sso-key)\s+)[A-Za-z0-9_\-\.=+/~]{6,})",
        "\\1[REDACTED]");
    // Command-line flags: "--password X", "-token=X", "--db-password 'X'". The value
    // may not start with "-", which would be the next flag.
    add(std::string(R"((?i)(\B--?(?:[a-z0-9]+[_\-]?)*?)") + kKeyWord +
            R"((?:[ \t]+|[ \t]*=[ \t]*)["']?)[^\s"'\\,;\-])" + R"((?:\\[^\s"']|[^\s"'\\,;]){5,})",
        "\\1[REDACTED]");
    // XML elements: <password>X</password>.
    add(std::string(R"((?i)(<(?:[a-z0-9_\-]+:)?(?:[a-z0-9]+[_\-.]?)*?)") + kKeyWord +
            R"(>)[^<>\r\n]{6,})",
        "\\1[REDACTED]");
    // Assignments, in code, environment, configuration and JSON: only the value
    // goes, the key word, quotes and separator stay. A quoted value goes whole,
    // blanks and all (a passphrase), up to its closing quote; JSON quoted inside
    // JSON ends at its escaped quote.
    const std::string assign = std::string(R"((?i)()") + kKeyWord + R"(\\?["']?\s*[:=]\s*)";
    add(assign + R"(")(?:\\[^\n]|[^"\\\n]){6,})", "\\1[REDACTED]");
    add(assign + R"(\\")(?:\\[^"\n]|[^"\\\n]){6,})", "\\1[REDACTED]");
    add(assign + R"(')[^'\n]{6,})", "\\1[REDACTED]");
    add(assign + R"(\\?["']?))" + kValue, "\\1[REDACTED]");
    for (const Rule& r : out->rules) {
      if (!r.re->ok()) std::abort();  // a typo in the table above, caught by any test
    }
    out->id = std::make_unique<RE2>(R"(^[A-Za-z0-9_\-\.:]{1,128}$)");
    return out;
  }();
  return *p;
}

}  // namespace

std::string RedactSecrets(std::string_view text) {
  std::string out(text);
  for (const Rule& r : P().rules) RE2::GlobalReplace(&out, *r.re, r.rewrite);
  return out;
}

Error RedactError(const Error& e) {
  const std::string msg = RedactSecrets(e.message());
  const std::string reason = RedactSecrets(e.reason());
  const std::string body = RedactSecrets(e.body());
  if (msg == e.message() && reason == e.reason() && body == e.body()) return e;
  // Rebuild the kind's payload, then wrap it so the text reads exactly `msg`:
  // what came before the kind's own text (a wrapping "fetch: ") and after it.
  Error inner;
  std::string head;
  switch (e.kind()) {
    case ErrorKind::kSecurity:
      head = "security: " + e.code() + ": ";
      break;
    case ErrorKind::kHTTP:
      head = "HTTP " + std::to_string(e.status()) + ": ";
      break;
    default:
      return Error(msg, e.kind());
  }
  const size_t at = msg.find(head);
  const std::string before = at == std::string::npos ? "" : msg.substr(0, at);
  if (before.find("%w") != std::string::npos) return Error(msg, e.kind());
  const std::string rest = at == std::string::npos ? msg : msg.substr(at + head.size());
  std::string after;
  if (e.kind() == ErrorKind::kSecurity) {
    inner = Error::Security(e.code(), reason);
    // The wrapped text normally holds the reason whole; anything behind it stays.
    if (rest.starts_with(reason)) after = rest.substr(reason.size());
  } else {
    inner = Error::HTTP(e.status(), body, rest);
  }
  if (before.empty() && after.empty()) return inner;
  return inner.Wrap(before + "%w" + after);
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
