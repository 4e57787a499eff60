#include "security/shell_words.h"

#include <algorithm>

#include "base/utf8.h"
#include "security/errors.h"

namespace ardun::security {
namespace {

// A carriage return counts as a blank: a command pasted with Windows line
// endings must not hide "/" behind "/\r".
bool IsBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

bool EndsWord(char c) {
  return IsBlank(c) || c == '\n' || c == ';' || c == '&' || c == '|' || c == '(' || c == ')' ||
         c == '<' || c == '>';
}

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// What every reader of one script shares, nested readers of backtick
// substitutions included.
struct Shared {
  std::vector<ShellCommand>* out;
  int max_depth;
  size_t next_pipeline = 0;
  bool too_deep = false;
};

// A recursive-descent reader. Every nested construct goes one level deeper and
// is refused past the maximum depth, which bounds the recursion. Each byte is
// consumed once, except backtick contents, which are unescaped once and read
// by a nested reader (one copy per level).
class Reader {
 public:
  Reader(std::string_view s, Shared& shared) : s_(s), sh_(shared) {}

  // Reads commands until the end of the text or, when `until_paren`, the
  // closing ")" (consumed).
  void ParseList(bool until_paren, int depth) {
    size_t pipeline = sh_.next_pipeline++;
    ShellCommand cmd = Fresh(pipeline, depth);
    auto finish = [&](bool piped) {
      if (!cmd.words.empty() || !cmd.redirects.empty()) sh_.out->push_back(std::move(cmd));
      if (!piped) pipeline = sh_.next_pipeline++;
      cmd = Fresh(pipeline, depth);
    };
    while (i_ < s_.size()) {
      const char c = s_[i_];
      const char next = Peek(1);
      if (IsBlank(c)) {
        ++i_;
      } else if (c == '\\' && next == '\n') {
        i_ += 2;
      } else if (c == '#') {
        while (i_ < s_.size() && s_[i_] != '\n') ++i_;
      } else if (c == '\n' || c == ';') {
        ++i_;
        finish(false);
      } else if (c == '&' && next == '&') {
        i_ += 2;
        finish(false);
      } else if (c == '&' && next != '>') {
        ++i_;
        finish(false);
      } else if (c == '|') {
        if (next == '|') {
          i_ += 2;
          finish(false);
        } else {
          i_ += next == '&' ? 2 : 1;
          finish(true);
        }
      } else if (c == ')') {
        ++i_;
        finish(false);
        // A stray ")" is a syntax error the shell reports only when it gets
        // there; what comes before it still runs, so reading goes on.
        if (until_paren) return;
      } else if (c == '(') {
        ++i_;
        if (!cmd.words.empty() && SkipFunctionParens()) {
          // "name() body": the definition runs nothing; its body is read as
          // the commands that follow.
          cmd.words.clear();
          finish(false);
          continue;
        }
        finish(false);
        if (!Enter(depth + 1)) return;
        ParseList(true, depth + 1);
      } else if ((c == '<' || c == '>') && next == '(') {
        cmd.words.push_back(ReadWord(depth));
      } else if (c == '<' || c == '>' || (c == '&' && next == '>')) {
        ReadRedirect(cmd, depth);
      } else if (IsDigit(c) && RedirectAfterDigits()) {
        while (IsDigit(s_[i_])) ++i_;  // a file descriptor number
        ReadRedirect(cmd, depth);
      } else {
        cmd.words.push_back(ReadWord(depth));
      }
      if (sh_.too_deep) return;
    }
    finish(false);
  }

 private:
  static ShellCommand Fresh(size_t pipeline, int depth) {
    ShellCommand cmd;
    cmd.pipeline = pipeline;
    cmd.depth = depth;
    return cmd;
  }

  char Peek(size_t k) const { return i_ + k < s_.size() ? s_[i_ + k] : '\0'; }

  bool Enter(int depth) {
    if (depth <= sh_.max_depth) return true;
    sh_.too_deep = true;
    i_ = s_.size();
    return false;
  }

  // After "name(": consumes optional blanks and ")" when they follow.
  bool SkipFunctionParens() {
    size_t j = i_;
    while (j < s_.size() && IsBlank(s_[j])) ++j;
    if (j >= s_.size() || s_[j] != ')') return false;
    i_ = j + 1;
    return true;
  }

