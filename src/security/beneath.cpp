#include "security/beneath.h"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>
#include <vector>

#include "security/errors.h"

namespace ardun::security {
namespace {

// The components of `rel`; false (errno EXDEV) for an absolute path or a ".."
// component, which could only lead out of the folder.
bool Split(std::string_view rel, std::vector<std::string>& parts) {
  if (rel.starts_with('/')) {
    errno = EXDEV;
    return false;
  }
  for (size_t i = 0; i <= rel.size();) {
    size_t j = rel.find('/', i);
    if (j == std::string_view::npos) j = rel.size();
    std::string_view piece = rel.substr(i, j - i);
    i = j + 1;
    if (piece.empty() || piece == ".") continue;
    if (piece == "..") {
      errno = EXDEV;
      return false;
    }
    parts.emplace_back(piece);
  }
  return true;
}

// Opens the folder `name` in `dir` as a path handle without following a link;
// ELOOP for a link, ENOTDIR for anything else that is not a folder.
UniqueFd OpenFolderStep(int dir, const std::string& name) {
  UniqueFd fd(::openat(dir, name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return fd;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return UniqueFd();
  if (S_ISLNK(st.st_mode)) {
    errno = ELOOP;
    return UniqueFd();
  }
  if (!S_ISDIR(st.st_mode)) {
    errno = ENOTDIR;
    return UniqueFd();
  }
  return fd;
}

bool IsLinkAt(int dir, const std::string& name) {
  struct stat st {};
  return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = o.Release();
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

int UniqueFd::Release() {
  const int fd = fd_;
  fd_ = -1;
  return fd;
}

UniqueFd OpenBeneath(int dir, std::string_view rel, int flags, mode_t mode) {
  std::vector<std::string> parts;
  if (!Split(rel, parts)) return UniqueFd();
  std::string clean;
  for (const auto& p : parts) clean += (clean.empty() ? "" : "/") + p;
  if (clean.empty()) clean = ".";
  open_how how{};
  how.flags = static_cast<uint64_t>(flags | O_CLOEXEC);
  how.mode = (flags & O_CREAT) != 0 ? mode : 0;
  how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
  for (int tries = 0; tries < 16; ++tries) {
    const long fd = ::syscall(SYS_openat2, dir, clean.c_str(), &how, sizeof how);
    if (fd >= 0) return UniqueFd(static_cast<int>(fd));
    // EAGAIN: a rename raced the kernel's lookup; the answer is only retried.
    if (errno == EAGAIN || errno == EINTR) continue;
    // Kernels before 5.6, and sandboxes that filter the call.
    if (errno == ENOSYS || errno == EPERM || errno == E2BIG) break;
    return UniqueFd();
  }
  if (errno == EAGAIN || errno == EINTR) return UniqueFd();
  return WalkBeneath(dir, clean, flags, mode);
}

UniqueFd WalkBeneath(int dir, std::string_view rel, int flags, mode_t mode) {
  std::vector<std::string> parts;
  if (!Split(rel, parts)) return UniqueFd();
  if (parts.empty()) return UniqueFd(::openat(dir, ".", flags | O_CLOEXEC, mode));
  UniqueFd cur;
  int at = dir;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    UniqueFd next = OpenFolderStep(at, parts[i]);
    if (!next) return next;
    cur = std::move(next);
    at = cur.get();
  }
  const std::string& last = parts.back();
  UniqueFd fd(::openat(at, last.c_str(), flags | O_NOFOLLOW | O_CLOEXEC, mode));
  if (!fd) {
    const int err = errno;
    // O_NOFOLLOW with O_DIRECTORY reports a link as ENOTDIR; it is a link all the same.
    errno = (err == ENOTDIR || err == ELOOP) && IsLinkAt(at, last) ? ELOOP : err;
    return fd;
  }
  if ((flags & O_PATH) != 0) {
    // O_PATH with O_NOFOLLOW opens a link itself instead of refusing it.
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return UniqueFd();
    if (S_ISLNK(st.st_mode)) {
      errno = ELOOP;
      return UniqueFd();
    }
  }
  return fd;
}

UniqueFd MakeDirsBeneath(int dir, std::string_view rel, mode_t mode) {
  std::vector<std::string> parts;
  if (!Split(rel, parts)) return UniqueFd();
  UniqueFd cur(::openat(dir, ".", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!cur) return cur;
  for (const auto& part : parts) {
    UniqueFd next = OpenFolderStep(cur.get(), part);
    if (!next && errno == ENOENT) {
      // mkdirat never follows a link at the new name; a folder made by
      // someone else meanwhile (EEXIST) is taken as it is.
      if (::mkdirat(cur.get(), part.c_str(), mode) != 0 && errno != EEXIST) return UniqueFd();
      next = OpenFolderStep(cur.get(), part);
    }
    if (!next) return next;
    cur = std::move(next);
  }
  return cur;
}

UniqueFd OpenNoLinks(std::string_view abs, int flags, mode_t mode) {
  if (!abs.starts_with('/')) {
    errno = EINVAL;
    return UniqueFd();
  }
  UniqueFd top(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!top) return top;
  return OpenBeneath(top.get(), abs.substr(1), flags, mode);
}

Error PathFailure(std::string_view op, std::string_view path, int err,
                  std::string_view changed_reason) {
  if (err == ELOOP || err == EXDEV) return NewError("path_changed", std::string(changed_reason));
  return Error(std::string(op) + " " + std::string(path) + ": " +
               std::error_code(err, std::generic_category()).message());
}

}  // namespace ardun::security
