/*
 * Evaluates rule conditions against a JSON payload, converts rules to and from JSON, and fills "{{
 * path }}" placeholders in plain text and shell commands. Conditions and templates share one route
 * to a value: Lookup walks the dotted path, then TextForm or NumberForm turns what it finds into
 * text or a number. Plain rendering pastes that text in place. Shell rendering puts a numbered
 * reference such as "${1}" in the command and returns the value separately, so a value is not
 * parsed as shell syntax. To do this, ShellReader tracks quoting, commands and here-documents, and
 * refuses a placeholder where such a reference would not be enough.
 */
#include "automation/rules.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <map>

#include "base/text.h"
#include "base/utf8.h"
#include "embed/unicode.h"

namespace ardun::automation {

namespace {

// Passed to utf8::CutBytes for one placeholder value at a time, in plain and shell rendering
// alike, so it does not limit the finished text as a whole.
constexpr size_t kMaxRendered = 4000;

}  // namespace

// Works by code point, so the result can differ in byte length from the input.
std::string LowerText(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = 1;
    char32_t c = utf8::Decode(s, i, &n);
    utf8::Append(out, embed::LowerRune(c));
    // Decode reports the bytes it used in n; a report of zero still moves on by one, or the loop
    // would not end.
    i += n ? n : 1;
  }
  return out;
}

namespace {

std::string Lower(std::string_view s) { return LowerText(s); }

// Writes the shortest digits that read back as the same double and picks the notation by exponent:
// 123456 has exponent 5 and stays "123456", 1000000 has exponent 6 and becomes "1e+06", 0.0001 has
// exponent -4 and stays fixed.
std::string FloatText(double d) {
  // NaN and the infinities must leave before the exponent is parsed: to_chars writes them without
  // one, and std::stoi would throw on that text.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d > 0 ? "+Inf" : "-Inf";
  if (d == 0) return std::signbit(d) ? "-0" : "0";
  char buf[64];
  auto sci = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::scientific);
  std::string s(buf, sci.ptr);
  int exp = std::stoi(s.substr(s.find('e') + 1));
  if (exp < -4 || exp >= 6) return s;  // already "1e+06", "2.5e-05"
  auto fix = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  return std::string(buf, fix.ptr);
}

// Compiled once, on first use. The path may hold letters, digits, underscores and dots, so "{{ a-b
// }}" is no placeholder and stays in the text as it is.
const RE2& PlaceholderRE() {
  static const RE2 re(R"(\{\{\s*([A-Za-z0-9_.]+)\s*\}\})");
  return re;
}

// Matching goes on in the original text after each placeholder, so inserted values are not scanned
// again: a value that itself contains "{{ x }}" comes out literally.
std::string RenderPlain(std::string_view text, const Json& payload) {
  std::string out;
  out.reserve(text.size());
  re2::StringPiece input(text.data(), text.size());
  re2::StringPiece groups[2];
  size_t pos = 0;
  while (pos <= text.size() &&
         PlaceholderRE().Match(input, pos, text.size(), RE2::UNANCHORED, groups, 2)) {
    size_t start = static_cast<size_t>(groups[0].data() - text.data());
    out.append(text.substr(pos, start - pos));
    std::string value = TextForm(Lookup(payload, std::string(groups[1].data(), groups[1].size())));
    out += utf8::CutBytes(value, kMaxRendered);
    pos = start + groups[0].size();
  }
  if (pos < text.size()) out.append(text.substr(pos));
  return out;
}

// ---- Shell command templates.
//
// The template is read the way /bin/sh reads it, far enough to know what each
// placeholder stands in: a stack of the open quoting and expansion contexts,
// the words of the current simple command (to see "sh -c", "eval" …), and the
// here-documents whose bodies follow the current line.

enum class ShCtx {
  kPlain,         // command text: top level, or inside $( … )
  kBrace,         // ${ … } in command text
  kDouble,        // " … "
  kBraceDouble,   // ${ … } inside double quotes or a here-document
  kBraceQuote,    // quotes inside ${ … } inside double quotes: shells disagree
  kSingle,        // ' … '
  kDollarSingle,  // $' … '
  kBack,          // ` … `
  kArith,         // $(( … ))
  kComment,       // # … to the end of the line
  kHereDoc,       // a here-document body with an unquoted delimiter
  kHereDocQuoted  // a here-document body with a quoted delimiter (or read as a script)
};

// One open context on ShellReader's stack. The bottom frame is a kPlain with cmdsub unset, so a
// stray closing parenthesis does not pop it and the stack never runs empty.
struct ShFrame {
  ShCtx ctx = ShCtx::kPlain;
  bool cmdsub = false;     // kPlain: ends at its closing parenthesis
  int depth = 0;           // kPlain in $( … ), kArith: parentheses opened inside
  char quote = 0;          // kBraceQuote: the quote that ends it
  std::string delim = {};  // here-documents: the delimiter line
  bool strip = false;      // here-documents: "<<-" (leading tabs ignored)
  // kPlain: the finished words of the current simple command and the word
  // being read, quotes removed.
  std::vector<std::string> words = {};
  std::string word = {};
  // Kept apart from word because a word can be empty: a pair of quotes with nothing between them
  // still counts as an argument. It also decides whether "#" starts a comment.
  bool in_word = false;
};

