/*
 * Splits text into lower-case words and derives keywords, full-text queries and hashed feature
 * vectors from them. Tokens feeds all three: Keywords filters its output, FTSQuery quotes the
 * terms, and Vector adds each word, word pair and trigram to a slot chosen by hash, then scales to
 * unit length. Quantize and Dequantize turn vectors into bytes and back, and Cosine compares
 * either kind. The only shared state is the stop-word set, built on first use and only read
 * afterwards.
 */
#include "embed/embed.h"

#include <algorithm>
#include <cmath>
#include <initializer_list>
#include <string_view>
#include <unordered_set>

#include "base/utf8.h"
#include "embed/unicode.h"

namespace ardun::embed {
namespace {

// Words are separated by exactly one space, and each line but the last ends in one; without it the
// words at the join would fuse.
constexpr std::string_view kStopWordText =
    "the a an and or of to in is it for on at be are was were been with as that this these those "
    "by i you me my mine your yours we our us he she they them his her its do does did can could "
    "would should will shall may might must please what which who whom whose when where why how "
    "there here then than too very just also not no yes but so if into from about over under "
    "again more most some any all each other such only own same out off up down now hey hi hello "
    "okay ok thanks thank like get got has have had having am i'm i'll i've i'd you're you'll "
    "you've it's that's what's don't doesn't didn't can't won't isn't aren't wasn't let's there's "
    "here's";

// The entries are views into kStopWordText, which lives for the whole program. The set is never
// freed, so lookups stay valid even while static objects are being destroyed.
const std::unordered_set<std::string_view>& StopWords() {
  static const auto* const words = [] {
    auto* set = new std::unordered_set<std::string_view>();
    std::string_view rest = kStopWordText;
    while (!rest.empty()) {
      size_t sp = rest.find(' ');
      set->insert(rest.substr(0, sp));
      rest = sp == std::string_view::npos ? std::string_view() : rest.substr(sp + 1);
    }
    return set;
  }();
  return *words;
}

// Outer apostrophes go first, so "'s" alone leaves "s" while "john's" becomes "john". A run of
// only apostrophes adds nothing. The run is emptied either way, ready for the next word.
void FlushRun(std::string& run, std::vector<std::string>& out) {
  std::string_view t = run;
  while (!t.empty() && t.front() == '\'') t.remove_prefix(1);
  while (!t.empty() && t.back() == '\'') t.remove_suffix(1);
  if (t.size() >= 2 && t.ends_with("'s")) t.remove_suffix(2);
  if (!t.empty()) out.emplace_back(t);
  run.clear();
}

// 64-bit FNV-1a over the concatenation of `parts`, so features need no string
// of their own.
uint64_t FNV1a(std::initializer_list<std::string_view> parts) {
  uint64_t h = 0xcbf29ce484222325ull;
  for (std::string_view p : parts) {
    for (char c : p) {
      // Without the cast, a signed char above 0x7F would spread its sign into the upper bits and
      // change the hash between platforms.
      h ^= static_cast<unsigned char>(c);
      h *= 0x100000001b3ull;
    }
  }
  return h;
}

// The low 8 bits pick one of 256 slots, so `v` needs kDims entries and the mask must follow kDims.
// The top bit picks the sign, which lets features sharing a slot cancel instead of always adding
// up.
void AddFeature(std::vector<float>& v, uint64_t hash, float weight) {
  float& slot = v[hash & 0xFF];
  if (hash >> 63) {
    slot -= weight;
  } else {
    slot += weight;
  }
}

}  // namespace

std::vector<std::string> Tokens(std::string_view text) {
  std::vector<std::string> out;
  std::string run;
  for (size_t i = 0; i < text.size();) {
    size_t len = 0;
    char32_t c = LowerRune(utf8::Decode(text, i, &len));
    i += len;
    if (c == U'\'' || IsLetterOrDigit(c)) {
      utf8::Append(run, c);
    } else if (!run.empty()) {
      FlushRun(run, out);
    }
  }
  if (!run.empty()) FlushRun(run, out);
  return out;
}

bool IsStopWord(std::string_view word) { return StopWords().contains(word); }

std::vector<std::string> Keywords(std::string_view text) {
  std::vector<std::string> out;
  for (std::string& t : Tokens(text)) {
    // The length is in bytes: "ab" and "é" are dropped, while a single "日" takes three bytes and
    // stays.
    if (t.size() > 2 && !IsStopWord(t)) out.push_back(std::move(t));
  }
  return out;
}

std::vector<float> Vector(std::string_view text) {
  std::vector<float> v(kDims, 0.0f);
  std::vector<std::string> tokens = Tokens(text);
  std::vector<size_t> starts;  // byte offsets of the code points of "^" + token + "$"
  std::string framed;
  for (size_t i = 0; i < tokens.size(); ++i) {
    const std::string& t = tokens[i];
    AddFeature(v, FNV1a({"w:", t}), IsStopWord(t) ? 0.25f : 1.0f);
    if (i > 0) AddFeature(v, FNV1a({"b:", tokens[i - 1], "_", t}), 0.7f);

    framed.assign("^").append(t).append("$");
    starts.clear();
    for (size_t p = 0; p < framed.size();) {
      starts.push_back(p);
      size_t len = 0;
      utf8::Decode(framed, p, &len);
      p += len;
    }
    starts.push_back(framed.size());
    std::string_view f = framed;
    // `starts` also holds the end offset, so three code points are the slice between two entries:
    // "^été$" has starts 0, 1, 3, 4, 6, 7 and gives three trigrams.
    for (size_t j = 0; j + 3 < starts.size(); ++j) {
      AddFeature(v, FNV1a({"c:", f.substr(starts[j], starts[j + 3] - starts[j])}), 0.35f);
    }
  }
  double sum = 0;
  for (float x : v) sum += static_cast<double>(x) * x;
  // Text without tokens leaves the sum at 0, and scaling by its inverse would produce NaN.
  if (sum != 0) {
    const float scale = static_cast<float>(1.0 / std::sqrt(sum));
    for (float& x : v) x *= scale;
  }
  return v;
}

float Cosine(std::span<const float> a, std::span<const float> b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double dot = 0, na = 0, nb = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    dot += static_cast<double>(a[i]) * b[i];
    na += static_cast<double>(a[i]) * a[i];
    nb += static_cast<double>(b[i]) * b[i];
  }
  if (na == 0 || nb == 0) return 0;
  return static_cast<float>(dot / (std::sqrt(na) * std::sqrt(nb)));
}

