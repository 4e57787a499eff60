#include "security/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <memory>
#include <optional>
#include <system_error>

#include "base/text.h"
#include "security/data_guard.h"
#include "security/errors.h"

namespace ardun::security {
namespace {

constexpr size_t kMaxPath = 4096;

std::string SysText(int err) { return std::error_code(err, std::generic_category()).message(); }

// Lexical cleaning: repeated slashes, "." and ".." removed, no trailing slash.
std::string CleanLexical(std::string_view p) {
  const bool abs = p.starts_with('/');
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view piece = p.substr(i, j - i);
    i = j + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!abs) {
        parts.push_back(piece);
      }
      continue;
    }
    parts.push_back(piece);
  }
  std::string out = abs ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  if (out.empty()) out = ".";
  return out;
}

std::string HomeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  std::array<char, 4096> buf{};
  passwd pw{};
  passwd* found = nullptr;
  if (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && *found->pw_dir != '\0') {
    return found->pw_dir;
  }
  return "";
}

// `p` made absolute against the current folder and cleaned.
Result<std::string> Absolute(std::string_view p) {
  if (p.starts_with('/')) return CleanLexical(p);
  std::unique_ptr<char, decltype(&std::free)> cwd(getcwd(nullptr, 0), &std::free);
  if (!cwd) return Error("getwd: " + SysText(errno));
  return CleanLexical(std::string(cwd.get()) + "/" + std::string(p));
}

std::string Dir(const std::string& p) {
  size_t slash = p.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return p.substr(0, slash);
}

std::string Base(const std::string& p) {
  size_t slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

// The real path of the nearest existing ancestor of the absolute, clean `abs`
// (itself included, without following a link at its last component), with the
// missing names joined back on.
Result<std::string> ResolveExisting(const std::string& abs) {
  std::string cur = abs;
  std::vector<std::string> missing;  // innermost first
  struct stat st {};
  while (lstat(cur.c_str(), &st) != 0) {
    std::string parent = Dir(cur);
    if (parent == cur) return abs;
    missing.push_back(Base(cur));
    cur = std::move(parent);
  }
  std::unique_ptr<char, decltype(&std::free)> real(realpath(cur.c_str(), nullptr), &std::free);
  if (!real) return Error("realpath " + cur + ": " + SysText(errno));
  std::string out = real.get();
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (out != "/") out += '/';
    out += *it;
  }
  return out;
}

// Folder names that hold credentials or browser profiles wherever they lie,
// compared in lower case as whole runs of path components.
constexpr std::string_view kSensitiveFragments[] = {
    "/.ssh",
    "/.gnupg",
    "/.aws",
    "/.azure",
    "/.kube",
    "/.docker",
    "/.npmrc",
    "/.git-credentials",
    "/.netrc",
    "/appdata/roaming/microsoft/credentials",
    "/appdata/roaming/microsoft/protect",
    "/appdata/local/google/chrome/user data",
    "/appdata/local/microsoft/edge/user data",
    "/library/keychains",
    "/windows/system32/config",
    "/ardunai/vault",
    "/.config/gcloud",
    "/.local/share/keyrings",
    "/.mozilla",
    "/.config/google-chrome",
    "/.config/google-chrome-beta",
    "/.config/google-chrome-unstable",
    "/.config/chromium",
    "/.config/microsoft-edge",
    "/.config/bravesoftware",
    "/.config/vivaldi",
    "/.config/opera",
    "/snap/chromium/common/chromium",
    "/.var/app/com.google.chrome/config/google-chrome",
    "/.var/app/org.chromium.chromium/config/chromium",
};

// System locations, compared byte-exactly: the folder and everything below it.
constexpr std::string_view kKernelFolders[] = {"/proc", "/sys", "/dev", "/boot"};
// Password hashes and their backups, compared byte-exactly.
constexpr std::string_view kSystemFiles[] = {"/etc/shadow", "/etc/shadow-", "/etc/gshadow",
                                             "/etc/gshadow-"};
// Every name that begins like this ("/etc/sudoers", "/etc/sudoers.d/x", "/etc/sudoers.bak").
constexpr std::string_view kSystemFilePrefixes[] = {"/etc/sudoers"};