// A here-document announced by "<<" whose body has not begun. It waits until the end of the line,
// since more may be announced there and a later command may still turn out to read it.
struct ShDoc {
  std::string delim;
  bool strip = false;
  bool quoted = false;
  bool script = false;  // read by a shell or interpreter
  // An index into ShellReader's stack and not a pointer, because the stack's storage can move when
  // it grows.
  size_t frame = 0;     // the command frame it belongs to
};

// Strips the directory, so "/usr/bin/python3" is recognised as "python3". The result points into
// the argument.
std::string_view ShBase(std::string_view w) {
  size_t slash = w.rfind('/');
  return slash == std::string_view::npos ? w : w.substr(slash + 1);
}

// Programs that run a script given to them as an argument or on their input.
bool ShRunsScripts(std::string_view word) {
  static const std::vector<std::string_view> names = {
      "sh",     "bash", "dash",   "zsh",     "ksh",     "mksh",     "ash",  "busybox",
      "fish",   "su",   "python", "python2", "python3", "perl",     "ruby", "node",
      "nodejs", "php",  "lua",    "pwsh",    "tclsh",   "osascript"};
  std::string_view b = ShBase(word);
  return std::find(names.begin(), names.end(), b) != names.end();
}

// An option that makes the next word the script: "-c", "-lc", "-e", "-r",
// "--command", "--eval", …
bool ShScriptOption(std::string_view w) {
  if (w == "--command" || w == "--eval") return true;
  // Other long options must leave here: "--norc" contains an "r" and would pass the letter search
  // below.
  if (w.size() < 2 || w[0] != '-' || w[1] == '-') return false;
  return w.find_first_of("ceEr", 1) != std::string_view::npos;
}

// Whether the word now being read by a command of `words` is a script that
// another shell or interpreter will parse.
bool ShScriptWord(const std::vector<std::string>& words) {
  // Looks at every word and not just the first, so "env sh -c" is caught too. An interpreter
  // counts when the last finished word is its script option: after "sh -c" the next word is a
  // script, after "sh run.sh" it is an ordinary argument. After "eval" or "trap" all later words
  // count.
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view b = ShBase(words[i]);
    if (b == "eval" || b == "trap") return true;
    if (ShRunsScripts(words[i]) && i + 1 < words.size() && ShScriptOption(words.back())) {
      return true;
    }
  }
  return false;
}

// Needs no option, unlike ShScriptWord: this judges who reads a here-document, and an interpreter
// can take its script from its input.
bool ShCommandRunsScripts(const std::vector<std::string>& words) {
  return std::any_of(words.begin(), words.end(),
                     [](const std::string& w) { return ShRunsScripts(w); });
}

// start and size cover the braces as well, in bytes of the template; path is the name between
// them.
struct ShPlaceholder {
  size_t start = 0;
  size_t size = 0;
  std::string path;
};

// Copies the template to the output while following the shell's contexts, and swaps each
// placeholder for a reference to a positional parameter. For example, echo {{ a }} "{{ b }}"
// becomes echo "${1}" "${2}", with the values of a and b in that order. An object serves one Read,
// which moves the result out.
class ShellReader {
 public:
  // Finds the placeholders up front, in ascending order, which Read relies on to step through
  // them. The text and the payload are not copied and must outlive the reader; a null payload
  // means the template is checked without collecting values.
  ShellReader(std::string_view text, const Json* payload) : text_(text), payload_(payload) {
    re2::StringPiece input(text.data(), text.size());
    re2::StringPiece groups[2];
    size_t pos = 0;
    while (pos <= text.size() &&
           PlaceholderRE().Match(input, pos, text.size(), RE2::UNANCHORED, groups, 2)) {
      size_t start = static_cast<size_t>(groups[0].data() - text.data());
      marks_.push_back({start, groups[0].size(), std::string(groups[1].data(), groups[1].size())});
      pos = start + groups[0].size();
    }
    stack_.push_back(ShFrame{});
  }

  Result<ShellScript> Read() {
    size_t next = 0;  // the next placeholder
    pos_ = 0;
    line_start_ = true;
    while (pos_ < text_.size()) {
      // Tested before anything else on a line, and again right after a body ends, because the next
      // here-document may be empty and its delimiter line may follow at once.
      if (line_start_ && IsDoc(top().ctx) && EndsDoc()) continue;
      line_start_ = false;
      if (next < marks_.size() && marks_[next].start == pos_) {
        TRY(Fill(marks_[next]));
        pos_ += marks_[next].size;
        ++next;
        continue;
      }
      const size_t limit = next < marks_.size() ? marks_[next].start : text_.size();
      if (At(pos_) == '$' && limit == pos_ + 1) {
        Copy(1, true);  // "${{ x }}": the placeholder refuses what stands before it
        continue;
      }
      // Step can take two characters at once. In $'\{{ x }}' the backslash pair swallows the first
      // brace, which leaves pos_ one past limit, and the test below refuses the placeholder.
      TRY(Step(limit));
      // A piece of syntax read over a placeholder would leave it unfilled.
      if (pos_ > limit) return Refuse(marks_[next], "where the command cannot be read");
    }
    return std::move(out_);
  }

