#include "security/command.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <memory>
#include <unordered_map>

#include "base/text.h"
#include "security/errors.h"
#include "security/shell_words.h"

namespace ardun::security {
namespace {

constexpr size_t kMaxCommand = 8000;

// A blocked-command pattern. `shell` patterns are matched against the text a
// POSIX shell reads as commands (quoted text and comments masked, see
// ShellView); the others, written for the other shells' syntax, against the
// whole text.
struct Pattern {
  std::unique_ptr<RE2> re;
  bool shell;
};

const std::vector<Pattern>& BlockedPatterns() {
  static const auto* patterns = [] {
    struct Source {
      const char* re;
      bool shell;
    };
    static constexpr Source kPatterns[] = {
        // Removing the root, the home folder or everything, recursive and forced.
        {R"((?i)\brm\s+(-[a-z]*r[a-z]*f|-[a-z]*f[a-z]*r)[a-z]*\s+(/|~|\*|/\*)(\s|$))", true},
        // Formatting a drive.
        {R"((?i)\bformat(\.com)?(\s+[/-][a-z:]+)*\s+[a-z]:)", false},
        // Partitioning, making a file system, raw writes to a device.
        {R"((?i)\b(diskpart|mkfs(\.\w+)?|fdisk|dd\s+if=.*of=/dev/))", true},
        // Recursive delete of a drive root or a system or profile folder.
        {R"((?i)\b(del|erase|rd|rmdir)\b.*(/s\b|-recurse\b).*(%systemdrive%|%userprofile%|%allusersprofile%|%systemroot%|\b[a-z]:\\?(\s|$|\*)))",
         false},
        {R"((?i)\b(del|erase|rd|rmdir)\b.*(\b[a-z]:\\(\s|$|\*)|%systemdrive%|%userprofile%|%allusersprofile%).*(/s\b|-recurse\b))",
         false},
        {R"((?i)remove-item\b.*-recurse\b.*([a-z]:\\?([\s'"]|$)|%systemdrive%|%userprofile%|%allusersprofile%|[a-z]:\\(users|windows|program files|programdata|perflogs)\b))",
         false},
        {R"((?i)remove-item\b.*([a-z]:\\([\s'"]|$)|%systemdrive%|%userprofile%|%allusersprofile%|[a-z]:\\(users|windows|program files|programdata|perflogs)\b).*-recurse\b)",
         false},
        // A shell started with an encoded command.
        {R"((?i)\b(powershell|pwsh)\b.*\s-e[a-z]*(\s+|=)[A-Za-z0-9+/=]{16,})", false},
        // Deleting machine-wide registry keys.
        {R"((?i)\breg(\.exe)?\s+delete\s+hklm)", false},
        // Boot configuration, shadow copies, backups.
        {R"((?i)\bbcdedit\b|\bvssadmin\s+delete\b|\bwbadmin\s+delete\b)", false},
        // The classic fork bomb.
        {R"((?i):\(\)\s*\{\s*:\|:&\s*\};:)", true},
        // Running a downloaded script as code.
        {R"((?i)\b(invoke-expression|iex)\b.*\b(downloadstring|invoke-webrequest|iwr|curl|wget)\b)",
         false},
        // Piping a download into a shell.
        {R"((?i)\b(curl|wget)\b[^|]*\|\s*(sh|bash|zsh|powershell|pwsh)\b)", true},
        // Switching antivirus features off.
        {R"((?i)set-mppreference\s+.*-disable)", false},
        // Wiping a volume's free space.
        {R"((?i)\bcipher\s+/w)", false},

        // The same classes as the shells and tools of Linux spell them.
        // Raw writes onto a disk device, by dd in any argument order or by redirection.
        {R"((?i)\bdd\b.*\bof=/dev/(sd|hd|vd|xvd|nvme|mmcblk|disk/|mapper/|md|dm-|loop|sr))", true},
        {R"((?i)>\s*/dev/(sd[a-z]|hd[a-z]|vd[a-z]|xvd[a-z]|nvme[0-9]|mmcblk[0-9]|disk/|mapper/|md[0-9]|dm-[0-9]))",
         true},
        {R"((?i)\bshred\b.*\s/dev/)", true},
        // Partition tables and file system signatures.
        {R"((?i)\b(sfdisk|cfdisk|gdisk|sgdisk|parted|wipefs|blkdiscard)\b)", true},
        // Fork bombs, with any spacing or a named function.
        {R"(:\s*\(\)\s*\{\s*:\s*\|\s*:\s*&\s*\}\s*;\s*:)", true},
        {R"(\b[A-Za-z_]\w*\s*\(\)\s*\{\s*[A-Za-z_]\w*\s*\|\s*[A-Za-z_]\w*\s*&\s*\}\s*;)", true},
        // Shutting the machine down or restarting it.
        {R"((?i)(^|[;&|(`\n]|\$\()\s*((sudo|doas|nohup|exec|command|env)\s+(-\S+\s+)*)*(\S*/)?(shutdown|reboot|poweroff|halt)\b)",
         true},
        {R"((?i)\bsystemctl\s+(-\S+\s+)*(poweroff|reboot|halt|kexec|soft-reboot)\b)", true},
        {R"((?i)(^|[;&|(`\n]|\$\()\s*((sudo|doas)\s+(-\S+\s+)*)?(tel)?init\s+[06]\b)", true},
        // A download run by a shell or an interpreter.
        {R"((?i)\b(curl|wget)\b[^|]*\|\s*((sudo|doas)\s+(-\S+\s+)*)?(sh|bash|zsh|dash|ksh|fish|python[0-9.]*|perl|ruby|node)\b)",
         true},
        {R"((?i)\b(sh|bash|zsh|dash|ksh|source)\s+(-\S+\s+)*<\(\s*(curl|wget)\b)", true},
        {R"((?i)\b(sh|bash|zsh|dash|ksh)\s+-c\s+["']?\$\(\s*(curl|wget)\b)", true},
    };
    auto* out = new std::vector<Pattern>;
    for (const Source& p : kPatterns) out->push_back({std::make_unique<RE2>(p.re), p.shell});
    return out;
  }();
  return *patterns;
}

// The command as a POSIX shell reads its commands: every quoted string
// becomes "_" and comments go, so that text handed to a program as an argument
// ("echo 'rm -rf /'", "git commit -m '...'") is not taken for a command. What the
// quotes hide is read by ShellCheck, which also hands every nested script
// ("sh -c '...'", "eval '...'") back here.
std::string ShellView(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool word_start = true;
  size_t i = 0;
  while (i < s.size()) {
    const char c = s[i];
    if (c == '\\' && i + 1 < s.size()) {
      out.append(s.substr(i, 2));
      i += 2;
      word_start = false;
      continue;
    }
    if (c == '#' && word_start) {
      while (i < s.size() && s[i] != '\n') ++i;
      continue;
    }
    const bool ansi = c == '$' && i + 1 < s.size() && s[i + 1] == '\'';
    if (c == '\'' || c == '"' || ansi) {
      const char quote = ansi ? '\'' : c;
      i += ansi ? 2 : 1;
      while (i < s.size() && s[i] != quote) {
        i += (s[i] == '\\' && quote != '\'') || (s[i] == '\\' && ansi) ? 2 : 1;
      }
      ++i;
      out += '_';
      word_start = false;
      continue;
    }
    out += c;
    word_start = c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' ||
                 c == '(' || c == ')';
    ++i;
  }
  return out;
}