  bool RedirectAfterDigits() const {
    size_t j = i_;
    while (j < s_.size() && IsDigit(s_[j])) ++j;
    if (j >= s_.size() || (s_[j] != '<' && s_[j] != '>')) return false;
    return j + 1 >= s_.size() || s_[j + 1] != '(';
  }

  void ReadRedirect(ShellCommand& cmd, int depth) {
    static constexpr std::string_view kOps[] = {"&>>", "<<<", "<<-", "&>", ">>", ">|",
                                                ">&",  "<<",  "<>",  "<&", ">",  "<"};
    std::string op;
    for (std::string_view candidate : kOps) {
      if (s_.substr(i_).starts_with(candidate)) {
        op = candidate;
        break;
      }
    }
    i_ += op.size();
    while (i_ < s_.size() && IsBlank(s_[i_])) ++i_;
    std::string target;
    const bool substitution = i_ < s_.size() && (s_[i_] == '<' || s_[i_] == '>') && Peek(1) == '(';
    if (i_ < s_.size() && (!EndsWord(s_[i_]) || substitution)) target = ReadWord(depth);
    cmd.redirects.push_back(ShellRedirect{.op = std::move(op), .target = std::move(target)});
  }

  std::string ReadWord(int depth) {
    std::string text;
    const size_t start = i_;
    while (i_ < s_.size() && !sh_.too_deep) {
      const char c = s_[i_];
      if ((c == '<' || c == '>') && Peek(1) == '(' && i_ == start) {
        // Process substitution: the command's output or input as a file name.
        i_ += 2;
        if (!Enter(depth + 1)) break;
        ParseList(true, depth + 1);
        text.append(s_.substr(start, i_ - start));
        continue;
      }
      if (EndsWord(c)) break;
      switch (c) {
        case '\\':
          if (Peek(1) == '\n') {
            i_ += 2;
          } else if (i_ + 1 < s_.size()) {
            text += s_[i_ + 1];
            i_ += 2;
          } else {
            ++i_;
          }
          break;
        case '\'': {
          const size_t end = s_.find('\'', i_ + 1);
          const size_t stop = end == std::string_view::npos ? s_.size() : end;
          text.append(s_.substr(i_ + 1, stop - i_ - 1));
          i_ = end == std::string_view::npos ? s_.size() : end + 1;
          break;
        }
        case '"':
          ReadDouble(text, depth);
          break;
        case '$':
          ReadDollar(text, depth, false);
          break;
        case '`':
          ReadBackticks(text, depth);
          break;
        default:
          text += c;
          ++i_;
      }
    }
    return text;
  }

  // At the opening double quote.
  void ReadDouble(std::string& text, int depth) {
    ++i_;
    while (i_ < s_.size() && !sh_.too_deep) {
      const char c = s_[i_];
      if (c == '"') {
        ++i_;
        return;
      }
      if (c == '\\') {
        const char next = Peek(1);
        if (next == '\n') {
          i_ += 2;
        } else if (next == '$' || next == '`' || next == '"' || next == '\\') {
          text += next;
          i_ += 2;
        } else {
          text += c;
          ++i_;
        }
      } else if (c == '$') {
        ReadDollar(text, depth, true);
      } else if (c == '`') {
        ReadBackticks(text, depth);
      } else {
        text += c;
        ++i_;
      }
    }
  }

  // At a "$". Expansions keep their spelling; $'...' is decoded, as it is
  // a quoting form and not an expansion.
  void ReadDollar(std::string& text, int depth, bool in_double) {
    const size_t start = i_;
    const char next = Peek(1);
    if (next == '(') {
      i_ += 2;
      if (!Enter(depth + 1)) return;
      ParseList(true, depth + 1);
    } else if (next == '{') {
      i_ += 2;
      if (!Enter(depth + 1)) return;
      ReadBraceParameter(depth + 1);
    } else if (next == '\'' && !in_double) {
      i_ += 2;
      ReadAnsiC(text);
      return;
    } else if (next == '"' && !in_double) {
      ++i_;  // $"..." is a translatable double-quoted string
      ReadDouble(text, depth);
      return;
    } else if (IsNameStart(next)) {
      i_ += 2;
      while (i_ < s_.size() && IsNameChar(s_[i_])) ++i_;
    } else if (IsDigit(next) || std::string_view("@*#?$!-").find(next) != std::string_view::npos) {
      i_ += 2;
    } else {
      ++i_;
    }
    text.append(s_.substr(start, i_ - start));
  }

