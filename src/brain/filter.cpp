#include "brain/filter.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>

#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "security/redact.h"
#include "security/safe_json.h"

namespace ardun::brain {
namespace {

constexpr std::string_view kTagMarker = "<tool>";
constexpr std::string_view kFenceMarker = "```tool";
constexpr size_t kLongestMarker = 7;
constexpr size_t kMaxShownArg = 2000;

// Byte semantics (Latin-1) so invalid UTF-8 in a reply cannot stop a match;
// the pattern itself is ASCII.
const RE2& ToolBlock() {
  static const RE2* const re = [] {
    RE2::Options opts;
    opts.set_encoding(RE2::Options::EncodingLatin1);
    opts.set_log_errors(false);
    return new RE2(R"((?s)<tool>\s*(\{.*?\})\s*</tool>|```tool\s*(\{.*?\})\s*```)", opts);
  }();
  return *re;
}

bool IsPrefixOfMarker(std::string_view tail) {
  return kTagMarker.starts_with(tail) || kFenceMarker.starts_with(tail);
}

// The length of an incomplete UTF-8 character at the end of `s` that later
// bytes could still complete (0 when the end is whole or plainly invalid).
size_t IncompleteTail(std::string_view s) {
  const size_t n = s.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    const unsigned char b = static_cast<unsigned char>(s[n - back]);
    if ((b & 0xC0) == 0x80) continue;  // continuation byte: look further back
    size_t need = 0;
    if (b >= 0xC2 && b <= 0xDF) {
      need = 2;
    } else if (b >= 0xE0 && b <= 0xEF) {
      need = 3;
    } else if (b >= 0xF0 && b <= 0xF4) {
      need = 4;
    }
    return need > back ? back : 0;
  }
  return 0;
}

}  // namespace

void StreamFilter::Push(std::string_view piece) {
  const size_t before = full_.size();
  full_.append(piece);
  if (hidden_) return;

  // The common piece: nothing held back and no byte that starts a marker, so
  // no marker can begin in it and no tail of it can grow into one; only an
  // incomplete character at its end waits.
  if (emitted_ == before && piece.find_first_of("<`") == std::string_view::npos) {
    Release(full_.size() - IncompleteTail(piece));
    return;
  }

  // No marker was in the buffer before this piece (else hidden_ would be
  // set), so a new one starts at most a marker's length before the piece.
  const size_t from = before >= kLongestMarker ? before - kLongestMarker + 1 : 0;
  size_t cut = full_.size();
  for (std::string_view marker : {kTagMarker, kFenceMarker}) {
    size_t at = full_.find(marker, from);
    if (at != std::string::npos && at < cut) {
      hidden_ = true;
      cut = at;
    }
  }
  if (!hidden_) {
    // Hold back the longest tail that could still grow into a marker: with
    // backquotes, a shorter one would let the fence's first bytes out.
    const std::string_view all = full_;
    for (size_t len = std::min(kLongestMarker - 1, all.size()); len >= 1; --len) {
      if (IsPrefixOfMarker(all.substr(all.size() - len))) {
        cut = all.size() - len;
        break;
      }
    }
    cut -= IncompleteTail(all.substr(0, cut));
  }
  Release(cut);
}

void StreamFilter::Flush() {
  if (!hidden_) Release(full_.size());
}

void StreamFilter::Release(size_t upto) {
  if (emitted_ >= upto) return;
  std::string_view piece = std::string_view(full_).substr(emitted_, upto - emitted_);
  emitted_ = upto;
  if (utf8::Valid(piece)) {
    out_(piece);
  } else {
    out_(utf8::ToValid(piece));
  }
}

std::optional<ToolCall> ParseToolCall(std::string_view reply) {
  re2::StringPiece tag, fence;
  if (!RE2::PartialMatch(reply, ToolBlock(), &tag, &fence)) return std::nullopt;
  const re2::StringPiece json = tag.empty() ? fence : tag;
  auto parsed = security::SafeJSONParseWhole(std::string_view(json.data(), json.size()));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  ToolCall call;
  auto name = parsed->find("name");
  if (name == parsed->end() || !name->is_string()) return std::nullopt;
  call.name = name->get<std::string>();
  if (call.name.empty()) return std::nullopt;
  auto args = parsed->find("args");
  if (args != parsed->end() && !args->is_null()) {
    if (!args->is_object()) return std::nullopt;
    call.args = tools::Args(std::move(*args));
  }
  return call;
}

bool HasToolBlock(std::string_view reply) { return RE2::PartialMatch(reply, ToolBlock()); }

std::string StripToolBlocks(std::string_view reply) {
  std::string out(reply);
  RE2::GlobalReplace(&out, ToolBlock(), "");
  return std::string(text::TrimSpace(out));
}

tools::Args RedactArgs(const tools::Args& args) {
  Json shown = Json::object();
  for (const auto& [key, value] : args.values().items()) {
    if (!value.is_string()) {
      shown[key] = value;
      continue;
    }
    // Redact before cutting, so a cut cannot leave part of a key unrecognised.
    std::string text = security::RedactSecrets(value.get_ref<const std::string&>());
    if (text.size() > kMaxShownArg) {
      text = std::string(utf8::CutBytes(text, kMaxShownArg)) + "…";
    }
    shown[key] = std::move(text);
  }
  return tools::Args(std::move(shown));
}

}  // namespace ardun::brain