bool UnderOrAt(std::string_view path, std::string_view dir) {
  return path == dir ||
         (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

// The program's database and vault key with the files they keep beside
// themselves, in the data folder or in any folder named like it (a developer build
// keeps its data in "ArdunAI-Dev").
bool ProgramDataFile(const std::string& path) {
  const std::string name = Base(path);
  if (!DataGuard::ProtectedName(name)) return false;
  const std::string dir = Dir(path);
  if (const std::string folder = text::AsciiLower(Base(dir));
      folder == "ardunai" || folder == "ardunai-dev")
    return true;
  if (const char* d = std::getenv("ARDUN_DATA_DIR"); d != nullptr && *d != '\0') {
    if (dir == Canonical(d)) return true;
  }
  return false;
}

bool Sensitive(const std::string& path) {
  const std::string lower = text::AsciiLower(path) + "/";
  for (std::string_view f : kSensitiveFragments) {
    const size_t at = lower.find(f);
    // A hit must be followed by a separator: ".ssh" protects ".ssh/", not ".sshkeys".
    for (size_t pos = at; pos != std::string::npos; pos = lower.find(f, pos + 1)) {
      if (lower[pos + f.size()] == '/') return true;
    }
  }
  for (std::string_view d : kKernelFolders) {
    if (UnderOrAt(path, d)) return true;
  }
  for (std::string_view f : kSystemFiles) {
    if (path == f) return true;
  }
  for (std::string_view p : kSystemFilePrefixes) {
    if (path.starts_with(p)) return true;
  }
  return ProgramDataFile(path);
}

bool Within(std::string_view root, std::string_view path) {
  if (root == path) return true;
  if (root.ends_with('/')) return path.starts_with(root);
  return UnderOrAt(path, root);
}

// The absolute, home-expanded, link-resolved form of an allowed folder;
// nothing for an empty root (it would otherwise stand for the current folder)
// or one that cannot be made absolute.
std::optional<std::string> ResolvedRoot(const std::string& r) {
  if (r.empty()) return std::nullopt;
  auto abs = Absolute(ExpandHome(r));
  if (!abs) return std::nullopt;
  auto resolved = ResolveExisting(*abs);
  return resolved ? *resolved : *abs;
}

// Refuses protected locations, then requires `path` (absolute, resolved) to lie
// inside one of the roots, each resolved the same way.
Status Contained(const std::string& path, const std::vector<std::string>& roots) {
  if (Sensitive(path)) return NewError("path_sensitive", "this location is protected");
  for (const std::string& r : roots) {
    if (auto root = ResolvedRoot(r); root && Within(*root, path)) return Ok();
  }
  return NewError("path_outside", "path is outside the allowed folders");
}

// Any ":" after the first two bytes: a stream name on the system these paths
// were first written for, refused everywhere so the rule stays one rule.
bool HasStreamColon(std::string_view p) {
  const size_t colon = p.rfind(':');
  return colon != std::string_view::npos && colon >= 2;
}

}  // namespace

std::string ExpandHome(std::string_view path) {
  if (path != "~" && !path.starts_with("~/")) return std::string(path);
  const std::string home = HomeDir();
  if (home.empty()) return std::string(path);
  return CleanLexical(home + "/" + std::string(path.substr(1)));
}

Result<std::string> SafePath(std::string_view path, const std::vector<std::string>& roots) {
  if (path.empty()) return NewError("path_empty", "path is empty");
  if (path.find('\0') != std::string_view::npos) {
    return NewError("path_null", "path contains a null byte");
  }
  if (path.size() > kMaxPath) return NewError("path_long", "path is too long");
  if (roots.empty()) return NewError("path_noroots", "no allowed folders configured");
  if (path.starts_with(R"(\\?\)") || path.starts_with(R"(\\.\)") || path.starts_with("//./")) {
    return NewError("path_device", "device paths are not allowed");
  }
  if (HasStreamColon(path)) return NewError("path_ads", "alternate data streams are not allowed");
  if (path.starts_with(R"(\\)") || path.starts_with("//")) {
    return NewError("path_unc", "network (UNC) paths are not allowed");
  }
  for (size_t i = 0; i <= path.size();) {
    size_t j = path.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = path.size();
    if (path.substr(i, j - i) == "..") {
      return NewError("path_traversal", "parent directory traversal is not allowed");
    }
    i = j + 1;
  }
  std::string p = ExpandHome(path);
  if (!p.starts_with('/')) p = ExpandHome(roots[0]) + "/" + p;
  auto abs = Absolute(p);
  if (!abs) return NewError("path_invalid", abs.error().message());
  if (HasStreamColon(*abs)) return NewError("path_ads", "alternate data streams are not allowed");
  auto resolved = ResolveExisting(*abs);
  if (!resolved) return NewError("path_invalid", resolved.error().message());
  TRY(Contained(*resolved, roots));
  return *resolved;
}

std::string Canonical(std::string_view path) {
  std::string p = ExpandHome(path);
  auto abs = Absolute(p);
  if (!abs) return p;
  auto resolved = ResolveExisting(*abs);
  return resolved ? *resolved : *abs;
}

Status VerifyOpen(int fd, const std::vector<std::string>& roots) {
  // The kernel's name for the open file: where it really is, whatever links
  // led there.
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buf(kMaxPath + 1, '\0');
  const ssize_t n = readlink(link.c_str(), buf.data(), buf.size());
  if (n < 0) return NewError("path_invalid", "readlink " + link + ": " + SysText(errno));
  if (static_cast<size_t>(n) >= buf.size()) return NewError("path_invalid", "path is too long");
  buf.resize(static_cast<size_t>(n));
  if (!buf.starts_with('/')) return NewError("path_invalid", "not a file: " + buf);
  return Contained(buf, roots);
}

Result<Anchored> Anchor(const std::string& resolved, const std::vector<std::string>& roots) {
  for (const std::string& r : roots) {
    auto root = ResolvedRoot(r);
    if (!root || !Within(*root, resolved)) continue;
    Anchored a;
    a.root_path = *root;
    a.path = resolved;
    if (resolved.size() > root->size()) {
      a.rel = resolved.substr(root->ends_with('/') ? root->size() : root->size() + 1);
    }
    // The root's own path was link-free when it was resolved; a link there now
    // was swapped in since.
    a.root = OpenNoLinks(*root, O_PATH | O_DIRECTORY);
    if (!a.root) return PathFailure("open", *root, errno);
    return a;
  }
  return NewError("path_outside", "path is outside the allowed folders");
}

Result<WritableFile> OpenForWrite(std::string_view path, const std::vector<std::string>& roots,
                                  WriteMode mode, mode_t perm, const DataGuard* guard) {
  std::string resolved = TRY(SafePath(path, roots));
  Anchored at = TRY(Anchor(resolved, roots));
  const size_t slash = at.rel.rfind('/');
  const std::string parent_rel = slash == std::string::npos ? "" : at.rel.substr(0, slash);
  const std::string name = slash == std::string::npos ? at.rel : at.rel.substr(slash + 1);
  UniqueFd parent = OpenBeneath(at.root.get(), parent_rel, O_PATH | O_DIRECTORY);
  if (!parent) return PathFailure("open", resolved, errno);
  if (guard != nullptr) {
    struct stat dir {};
    if (fstat(parent.get(), &dir) != 0) return Error("stat " + resolved + ": " + SysText(errno));
    TRY(guard->CheckEntry(dir, name));
  }
  // No O_TRUNC: nothing is emptied before the checks below. O_NONBLOCK keeps a
  // FIFO planted at the path from blocking the open; it is refused below as
  // not a regular file. An empty name (the allowed folder itself) opens "."
  // and fails as a folder.
  int flags = O_WRONLY | O_CREAT | O_NOCTTY | O_NONBLOCK;
  if (mode == WriteMode::kCreateNew) flags |= O_EXCL;
  if (mode == WriteMode::kAppend) flags |= O_APPEND;
  UniqueFd fd = OpenBeneath(parent.get(), name, flags, perm);
  if (!fd) {
    const int err = errno;
    if (err == EEXIST) return Error("file already exists: " + resolved);
    return PathFailure("open", resolved, err);
  }
  TRY(VerifyOpen(fd.get(), roots));
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return Error("stat " + resolved + ": " + SysText(errno));
  if (!S_ISREG(st.st_mode)) return Error(resolved + ": not a regular file");
  if (guard != nullptr) TRY(guard->CheckFile(st));
  if (fcntl(fd.get(), F_SETFL, mode == WriteMode::kAppend ? O_APPEND : 0) != 0) {
    return Error("fcntl " + resolved + ": " + SysText(errno));
  }
  if (mode == WriteMode::kTruncate && ftruncate(fd.get(), 0) != 0) {
    return Error("truncate " + resolved + ": " + SysText(errno));
  }
  return WritableFile{std::move(fd), std::move(resolved)};
}

}  // namespace ardun::security