  // After "${": up to the matching "}". Commands inside ("${x:-$(cmd)}") are
  // read; the text is kept by the caller as spelled.
  void ReadBraceParameter(int depth) {
    std::string scratch;
    while (i_ < s_.size() && !sh_.too_deep) {
      const char c = s_[i_];
      if (c == '}') {
        ++i_;
        return;
      }
      if (c == '\\') {
        i_ = std::min(i_ + 2, s_.size());
      } else if (c == '\'') {
        const size_t end = s_.find('\'', i_ + 1);
        i_ = end == std::string_view::npos ? s_.size() : end + 1;
      } else if (c == '"') {
        ReadDouble(scratch, depth);
      } else if (c == '$') {
        ReadDollar(scratch, depth, false);
      } else if (c == '`') {
        ReadBackticks(scratch, depth);
      } else {
        ++i_;
      }
      scratch.clear();
    }
  }

  // After "$'": up to the closing quote, with the escapes decoded.
  void ReadAnsiC(std::string& text) {
    while (i_ < s_.size()) {
      const char c = s_[i_++];
      if (c == '\'') return;
      if (c != '\\' || i_ >= s_.size()) {
        text += c;
        continue;
      }
      const char e = s_[i_++];
      switch (e) {
        case 'a':
          text += '\a';
          break;
        case 'b':
          text += '\b';
          break;
        case 'e':
        case 'E':
          text += '\x1b';
          break;
        case 'f':
          text += '\f';
          break;
        case 'n':
          text += '\n';
          break;
        case 'r':
          text += '\r';
          break;
        case 't':
          text += '\t';
          break;
        case 'v':
          text += '\v';
          break;
        case 'c':
          if (i_ < s_.size()) text += static_cast<char>(s_[i_++] & 0x1f);
          break;
        case 'x':
        case 'u':
        case 'U': {
          const size_t max = e == 'x' ? 2 : e == 'u' ? 4 : 8;
          uint32_t v = 0;
          size_t n = 0;
          while (n < max && i_ < s_.size() && HexValue(s_[i_]) >= 0) {
            v = v * 16 + static_cast<uint32_t>(HexValue(s_[i_++]));
            ++n;
          }
          if (n == 0) {
            text += '\\';
            text += e;
          } else if (e == 'x') {
            text += static_cast<char>(v);
          } else if (v <= 0x10FFFF) {
            utf8::Append(text, static_cast<char32_t>(v));
          }
          break;
        }
        default:
          if (e >= '0' && e <= '7') {
            uint32_t v = static_cast<uint32_t>(e - '0');
            for (int n = 1; n < 3 && i_ < s_.size() && s_[i_] >= '0' && s_[i_] <= '7'; ++n) {
              v = v * 8 + static_cast<uint32_t>(s_[i_++] - '0');
            }
            text += static_cast<char>(v & 0xff);
          } else if (e == '\\' || e == '\'' || e == '"' || e == '?') {
            text += e;
          } else {
            text += '\\';
            text += e;
          }
      }
    }
  }

  // At a "`". The contents, unescaped once as the shell does, are read by a
  // nested reader.
  void ReadBackticks(std::string& text, int depth) {
    const size_t start = i_++;
    std::string inner;
    while (i_ < s_.size()) {
      const char c = s_[i_];
      if (c == '`') {
        ++i_;
        break;
      }
      if (c == '\\' && (Peek(1) == '`' || Peek(1) == '\\' || Peek(1) == '$')) {
        inner += Peek(1);
        i_ += 2;
      } else {
        inner += c;
        ++i_;
      }
    }
    text.append(s_.substr(start, i_ - start));
    if (!Enter(depth + 1)) return;
    Reader nested(inner, sh_);
    nested.ParseList(false, depth + 1);
    if (sh_.too_deep) i_ = s_.size();
  }

  std::string_view s_;
  Shared& sh_;
  size_t i_ = 0;
};

}  // namespace

Result<std::vector<ShellCommand>> ReadShellCommands(std::string_view script, int max_depth) {
  std::vector<ShellCommand> out;
  Shared shared{.out = &out, .max_depth = max_depth};
  Reader reader(script, shared);
  reader.ParseList(false, 0);
  if (shared.too_deep) {
    return NewError("shell_nested", "command is nested too deeply to check");
  }
  return out;
}

}  // namespace ardun::security