 private:
  static bool IsDoc(ShCtx c) { return c == ShCtx::kHereDoc || c == ShCtx::kHereDocQuoted; }
  ShFrame& top() { return stack_.back(); }
  // The innermost command frame.
  ShFrame& command() {
    for (size_t i = stack_.size(); i-- > 0;) {
      if (stack_[i].ctx == ShCtx::kPlain) return stack_[i];
    }
    return stack_.front();
  }
  // The command frame whose current word the text now read belongs to; none
  // inside a here-document body (which is no word of the command around it).
  ShFrame* wordFrame() {
    // Quotes and expansions are passed over on the way down, so their text joins the word around
    // them: a"b c"d is the single word "ab cd".
    for (size_t i = stack_.size(); i-- > 0;) {
      if (IsDoc(stack_[i].ctx)) return nullptr;
      if (stack_[i].ctx == ShCtx::kPlain) return &stack_[i];
    }
    return nullptr;
  }
  // Marks a word as begun without adding text, for opening quotes and for placeholders, whose
  // value is not known to the word.
  void InWord() {
    if (ShFrame* c = wordFrame()) c->in_word = true;
  }
  size_t commandIndex() const {
    for (size_t i = stack_.size(); i-- > 0;) {
      if (stack_[i].ctx == ShCtx::kPlain) return i;
    }
    return 0;
  }
  bool MarkAt(size_t at) const {
    return std::any_of(marks_.begin(), marks_.end(),
                       [at](const ShPlaceholder& m) { return m.start == at; });
  }
  // The range is half open. Step dereferences the result without a test because escaped_mark has
  // already shown that a placeholder starts at pos_ + 1.
  const ShPlaceholder* MarkIn(size_t from, size_t to) const {
    for (const ShPlaceholder& m : marks_) {
      if (m.start >= from && m.start < to) return &m;
    }
    return nullptr;
  }
  // Reads as a zero byte past the end, so lookahead needs no bounds check.
  char At(size_t i) const { return i < text_.size() ? text_[i] : '\0'; }

  // Just builds the error; the caller has to return it. The message quotes the placeholder as
  // written, not its value.
  Error Refuse(const ShPlaceholder& m, std::string_view where) const {
    return Error("placeholder " + std::string(text_.substr(m.start, m.size)) + " stands " +
                 std::string(where) +
                 " in the shell command, where an outside value could run as a command: put it "
                 "where a word or text in double quotes can stand");
  }

  // Copies `n` characters of the template, which the current command frame
  // reads as part of its current word when `word` is set.
  void Copy(size_t n, bool word) {
    // n must not reach past the end of the template: Read takes a pos_ beyond limit as a
    // placeholder overrun and would then index marks_ out of range. That is why the callers that
    // copy a backslash pair clamp the count.
    std::string_view part = text_.substr(pos_, n);
    out_.command.append(part);
    if (ShFrame* c = word ? wordFrame() : nullptr) {
      c->word.append(part);
      c->in_word = true;
    }
    for (char ch : part) line_start_ = ch == '\n';
    pos_ += n;
  }

  void EndWord(ShFrame& f) {
    // Tests the flag and not the text, so an empty quoted word is kept. The clear afterwards gives
    // the moved-from string a defined state.
    if (f.in_word) f.words.push_back(std::move(f.word));
    f.word.clear();
    f.in_word = false;
  }

  // In "cat <<EOF | sh" the "|" ends cat and leaves the document as it was; the newline ends sh
  // and marks it as a script. The mark is only ever set here, not taken back, and has to be in
  // place before StartDocs runs.
  void EndCommand(size_t frame) {
    ShFrame& f = stack_[frame];
    EndWord(f);
    // A here-document may feed a pipeline: any command of its line that
    // runs scripts may be reading it.
    for (ShDoc& d : docs_) {
      if (d.frame == frame) d.script = d.script || ShCommandRunsScripts(f.words);
    }
    f.words.clear();
  }

  // Refuses first and writes afterwards. The verdict depends on the template alone, never on the
  // payload.
  Status Fill(const ShPlaceholder& m) {
    // The reference would follow the dollar sign directly, and the shell reads "$${1}" as its
    // process number followed by the literal text "{1}".
    if (pos_ > 0 && text_[pos_ - 1] == '$') return Refuse(m, "right after a \"$\"");
    switch (top().ctx) {
      case ShCtx::kSingle:
        return Refuse(m, "inside single quotes");
      case ShCtx::kDollarSingle:
        return Refuse(m, "inside $'…' quotes");
      case ShCtx::kBack:
        return Refuse(m, "inside backquotes");
      case ShCtx::kArith:
        return Refuse(m, "in arithmetic");
      case ShCtx::kComment:
        return Refuse(m, "in a comment");
      case ShCtx::kBraceQuote:
        return Refuse(m, "inside quotes within a ${…} expansion");
      case ShCtx::kHereDocQuoted:
        return Refuse(m, "in a here-document that is not expanded or is read as a script");
      default:
        break;
    }
    // Any command around the placeholder counts: in `sh -c "echo $(echo X)"`
    // the substitution is done first and its output becomes the script.
    for (const ShFrame& f : stack_) {
      if (f.ctx == ShCtx::kPlain && ShScriptWord(f.words)) {
        return Refuse(m, "in a script given to another shell or interpreter");
      }
    }
    // A path keeps one number for all its uses, given at its first: {{ a }} {{ b }} {{ a }} refers
    // to 1, 2 and 1, and values holds two entries.
    size_t n = 0;
    while (n < paths_.size() && paths_[n] != m.path) ++n;
    if (n == paths_.size()) {
      paths_.push_back(m.path);
      if (payload_ != nullptr) {
        // A path missing from the payload still adds an empty value, so the later numbers stay in
        // step with their values.
        std::string value = TextForm(Lookup(*payload_, m.path));
        out_.values.emplace_back(utf8::CutBytes(value, kMaxRendered));
      }
    }
    // The braces keep following text apart from the number, and from ten on they are required: the
    // shell reads "$10" as "$1" followed by a zero.
    const std::string ref = "${" + std::to_string(n + 1) + "}";
    const ShCtx c = top().ctx;
    // In command text the added quotes stop the shell from splitting the value or expanding
    // wildcards in it. Inside double quotes they would close the surrounding string, and in a
    // here-document they would show up as text.
    if (c == ShCtx::kPlain || c == ShCtx::kBrace) {
      out_.command += "\"" + ref + "\"";
    } else {
      out_.command += ref;
    }
    // Without this, a "#" right after the placeholder would be taken for the start of a comment.
    InWord();
    line_start_ = false;
    return Ok();
  }

