// The twelve extraction rules and the question test.
#include <re2/re2.h>

#include <array>
#include <memory>

#include "base/text.h"
#include "base/utf8.h"
#include "brisel/engine.h"

namespace ardun::brisel {
namespace {

constexpr double kExtractWeight = 1.5;
constexpr int kMaxMatchesPerRule = 3;

struct Rule {
  const char* pattern;
  const char* kind;
  const char* subject;
  const char* content;  // $1 and $2 stand for the captured groups
  // The first group's most code points (0: no limit). A bounded repetition
  // such as [\p{L}\-' ]{1,40} compiles to forty copies of a Unicode class,
  // whose program overflows RE2's DFA memory and crawls through the NFA; the
  // pattern instead takes the whole run and the group is cut to the bound.
  // With the repetition at the pattern's end the match begins where the
  // bounded form's would, and after the cut it ends where that one's would.
  size_t max_runes = 0;
  // The group ends at the first " and " or " but ": the name is one clause.
  bool clause = false;
};

constexpr std::array<Rule, 12> kRules = {{
    {R"((?i)\bmy name is (\p{L}[\p{L}\-' ]+))", "fact", "user.name", "The user's name is $1.", 41,
     true},
    {R"((?i)\bcall me (\p{L}[\p{L}\-' ]+))", "preference", "user.name",
     "The user likes to be called $1.", 31},
    {R"((?i)\bi(?:'m| am) from (\p{L}[\p{L}\-' ,]+))", "fact", "user.origin",
     "The user is from $1.", 61},
    {R"((?i)\bi live in (\p{L}[\p{L}\-' ,]+))", "fact", "user.location", "The user lives in $1.",
     61},
    {R"((?i)\bi work (?:at|for) ([\p{L}0-9][\p{L}0-9\-'&. ]+))", "fact", "user.work",
     "The user works at $1.", 61},
    {R"((?i)\bi(?:'m| am) an? (\p{L}[\p{L}\- ]{2,}))", "fact", "user.role", "The user is a $1.",
     41},
    {R"((?i)\bi (?:really )?(?:like|love|enjoy) ([^.!?\n]{2,80}))", "preference", "user.likes",
     "The user likes $1."},
    {R"((?i)\bi (?:hate|dislike|don't like|do not like) ([^.!?\n]{2,80}))", "preference",
     "user.dislikes", "The user dislikes $1."},
    {R"((?i)\bi prefer ([^.!?\n]{2,80}))", "preference", "user.prefers", "The user prefers $1."},
    {R"((?i)\bmy favou?rite ([\p{L} ]{2,30}) is ([^.!?\n]{1,60}))", "preference", "user.favourite",
     "The user's favourite $1 is $2."},
    {R"((?i)\bmy birthday is ([^.!?\n]{3,40}))", "fact", "user.birthday",
     "The user's birthday is $1."},
    {R"((?i)\b(?:remember|note) that ([^\n]{3,300}))", "fact", "user.note", "$1"},
}};

// Compiled once; read-only afterwards and shared by every thread.
const std::vector<std::unique_ptr<RE2>>& Compiled() {
  static const auto* rules = [] {
    auto* out = new std::vector<std::unique_ptr<RE2>>;
    for (const Rule& r : kRules) out->push_back(std::make_unique<RE2>(r.pattern));
    return out;
  }();
  return *rules;
}

bool IsWordAt(std::string_view s, size_t i, std::string_view word) {
  if (i + word.size() > s.size()) return false;
  if (!text::EqualFold(s.substr(i, word.size()), word)) return false;
  return i + word.size() == s.size() || s[i + word.size()] == ' ';
}

// `capture` up to the first blank that is followed by the word "and" or "but".
std::string_view CutAtClause(std::string_view capture) {
  for (size_t i = 0; i < capture.size(); ++i) {
    if (capture[i] != ' ') continue;
    if (IsWordAt(capture, i + 1, "and") || IsWordAt(capture, i + 1, "but")) {
      capture = capture.substr(0, i);
      break;
    }
  }
  while (!capture.empty() && capture.back() == ' ') capture.remove_suffix(1);
  return capture;
}

// Trailing blanks, commas and semicolons of a capture would sit before the
// template's full stop ("Lisbon, .").
std::string_view TrimCapture(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == ',' || s.back() == ';' || s.back() == '\t' ||
                        s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

std::string Expand(std::string_view tmpl, const std::array<std::string_view, 3>& groups) {
  std::string out;
  for (size_t i = 0; i < tmpl.size(); ++i) {
    if (tmpl[i] == '$' && i + 1 < tmpl.size() && (tmpl[i + 1] == '1' || tmpl[i + 1] == '2')) {
      out.append(groups[static_cast<size_t>(tmpl[i + 1] - '0')]);
      ++i;
    } else {
      out.push_back(tmpl[i]);
    }
  }
  return out;
}

std::string CleanContent(std::string s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == ',' || s.back() == ';')) s.pop_back();
  std::string out(text::TrimSpace(s));
  if (out.empty() || out.back() != '.') out.push_back('.');
  return out;
}

}  // namespace

const std::string_view kDontKnowReply =
    "I'm Brisel, Ardun' on-device learner. I don't know enough about that yet. Connect a model "
    "in Settings \xE2\x86\x92 Providers (or start Ollama / LM Studio) and I'll learn from every "
    "answer, or teach me directly with \"remember that \xE2\x80\xA6\".";

std::vector<Knowledge> Extract(std::string_view text) {
  std::vector<Knowledge> out;
  const auto& compiled = Compiled();
  for (size_t r = 0; r < kRules.size(); ++r) {
    const Rule& rule = kRules[r];
    const RE2& re = *compiled[r];
    size_t pos = 0;
    for (int found = 0; found < kMaxMatchesPerRule && pos <= text.size(); ++found) {
      std::array<re2::StringPiece, 3> pieces;
      if (!re.Match(text, pos, text.size(), RE2::UNANCHORED, pieces.data(), 3)) break;
      std::array<std::string_view, 3> groups;
      for (size_t g = 0; g < groups.size(); ++g) groups[g] = {pieces[g].data(), pieces[g].size()};
      auto end_of = [&](std::string_view g) {
        return static_cast<size_t>(g.data() + g.size() - text.data());
      };
      size_t end = end_of(groups[0]);
      if (rule.max_runes > 0) {
        groups[1] = utf8::CutRunes(groups[1], rule.max_runes);
        end = end_of(groups[1]);
      }
      if (rule.clause) {
        groups[1] = CutAtClause(groups[1]);
        // The next match may begin in the clause that follows the name.
        end = end_of(groups[1]);
      }
      groups[1] = TrimCapture(groups[1]);
      groups[2] = TrimCapture(groups[2]);
      Knowledge k;
      k.kind = rule.kind;
      k.subject = rule.subject;
      k.content = CleanContent(Expand(rule.content, groups));
      k.weight = kExtractWeight;
      out.push_back(std::move(k));
      // Every pattern consumes at least one character, so the search advances.
      pos = end > pos ? end : pos + 1;
    }
  }
  return out;
}

bool Engine::looksLikeQuestion(std::string_view text) {
  static constexpr std::array<std::string_view, 12> kPrefixes = {
      "what ",  "how ",     "why ",     "who ",    "when ",    "where ",
      "which ", "explain ", "tell me ", "define ", "can you ", "could you "};
  std::string t = text::AsciiLower(text::TrimSpace(text));
  if (!t.empty() && t.back() == '?') return true;
  for (auto p : kPrefixes) {
    if (t.starts_with(p)) return true;
  }
  return false;
}

}  // namespace ardun::brisel