bool IsSpaceByte(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

std::vector<std::string_view> Words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && IsSpaceByte(s[i])) ++i;
    size_t j = i;
    while (j < s.size() && !IsSpaceByte(s[j])) ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

std::string_view TrimQuotes(std::string_view w) {
  while (!w.empty() && (w.front() == '"' || w.front() == '\'')) w.remove_prefix(1);
  while (!w.empty() && (w.back() == '"' || w.back() == '\'')) w.remove_suffix(1);
  return w;
}

template <size_t N>
bool OneOf(std::string_view w, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), w) != std::end(list);
}

// The command name a word runs, without a leading folder ("/bin/rm" is "rm").
std::string_view Program(std::string_view w) {
  const size_t slash = w.rfind('/');
  return slash == std::string_view::npos ? w : w.substr(slash + 1);
}

constexpr std::string_view kTreeRootVars[] = {
    "~",
    "$home",
    "$env:userprofile",
    "%userprofile%",
    "%homepath%",
    "$env:systemdrive",
    "%systemdrive%",
    "%homedrive%",
    "$env:windir",
    "$env:systemroot",
    "%windir%",
    "%systemroot%",
    "$env:appdata",
    "%appdata%",
    "$env:localappdata",
    "%localappdata%",
    "$env:programfiles",
    "%programfiles%",
    "%programfiles(x86)%",
    "${home}",
};

constexpr std::string_view kDriveSystemFolders[] = {
    "users", "windows", "perflogs", "recovery", "programdata", "system volume information"};
constexpr std::string_view kDriveParentFolders[] = {"users", "windows", "programdata"};

constexpr std::string_view kRmBadTargets[] = {
    "*",
    "/",
    "~",
    "/*",
    "/.",
    "~/",
    "~/*",
    "/bin",
    "/dev",
    "/etc",
    "/usr",
    "/var",
    "$home",
    "/boot",
    "/home",
    "/root",
    "/sbin",
    "/system",
    // Further top-level folders of a Linux system.
    "/lib",
    "/lib32",
    "/lib64",
    "/libx32",
    "/opt",
    "/srv",
    "/proc",
    "/sys",
    "/run",
    "/snap",
    "/mnt",
    "/media",
    "${home}",
};

size_t Count(std::string_view s, char c) {
  return static_cast<size_t>(std::count(s.begin(), s.end(), c));
}

bool TreeRootTarget(std::string_view word) {
  std::string w = text::AsciiLower(TrimQuotes(word));
  if (w.empty()) return false;
  while (!w.empty() && w.back() == '/') w.pop_back();
  if (OneOf(w, kTreeRootVars)) return true;
  if (w.starts_with("~/") && Count(w, '/') == 1) return true;
  if (w == "/root" || w.starts_with("/root/")) return true;
  if ((w.starts_with("/home/") || w.starts_with("/users/")) && Count(w, '/') == 2) return true;
  if (w.size() >= 2 && w[0] == '/' && w[1] >= 'a' && w[1] <= 'z' &&
      (w.size() == 2 || w[2] == '/')) {
    w = std::string(1, w[1]) + ":" + w.substr(2);
  }
  std::replace(w.begin(), w.end(), '/', '\\');
  while (!w.empty() && w.back() == '\\') w.pop_back();
  if (w.size() == 2 && w[0] >= 'a' && w[0] <= 'z' && w[1] == ':') return true;
  const std::vector<std::string> parts = text::Split(w, "\\");
  if (parts.size() < 2 || parts[0].size() != 2 || parts[0][1] != ':') return false;
  if (parts.size() == 2) return OneOf(parts[1], kDriveSystemFolders);
  if (parts.size() == 3) return OneOf(parts[1], kDriveParentFolders);
  return false;
}

bool RmBadTarget(std::string_view word) {
  if (OneOf(word, kRmBadTargets)) return true;
  // Quoted, trailing-slash and "/*" spellings of the same folders ("/etc/", "'/'", "/usr/*").
  std::string_view w = TrimQuotes(word);
  while (w.ends_with("/*")) w.remove_suffix(2);
  while (w.size() > 1 && w.back() == '/') w.remove_suffix(1);
  if (w.empty() || w == "~/") w = w.empty() ? "/" : "~";
  if (w != word && OneOf(w, kRmBadTargets)) return true;
  return TreeRootTarget(word);
}

// Each test below looks at every word after a command name. Walking the words
// from the end and carrying what was seen keeps them linear in the command's
// length, however many command names it repeats.

bool DestructiveRm(const std::vector<std::string_view>& words) {
  bool recursive = false;  // among the words after the current one
  bool bad = false;
  for (size_t i = words.size(); i-- > 0;) {
    const std::string_view w = words[i];
    const std::string_view prog = Program(w);
    // Without --force, rm asks only about write-protected files, and not at
    // all without a terminal: recursion alone wipes the folder.
    if ((prog == "rm" || prog == "rm.exe") && recursive && bad) return true;
    if (w.starts_with("--")) {
      if (w == "--recursive") recursive = true;
    } else if (w.starts_with('-') && w.size() > 1) {
      if (w.find('r') != std::string_view::npos) recursive = true;
    } else if (!bad && RmBadTarget(w)) {
      bad = true;
    }
  }
  return false;
}

bool IsRecursionFlag(std::string_view w) {
  return w == "/s" || w == "-r" || w == "-recurse" || w.starts_with("-recurse:");
}

constexpr std::string_view kIgnoredSwitches[] = {"/a", "/f", "/p", "/q", "/s"};
constexpr std::string_view kDeleteVerbs[] = {"del",         "erase", "rd", "rmdir",
                                             "remove-item", "ri",    "rm"};

bool IsSeparator(std::string_view w) {
  return w == "|" || w == ";" || w == "&&" || w == "||" || w.ends_with(';');
}