  // At the start of a line of a here-document body: the delimiter line ends it.
  bool EndsDoc() {
    // The whole line must equal the delimiter, and a last line without a newline counts too.
    size_t nl = text_.find('\n', pos_);
    std::string_view line = text_.substr(pos_, nl == std::string_view::npos ? nl : nl - pos_);
    if (top().strip) {
      while (!line.empty() && line.front() == '\t') line.remove_prefix(1);
    }
    if (line != top().delim) return false;
    const size_t n = (nl == std::string_view::npos ? text_.size() : nl + 1) - pos_;
    out_.command.append(text_.substr(pos_, n));
    pos_ += n;
    stack_.pop_back();
    line_start_ = true;
    return true;
  }

  // After "<<" or "<<-": reads the delimiter word.
  Status ReadDelimiter(size_t limit) {
    while (pos_ < limit && (At(pos_) == ' ' || At(pos_) == '\t')) Copy(1, false);
    const size_t from = pos_;
    ShDoc d;
    char q = 0;
    // Runs to the end of the word and not to limit, so that a placeholder inside it is found and
    // refused below. Quotes are dropped from delim but stay in the copied command: <<'EOF' gives
    // the delimiter EOF with quoted set, and quoting just part of the word does the same.
    while (pos_ < text_.size()) {
      char ch = At(pos_);
      if (q == 0 && (ch == ' ' || ch == '\t' || ch == '\n' || ch == ';' || ch == '&' || ch == '|' ||
                     ch == '(' || ch == ')' || ch == '<' || ch == '>')) {
        break;
      }
      if (q == 0 && ch == '\\') {
        d.quoted = true;
        if (pos_ + 1 < text_.size()) d.delim.push_back(At(pos_ + 1));
        pos_ += 2;
        continue;
      }
      if (q == 0 && (ch == '\'' || ch == '"')) {
        d.quoted = true;
        q = ch;
      } else if (q != 0 && ch == q) {
        q = 0;
      } else {
        d.delim.push_back(ch);
      }
      ++pos_;
    }
    // A backslash as the last character of the template has moved pos_ one past the end.
    pos_ = std::min(pos_, text_.size());
    if (const ShPlaceholder* m = MarkIn(from, pos_)) {
      return Refuse(*m, "in a here-document delimiter");
    }
    out_.command.append(text_.substr(from, pos_ - from));
    d.frame = commandIndex();
    // Covers the words before "<<", as in "python3 <<EOF"; EndCommand looks again once the words
    // after it are known.
    d.script = ShCommandRunsScripts(command().words);
    docs_.push_back(std::move(d));
    return Ok();
  }

  // Pushes the bodies of the here-documents started on the line just ended.
  void StartDocs() {
    if (docs_.empty()) return;
    // Pushed in reverse so the first one announced ends up on top: for "cat <<A <<B" the body of A
    // comes first in the text.
    for (size_t i = docs_.size(); i-- > 0;) {
      ShFrame f;
      // A body read as a script counts as quoted so that Fill refuses placeholders in it: the
      // outer shell would expand the reference, and the interpreter would then parse the value as
      // code.
      f.ctx = docs_[i].quoted || docs_[i].script ? ShCtx::kHereDocQuoted : ShCtx::kHereDoc;
      f.delim = docs_[i].delim;
      f.strip = docs_[i].strip;
      stack_.push_back(std::move(f));
    }
    docs_.clear();
  }

  // The openings that expansions share in command text, double quotes,
  // ${ … } and here-documents: "$(", "$((", "${", "`". True when one was read.
  bool Expansion() {
    const char ch = At(pos_);
    if (ch == '`') {
      Copy(1, true);
      stack_.push_back(ShFrame{.ctx = ShCtx::kBack});
      return true;
    }
    if (ch != '$') return false;
    const char n = At(pos_ + 1);
    // Must be tested before the single parenthesis, which would match here as well.
    if (n == '(' && At(pos_ + 2) == '(') {
      Copy(3, true);
      stack_.push_back(ShFrame{.ctx = ShCtx::kArith});
      return true;
    }
    if (n == '(') {
      // Copied before the push so that "$(" joins the surrounding word; afterwards the new frame
      // would take it as the start of its own first word.
      Copy(2, true);
      stack_.push_back(ShFrame{.ctx = ShCtx::kPlain, .cmdsub = true});
      return true;
    }
    if (n == '{') {
      const ShCtx c = top().ctx;
      Copy(2, true);
      // The choice decides how Fill quotes. ${a:-{{ x }}} in command text becomes ${a:-"${1}"},
      // while within double quotes it becomes ${a:-${1}}.
      stack_.push_back(ShFrame{
          .ctx = (c == ShCtx::kPlain || c == ShCtx::kBrace) ? ShCtx::kBrace : ShCtx::kBraceDouble});
      return true;
    }
    return false;
  }

