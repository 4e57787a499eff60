/*
 * Decides whether recognised speech addresses the assistant, and what request is left once the
 * name is removed. WakeWords builds the phrases to listen for; MatchWake first tries them
 * literally through StripWake, then compares word by word through Tokens and NameLike to allow for
 * misheard names. Stop phrases and the echo measure work on the same tokens, so case and
 * punctuation do not affect them. Word positions found in the tokens are mapped back to the
 * original text by RestAfter, which relies on both splitting words with IsWordRune.
 */
#include "voice/wake.h"

#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <iterator>
#include <utility>
#include <unordered_set>

#include "base/text.h"
#include "base/utf8.h"
#include "embed/unicode.h"

namespace ardun::voice {

using text::AsciiLower;
using text::Join;
using text::Split;
using text::TrimSpace;
namespace {

constexpr std::string_view kProduct = "ardun";

// The empty prefix yields the bare name as a phrase of its own.
constexpr std::array<std::string_view, 14> kPrefixes = {
    "",     "hey", "hi",        "hello",        "okay",           "ok",           "yo",
    "hiya", "oi",  "hey there", "good morning", "good afternoon", "good evening", "excuse me"};

constexpr std::array<std::string_view, 5> kDefaults = {"hey ardun", "hi ardun", "okay ardun",
                                                       "ok ardun", "ardun"};

// Compared with tokens joined by single spaces, so entries must be lower case and without
// punctuation other than the apostrophe, as in "that's enough".
constexpr std::array<std::string_view, 27> kStops = {
    "stop",      "stop it",  "stop talking",  "wait",       "wait a second", "wait a minute",
    "hold on",   "hang on",  "hold up",       "one moment", "one second",    "never mind",
    "nevermind", "be quiet", "quiet",         "shush",      "pause",         "excuse me",
    "sorry",     "enough",   "that's enough", "cancel",     "okay stop",     "ok stop",
    "no stop",   "listen",   "actually"};

// Words that may stand before the name without being part of it. They include the single words of
// the longer greetings ("good", "morning", "there") and mishearings such as "hay", because
// MatchWake steps over them one at a time.
constexpr std::array<std::string_view, 25> kFillers = {
    "hey",    "hi",   "ok",    "okay",  "hello", "yo",   "oi",      "a",         "hay",
    "hej",    "hiya", "hallo", "hullo", "there", "good", "morning", "afternoon", "evening",
    "excuse", "me",   "oh",    "um",    "so",    "and",  "dear"};

// How recognisers commonly write the product word: sound-alike words and
// names, one vowel or the first consonant changed, a doubled letter, the
// possessive and the word run together with "ai".
constexpr std::array<std::string_view, 16> kArdunHeard = {
    "arden", "harden", "jordan", "aden",   "ardin",  "ardon",   "ardan",   "ordun",
    "urdun", "aldun",  "hardun", "ardunn", "arddun", "ardun's", "ardunai", "audun"};

constexpr std::string_view kEdgePunct = " ,.!?;:-";

bool IsFiller(std::string_view w) {
  return std::find(kFillers.begin(), kFillers.end(), w) != kFillers.end();
}

// The decimal digits (general category Nd) outside ASCII, as ranges: they
// separate words like the ASCII digits do.
constexpr std::pair<char32_t, char32_t> kDigitRanges[] = {
    {0x660, 0x669},     {0x6F0, 0x6F9},     {0x7C0, 0x7C9},     {0x966, 0x96F},
    {0x9E6, 0x9EF},     {0xA66, 0xA6F},     {0xAE6, 0xAEF},     {0xB66, 0xB6F},
    {0xBE6, 0xBEF},     {0xC66, 0xC6F},     {0xCE6, 0xCEF},     {0xD66, 0xD6F},
    {0xDE6, 0xDEF},     {0xE50, 0xE59},     {0xED0, 0xED9},     {0xF20, 0xF29},
    {0x1040, 0x1049},   {0x1090, 0x1099},   {0x17E0, 0x17E9},   {0x1810, 0x1819},
    {0x1946, 0x194F},   {0x19D0, 0x19D9},   {0x1A80, 0x1A89},   {0x1A90, 0x1A99},
    {0x1B50, 0x1B59},   {0x1BB0, 0x1BB9},   {0x1C40, 0x1C49},   {0x1C50, 0x1C59},
    {0xA620, 0xA629},   {0xA8D0, 0xA8D9},   {0xA900, 0xA909},   {0xA9D0, 0xA9D9},
    {0xA9F0, 0xA9F9},   {0xAA50, 0xAA59},   {0xABF0, 0xABF9},   {0xFF10, 0xFF19},
    {0x104A0, 0x104A9}, {0x10D30, 0x10D39}, {0x11066, 0x1106F}, {0x110F0, 0x110F9},
    {0x11136, 0x1113F}, {0x111D0, 0x111D9}, {0x112F0, 0x112F9}, {0x11450, 0x11459},
    {0x114D0, 0x114D9}, {0x11650, 0x11659}, {0x116C0, 0x116C9}, {0x11730, 0x11739},
    {0x118E0, 0x118E9}, {0x11950, 0x11959}, {0x11C50, 0x11C59}, {0x11D50, 0x11D59},
    {0x11DA0, 0x11DA9}, {0x11F50, 0x11F59}, {0x16A60, 0x16A69}, {0x16AC0, 0x16AC9},
    {0x16B50, 0x16B59}, {0x1D7CE, 0x1D7FF}, {0x1E140, 0x1E149}, {0x1E2F0, 0x1E2F9},
    {0x1E4F0, 0x1E4F9}, {0x1E950, 0x1E959}, {0x1FBF0, 0x1FBF9}};

// The binary search needs the ranges sorted and disjoint. upper_bound gives the first range that
// starts after c, so only the one before it can hold c: for U+0665 it lands on 0x6F0, and the
// range before, 0x660 to 0x669, contains it.
bool IsDigitRune(char32_t c) {
  if (c < 0x80) return c >= U'0' && c <= U'9';
  auto it = std::upper_bound(std::begin(kDigitRanges), std::end(kDigitRanges), c,
                             [](char32_t v, const auto& r) { return v < r.first; });
  return it != std::begin(kDigitRanges) && c <= std::prev(it)->second;
}

// Words are letters of any script and the apostrophe; digits of any script
// separate them.
bool IsWordRune(char32_t c) {
  if (c == U'\'') return true;
  return !IsDigitRune(c) && embed::IsLetterOrDigit(c);
}

std::string_view TrimLeftSet(std::string_view s, std::string_view set) {
  size_t i = s.find_first_not_of(set);
  return i == std::string_view::npos ? std::string_view() : s.substr(i);
}

std::string_view TrimRightSet(std::string_view s, std::string_view set) {
  size_t i = s.find_last_not_of(set);
  return i == std::string_view::npos ? std::string_view() : s.substr(0, i + 1);
}

std::vector<char32_t> Runes(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    size_t len = 1;
    out.push_back(utf8::Decode(s, i, &len));
    // Moves on by at least one byte, so that a decode length of zero cannot loop forever.
    i += len == 0 ? 1 : len;
  }
  return out;
}

// The names inside the phrases: the last word, or every word of a phrase of
// several words that does not open with a greeting filler.
std::vector<std::string> Names(std::span<const std::string> phrases) {
  std::vector<std::string> out;
  for (const auto& p : phrases) {
    auto words = Tokens(p);
    if (words.empty()) continue;
    std::string name = words.back();
    // A name of two words gives two entries: "blue moon" stays whole, while "hey blue moon" opens
    // with a filler and gives "moon". Either can then be matched.
    if (words.size() > 1 && !IsFiller(words.front())) name = Join(words, " ");
    if (std::find(out.begin(), out.end(), name) == out.end()) out.push_back(name);
  }
  return out;
}

// The text from the start of word n+1, without leading punctuation.
std::string RestAfter(std::string_view text, size_t n) {
  size_t words = 0;
  bool prev_word = false;
  for (size_t i = 0; i < text.size();) {
    size_t len = 1;
    char32_t c = utf8::Decode(text, i, &len);
    if (len == 0) len = 1;
    bool w = IsWordRune(c);
    // A word starts where a word character follows something else, which is also where Tokens
    // begins a new token. With n = 2, "hey arden, lights on" skips "hey" and "arden" and returns
    // "lights on".
    if (w && !prev_word) {
      if (words == n) {
        return std::string(TrimSpace(TrimLeftSet(text.substr(i), kEdgePunct)));
      }
      ++words;
    }
    prev_word = w;
    i += len;
  }
  return "";
}

// Leaves the text before the last space or comma, or nothing if there is just one word. "turn it
// off, ardun" gives "turn it off,", and the caller trims the comma.
std::string CutLastWord(std::string_view text) {
  text = TrimRightSet(text, kEdgePunct);
  size_t cut = text.find_last_of(" ,");
  if (cut == std::string_view::npos) return "";
  return std::string(text.substr(0, cut));
}

}  // namespace