bool DestructiveDelete(const std::vector<std::string_view>& words) {
  bool recursive = false;  // among the words after the current one
  bool has_target = false;
  bool root_target = false;
  for (size_t i = words.size(); i-- > 0;) {
    std::string_view verb = words[i];
    if (verb.size() > 3 && verb.ends_with(".exe")) verb.remove_suffix(4);
    if (OneOf(verb, kDeleteVerbs)) {
      if (has_target) {
        if (recursive && root_target) return true;
      } else if (i > 0) {
        // A delete without a target of its own takes its targets from the
        // command piped into it: "Get-ChildItem C:\Users | Remove-Item -Recurse".
        // Only the last delete of a command can lack targets, so this walk runs once.
        std::vector<std::string_view> piped{words[i - 1]};
        for (size_t k = i - 1; k-- > 0;) {
          if (IsSeparator(words[k])) break;
          piped.push_back(words[k]);
        }
        if (piped.size() >= 2 && (piped[0] == "|" || piped[0] == "&&" || piped[0] == "||")) {
          piped.erase(piped.begin());
        }
        bool piped_recursive = recursive;
        bool piped_root = false;
        for (size_t k = 0; k + 1 < piped.size(); ++k) {
          const std::string_view w = TrimQuotes(piped[k]);
          if (IsRecursionFlag(w)) {
            piped_recursive = true;
          } else if (!w.empty() && !w.starts_with('-') && !OneOf(w, kIgnoredSwitches)) {
            piped_root = piped_root || TreeRootTarget(w);
          }
        }
        if (piped_recursive && piped_root) return true;
      }
    }
    const std::string_view w = TrimQuotes(words[i]);
    if (IsRecursionFlag(w)) {
      recursive = true;
    } else if (w.starts_with('-') || OneOf(w, kIgnoredSwitches)) {
      continue;
    } else if (!w.empty()) {
      has_target = true;
      root_target = root_target || TreeRootTarget(w);
    }
  }
  bool deletes = false;
  bool bad = false;
  for (size_t i = words.size(); i-- > 0;) {
    if ((words[i] == "find" || words[i] == "find.exe") && deletes && bad) return true;
    const std::string_view w = TrimQuotes(words[i]);
    if (w == "-delete") {
      deletes = true;
    } else if (w.starts_with('-') || OneOf(w, kIgnoredSwitches)) {
      continue;
    } else if (!w.empty() && !bad) {
      bad = RmBadTarget(w);
    }
  }
  return false;
}

// chmod, chown and chgrp run recursively over the root, the home folder or a
// system folder leave the system unusable or open to everyone. `words` keep
// their letter case: "-R" recurses where "-r" takes away read access.
bool DestructivePermissions(const std::vector<std::string_view>& words) {
  bool recursive = false;  // among the words after the current one
  bool bad = false;
  for (size_t i = words.size(); i-- > 0;) {
    const std::string_view w = words[i];
    const std::string_view prog = Program(w);
    if ((prog == "chmod" || prog == "chown" || prog == "chgrp") && recursive && bad) return true;
    if (w == "--recursive" ||
        (w.starts_with('-') && !w.starts_with("--") && w.find('R') != std::string_view::npos)) {
      recursive = true;
    } else if (!w.starts_with('-') && !bad) {
      bad = RmBadTarget(text::AsciiLower(w));
    }
  }
  return false;
}

// A shell function that starts itself in the background ("f(){ f & f; }; f",
// "function g { g | g & }"): a fork bomb by any name and spacing. `view` is
// the script as ShellView gives it (quoted text hidden).
bool SelfSpawningFunction(std::string_view view) {
  static const RE2 header(R"((?:^|[\s;&|(){}])(?:function\s+([A-Za-z_:.][\w:.+-]*)\s*(?:\(\s*\))?|)"
                          R"(([A-Za-z_:.][\w:.+-]*)\s*\(\s*\))\s*\{)");
  re2::StringPiece input(view.data(), view.size());
  std::string named, plain;
  while (RE2::FindAndConsume(&input, header, &named, &plain)) {
    const std::string name = named.empty() ? plain : named;
    // The body: up to the brace that closes the one just read.
    const size_t open = static_cast<size_t>(input.data() - view.data());
    size_t end = open;
    for (int depth = 1; end < view.size() && depth > 0; ++end) {
      if (view[end] == '{') ++depth;
      if (view[end] == '}') --depth;
    }
    const std::string_view body = view.substr(open, end - open);
    auto word_char = [](char c) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == ':' || c == '.' ||
             c == '+' || c == '-';
    };
    // The name as a command of the body, not as an argument ("make -C build &").
    bool calls_itself = false;
    for (size_t at = body.find(name); at != std::string_view::npos; at = body.find(name, at + 1)) {
      const bool ends = at + name.size() >= body.size() || !word_char(body[at + name.size()]);
      size_t before = at;
      while (before > 0 && (body[before - 1] == ' ' || body[before - 1] == '\t')) --before;
      const bool starts = before == 0 || std::string_view(";&|({\n").find(body[before - 1]) !=
                                             std::string_view::npos;
      if (starts && ends) calls_itself = true;
    }
    bool background = false;
    for (size_t i = 0; i < body.size(); ++i) {
      if (body[i] != '&') continue;
      const char before = i > 0 ? body[i - 1] : ' ';
      const char after = i + 1 < body.size() ? body[i + 1] : ' ';
      if (before != '&' && after != '&' && before != '>' && before != '<' && after != '>') {
        background = true;
      }
    }
    if (calls_itself && background) return true;
  }
  return false;
}

// The patterns and word tests written for POSIX shells, over what the shell
// reads as commands.
bool ShellPatternMatch(std::string_view script) {
  const std::string view = ShellView(script);
  for (const Pattern& p : BlockedPatterns()) {
    if (p.shell && RE2::PartialMatch(view, *p.re)) return true;
  }
  if (SelfSpawningFunction(view)) return true;
  const std::string lower = text::AsciiLower(view);
  return DestructiveRm(Words(lower)) || DestructivePermissions(Words(view));
}

// ---------------------------------------------------------------------------
// Reading the command as the shell does. The tests above look at blank-separated
// words; the ones below look at each simple command the shell would run, after
// its quotes, separators, wrappers and nested shells are taken apart.

// Deeper nesting than this (subshells, substitutions, "sh -c" strings) is
// refused as unreadable rather than guessed at.
constexpr int kMaxNesting = 10;

enum class Verdict { kPass, kBlocked, kNested };

std::string_view BaseName(std::string_view w) {
  const size_t slash = w.rfind('/');
  return slash == std::string_view::npos ? w : w.substr(slash + 1);
}

bool IsIdentChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// "NAME=value" (or "NAME+=value") before a command sets a variable for it.
bool IsAssignment(std::string_view w) {
  const size_t eq = w.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  size_t end = eq;
  if (w[end - 1] == '+') --end;
  if (end == 0 || (w[0] >= '0' && w[0] <= '9')) return false;
  return std::all_of(w.begin(), w.begin() + static_cast<std::ptrdiff_t>(end), IsIdentChar);
}

