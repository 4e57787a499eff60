#include "store/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/crypto.h"

namespace ardun::store {

namespace fs = std::filesystem;

namespace {

Error Errno(std::string_view what, const std::string& path) {
  return Error(std::string(what) + " " + path + ": " + std::strerror(errno));
}

Status WriteAll(int fd, std::string_view bytes, const std::string& path) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("write", path);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Makes a finished rename durable; a failure only weakens durability, so it is not reported.
void SyncDir(const std::string& dir) {
  int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return;
  ::fsync(dfd);
  ::close(dfd);
}

}  // namespace

Status MakeDirs(const std::string& dir, unsigned mode) {
  if (dir.empty()) return Ok();
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    errno = ENOTDIR;
    return Errno("mkdir", dir);
  }
  fs::path parent = fs::path(dir).parent_path();
  if (!parent.empty() && parent != fs::path(dir)) TRY(MakeDirs(parent.string(), mode));
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return Errno("mkdir", dir);
  return Ok();
}

Status atomicWrite(std::string_view path_view, std::string_view bytes) {
  std::string path(path_view);
  std::string tmp = path + ".tmp";
  // A leftover of an earlier crash may carry other rights (or be a link): start
  // from a fresh owner-only file instead of truncating it.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return Errno("remove", tmp);
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Errno("open", tmp);
  Status w = WriteAll(fd, bytes, tmp);
  // Without the flush a power cut after the rename can leave an empty file
  // where the old one stood.
  if (w && ::fsync(fd) != 0) w = Errno("sync", tmp);
  if (::close(fd) != 0 && w) w = Errno("close", tmp);
  if (!w) return w;
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Errno("rename", path);
  SyncDir(fs::path(path).parent_path().string());
  return Ok();
}

Status WriteToDisk(std::string_view path_view, std::string_view bytes) {
  std::string path(path_view);
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos)
    return Error("path must be absolute");
  fs::path dir = fs::path(path).parent_path();
  TRY(MakeDirs(dir.string(), 0700));
  std::string tmp;
  int fd = -1;
  for (int attempt = 0; attempt < 16 && fd < 0; ++attempt) {
    tmp = (dir / (std::string(kTempPrefix) + crypto::RandomHex(8))).string();
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0 && errno != EEXIST) return Errno("create", tmp);
  }
  if (fd < 0) return Errno("create", tmp);
  Status s = WriteAll(fd, bytes, tmp);
  if (s && ::fsync(fd) != 0) s = Errno("sync", tmp);
  if (::close(fd) != 0 && s) s = Errno("close", tmp);
  if (s && ::rename(tmp.c_str(), path.c_str()) != 0) s = Errno("rename", path);
  if (!s) {
    ::unlink(tmp.c_str());
    return s;
  }
  SyncDir(dir.string());
  return Ok();
}

int RemoveStaleTemps(std::string_view dir_view) {
  const std::string dir(dir_view);
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return 0;
  DIR* d = ::fdopendir(dfd);
  if (d == nullptr) {
    ::close(dfd);
    return 0;
  }
  int removed = 0;
  while (const dirent* e = ::readdir(d)) {
    if (!IsTempName(e->d_name)) continue;
    // Relative to the open folder and without following links, so a swapped-in
    // link can neither redirect the look nor the removal.
    struct stat st;
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
    if (::unlinkat(dfd, e->d_name, 0) == 0) ++removed;
  }
  ::closedir(d);  // closes dfd too
  return removed;
}

}  // namespace ardun::store
