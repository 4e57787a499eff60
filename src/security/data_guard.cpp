/*
 * Recognises the data folders and the protected files in them by comparing stat results rather
 * than path strings. Each check gets its candidate folders from Folders(), which joins the handles
 * held since construction with fresh opens of the configured paths. CheckMovable acts on
 * directories only and CheckFile on everything else, while CheckEntry judges a name inside a
 * folder and so works before the file exists. A match ends in the refusal built by Protected().
 */
#include "security/data_guard.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include "security/errors.h"

namespace ardun::security {
namespace {

// An inode number is unique only within one file system, so the device must match too.
bool Same(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

Error Protected() { return NewError("path_sensitive", "this location is protected"); }

UniqueFd OpenFolder(const std::string& path) {
  // The program's own configuration names these folders, so a link in the
  // configured path is followed like any other.
  return UniqueFd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
}

}  // namespace

DataGuard::DataGuard(std::vector<std::string> folders) : paths_(std::move(folders)) {
  // Walks paths_ because folders has already been moved from.
  for (const auto& p : paths_) {
    if (p.empty()) continue;
    // A folder that cannot be opened yet is skipped, and Folders() tries its path again on each
    // check.
    if (UniqueFd fd = OpenFolder(p)) held_.push_back(std::move(fd));
  }
}

bool DataGuard::ProtectedName(std::string_view name) {
  // Case-sensitive prefix match: "ardun.db-wal" matches, "my-vault.key" and "ardun.txt" do not.
  return name.starts_with("ardun.db") || name.starts_with("vault.key") ||
         name.starts_with(".ardun-tmp-");
}

std::vector<UniqueFd> DataGuard::Folders() const {
  std::vector<UniqueFd> out;
  for (const auto& h : held_) {
    // Duplicated so that the caller owns its handles and may close or move them while held_ stays
    // open.
    if (UniqueFd fd(::fcntl(h.get(), F_DUPFD_CLOEXEC, 0)); fd) out.push_back(std::move(fd));
  }
  for (const auto& p : paths_) {
    if (p.empty()) continue;
    // An unmoved folder is listed twice, which merely repeats a comparison.
    if (UniqueFd fd = OpenFolder(p)) out.push_back(std::move(fd));
  }
  return out;
}

Status DataGuard::CheckMovable(const struct stat& st) const {
  if (!S_ISDIR(st.st_mode)) return Ok();
  for (UniqueFd& dir : Folders()) {
    // Up from the data folder through "..", which the kernel answers from the
    // folder itself, wherever it has been moved, until "/" (its own parent).
    UniqueFd cur = std::move(dir);
    for (int depth = 0; cur && depth < 4096; ++depth) {
      struct stat here {};
      if (::fstat(cur.get(), &here) != 0) break;
      if (Same(here, st)) return Protected();
      UniqueFd up(::openat(cur.get(), "..", O_PATH | O_DIRECTORY | O_CLOEXEC));
      struct stat above {};
      // At "/" the parent is the folder itself, so the walk ends after "/" has been compared.
      if (!up || ::fstat(up.get(), &above) != 0 || Same(above, here)) break;
      cur = std::move(up);
    }
  }
  return Ok();
}

Status DataGuard::CheckFile(const struct stat& st) const {
  if (S_ISDIR(st.st_mode)) return Ok();
  for (const UniqueFd& dir : Folders()) {
    // An O_PATH handle cannot be listed, so the same folder is opened again for reading through
    // ".".
    UniqueFd readable(::openat(dir.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!readable) continue;
    DIR* d = ::fdopendir(readable.get());
    if (d == nullptr) continue;
    readable.Release();  // the stream owns it now
    while (dirent* ent = ::readdir(d)) {
      if (!ProtectedName(ent->d_name)) continue;
      struct stat file {};
      // For a hard link such as harmless.txt to vault.key, st carries the inode of the vault.key
      // entry and matches here.
      if (::fstatat(::dirfd(d), ent->d_name, &file, AT_SYMLINK_NOFOLLOW) == 0 && Same(file, st)) {
        ::closedir(d);
        return Protected();
      }
    }
    ::closedir(d);
  }
  return Ok();
}

Status DataGuard::CheckEntry(const struct stat& dir, std::string_view name) const {
  // Ordinary names return before any folder is opened.
  if (!ProtectedName(name)) return Ok();
  for (const UniqueFd& folder : Folders()) {
    struct stat here {};
    if (::fstat(folder.get(), &here) == 0 && Same(here, dir)) return Protected();
  }
  return Ok();
}

}  // namespace ardun::security