// Shell-style wildcard match of one path segment against a name ("u*", "[e]tc").
bool GlobMatch(std::string_view pattern, std::string_view name) {
  size_t p = 0, n = 0, star_p = std::string_view::npos, star_n = 0;
  while (n < name.size()) {
    if (p < pattern.size() && pattern[p] == '*') {
      star_p = p++;
      star_n = n;
      continue;
    }
    bool matched = false;
    size_t next_p = p + 1;
    if (p < pattern.size() && pattern[p] == '?') {
      matched = true;
    } else if (p < pattern.size() && pattern[p] == '[') {
      size_t q = p + 1;
      const bool negate = q < pattern.size() && (pattern[q] == '!' || pattern[q] == '^');
      if (negate) ++q;
      bool in = false;
      const size_t first = q;
      while (q < pattern.size() && (pattern[q] != ']' || q == first)) {
        if (q + 2 < pattern.size() && pattern[q + 1] == '-' && pattern[q + 2] != ']') {
          in = in || (name[n] >= pattern[q] && name[n] <= pattern[q + 2]);
          q += 3;
        } else {
          in = in || name[n] == pattern[q];
          ++q;
        }
      }
      if (q < pattern.size()) {
        matched = in != negate;
        next_p = q + 1;
      } else {
        matched = pattern[p] == name[n];  // an unclosed "[" is itself
      }
    } else if (p < pattern.size()) {
      matched = pattern[p] == name[n];
    }
    if (matched) {
      p = next_p;
      ++n;
    } else if (star_p != std::string_view::npos) {
      p = star_p + 1;
      n = ++star_n;
    } else {
      return false;
    }
  }
  while (p < pattern.size() && pattern[p] == '*') ++p;
  return p == pattern.size();
}

bool HasGlob(std::string_view w) { return w.find_first_of("*?[") != std::string_view::npos; }

bool SegmentIs(std::string_view segment, std::string_view name) {
  return HasGlob(segment) ? GlobMatch(segment, name) : segment == name;
}

enum class Root { kRelative, kAbsolute, kHome };

// A path cleaned lexically, as the kernel would resolve it without following
// links: "//etc", "/etc/.", "/usr/.." and "/home/./ann" are "/etc", "/etc", "/"
// and "/home/ann". "~", "$HOME" and "${HOME}" start at the home folder.
struct CleanPath {
  Root root = Root::kRelative;
  std::vector<std::string_view> segments;  // point into the text given to Clean
};

// Marks the home folder's own segment under /home, so that ".." out of the home
// folder lands in /home.
constexpr std::string_view kHomeMark = "\x01home";

// REQUIRES: `w` is lower case and outlives the result.
CleanPath Clean(std::string_view w) {
  CleanPath out;
  std::string_view user;
  if (w == "~" || w.starts_with("~/")) {
    out.root = Root::kHome;
    w.remove_prefix(1);
  } else if (w.starts_with("$home") && (w.size() == 5 || !IsIdentChar(w[5]))) {
    out.root = Root::kHome;
    w.remove_prefix(5);
  } else if (w.starts_with("${home}")) {
    out.root = Root::kHome;
    w.remove_prefix(7);
  } else if (w.starts_with('~')) {
    // "~ann" is ann's home folder.
    const size_t slash = w.find('/');
    user = w.substr(1, slash == std::string_view::npos ? w.size() - 1 : slash - 1);
    w = slash == std::string_view::npos ? std::string_view() : w.substr(slash);
    out.root = Root::kAbsolute;
  } else if (w.starts_with('/')) {
    out.root = Root::kAbsolute;
  }
  if (out.root == Root::kHome) out.segments = {"home", kHomeMark};
  if (!user.empty()) out.segments = {"home", user};
  size_t i = 0;
  while (i <= w.size()) {
    size_t j = w.find('/', i);
    if (j == std::string_view::npos) j = w.size();
    const std::string_view seg = w.substr(i, j - i);
    if (seg == "..") {
      if (!out.segments.empty() && out.segments.back() != "..") {
        out.segments.pop_back();
      } else if (out.root == Root::kRelative) {
        out.segments.push_back(seg);
      }
    } else if (!seg.empty() && seg != ".") {
      out.segments.push_back(seg);
    }
    i = j + 1;
  }
  if (out.root == Root::kHome &&
      (out.segments.size() < 2 || out.segments[0] != "home" || out.segments[1] != kHomeMark)) {
    out.root = Root::kAbsolute;  // climbed out of the home folder
  }
  return out;
}

// The clean path as text ("/etc", "~/documents", "build/x").
std::string Render(const CleanPath& p) {
  std::string out = p.root == Root::kHome ? "~" : "";
  const size_t skip = p.root == Root::kHome ? 2 : 0;
  for (size_t i = skip; i < p.segments.size(); ++i) {
    if (i > 0 || p.root != Root::kRelative) out += '/';
    out += p.segments[i];
  }
  if (out.empty() && p.root == Root::kAbsolute) out = "/";
  return out;
}

constexpr std::string_view kSystemFolders[] = {
    "bin",  "boot", "dev",  "etc",  "home", "lib", "lib32", "lib64", "libx32", "opt",   "proc",
    "root", "run",  "sbin", "snap", "srv",  "sys", "usr",   "var",   "mnt",    "media", "system"};

// A recursive delete (or permission change) of this target wipes the system or
// the user's data: the root, a top-level system folder or a direct child of
// /usr, anything under /root, a home folder, the home folder itself or a folder
// directly in it, and "everything in" any of these ("/usr/*", "~/*").
bool CleanBadTarget(std::string_view word) {
  const std::string lower = text::AsciiLower(word);
  CleanPath p = Clean(lower);
  if (p.root == Root::kRelative) return RmBadTarget(lower);
  while (!p.segments.empty() && p.segments.back().find_first_not_of('*') == std::string::npos &&
         !(p.root == Root::kHome && p.segments.size() <= 2)) {
    p.segments.pop_back();
  }
  const auto& s = p.segments;
  if (p.root == Root::kHome) return s.size() <= 3;
  if (s.empty() || SegmentIs(s[0], "root")) return true;
  if (s.size() == 1 && std::any_of(std::begin(kSystemFolders), std::end(kSystemFolders),
                                   [&](std::string_view f) { return SegmentIs(s[0], f); })) {
    return true;
  }
  if (s.size() == 2 && (SegmentIs(s[0], "home") || SegmentIs(s[0], "usr"))) return true;
  // The drive forms of the other shells ("/c/Users/ann") and their variables.
  return RmBadTarget(Render(p));
}

// A disk, partition or volume device: writing to it destroys its file systems.
bool DiskDevice(std::string_view word) {
  const std::string lower = text::AsciiLower(word);
  const CleanPath p = Clean(lower);
  if (p.root != Root::kAbsolute || p.segments.size() < 2 || p.segments[0] != "dev") return false;
  static constexpr std::string_view kDisks[] = {"sd", "hd",  "vd",   "xvd", "nvme", "mmcblk",
                                                "md", "dm-", "loop", "sr",  "nbd"};
  const std::string_view name = p.segments[1];
  if (p.segments.size() > 2) {
    return name == "disk" || name == "mapper" || name == "block";
  }
  return std::any_of(std::begin(kDisks), std::end(kDisks),
                     [&](std::string_view d) { return name.starts_with(d); });
}

