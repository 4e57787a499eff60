#include "security/command.h"

#include <re2/re2.h>

#include <algorithm>
#include <memory>

#include "base/text.h"
#include "security/errors.h"

namespace ardun::security {
namespace {

constexpr size_t kMaxCommand = 8000;

const std::vector<std::unique_ptr<RE2>>& BlockedPatterns() {
  static const auto* patterns = [] {
    static constexpr const char* kPatterns[] = {
        // Removing the root, the home folder or everything, recursive and forced.
        R"((?i)\brm\s+(-[a-z]*r[a-z]*f|-[a-z]*f[a-z]*r)[a-z]*\s+(/|~|\*|/\*)(\s|$))",
        // Formatting a drive.
        R"((?i)\bformat(\.com)?(\s+[/-][a-z:]+)*\s+[a-z]:)",
        // Partitioning, making a file system, raw writes to a device.
        R"((?i)\b(diskpart|mkfs(\.\w+)?|fdisk|dd\s+if=.*of=/dev/))",
        // Recursive delete of a drive root or a system or profile folder.
        R"((?i)\b(del|erase|rd|rmdir)\b.*(/s\b|-recurse\b).*(%systemdrive%|%userprofile%|%allusersprofile%|%systemroot%|\b[a-z]:\\?(\s|$|\*)))",
        R"((?i)\b(del|erase|rd|rmdir)\b.*(\b[a-z]:\\(\s|$|\*)|%systemdrive%|%userprofile%|%allusersprofile%).*(/s\b|-recurse\b))",
        R"((?i)remove-item\b.*-recurse\b.*([a-z]:\\?([\s'"]|$)|%systemdrive%|%userprofile%|%allusersprofile%|[a-z]:\\(users|windows|program files|programdata|perflogs)\b))",
        R"((?i)remove-item\b.*([a-z]:\\([\s'"]|$)|%systemdrive%|%userprofile%|%allusersprofile%|[a-z]:\\(users|windows|program files|programdata|perflogs)\b).*-recurse\b)",
        // A shell started with an encoded command.
        R"((?i)\b(powershell|pwsh)\b.*\s-e[a-z]*(\s+|=)[A-Za-z0-9+/=]{16,})",
        // Deleting machine-wide registry keys.
        R"((?i)\breg(\.exe)?\s+delete\s+hklm)",
        // Boot configuration, shadow copies, backups.
        R"((?i)\bbcdedit\b|\bvssadmin\s+delete\b|\bwbadmin\s+delete\b)",
        // The classic fork bomb.
        R"((?i):\(\)\s*\{\s*:\|:&\s*\};:)",
        // Running a downloaded script as code.
        R"((?i)\b(invoke-expression|iex)\b.*\b(downloadstring|invoke-webrequest|iwr|curl|wget)\b)",
        // Piping a download into a shell.
        R"((?i)\b(curl|wget)\b[^|]*\|\s*(sh|bash|zsh|powershell|pwsh)\b)",
        // Switching antivirus features off.
        R"((?i)set-mppreference\s+.*-disable)",
        // Wiping a volume's free space.
        R"((?i)\bcipher\s+/w)",

        // The same classes as the shells and tools of Linux spell them.
        // Raw writes onto a disk device, by dd in any argument order or by redirection.
        R"((?i)\bdd\b.*\bof=/dev/(sd|hd|vd|xvd|nvme|mmcblk|disk/|mapper/|md|dm-|loop|sr))",
        R"((?i)>\s*/dev/(sd[a-z]|hd[a-z]|vd[a-z]|xvd[a-z]|nvme[0-9]|mmcblk[0-9]|disk/|mapper/|md[0-9]|dm-[0-9]))",
        R"((?i)\bshred\b.*\s/dev/)",
        // Partition tables and file system signatures.
        R"((?i)\b(sfdisk|cfdisk|gdisk|sgdisk|parted|wipefs|blkdiscard)\b)",
        // Fork bombs, with any spacing or a named function.
        R"(:\s*\(\)\s*\{\s*:\s*\|\s*:\s*&\s*\}\s*;\s*:)",
        R"(\b[A-Za-z_]\w*\s*\(\)\s*\{\s*[A-Za-z_]\w*\s*\|\s*[A-Za-z_]\w*\s*&\s*\}\s*;)",
        // Shutting the machine down or restarting it.
        R"((?i)(^|[;&|(`\n]|\$\()\s*((sudo|doas|nohup|exec|command|env)\s+(-\S+\s+)*)*(\S*/)?(shutdown|reboot|poweroff|halt)\b)",
        R"((?i)\bsystemctl\s+(-\S+\s+)*(poweroff|reboot|halt|kexec|soft-reboot)\b)",
        R"((?i)(^|[;&|(`\n]|\$\()\s*((sudo|doas)\s+(-\S+\s+)*)?(tel)?init\s+[06]\b)",
        // A download run by a shell or an interpreter.
        R"((?i)\b(curl|wget)\b[^|]*\|\s*((sudo|doas)\s+(-\S+\s+)*)?(sh|bash|zsh|dash|ksh|fish|python[0-9.]*|perl|ruby|node)\b)",
        R"((?i)\b(sh|bash|zsh|dash|ksh|source)\s+(-\S+\s+)*<\(\s*(curl|wget)\b)",
        R"((?i)\b(sh|bash|zsh|dash|ksh)\s+-c\s+["']?\$\(\s*(curl|wget)\b)",
    };
    auto* out = new std::vector<std::unique_ptr<RE2>>;
    for (const char* p : kPatterns) out->push_back(std::make_unique<RE2>(p));
    return out;
  }();
  return *patterns;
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

}  // namespace

Status CheckCommand(std::string_view command) {
  if (command.find('\0') != std::string_view::npos) {
    return NewError("shell_null", "command contains a null byte");
  }
  if (command.size() > kMaxCommand) return NewError("shell_long", "command too long");
  const Error blocked =
      NewError("shell_blocked", "this command is blocked by the security protocol");
  for (const auto& re : BlockedPatterns()) {
    if (RE2::PartialMatch(command, *re)) return blocked;
  }
  const std::string lower = text::AsciiLower(command);
  const std::vector<std::string_view> words = Words(lower);
  if (DestructiveRm(words) || DestructiveDelete(words) || DestructivePermissions(Words(command))) {
    return blocked;
  }
  return Ok();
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