  // Reads one piece of template text before `limit` (the next placeholder).
  Status Step(size_t limit) {
    // A reference into the stack, which a push or pop can invalidate. Branches that change the
    // stack therefore return without using f again.
    ShFrame& f = top();
    const char ch = At(pos_);
    // A backslash would escape the first character of what Fill writes, a double quote or a dollar
    // sign, and so change how the rest is read.
    const bool escaped_mark = ch == '\\' && MarkAt(pos_ + 1);
    switch (f.ctx) {
      case ShCtx::kSingle:
        Copy(1, true);
        if (ch == '\'') stack_.pop_back();
        return Ok();
      case ShCtx::kDollarSingle:
        // Taken as a pair so that an escaped quote does not end the string. Plain single quotes
        // have no escapes and need no such case.
        if (ch == '\\') {
          Copy(std::min<size_t>(2, text_.size() - pos_), true);
          return Ok();
        }
        Copy(1, true);
        if (ch == '\'') stack_.pop_back();
        return Ok();
      case ShCtx::kComment:
        if (ch == '\n') {
          // The newline is left unread: the next Step sees it as command text, where it ends the
          // command and starts the waiting here-documents.
          stack_.pop_back();
          return Ok();
        }
        Copy(1, false);
        return Ok();
      case ShCtx::kBack:
        if (ch == '\\') {
          Copy(std::min<size_t>(2, text_.size() - pos_), true);
          return Ok();
        }
        Copy(1, true);
        if (ch == '`') stack_.pop_back();
        return Ok();
      case ShCtx::kArith:
        if (ch == '(') {
          ++f.depth;
        } else if (ch == ')') {
          // In $((2*(3+1))) the inner parentheses take depth to 1 and back to 0, so the next ")"
          // finds 0 and closes the expansion together with the one after it.
          if (f.depth == 0) {
            Copy(At(pos_ + 1) == ')' ? 2 : 1, true);
            stack_.pop_back();
            return Ok();
          }
          --f.depth;
        }
        Copy(1, true);
        return Ok();
      case ShCtx::kBraceQuote:
        Copy(1, true);
        if (ch == f.quote) stack_.pop_back();
        return Ok();
      case ShCtx::kHereDocQuoted:
        Copy(1, false);
        return Ok();
      case ShCtx::kHereDoc:
        if (escaped_mark) return Refuse(*MarkIn(pos_ + 1, pos_ + 2), "right after a backslash");
        if (ch == '\\') {
          Copy(std::min<size_t>(2, text_.size() - pos_), false);
          return Ok();
        }
        if (Expansion()) return Ok();
        Copy(1, false);
        return Ok();
      case ShCtx::kDouble:
      case ShCtx::kBraceDouble:
        if (escaped_mark) return Refuse(*MarkIn(pos_ + 1, pos_ + 2), "right after a backslash");
        if (ch == '\\') {
          Copy(std::min<size_t>(2, text_.size() - pos_), true);
          return Ok();
        }
        if (Expansion()) return Ok();
        if (f.ctx == ShCtx::kDouble && ch == '"') {
          Copy(1, false);
          stack_.pop_back();
          return Ok();
        }
        if (f.ctx == ShCtx::kBraceDouble && (ch == '"' || ch == '\'')) {
          Copy(1, false);
          stack_.push_back(ShFrame{.ctx = ShCtx::kBraceQuote, .quote = ch});
          return Ok();
        }
        if (f.ctx == ShCtx::kBraceDouble && ch == '}') {
          Copy(1, true);
          stack_.pop_back();
          return Ok();
        }
        Copy(1, true);
        return Ok();
      case ShCtx::kPlain:
      case ShCtx::kBrace:
        break;
    }
    // Command text, and ${ … } within it.
    if (escaped_mark) return Refuse(*MarkIn(pos_ + 1, pos_ + 2), "right after a backslash");
    if (ch == '\\') {
      // The current word is not ended, so a command name broken over two lines this way is still
      // read as one word.
      if (At(pos_ + 1) == '\n') {
        Copy(2, false);  // a line continued
      } else {
        Copy(std::min<size_t>(2, text_.size() - pos_), true);
      }
      return Ok();
    }
    if (Expansion()) return Ok();
    if (ch == '\'') {
      const bool dollar = pos_ > 0 && At(pos_ - 1) == '$';
      Copy(1, false);
      InWord();
      stack_.push_back(ShFrame{.ctx = dollar ? ShCtx::kDollarSingle : ShCtx::kSingle});
      return Ok();
    }
    if (ch == '"') {
      Copy(1, false);
      InWord();
      stack_.push_back(ShFrame{.ctx = ShCtx::kDouble});
      return Ok();
    }
    if (f.ctx == ShCtx::kBrace) {
      if (ch == '}') {
        Copy(1, true);
        stack_.pop_back();
      } else {
        Copy(1, true);
      }
      return Ok();
    }
    // kPlain.
    if (ch == '#' && !f.in_word) {
      // Reached only between words; the "#" in "a#b" is ordinary text and is copied at the end of
      // this function.
      stack_.push_back(ShFrame{.ctx = ShCtx::kComment});
      Copy(1, false);
      return Ok();
    }
    if (ch == ' ' || ch == '\t') {
      EndWord(f);
      Copy(1, false);
      return Ok();
    }
    if (ch == '<' && At(pos_ + 1) == '<' && At(pos_ + 2) != '<') {
      EndWord(f);
      const bool strip = At(pos_ + 2) == '-';
      Copy(strip ? 3 : 2, false);
      TRY(ReadDelimiter(limit));
      // ReadDelimiter has just added the entry, so the last one is the right one; a refusal has
      // already returned.
      docs_.back().strip = strip;
      return Ok();
    }
    if (ch == '\n' || ch == ';' || ch == '&' || ch == '|' || ch == '(' || ch == ')') {
      const size_t frame = stack_.size() - 1;
      EndCommand(frame);
      // Counts subshells inside the substitution: in "$( (a) )" the first ")" brings depth back to
      // 0 and the second ends the substitution.
      if (ch == '(' && f.cmdsub) ++f.depth;
      if (ch == ')' && f.cmdsub) {
        if (f.depth == 0) {
          Copy(1, false);
          stack_.pop_back();
          // After the pop this marks the word of the surrounding command, so text that touches the
          // closing parenthesis continues that word.
          InWord();
          return Ok();
        }
        --f.depth;
      }
      Copy(1, false);
      // Comes after the newline is copied, which sets line_start_, so Read tests the very first
      // body line against the delimiter.
      if (ch == '\n') StartDocs();
      return Ok();
    }
    if (ch == '<' || ch == '>') {
      EndWord(f);
      Copy(1, false);
      return Ok();
    }
    Copy(1, true);
    return Ok();
  }