template <size_t N>
bool In(std::string_view w, const std::string_view (&list)[N]) {
  return std::find(std::begin(list), std::end(list), w) != std::end(list);
}

constexpr std::string_view kShells[] = {"sh",  "bash", "dash", "zsh",   "ksh",  "mksh",
                                        "ash", "yash", "posh", "rbash", "fish", "ksh93"};
constexpr std::string_view kDownloaders[] = {"curl", "wget", "fetch", "aria2c"};

bool IsInterpreter(std::string_view prog) {
  for (std::string_view name : {"python", "perl", "ruby", "node", "nodejs", "php", "lua"}) {
    if (prog.starts_with(name) &&
        prog.substr(name.size()).find_first_not_of("0123456789.") == std::string_view::npos) {
      return true;
    }
  }
  return false;
}

// Programs that run the rest of their words as a command. `short_args` and
// `long_args` are their options that take the next word as a value.
struct Wrapper {
  std::string_view name;
  std::string_view short_args;
  std::initializer_list<std::string_view> long_args;
  int operands;  // words between the options and the command ("timeout 5 ...")
};

const Wrapper kWrappers[] = {
    {"sudo",
     "CDgpRrTtUu",
     {"--chdir", "--close-from", "--group", "--host", "--prompt", "--role", "--type",
      "--other-user", "--user", "--command-timeout"},
     0},
    {"doas", "Cu", {}, 0},
    {"env", "Cu", {"--chdir", "--unset"}, 0},
    {"nice", "n", {"--adjustment"}, 0},
    {"nohup", "", {}, 0},
    {"timeout", "ks", {"--kill-after", "--signal"}, 1},
    {"xargs",
     "adEILnPs",
     {"--arg-file", "--delimiter", "--max-args", "--max-procs", "--max-chars",
      "--process-slot-var"},
     0},
    {"command", "", {}, 0},
    {"builtin", "", {}, 0},
    {"exec", "a", {}, 0},
    {"busybox", "", {}, 0},
    {"time", "fo", {"--format", "--output"}, 0},
    {"setsid", "", {}, 0},
    {"stdbuf", "ioe", {"--input", "--output", "--error"}, 0},
    {"ionice", "cn", {"--class", "--classdata"}, 0},
    {"unbuffer", "", {}, 0},
    {"nocache", "", {}, 0},
};

// Reserved words that may stand before a command without changing what runs.
constexpr std::string_view kPrefixWords[] = {"!",     "{",    "}",    "(",    "then",
                                             "else",  "elif", "do",   "if",   "while",
                                             "until", "fi",   "done", "esac", "coproc"};
// Words that begin something other than a command run.
constexpr std::string_view kNotRun[] = {"for", "case", "select", "[[", "]]", "in"};

// What one simple command runs, once assignments, reserved words and wrappers
// are set aside.
struct Invocation {
  size_t program = 0;         // index into the words; words.size() when nothing runs
  std::string prog;           // the program's base name, lower case
  bool via_xargs = false;     // its arguments continue with what is piped in
  bool split_string = false;  // "env -S STRING": the words after the program are a command text
};

constexpr std::string_view kGlobPrograms[] = {"rm",    "sh",    "bash",  "dd",   "find",
                                              "chmod", "chown", "shred", "mkfs", "tee"};

Invocation Unwrap(const std::vector<std::string>& words) {
  Invocation inv;
  size_t i = 0;
  const size_t n = words.size();
  while (i < n) {
    const std::string& w = words[i];
    if (IsAssignment(w) || In(w, kPrefixWords)) {
      ++i;
      continue;
    }
    if (w == "function") {
      i += 2;
      continue;
    }
    if (In(w, kNotRun)) break;
    std::string prog = text::AsciiLower(BaseName(w));
    if (HasGlob(prog)) {
      // "/???/?m" runs whichever program the pattern names first; read it as
      // the most dangerous program it can name.
      for (std::string_view name : kGlobPrograms) {
        if (GlobMatch(prog, name)) {
          prog = name;
          break;
        }
      }
    }
    const Wrapper* wrapper = nullptr;
    for (const Wrapper& candidate : kWrappers) {
      if (candidate.name == prog) wrapper = &candidate;
    }
    if (wrapper == nullptr) {
      inv.program = i;
      inv.prog = prog;
      return inv;
    }
    if (prog == "xargs") inv.via_xargs = true;
    ++i;
    while (i < n) {
      const std::string_view o = words[i];
      if (o == "--") {
        ++i;
        break;
      }
      if (o.size() < 2 || o[0] != '-') break;
      if (prog == "command" && o.find_first_of("vV") != std::string_view::npos) {
        inv.program = n;  // "command -v NAME" only looks the name up
        return inv;
      }
      if (prog == "env" && (o == "-S" || o.starts_with("--split-string") ||
                            (o[1] != '-' && o.find('S') != std::string_view::npos))) {
        inv.program = i;
        inv.prog = "env";
        inv.split_string = true;
        return inv;
      }
      bool takes_value = false;
      if (o.starts_with("--")) {
        takes_value = o.find('=') == std::string_view::npos &&
                      std::find(wrapper->long_args.begin(), wrapper->long_args.end(), o) !=
                          wrapper->long_args.end();
      } else {
        for (size_t k = 1; k < o.size(); ++k) {
          if (wrapper->short_args.find(o[k]) != std::string_view::npos) {
            takes_value = k + 1 == o.size();  // otherwise the value is glued on
            break;
          }
        }
      }
      i += takes_value ? 2 : 1;
    }
    i += static_cast<size_t>(wrapper->operands);
  }
  inv.program = n;
  return inv;
}

// What a pipeline has seen so far.
struct PipeState {
  bool download = false;               // a download ran earlier in it
  bool piped = false;                  // this command reads the one before it
  const ShellCommand* last = nullptr;  // the command whose output comes next
};

// Words handed on from another command: targets piped into "xargs rm" or
// found by "find ... -exec rm {} ;". `recursive` when they stand for a whole tree.
struct Handed {
  std::vector<std::string> targets;
  bool recursive = false;
};

// Variables the script sets to known text ("d=/; rm -rf $d"), so that their
// uses read as what they hold. `budget` bounds the bytes expansion may add,
// which keeps "x=LONG; echo $x $x $x ..." linear.
struct Variables {
  std::unordered_map<std::string, std::string> values;
  size_t budget = 0;