std::span<const std::string_view> DefaultWakePhrases() { return kDefaults; }
std::span<const std::string_view> StopPhrases() { return kStops; }

// Takes ASCII letters and spaces only, 2 to 40 of them, so a name with an accent or a digit is
// refused.
bool ValidName(std::string_view s) {
  static const RE2 re("^[a-zA-Z ]{2,40}$");
  return RE2::FullMatch(s, re);
}

std::string VoiceCulture(std::string_view language) {
  static constexpr std::pair<std::string_view, std::string_view> kCultures[] = {
      {"en", "en-US"}, {"fr", "fr-FR"}, {"de", "de-DE"}, {"es", "es-ES"}, {"it", "it-IT"},
      {"ja", "ja-JP"}, {"zh", "zh-CN"}, {"pt", "pt-BR"}, {"hi", "hi-IN"}};
  // Anything but a two-letter code is passed through unchanged, such as "en-GB" or an empty
  // string. A two-letter code missing from the table, such as "nl", ends up as "en-US".
  if (language.size() != 2) return std::string(language);
  for (const auto& [lang, culture] : kCultures) {
    if (lang == language) return std::string(culture);
  }
  return "en-US";
}

// Case matters: "en" and "en-US" pass, "EN" and "en-us" do not.
bool ValidLang(std::string_view s) {
  static const RE2 re("^[a-z]{2}(-[A-Z]{2})?$");
  return RE2::FullMatch(s, re);
}

