#include "app/services/dedupe/dedupe.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <memory>
#include <set>
#include <system_error>

#include "app/services/care/tune.h"
#include "base/text.h"
#include "base/utf8.h"
#include "security/errors.h"
#include "security/paths.h"
#include "store/files.h"

namespace ardun::app {
namespace {

using security::UniqueFd;

constexpr std::string_view kChanged = "the file changed while it was being moved";
// Attempts at a free Trash name when moves running at the same time keep
// taking the one just chosen.
constexpr int kNameAttempts = 16;

std::string SysText(int err) { return std::error_code(err, std::generic_category()).message(); }

Error SysError(std::string_view op, std::string_view path, int err) {
  return Error(std::string(op) + " " + std::string(path) + ": " + SysText(err));
}

// The last element of `path` as a file name: trailing slashes dropped, "."
// for "", "/" for a path of slashes only.
std::string BaseOf(std::string_view path) {
  if (path.empty()) return ".";
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  if (path == "/") return "/";
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string ParentOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

std::string JoinPath(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The entry `src.name` is still the file that was examined (not a link or
// another file put in its place).
Status StillSame(const TrashSource& src) {
  struct stat now {};
  if (::fstatat(src.dir.get(), src.name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0)
    return SysError("stat", src.path, errno);
  if (!S_ISREG(now.st_mode) || !SameFile(now, src.st))
    return security::NewError("path_changed", std::string(kChanged));
  return Ok();
}

}  // namespace

// The Trash's parent is the program's own data folder; a link planted in the
// Trash's place is refused.
Result<UniqueFd> openTrashDir(const std::string& trash) {
  const std::string parent = ParentOf(trash);
  TRY(store::MakeDirs(parent, 0700));
  UniqueFd up(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!up) return SysError("open", parent, errno);
  UniqueFd dir = security::MakeDirsBeneath(up.get(), BaseOf(trash), 0700);
  if (!dir) return security::PathFailure("mkdir", trash, errno);
  return dir;
}

namespace {

Status WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::write(fd, p, n);
    if (w < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("write: ") + SysText(errno));
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  return Ok();
}

// The move across file systems: a copy under a fresh exclusive name, then
// the source removed if it is still the same file.
Status CopyAcross(const std::string& trash, int trash_fd, const TrashSource& src,
                  std::string_view wished) {
  UniqueFd in(::openat(src.dir.get(), src.name.c_str(),
                       O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!in) return security::PathFailure("open", src.path, errno, kChanged);
  struct stat st {};
  if (::fstat(in.get(), &st) != 0) return SysError("stat", src.path, errno);
  if (!S_ISREG(st.st_mode) || !SameFile(st, src.st))
    return security::NewError("path_changed", std::string(kChanged));
  std::string dest;
  for (int attempt = 0;; ++attempt) {
    dest = uniqueTrashName(trash_fd, trash, wished);
    Status copied = copyTrashFile(in.get(), trash_fd, BaseOf(dest), st.st_mode & 07777);
    if (copied) break;
    // EEXIST: another move took the name between the test and the create.
    if (errno == EEXIST && attempt + 1 < kNameAttempts) continue;
    return copied;
  }
  // Not every file system keeps times or bits; the copy itself is what counts.
  struct timespec times[2] = {st.st_mtim, st.st_mtim};
  (void)::utimensat(trash_fd, BaseOf(dest).c_str(), times, AT_SYMLINK_NOFOLLOW);
  if (Status same = StillSame(src); !same) return same;
  if (::unlinkat(src.dir.get(), src.name.c_str(), 0) != 0)
    return SysError("remove", src.path, errno);
  return Ok();
}

}  // namespace

int64_t dedupeMinSize(int64_t asked) {
  if (asked <= 0) return 4096;
  if (asked < 1024) return 1024;
  if (asked > 1073741824) return 1073741824;
  return asked;
}

Result<TrashSource> openTrashSource(const std::string& resolved,
                                    const std::vector<std::string>& roots) {
  security::Anchored at = TRY(security::Anchor(resolved, roots));
  // An allowed folder itself is never a file to move.
  if (at.rel.empty()) return Error::NotFound();
  size_t slash = at.rel.rfind('/');
  TrashSource src;
  src.path = at.path;
  src.name = slash == std::string::npos ? at.rel : at.rel.substr(slash + 1);
  src.dir = security::OpenBeneath(
      at.root.get(), slash == std::string::npos ? "" : std::string_view(at.rel).substr(0, slash),
      O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (!src.dir) {
    if (errno == ENOENT || errno == ENOTDIR) return Error::NotFound();
    return security::PathFailure("open", ParentOf(at.path), errno, kChanged);
  }
  if (::fstatat(src.dir.get(), src.name.c_str(), &src.st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return Error::NotFound();
    return SysError("stat", at.path, errno);
  }
  if (!S_ISREG(src.st.st_mode)) return Error::NotFound();
  return src;
}

std::string trashStamp(std::chrono::system_clock::time_point now) {
  std::time_t secs = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

std::string uniqueTrashName(int dir, const std::string& folder, std::string_view name) {
  size_t dot = name.rfind('.');
  size_t slash = name.rfind('/');
  if (dot != std::string_view::npos && slash != std::string_view::npos && dot < slash)
    dot = std::string_view::npos;
  std::string_view rest = dot == std::string_view::npos ? name : name.substr(0, dot);
  std::string_view ext = dot == std::string_view::npos ? "" : name.substr(dot);
  auto taken = [dir](const std::string& candidate) {
    struct stat st {};
    return !(::fstatat(dir, candidate.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 && errno == ENOENT);
  };
  if (!taken(std::string(name))) return JoinPath(folder, name);
  for (int n = 2; n <= 999; ++n) {
    std::string candidate = std::string(rest) + "-" + std::to_string(n) + std::string(ext);
    if (!taken(candidate)) return JoinPath(folder, candidate);
  }
  auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                   std::chrono::system_clock::now().time_since_epoch())
                   .count();
  return JoinPath(folder, std::string(rest) + "-" + std::to_string(nanos) + std::string(ext));
}

Status copyTrashFile(int source, int dir, const std::string& name, mode_t mode) {
  UniqueFd out(::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                        (mode & 07777) | S_IWUSR));
  if (!out) {
    int err = errno;
    Error e = SysError("create", name, err);
    errno = err;
    return e;
  }
  // The mode given to open passes through the umask; the copy keeps the
  // source's bits exactly (plus owner write).
  (void)::fchmod(out.get(), (mode & 07777) | S_IWUSR);
  auto buf = std::make_unique<char[]>(1 << 20);
  Status copied = Ok();
  for (;;) {
    ssize_t n = ::read(source, buf.get(), 1 << 20);
    if (n < 0) {
      if (errno == EINTR) continue;
      copied = Error(std::string("read: ") + SysText(errno));
      break;
    }
    if (n == 0) break;
    copied = WriteAll(out.get(), buf.get(), static_cast<size_t>(n));
    if (!copied) break;
  }
  int fd = out.Release();
  bool closed = ::close(fd) == 0;
  int close_err = errno;
  if (!copied || !closed) {
    (void)::unlinkat(dir, name.c_str(), 0);
    if (!copied) return copied;
    return Error(std::string("close: ") + SysText(close_err));
  }
  return Ok();
}

Status moveToTrash(const std::string& trash, const TrashSource& src,
                   std::chrono::system_clock::time_point now) {
  UniqueFd trash_fd = TRY(openTrashDir(trash));
  const std::string wished = trashStamp(now) + "_" + src.name;
  for (int attempt = 0; attempt < kNameAttempts; ++attempt) {
    std::string dest = uniqueTrashName(trash_fd.get(), trash, wished);
    TRY(StillSame(src));
    // Both names are single components of folders held open, which rename
    // never follows; RENAME_NOREPLACE keeps a name another move took since
    // the test from being overwritten.
    if (::renameat2(src.dir.get(), src.name.c_str(), trash_fd.get(), BaseOf(dest).c_str(),
                    RENAME_NOREPLACE) == 0)
      return Ok();
    if (errno == EEXIST) continue;
    if (errno == EXDEV) return CopyAcross(trash, trash_fd.get(), src, wished);
    return SysError("rename", src.path, errno);
  }
  return Error("no free name in the Trash for " + src.name);
}

std::string shortName(std::string_view path) {
  std::string base = BaseOf(path);
  if (!base.empty() && base != "." && base != "/") return base;
  if (utf8::RuneCount(path) > 60) return std::string(utf8::CutRunes(path, 59)) + "…";
  return std::string(path);
}

Json dedupeRemoveFiles(const std::vector<std::string>& paths, const std::vector<std::string>& roots,
                       const std::string& trash, std::chrono::system_clock::time_point now) {
  int64_t moved = 0, freed = 0;
  Json notes = Json::array();
  std::set<std::string, std::less<>> handled;
  for (const std::string& raw : paths) {
    std::string path(text::TrimSpace(raw));
    if (path.empty()) continue;
    std::string expanded = security::ExpandHome(path);
    // The sandbox takes a relative path against the first allowed folder; the
    // link test must look at that same place, not the working folder.
    if (!expanded.starts_with('/') && !roots.empty()) expanded = JoinPath(roots.front(), expanded);
    struct stat lst {};
    if (::lstat(expanded.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
      notes.push_back(BaseOf(expanded) + " stayed: it is a shortcut, not the file itself");
      continue;
    }
    auto resolved = security::SafePath(path, roots);
    if (!resolved) {
      notes.push_back(shortName(path) + " stayed: " + friendlyTuneErr(&resolved.error()));
      continue;
    }
    // Paths are byte-exact here: two names that differ in case are two files.
    if (!handled.insert(*resolved).second) continue;
    auto src = openTrashSource(*resolved, roots);
    if (!src) {
      if (IsNotFound(src.error())) {
        notes.push_back(BaseOf(*resolved) + " stayed: it is no longer there");
      } else {
        notes.push_back(BaseOf(*resolved) + " stayed: " + friendlyTuneErr(&src.error()));
      }
      continue;
    }
    if (Status st = moveToTrash(trash, *src, now); !st) {
      notes.push_back(BaseOf(*resolved) + " stayed: " + friendlyTuneErr(&st.error()));
      continue;
    }
    ++moved;
    freed += static_cast<int64_t>(src->st.st_size);
  }
  Json m = Json::object();
  m["moved"] = moved;
  m["freed"] = freed;
  m["notes"] = std::move(notes);
  return m;
}

}  // namespace ardun::app