  std::vector<std::string> Expand(const std::vector<std::string>& words) {
    std::vector<std::string> out;
    out.reserve(words.size());
    for (const std::string& w : words) {
      if (values.empty() || w.find('$') == std::string::npos) {
        out.push_back(w);
        continue;
      }
      std::string e;
      size_t i = 0;
      while (i < w.size()) {
        size_t name_start = 0, name_end = 0, end = 0;
        if (w[i] == '$' && i + 1 < w.size() && w[i + 1] == '{') {
          name_start = i + 2;
          name_end = w.find('}', name_start);
          end = name_end == std::string::npos ? 0 : name_end + 1;
        } else if (w[i] == '$') {
          name_start = name_end = i + 1;
          while (name_end < w.size() && IsIdentChar(w[name_end])) ++name_end;
          end = name_end;
        }
        if (end > name_start) {
          const auto it = values.find(w.substr(name_start, name_end - name_start));
          if (it != values.end() && it->second.size() <= budget) {
            budget -= it->second.size();
            e += it->second;
            i = end;
            continue;
          }
        }
        e += w[i++];
      }
      out.push_back(std::move(e));
    }
    return out;
  }

  // Records "NAME=value" words of a command that only sets variables
  // (or exports them).
  void Remember(const std::vector<std::string>& words) {
    size_t i = 0;
    if (!words.empty() && (words[0] == "export" || words[0] == "local" || words[0] == "declare" ||
                           words[0] == "readonly" || words[0] == "typeset")) {
      i = 1;
    }
    if (!std::all_of(words.begin() + static_cast<std::ptrdiff_t>(i), words.end(), IsAssignment)) {
      return;
    }
    for (; i < words.size(); ++i) {
      const size_t eq = words[i].find('=');
      if (words[i][eq - 1] == '+') continue;  // appends to a value not tracked here
      values[words[i].substr(0, eq)] = words[i].substr(eq + 1);
    }
  }
};

class ShellCheck {
 public:
  Verdict Script(std::string_view script, int depth) {
    if (depth > kMaxNesting) return Verdict::kNested;
    if (ShellPatternMatch(script)) return Verdict::kBlocked;
    auto commands = ReadShellCommands(script, kMaxNesting - depth);
    if (!commands) return Verdict::kNested;
    std::vector<PipeState> pipes;
    Variables vars;
    vars.budget = script.size() * 2 + 1024;
    for (const ShellCommand& cmd : *commands) {
      if (cmd.pipeline >= pipes.size()) pipes.resize(cmd.pipeline + 1);
      PipeState& pipe = pipes[cmd.pipeline];
      const Verdict v = Command(cmd, depth + cmd.depth, pipe, vars);
      if (v != Verdict::kPass) return v;
      pipe.last = &cmd;
    }
    return Verdict::kPass;
  }

 private:
  Verdict Command(const ShellCommand& cmd, int depth, PipeState& pipe, Variables& vars) {
    const std::string* here_string = nullptr;
    PipeState in = pipe;  // what this command reads, its own "<" included
    in.piped = pipe.last != nullptr;
    for (const ShellRedirect& r : cmd.redirects) {
      if (r.op.starts_with('<') && r.op.find('>') == std::string::npos) in.piped = false;
      const bool writes = r.op.find('>') != std::string::npos;
      if (writes && DiskDevice(r.target)) return Verdict::kBlocked;
      if (r.op == "<<<") here_string = &r.target;
      if (r.op == "<") {
        // "sh < <(curl ...)" reads a download as its script.
        const Verdict v = RunsDownload(r.target, depth);
        if (v == Verdict::kNested) return v;
        in.download = in.download || v == Verdict::kBlocked;
      }
    }
    const std::vector<std::string> expanded = vars.Expand(cmd.words);
    vars.Remember(expanded);
    // An unquoted "$IFS" splits words where it stands: "rm${IFS}-rf${IFS}/".
    std::vector<std::string> split;
    const bool ifs = std::any_of(expanded.begin(), expanded.end(), [](const std::string& w) {
      return w.find("$IFS") != std::string::npos || w.find("${IFS}") != std::string::npos;
    });
    if (ifs) {
      for (const std::string& w : expanded) {
        for (std::string& part : text::Split(text::ReplaceAll(w, "${IFS}", "$IFS"), "$IFS")) {
          if (!part.empty()) split.push_back(std::move(part));
        }
      }
    }
    const std::vector<std::string>& words = ifs ? split : expanded;
    const Invocation inv = Unwrap(words);
    if (inv.program >= words.size()) return Verdict::kPass;
    Handed handed;
    if (inv.via_xargs && pipe.last != nullptr) handed = Output(*pipe.last);
    const Verdict v = Run(words, inv, depth, in, here_string, handed);
    if (In(inv.prog, kDownloaders)) pipe.download = true;
    return v;
  }

  // The words a command writes out for the next one in a pipeline, as far as
  // they are known: "find DIR" lists the whole tree, "echo /" and "ls /" name it.
  Handed Output(const ShellCommand& cmd) {
    Handed out;
    const Invocation inv = Unwrap(cmd.words);
    if (inv.program >= cmd.words.size()) return out;
    if (inv.prog == "find") {
      out.targets = FindStarts(cmd.words, inv.program + 1, nullptr);
      out.recursive = true;
      return out;
    }
    for (size_t i = inv.program + 1; i < cmd.words.size(); ++i) {
      if (!cmd.words[i].starts_with('-')) out.targets.push_back(cmd.words[i]);
    }
    return out;
  }

  // The start folders of "find [-H|-L|-P] [-D x] [-Olevel] PATH... EXPRESSION";
  // `expr` receives where the expression begins.
  static std::vector<std::string> FindStarts(const std::vector<std::string>& w, size_t i,
                                             size_t* expr) {
    while (i < w.size() && (w[i] == "-H" || w[i] == "-L" || w[i] == "-P" || w[i] == "-D" ||
                            w[i].starts_with("-O"))) {
      i += w[i] == "-D" ? 2 : 1;
    }
    std::vector<std::string> starts;
    while (i < w.size() && !w[i].starts_with('-') && w[i] != "(" && w[i] != "!" && w[i] != ",") {
      starts.push_back(w[i++]);
    }
    if (expr != nullptr) *expr = i;
    return starts;
  }