std::string Quantize(std::span<const float> v) {
  std::string out(v.size(), '\0');
  for (size_t i = 0; i < v.size(); ++i) {
    double x = std::round(static_cast<double>(v[i]) * 127.0);
    // Clamp before converting: a foreign embedder may hand back huge values or
    // NaN, whose conversion to an integer would be undefined.
    int q = std::isnan(x) ? 0 : static_cast<int>(std::clamp(x, -127.0, 127.0));
    out[i] = static_cast<char>(static_cast<int8_t>(q));
  }
  return out;
}

std::vector<float> Dequantize(std::string_view bytes) {
  std::vector<float> v(bytes.size());
  for (size_t i = 0; i < bytes.size(); ++i) {
    v[i] = static_cast<float>(static_cast<int8_t>(bytes[i])) / 127.0f;
  }
  return v;
}

std::string FTSQuery(std::string_view text, size_t n) {
  if (n == 0) return {};
  std::vector<std::string> terms = Keywords(text);
  if (terms.empty()) terms = Tokens(text);
  std::vector<std::string_view> taken;
  std::string out;
  for (const std::string& t : terms) {
    if (taken.size() >= n) break;
    // Repeats are skipped before they count towards `n`. The views in `taken` stay valid because
    // the loop leaves `terms` unchanged.
    if (std::find(taken.begin(), taken.end(), t) != taken.end()) continue;
    taken.push_back(t);
    if (!out.empty()) out += " OR ";
    // Tokens hold only letters, digits and apostrophes, so a quoted phrase
    // needs no escaping.
    out.append("\"").append(t).append("\"");
  }
  return out;
}

Result<std::vector<std::vector<float>>> Hasher::Embed(const Context& /*ctx*/,
                                                      const std::vector<std::string>& texts) {
  std::vector<std::vector<float>> out;
  out.reserve(texts.size());
  // Empty text still adds a vector, so index i of the result belongs to text i.
  for (const std::string& t : texts) out.push_back(Vector(t));
  return out;
}

std::string Hasher::Name() const { return "ardun-hash-256"; }

}  // namespace ardun::embed