  std::string_view text_;
  const Json* payload_;
  std::vector<ShPlaceholder> marks_;
  std::vector<ShFrame> stack_;
  std::vector<ShDoc> docs_;
  // Distinct paths in order of first use; the entry at index n is written as reference n + 1.
  std::vector<std::string> paths_;
  ShellScript out_;
  size_t pos_ = 0;
  // Set after a copied newline and after a here-document ends; Read consults it just to look for
  // delimiter lines.
  bool line_start_ = true;
};

}  // namespace

const std::vector<std::string>& TriggerTypes() {
  static const std::vector<std::string> v = {"time", "event", "webhook", "voice", "file", "manual"};
  return v;
}

const std::vector<std::string>& ActionTypes() {
  static const std::vector<std::string> v = {"tool", "prompt", "notify", "message"};
  return v;
}

// Each name has its branch in Compare; a name without one would make its condition false.
const std::vector<std::string>& Operators() {
  static const std::vector<std::string> v = {
      "eq",  "ne",     "contains", "not_contains", "gt",          "gte",      "lt",
      "lte", "exists", "matches",  "in",           "starts_with", "ends_with"};
  return v;
}

// ---- JSON.

void to_json(Json& j, const Trigger& t) {
  j = Json::object();
  j["type"] = t.type;
  json::SetOmitEmpty(j, "every", t.every);
  json::SetOmitEmpty(j, "at", t.at);
  json::SetOmitEmpty(j, "weekdays", t.weekdays);
  json::SetOmitEmpty(j, "event", t.event);
  json::SetOmitEmpty(j, "phrase", t.phrase);
  json::SetOmitEmpty(j, "path", t.path);
  json::SetOmitEmpty(j, "token", t.token);
}

void from_json(const Json& j, Trigger& t) {
  json::GetTo(j, "type", t.type);
  json::GetTo(j, "every", t.every);
  json::GetTo(j, "at", t.at);
  json::GetTo(j, "weekdays", t.weekdays);
  json::GetTo(j, "event", t.event);
  json::GetTo(j, "phrase", t.phrase);
  json::GetTo(j, "path", t.path);
  json::GetTo(j, "token", t.token);
}

void to_json(Json& j, const Action& a) {
  j = Json::object();
  j["type"] = a.type;
  json::SetOmitEmpty(j, "tool", a.tool);
  // Absent, empty and non-object arguments are left out alike, and from_json then leaves args
  // untouched.
  if (a.args.is_object() && !a.args.empty()) j["args"] = a.args;
  json::SetOmitEmpty(j, "prompt", a.prompt);
  json::SetOmitEmpty(j, "title", a.title);
  json::SetOmitEmpty(j, "body", a.body);
  json::SetOmitEmpty(j, "channel", a.channel);
  json::SetOmitEmpty(j, "to", a.to);
  json::SetOmitEmpty(j, "text", a.text);
}