  Verdict Run(const std::vector<std::string>& words, const Invocation& inv, int depth,
              PipeState& pipe, const std::string* here_string, const Handed& handed) {
    const std::string& prog = inv.prog;
    const size_t first = inv.program + 1;  // the first argument
    const size_t n = words.size();

    // "$(curl ...)" as the program runs whatever was downloaded.
    if (Verdict v = RunsDownload(words[inv.program], depth); v != Verdict::kPass) return v;

    if (inv.split_string) {
      // "env -S 'rm -rf /'" splits its value into a command line.
      std::string line;
      for (size_t i = inv.program; i < n; ++i) {
        std::string_view w = words[i];
        if (w == "-S" || (w.starts_with('-') && !w.starts_with("--") && w.ends_with('S'))) continue;
        if (w.starts_with("--split-string=")) w.remove_prefix(15);
        if (w == "--split-string") continue;
        line += w;
        line += ' ';
      }
      return Script(line, depth + 1);
    }

    if (In(prog, kShells)) return ShellInvocation(words, first, depth, pipe, here_string);
    if (IsInterpreter(prog)) {
      if (pipe.download) return Verdict::kBlocked;
      // Whatever wrote it ("echo ... | base64 -d | python3"), a script piped
      // in is code nobody saw.
      if (pipe.piped && ReadsScriptFromInput(words, first)) return Verdict::kBlocked;
      for (size_t i = first; i < n; ++i) {
        if (Verdict v = RunsDownload(words[i], depth); v != Verdict::kPass) return v;
      }
      return Verdict::kPass;
    }
    if (prog == "source" || prog == ".") {
      if (first >= n) return Verdict::kPass;
      if (pipe.download && (words[first] == "/dev/stdin" || words[first] == "/proc/self/fd/0")) {
        return Verdict::kBlocked;
      }
      return RunsDownload(words[first], depth);
    }
    if (prog == "eval") return Script(Join(words, first, n), depth + 1);
    if (prog == "su" || prog == "runuser") {
      for (size_t i = first; i < n; ++i) {
        std::string_view w = words[i];
        if ((w == "-c" || w == "--command") && i + 1 < n) return Script(words[i + 1], depth + 1);
        if (w.starts_with("--command=")) return Script(w.substr(10), depth + 1);
      }
      return Verdict::kPass;
    }
    if (prog == "watch") {
      size_t i = first;
      while (i < n && words[i].starts_with('-')) {
        const std::string_view o = words[i];
        i += (o == "-n" || o == "--interval" || o == "-q" || o == "--equexit") ? 2 : 1;
      }
      return Script(Join(words, i, n), depth + 1);
    }
    if (prog == "find") return Find(words, first, depth);

    // The targets of the command, with what was handed on to it.
    std::vector<std::string_view> args(words.begin() + static_cast<std::ptrdiff_t>(first),
                                       words.end());
    for (const std::string& t : handed.targets) args.push_back(t);

    if (prog == "rm") {
      if (RecursiveRemoval(args, handed.recursive, false)) return Verdict::kBlocked;
      return Verdict::kPass;
    }
    if (prog == "chmod" || prog == "chown" || prog == "chgrp") {
      if (RecursiveRemoval(args, handed.recursive, true)) return Verdict::kBlocked;
      return Verdict::kPass;
    }
    if (prog == "dd" || prog == "dcfldd") {
      for (std::string_view a : args) {
        if (a.starts_with("of=") && DiskDevice(a.substr(3))) return Verdict::kBlocked;
      }
      return Verdict::kPass;
    }
    if (prog == "tee" || prog == "shred" || prog == "wipe" || prog == "ddrescue") {
      for (std::string_view a : args) {
        if (!a.starts_with('-') && DiskDevice(a)) return Verdict::kBlocked;
      }
      return Verdict::kPass;
    }
    if (prog == "cp" || prog == "mv" || prog == "install" || prog == "rsync") {
      // The destination is the last operand, or the value of --target-directory.
      for (size_t i = 0; i < args.size(); ++i) {
        std::string_view a = args[i];
        if (a.starts_with("--target-directory=")) a.remove_prefix(19);
        if (a == "-t" && i + 1 < args.size()) a = args[i + 1];
        if (i + 1 == args.size() || a != args[i]) {
          if (DiskDevice(a)) return Verdict::kBlocked;
        }
      }
      return Verdict::kPass;
    }
    if (DiskTool(prog)) return Verdict::kBlocked;
    if (prog == "shutdown" || prog == "reboot" || prog == "poweroff" || prog == "halt") {
      return Verdict::kBlocked;
    }
    if (prog == "systemctl" || prog == "loginctl") {
      for (std::string_view a : args) {
        if (a.starts_with('-')) continue;
        return (a == "poweroff" || a == "reboot" || a == "halt" || a == "kexec" ||
                a == "soft-reboot")
                   ? Verdict::kBlocked
                   : Verdict::kPass;
      }
      return Verdict::kPass;
    }
    if (prog == "init" || prog == "telinit") {
      return !args.empty() && (args[0] == "0" || args[0] == "6") ? Verdict::kBlocked
                                                                 : Verdict::kPass;
    }
    if (prog == "kill" && KillsEverything(args)) return Verdict::kBlocked;
    return Verdict::kPass;
  }

  static std::string Join(const std::vector<std::string>& words, size_t from, size_t to) {
    std::string out;
    for (size_t i = from; i < to; ++i) {
      if (i > from) out += ' ';
      out += words[i];
    }
    return out;
  }

  // Whether an interpreter given `words` from `i` on reads its script from
  // standard input: no script file and no option giving the code ("-c",
  // "-e", "-m", "-r", "--eval", ...), or the file "-" or "/dev/stdin".
  static bool ReadsScriptFromInput(const std::vector<std::string>& words, size_t i) {
    for (; i < words.size(); ++i) {
      const std::string_view w = words[i];
      if (w == "-" || w == "/dev/stdin" || w == "/proc/self/fd/0") return true;
      if (w == "--") return i + 1 >= words.size() || ReadsScriptFromInput(words, i + 1);
      if (w.starts_with("--")) {
        if (w.starts_with("--eval") || w.starts_with("--print") || w.starts_with("--command")) {
          return false;
        }
        continue;
      }
      if (w.starts_with('-')) {
        if (w.find_first_of("cemErp", 1) != std::string_view::npos) return false;
        continue;
      }
      return false;  // a script file
    }
    return true;
  }

  // "sh -c STRING", "sh" reading a download from a pipe or "<<<", "sh <(curl ...)".
  Verdict ShellInvocation(const std::vector<std::string>& words, size_t i, int depth,
                          const PipeState& pipe, const std::string* here_string) {
    bool command_string = false;
    bool from_stdin = false;  // "-s" or "-": the script comes from standard input
    const size_t n = words.size();
    while (i < n) {
      const std::string_view o = words[i];
      if (o == "--" || o == "-") {
        from_stdin = from_stdin || o == "-";
        ++i;
        break;
      }
      if (o.size() < 2 || (o[0] != '-' && o[0] != '+')) break;
      if (o.starts_with("--")) {
        i += (o == "--rcfile" || o == "--init-file") ? 2 : 1;
        continue;
      }
      if (o[0] == '-' && o.find('c') != std::string_view::npos) command_string = true;
      if (o[0] == '-' && o.find('s') != std::string_view::npos) from_stdin = true;
      i += (o.ends_with('o') || o.ends_with('O')) ? 2 : 1;
    }
    if (command_string) return i < n ? Script(words[i], depth + 1) : Verdict::kPass;
    if (i < n && (words[i] == "/dev/stdin" || words[i] == "/proc/self/fd/0")) from_stdin = true;
    if (!from_stdin && i < n) return RunsDownload(words[i], depth);  // a script file
    // The script comes from standard input: a pipe into it runs whatever
    // the commands before wrote ("echo ... | base64 -d | sh").
    if (pipe.download || pipe.piped) return Verdict::kBlocked;
    if (here_string != nullptr) return Script(*here_string, depth + 1);
    return Verdict::kPass;
  }