std::vector<std::string> WakeWords(std::string_view name) {
  std::vector<std::string> bases = {std::string(kProduct)};
  std::string n = AsciiLower(TrimSpace(name));
  // A name that is invalid or equals the product word is dropped silently, leaving the 14 product
  // phrases; an accepted one doubles them to 28.
  if (n != kProduct && ValidName(n)) bases.push_back(n);
  std::vector<std::string> out;
  for (const auto& base : bases) {
    for (auto prefix : kPrefixes) {
      out.push_back(prefix.empty() ? base : std::string(prefix) + " " + base);
    }
  }
  return out;
}

WakeMatch StripWake(std::string_view text, std::span<const std::string> phrases) {
  std::string_view trimmed = TrimSpace(text);
  // ASCII lowering keeps the byte count, so a phrase length measured here can be used to cut
  // `trimmed`, which still has the speaker's capitals. The phrases themselves must already be
  // lower case.
  std::string lower = AsciiLower(trimmed);
  size_t best = 0;
  for (const auto& p : phrases) {
    // The longest match wins: with both "ardun" and "ardun bot" as phrases, "ardun bot, stop" must
    // leave "stop" and not "bot, stop".
    if (p.empty() || p.size() <= best) continue;
    bool match = lower == p;
    if (!match && lower.size() > p.size() && lower.starts_with(p)) {
      // The phrase must end at a word boundary, so "ardunes" is not cut into "ardun" and "es".
      char next = lower[p.size()];
      match = next == ' ' || next == ',' || next == '.' || next == '!';
    }
    if (match) best = p.size();
  }
  if (best == 0) return {std::string(trimmed), false};
  return {std::string(TrimSpace(TrimLeftSet(trimmed.substr(best), kEdgePunct))), true};
}