void from_json(const Json& j, Action& a) {
  json::GetTo(j, "type", a.type);
  json::GetTo(j, "tool", a.tool);
  if (auto it = j.find("args"); it != j.end() && !it->is_null()) {
    // Uses the JSON library's own type error, so a caller that catches its exceptions for
    // malformed fields catches this one too. A missing or null "args" is accepted.
    if (!it->is_object()) throw Json::type_error::create(302, "args must be an object", &*it);
    a.args = *it;
  }
  json::GetTo(j, "prompt", a.prompt);
  json::GetTo(j, "title", a.title);
  json::GetTo(j, "body", a.body);
  json::GetTo(j, "channel", a.channel);
  json::GetTo(j, "to", a.to);
  json::GetTo(j, "text", a.text);
}

void to_json(Json& j, const Cond& c) {
  j = Json::object();
  json::SetOmitEmpty(j, "all", c.all);
  json::SetOmitEmpty(j, "any", c.any);
  if (!c.not_.empty()) j["not"] = c.not_.front();
  json::SetOmitEmpty(j, "field", c.field);
  json::SetOmitEmpty(j, "op", c.op);
  // Dropping a null does not change how the condition evaluates, since Compare treats a null value
  // as no value.
  if (!c.value.is_null()) j["value"] = c.value;
}

void from_json(const Json& j, Cond& c) {
  json::GetTo(j, "all", c.all);
  json::GetTo(j, "any", c.any);
  if (auto it = j.find("not"); it != j.end() && !it->is_null()) {
    // Emptied first so that reading into a used Cond replaces its old negated condition; the rest
    // of the code looks only at the front element.
    c.not_.clear();
    c.not_.push_back(it->get<Cond>());
  }
  json::GetTo(j, "field", c.field);
  json::GetTo(j, "op", c.op);
  if (auto it = j.find("value"); it != j.end()) c.value = *it;
}

void to_json(Json& j, const Rule& r) {
  j = Json::object();
  j["id"] = r.id;
  j["name"] = r.name;
  j["enabled"] = r.enabled;
  j["mode"] = r.mode;
  j["trigger"] = r.trigger;
  if (r.condition) j["condition"] = *r.condition;
  j["actions"] = r.actions;
  j["runs"] = r.runs;
  j["lastRun"] = r.lastRun;
  j["lastResult"] = r.lastResult;
  j["created"] = r.created;
}

void from_json(const Json& j, Rule& r) {
  json::GetTo(j, "id", r.id);
  json::GetTo(j, "name", r.name);
  json::GetTo(j, "enabled", r.enabled);
  json::GetTo(j, "mode", r.mode);
  json::GetTo(j, "trigger", r.trigger);
  json::GetTo(j, "condition", r.condition);
  json::GetTo(j, "actions", r.actions);
  json::GetTo(j, "runs", r.runs);
  json::GetTo(j, "lastRun", r.lastRun);
  json::GetTo(j, "lastResult", r.lastResult);
  json::GetTo(j, "created", r.created);
}

// ---- Values.

const Json* Lookup(const Json& payload, std::string_view path) {
  // For the path "a.b" and the payload {"a":{"b":5}} this steps to the object and then to 5.
  // Arrays cannot be indexed, and a key that contains a dot cannot be reached. The result points
  // into the payload; a field holding null gives a valid pointer, unlike a missing one.
  const Json* cur = &payload;
  size_t start = 0;
  for (;;) {
    size_t dot = path.find('.', start);
    std::string key(path.substr(start, dot == std::string_view::npos ? path.npos : dot - start));
    if (!cur->is_object()) return nullptr;
    auto it = cur->find(key);
    if (it == cur->end()) return nullptr;
    cur = &*it;
    if (dot == std::string_view::npos) return cur;
    start = dot + 1;
  }
}

// A missing value and a JSON null both give empty text. Nested values are written without quotes:
// [1,"a",true] becomes "[1 a true]" and {"b":2,"a":1} becomes "map[a:1 b:2]".
std::string TextForm(const Json* v) {
  if (v == nullptr || v->is_null()) return "";
  if (v->is_string()) return v->get<std::string>();
  if (v->is_boolean()) return v->get<bool>() ? "true" : "false";
  if (v->is_number()) return FloatText(v->get<double>());
  std::string out;
  if (v->is_array()) {
    out = "[";
    bool first = true;
    for (const Json& e : *v) {
      if (!first) out += ' ';
      first = false;
      out += TextForm(&e);
    }
    return out + "]";
  }
  // Objects list their keys in sorted order, so the text stays stable
  // whatever order the sender used.
  std::map<std::string, const Json*> sorted;
  for (auto it = v->begin(); it != v->end(); ++it) sorted[it.key()] = &it.value();
  out = "map[";
  bool first = true;
  for (const auto& [k, e] : sorted) {
    if (!first) out += ' ';
    first = false;
    out += k + ":" + TextForm(e);
  }
  return out + "]";
}

// Booleans count as 1 and 0, and strings are trimmed and must be numeric to the last character: "
// +5 " gives 5, "5kg" gives nothing.
std::optional<double> NumberForm(const Json* v) {
  if (v == nullptr) return std::nullopt;
  if (v->is_number()) return v->get<double>();
  if (v->is_boolean()) return v->get<bool>() ? 1.0 : 0.0;
  if (!v->is_string()) return std::nullopt;
  const std::string& raw = v->get_ref<const std::string&>();
  std::string_view s = text::TrimSpace(raw);
  // std::from_chars does not accept a leading plus sign.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  double d = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), d);
  // Comes before the range test because from_chars sets ptr behind the number even when it is out
  // of range, so trailing text is still noticed.
  if (ptr != s.data() + s.size()) return std::nullopt;
  if (ec == std::errc::result_out_of_range) {
    // Out-of-range texts read as infinities or zero, as strtod would give.
    return std::strtod(std::string(s).c_str(), nullptr);
  }
  if (ec != std::errc()) return std::nullopt;
  return d;
}