  // Whether a word's substitutions ("$(curl ...)", "`wget ...`", "<(curl ...)")
  // run a download.
  Verdict RunsDownload(std::string_view word, int depth) {
    if (word.find_first_of("$`<") == std::string_view::npos) return Verdict::kPass;
    if (depth + 1 > kMaxNesting) return Verdict::kNested;
    auto commands = ReadShellCommands(word, kMaxNesting - depth - 1);
    if (!commands) return Verdict::kNested;
    for (const ShellCommand& c : *commands) {
      if (c.depth == 0) continue;  // the word itself
      const Invocation inv = Unwrap(c.words);
      if (inv.program < c.words.size() && In(inv.prog, kDownloaders)) return Verdict::kBlocked;
    }
    return Verdict::kPass;
  }

  // "find DIR -delete" and "find DIR -exec CMD {} ;" over a bad folder.
  Verdict Find(const std::vector<std::string>& words, size_t first, int depth) {
    size_t expr = 0;
    const std::vector<std::string> starts = FindStarts(words, first, &expr);
    const std::string* bad = nullptr;
    for (const std::string& s : starts) {
      if (CleanBadTarget(s)) {
        bad = &s;
        break;
      }
    }
    for (size_t i = expr; i < words.size(); ++i) {
      const std::string& w = words[i];
      if (w == "-delete" && bad != nullptr) return Verdict::kBlocked;
      if (w != "-exec" && w != "-execdir" && w != "-ok" && w != "-okdir") continue;
      // The command runs once per file found (or with many at once); "{}"
      // stands for them, so over a bad folder it runs over the whole tree.
      std::vector<std::string> inner;
      size_t j = i + 1;
      for (; j < words.size() && words[j] != ";" && words[j] != "+"; ++j) {
        inner.push_back(words[j] == "{}" && bad != nullptr ? *bad : words[j]);
      }
      i = j;
      if (inner.empty()) continue;
      if (depth + 1 > kMaxNesting) return Verdict::kNested;
      const Invocation inv = Unwrap(inner);
      if (inv.program >= inner.size()) continue;
      Handed handed;
      handed.recursive = bad != nullptr;
      PipeState alone;
      if (Verdict v = Run(inner, inv, depth + 1, alone, nullptr, handed); v != Verdict::kPass) {
        return v;
      }
    }
    return Verdict::kPass;
  }

  // rm (or chmod/chown/chgrp when `permissions`) that recurses over a bad target.
  // Without --force rm asks only about write-protected files, and not at all
  // without a terminal: recursion alone wipes the folder.
  static bool RecursiveRemoval(const std::vector<std::string_view>& args, bool recursive,
                               bool permissions) {
    bool bad = false;
    bool options = true;
    for (std::string_view a : args) {
      if (options && a == "--") {
        options = false;
      } else if (options && a.starts_with("--")) {
        recursive = recursive || a == "--recursive";
      } else if (options && a.starts_with('-') && a.size() > 1) {
        // chmod's "-r" takes read access away; only "-R" recurses.
        recursive = recursive || a.find('R') != std::string_view::npos ||
                    (!permissions && a.find('r') != std::string_view::npos);
      } else if (!bad) {
        bad = CleanBadTarget(a);
      }
    }
    return recursive && bad;
  }

  static bool DiskTool(std::string_view prog) {
    static constexpr std::string_view kTools[] = {
        "mkfs",       "mke2fs", "mkswap",     "mkdosfs",  "mkntfs",   "mkexfatfs",
        "mkreiserfs", "fdisk",  "sfdisk",     "cfdisk",   "gdisk",    "sgdisk",
        "parted",     "wipefs", "blkdiscard", "diskpart", "mkfs.vfat"};
    return In(prog, kTools) || prog.starts_with("mkfs.");
  }

  // "kill -9 -1" signals every process the user may signal.
  static bool KillsEverything(const std::vector<std::string_view>& args) {
    size_t i = 0;
    if (i < args.size() && (args[i] == "-s" || args[i] == "-n")) {
      i += 2;
    } else if (i < args.size() && args[i].starts_with('-') && args[i] != "--" && args[i] != "-1") {
      ++i;  // the signal
    } else if (i + 1 < args.size() && args[i] == "-1") {
      ++i;  // "kill -1 -1": signal 1 to every process
    }
    if (i < args.size() && args[i] == "--") ++i;
    return std::find(args.begin() + static_cast<std::ptrdiff_t>(std::min(i, args.size())),
                     args.end(), "-1") != args.end();
  }
};

}  // namespace

Status CheckCommand(std::string_view command) {
  if (command.find('\0') != std::string_view::npos) {
    return NewError("shell_null", "command contains a null byte");
  }
  if (command.size() > kMaxCommand) return NewError("shell_long", "command too long");
  const Error blocked =
      NewError("shell_blocked", "this command is blocked by the security protocol");
  for (const Pattern& p : BlockedPatterns()) {
    if (!p.shell && RE2::PartialMatch(command, *p.re)) return blocked;
  }
  const std::string lower = text::AsciiLower(command);
  if (DestructiveDelete(Words(lower))) return blocked;
  switch (ShellCheck().Script(command, 0)) {
    case Verdict::kPass:
      return Ok();
    case Verdict::kNested:
      return NewError("shell_nested", "command is nested too deeply to check");
    case Verdict::kBlocked:
      break;
  }
  return blocked;
}

namespace {

// An address variable whose value carries a user name and password.
bool CredentialURL(std::string_view name, std::string_view value) {
  const std::string lower = text::AsciiLower(name);
  if (!lower.ends_with("_url") && !lower.ends_with("_uri")) return false;
  const size_t scheme = value.find("://");
  if (scheme == std::string_view::npos) return false;
  const std::string_view rest = value.substr(scheme + 3);
  const size_t at = rest.find('@');
  if (at == std::string_view::npos || at == 0) return false;
  return rest.substr(0, at).find(':') != std::string_view::npos;
}

}  // namespace

std::vector<std::string> ScrubEnv(const std::vector<std::string>& env) {
  static const RE2 credential_name(
      R"((?i)(_key|_token|_secret|_passw|password|_credential|apikey|private_key|_dsn|_authtoken|_auth$|_pwd|database_url|^token$|^secret$|^key$))");
  std::vector<std::string> out;
  out.reserve(env.size());
  for (const std::string& entry : env) {
    const size_t eq = entry.find('=');
    if (eq == std::string::npos || eq == 0) continue;
    const std::string_view name(entry.data(), eq);
    if (RE2::PartialMatch(name, credential_name)) continue;
    if (CredentialURL(name, std::string_view(entry).substr(eq + 1))) continue;
    out.push_back(entry);
  }
  return out;
}

}  // namespace ardun::security