WakeMatch MatchWake(std::string_view text, std::span<const std::string> phrases) {
  if (auto s = StripWake(text, phrases); s.found) return s;
  auto heard = Tokens(text);
  if (heard.empty()) return {};
  for (const auto& name : Names(phrases)) {
    auto nw = Split(name, " ");
    // The name may begin at one of the first four words, provided that the words before it are all
    // fillers. In "um hey arden lights on" it is found at i = 2, and the text after three words,
    // "lights on", is the request.
    for (size_t i = 0; i < 4 && i < heard.size(); ++i) {
      if (i > 0 && !IsFiller(heard[i - 1])) break;
      if (i + nw.size() > heard.size()) continue;
      bool all = true;
      for (size_t k = 0; k < nw.size() && all; ++k) all = NameLike(heard[i + k], nw[k]);
      if (!all) continue;
      // A sound-alike on its own, such as "jordan", is too weak a sign and ends the search without
      // a match. The exact name alone, as in "ardun?", still wakes.
      if (i == 0 && heard.size() == nw.size() && heard[0] != nw[0]) return {};
      return {RestAfter(text, i + nw.size()), true};
    }
    // A name at the end must be a single word and spelt exactly, since sentences may well end in a
    // word that merely sounds like it. "turn it off, ardun" gives "turn it off".
    if (nw.size() == 1 && heard.size() > 1 && heard.back() == name) {
      return {std::string(TrimRightSet(TrimSpace(CutLastWord(text)), kEdgePunct)), true};
    }
  }
  return {};
}

bool IsStopPhrase(std::string_view text) {
  std::string joined = Join(Tokens(text), " ");
  return std::find(kStops.begin(), kStops.end(), joined) != kStops.end();
}

// Splits into lower-case words, dropping punctuation and digits but keeping apostrophes: "Hey,
// Ardun's 5 lamps" gives "hey", "ardun's", "lamps".
std::vector<std::string> Tokens(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char32_t c : Runes(text)) {
    if (IsWordRune(c)) {
      utf8::Append(cur, embed::LowerRune(c));
    } else if (!cur.empty()) {
      out.push_back(std::move(cur));
      // A moved-from string has an unspecified value, so it is cleared before the next word is
      // built.
      cur.clear();
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

// The share of heard words that also occur in the spoken text, from 0 to 1, regardless of order.
// Heard "the light is on" against spoken "the light is off" gives 3 / 4 = 0.75. Swapping the
// arguments can change the result; no heard words give 0, which also avoids dividing by zero.
double EchoOverlap(std::string_view heard, std::string_view spoken) {
  auto h = Tokens(heard);
  if (h.empty()) return 0;
  auto sw = Tokens(spoken);
  std::unordered_set<std::string> set(sw.begin(), sw.end());
  size_t hits = 0;
  for (const auto& w : h) hits += set.contains(w) ? 1 : 0;
  return static_cast<double>(hits) / static_cast<double>(h.size());
}

// Edit distance in code points, not bytes, so an accented letter counts as one change. Only two
// rows of the table are kept.
int Levenshtein(std::string_view a, std::string_view b) {
  auto ra = Runes(a), rb = Runes(b);
  std::vector<int> prev(rb.size() + 1), cur(rb.size() + 1);
  for (size_t j = 0; j <= rb.size(); ++j) prev[j] = static_cast<int>(j);
  for (size_t i = 1; i <= ra.size(); ++i) {
    cur[0] = static_cast<int>(i);
    for (size_t j = 1; j <= rb.size(); ++j) {
      int sub = prev[j - 1] + (ra[i - 1] == rb[j - 1] ? 0 : 1);
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, sub});
    }
    // The finished row becomes `prev`, which is why the result is read from there; with an empty
    // `a` it is still the first row, giving the length of `b`.
    std::swap(prev, cur);
  }
  return prev[rb.size()];
}

bool NameLike(std::string_view word, std::string_view name) {
  if (word == name) return true;
  // The list is needed for forms the edit distance below refuses: "jordan" starts with another
  // letter and "aden" is two edits away from a five-letter name.
  if (name == kProduct &&
      std::find(kArdunHeard.begin(), kArdunHeard.end(), word) != kArdunHeard.end()) {
    return true;
  }
  // Short names must match exactly, as one edit would turn them into other words. The length test
  // on `word` also keeps word[0] valid.
  if (name.size() < 4 || word.size() < 3 || word[0] != name[0]) return false;
  // Names of six bytes or more allow two edits, so "malisa" passes for "melissa"; those of four or
  // five allow one.
  return Levenshtein(word, name) <= (name.size() >= 6 ? 2 : 1);
}

}  // namespace ardun::voice