// ---- Conditions.

namespace {

// f is null when the field is missing. Apart from "matches", the text comparisons ignore case.
bool Compare(const Json* f, std::string_view op, const Json& vj) {
  const Json* v = vj.is_null() ? nullptr : &vj;
  if (op == "eq" || op == "ne") {
    bool eq;
    auto fn = NumberForm(f);
    auto vn = NumberForm(v);
    // Numeric comparison needs both sides to read as numbers: "5.0" equals 5, and true equals 1.
    // Otherwise the texts are compared, where a missing field equals an empty value.
    if (fn && vn) {
      eq = *fn == *vn;
    } else {
      eq = Lower(TextForm(f)) == Lower(TextForm(v));
    }
    return op == "eq" ? eq : !eq;
  }
  if (op == "contains" || op == "not_contains") {
    // An empty or null value is found in every text, so "contains" then holds even for a missing
    // field.
    bool has = Lower(TextForm(f)).find(Lower(TextForm(v))) != std::string::npos;
    return op == "contains" ? has : !has;
  }
  if (op == "starts_with") return Lower(TextForm(f)).starts_with(Lower(TextForm(v)));
  if (op == "ends_with") return Lower(TextForm(f)).ends_with(Lower(TextForm(v)));
  if (op == "gt" || op == "gte" || op == "lt" || op == "lte") {
    auto fn = NumberForm(f);
    auto vn = NumberForm(v);
    // All four orderings fail when a side is not a number, so a false "gt" does not mean that
    // "lte" is true.
    if (!fn || !vn) return false;
    if (op == "gt") return *fn > *vn;
    if (op == "gte") return *fn >= *vn;
    if (op == "lt") return *fn < *vn;
    return *fn <= *vn;
  }
  if (op == "exists") {
    // The value false turns the test around and asks for a missing field. A field that is present
    // but null exists.
    if (vj.is_boolean()) return (f != nullptr) == vj.get<bool>();
    return f != nullptr;
  }
  if (op == "matches") {
    // Compiled on each call; Quiet keeps a bad pattern out of the log, and the condition is then
    // false. The match is case-sensitive and may lie anywhere in the text, so a pattern for the
    // whole text needs anchors.
    RE2 re(TextForm(v), RE2::Quiet);
    if (!re.ok()) return false;
    return RE2::PartialMatch(TextForm(f), re);
  }
  if (op == "in") {
    if (!vj.is_array()) return false;
    // Elements are compared as text and not as numbers: the number 5 matches 5.0, which is written
    // "5", but not the string "5.0".
    const std::string want = Lower(TextForm(f));
    for (const Json& e : vj) {
      if (Lower(TextForm(&e)) == want) return true;
    }
    return false;
  }
  return false;
}

}  // namespace

// The parts of a condition are joined by "and": the "all" list, the "any" list, the negation and
// the field test must each hold. A part that is absent is skipped, so a null or empty condition is
// true.
bool Eval(const Cond* c, const Json& payload) {
  if (c == nullptr) return true;
  for (const Cond& child : c->all) {
    if (!Eval(&child, payload)) return false;
  }
  if (!c->any.empty()) {
    bool one = false;
    for (const Cond& child : c->any) {
      if (Eval(&child, payload)) {
        one = true;
        break;
      }
    }
    if (!one) return false;
  }
  if (!c->not_.empty() && Eval(&c->not_.front(), payload)) return false;
  if (c->field.empty()) return true;
  // The bounds are the shortest and longest operator names, such as "eq" and "not_contains" with
  // its 12 characters; a longer new operator needs a higher bound.
  if (c->op.size() < 2 || c->op.size() > 12) return false;
  return Compare(Lookup(payload, c->field), c->op, c->value);
}

// ---- Templates.

std::string Render(std::string_view text, const Json& payload) {
  return RenderPlain(text, payload);
}

bool CarriesOutsideText(std::string_view text) {
  re2::StringPiece input(text.data(), text.size());
  std::string path;
  while (RE2::FindAndConsume(&input, PlaceholderRE(), &path)) {
    // The dot is part of the test so that "timer" still counts as outside text while "time" and
    // "time.hour" do not.
    if (path != "time" && !path.starts_with("time.")) return true;
  }
  return false;
}

Result<ShellScript> RenderShell(std::string_view text, const Json& payload) {
  return ShellReader(text, &payload).Read();
}

// Runs the same reader as RenderShell without a payload, so a template that passes here is not
// refused when it is rendered.
Status CheckShellTemplate(std::string_view text) {
  TRY(ShellReader(text, nullptr).Read());
  return Ok();
}

// Single quotes allow no escape inside, so a quote in the text closes the string, adds an escaped
// quote and opens it again: it's becomes 'it'\''s'. Empty input gives a pair of quotes, which the
// shell still sees as an argument.
std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out.push_back(c);
    }
  }
  out.push_back('\'');
  return out;
}

}  // namespace ardun::automation
