#include "tools/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <functional>
#include <memory>

#include "base/text.h"
#include "base/utf8.h"
#include "platform/datadir.h"
#include "security/beneath.h"
#include "security/data_guard.h"
#include "security/errors.h"
#include "security/paths.h"
#include "security/redact.h"
#include "store/files.h"

namespace ardun::tools {
namespace {

namespace fs = std::filesystem;
using security::PathFailure;
using security::UniqueFd;

// What every file tool works with: the core's environment and the guard of
// the program's own data folder.
struct FileEnv {
  Env env;
  std::shared_ptr<const security::DataGuard> guard;
};

constexpr std::string_view kMoveChanged = "the path changed while it was being moved";
constexpr std::string_view kDeleteChanged = "the path changed while it was being deleted";

Error SysError(std::string_view op, std::string_view path, int err) {
  return Error(std::string(op) + " " + std::string(path) + ": " + std::strerror(err));
}

std::vector<std::string> Roots(const Env& env) {
  return env.roots ? env.roots() : std::vector<std::string>{};
}

std::string BaseName(std::string_view path) {
  while (path.size() > 1 && path.ends_with('/')) path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

std::string ParentOf(std::string_view path) {
  size_t slash = path.rfind('/');
  if (slash == std::string_view::npos) return ".";
  if (slash == 0) return "/";
  return std::string(path.substr(0, slash));
}

// The folder part of a path below an allowed folder ("" when it has none).
std::string RelParent(std::string_view rel) {
  size_t slash = rel.rfind('/');
  return slash == std::string_view::npos ? "" : std::string(rel.substr(0, slash));
}

std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

bool SameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The folder that holds an anchored item, opened, and the item's name in it.
struct Parent {
  UniqueFd dir;
  std::string name;
};

// For an item below its allowed folder the parent is reached from the
// folder's descriptor. An allowed folder itself has its parent outside every
// root; that one is opened without links and must still hold this very folder.
ardun::Result<Parent> OpenParent(const security::Anchored& at, std::string_view changed) {
  Parent p;
  if (!at.rel.empty()) {
    p.dir = security::OpenBeneath(at.root.get(), RelParent(at.rel), O_PATH | O_DIRECTORY);
    if (!p.dir) return PathFailure("open", ParentOf(at.path), errno, changed);
    p.name = BaseName(at.rel);
    return p;
  }
  if (at.root_path == "/") return SysError("rename", at.root_path, EBUSY);
  p.dir = security::OpenNoLinks(ParentOf(at.root_path), O_PATH | O_DIRECTORY);
  if (!p.dir) return PathFailure("open", ParentOf(at.root_path), errno, changed);
  p.name = BaseName(at.root_path);
  struct stat held {
  }, named{};
  if (::fstat(at.root.get(), &held) != 0 ||
      ::fstatat(p.dir.get(), p.name.c_str(), &named, AT_SYMLINK_NOFOLLOW) != 0 ||
      !SameFile(held, named)) {
    return security::NewError("path_changed", std::string(changed));
  }
  return p;
}

ardun::Result<struct stat> StatFd(int fd, std::string_view shown) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return SysError("stat", shown, errno);
  return st;
}

bool SkippedFolder(std::string_view name) {
  return name.starts_with('.') || name == "node_modules" || name == "__pycache__" || name == "venv";
}

DirEntry Row(const struct stat& st, std::string path, std::string name, std::string rel) {
  DirEntry e;
  e.name = std::move(name);
  e.rel = std::move(rel);
  e.path = std::move(path);
  e.dir = S_ISDIR(st.st_mode);
  e.size = st.st_size;
  e.modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return e;
}

// The names in the folder open on `dir`, sorted byte-wise; an error when it
// cannot be read. `dir` stays open and unmoved.
ardun::Result<std::vector<std::string>> ReadNames(int dir, std::string_view shown) {
  UniqueFd own(::openat(dir, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!own) return SysError("open", shown, errno);
  DIR* d = ::fdopendir(own.get());
  if (!d) return SysError("open", shown, errno);
  own.Release();  // the stream owns it now
  std::vector<std::string> names;
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return SysError("readdir", shown, err);
  std::sort(names.begin(), names.end());
  return names;
}

// Below this many bytes of `rel` a recursive walk stops descending: the limit
// a path could have had, and a bound on the descriptors one walk holds.
constexpr size_t kMaxWalkRel = 4096;

// Walks the folder open on `dir` (shown as `folder`) depth-first, each
// entry looked at and each sub-folder opened from its parent's descriptor
// without following links; false once `max` rows are collected.
bool Walk(int dir, const std::string& folder, const std::string& rel_prefix, size_t max,
          std::vector<DirEntry>& rows) {
  auto names = ReadNames(dir, folder);
  if (!names) return true;  // unreadable folders are skipped, the walk goes on
  for (const auto& name : *names) {
    struct stat st {};
    if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISLNK(st.st_mode)) continue;
    const bool is_dir = S_ISDIR(st.st_mode);
    if (is_dir && SkippedFolder(name)) continue;
    std::string path = Join(folder, name);
    std::string rel = rel_prefix.empty() ? name : rel_prefix + "/" + name;
    rows.push_back(Row(st, path, name, rel));
    if (rows.size() >= max) return false;
    if (!is_dir || rel.size() > kMaxWalkRel) continue;
    UniqueFd sub(::openat(dir, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (sub && !Walk(sub.get(), path, rel, max, rows)) return false;
  }
  return true;
}

// Lists the folder open on `dir`; see ListDir.
ardun::Result<std::vector<DirEntry>> ListOpen(int dir, const std::string& folder, bool recursive,
                                              size_t max) {
  std::vector<DirEntry> rows;
  if (max == 0) return rows;
  if (recursive) {
    Walk(dir, folder, "", max, rows);
  } else {
    auto names = TRY(ReadNames(dir, folder));
    for (const auto& name : names) {
      if (rows.size() >= max) break;
      struct stat st {};
      if (::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      rows.push_back(Row(st, Join(folder, name), name, name));
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const DirEntry& x, const DirEntry& y) {
    if (x.dir != y.dir) return x.dir;
    return text::AsciiLower(x.rel) < text::AsciiLower(y.rel);
  });
  return rows;
}

// The listing of a folder that could not be opened: a recursive listing has
// no rows, a flat one the error; a link met on the way is always refused.
ardun::Result<std::vector<DirEntry>> ListUnopened(std::string_view folder, bool recursive,
                                                  int err) {
  if (recursive && err != ELOOP && err != EXDEV) return std::vector<DirEntry>{};
  return PathFailure("open", folder, err);
}

// The describer shared by the file tools, with the tool's verb bound in.
Description DescribeFileCall(std::string_view verb, const Args& a) {
  std::string summary = std::string(verb) + " " + a.Str("path");
  std::string dest = a.Str("dest");
  if (!dest.empty()) summary += " → " + dest;
  const Json& values = a.values();
  if (auto it = values.find("content"); it != values.end() && it->is_string()) {
    const auto& content = it->get_ref<const std::string&>();
    summary += " [" + std::string(a.Bool("append") ? "append" : "overwrite") + ", " +
               std::to_string(content.size()) + " bytes]";
    // Redacted whole, then cut: a cut first could drop the end of a key block
    // and leave its body unrecognised.
    if (!content.empty())
      summary += ": \"" + text::OneLine(security::RedactSecrets(content), 160) + "\"";
  }
  return {std::move(summary), a.Str("path")};
}

Outcome List(const FileEnv& fe, const Args& a) {
  auto roots = Roots(fe.env);
  std::string path = TRY(security::SafePath(a.Str("path"), roots));
  security::Anchored at = TRY(security::Anchor(path, roots));
  const bool recursive = a.Bool("recursive");
  UniqueFd dir = security::OpenBeneath(at.root.get(), at.rel, O_RDONLY | O_DIRECTORY);
  auto rows = TRY(dir ? ListOpen(dir.get(), path, recursive, kListLimit)
                      : ListUnopened(path, recursive, errno));
  std::string out;
  for (const auto& r : rows) {
    if (r.dir)
      out += "[dir]  " + r.rel + "\n";
    else
      out += "       " + r.rel + "  (" + HumanSize(r.size) + ")\n";
  }
  return Done(std::move(out), rows);
}

// Drops an incomplete multi-byte character at the end of `s`, which a cut at a
// byte limit leaves behind; anything else invalid is kept for the caller to judge.
std::string_view DropCutCharacter(std::string_view s) {
  size_t n = s.size();
  for (size_t back = 1; back <= 3 && back <= n; ++back) {
    unsigned char c = static_cast<unsigned char>(s[n - back]);
    if ((c & 0xC0) == 0x80) continue;  // continuation byte: keep looking for the lead
    size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (need > back) return s.substr(0, n - back);
    break;
  }
  return s;
}

// A regular file with another name (a hard link) may be a file outside the
// allowed folders reached from inside: it is neither read nor written.
Status CheckSingleLink(const struct stat& st, std::string_view path) {
  if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
    return security::NewError(
        "path_linked", std::string(path) +
                           " has other hard links, which may lie outside the allowed folders; "
                           "copy the file to read or change it here");
  }
  return Ok();
}

Outcome Read(const FileEnv& fe, const Args& a) {
  auto roots = Roots(fe.env);
  std::string path = TRY(security::SafePath(a.Str("path"), roots));
  security::Anchored at = TRY(security::Anchor(path, roots));
  // O_NONBLOCK keeps a FIFO from hanging the open.
  UniqueFd fd = security::OpenBeneath(at.root.get(), at.rel, O_RDONLY | O_NOCTTY | O_NONBLOCK);
  if (!fd) return PathFailure("open", path, errno);
  struct stat st = TRY(StatFd(fd.get(), path));
  if (S_ISDIR(st.st_mode)) return Error("that is a folder; use fs.list");
  TRY(security::VerifyOpen(fd.get(), roots));
  // By identity: a hard link to the vault key has a harmless name.
  TRY(fe.guard->CheckFile(st));
  TRY(CheckSingleLink(st, path));
  std::string data(kReadLimit, '\0');
  size_t got = 0;
  while (got < kReadLimit) {
    ssize_t n = ::read(fd.get(), data.data() + got, kReadLimit - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("read", path, errno);
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  bool truncated = st.st_size > static_cast<off_t>(kReadLimit);
  std::string_view judged = truncated ? DropCutCharacter(data) : std::string_view(data);
  if (judged.find('\0') != std::string_view::npos || !utf8::Valid(judged))
    return Error("binary file; only text files can be read");
  std::string out(judged);
  if (truncated) out += "\n…(truncated)";
  return Done(std::move(out));
}

Outcome Write(const FileEnv& fe, const Args& a) {
  auto roots = Roots(fe.env);
  std::string path = TRY(security::SafePath(a.Str("path"), roots));
  std::string content = a.Str("content");
  if (content.size() > kWriteLimit) return Error("content too large");
  {
    // The missing parent folders, each made from its parent's descriptor.
    security::Anchored at = TRY(security::Anchor(path, roots));
    UniqueFd parent = security::MakeDirsBeneath(at.root.get(), RelParent(at.rel), 0755);
    if (!parent) return PathFailure("mkdir", ParentOf(path), errno);
  }
  // Opened without emptying it, so that a file with other links is refused
  // before anything of it changes; only then emptied.
  const bool append = a.Bool("append");
  security::WritableFile file =
      TRY(security::OpenForWrite(path, roots, security::WriteMode::kAppend, 0644, fe.guard.get()));
  struct stat st = TRY(StatFd(file.fd.get(), file.path));
  TRY(CheckSingleLink(st, file.path));
  if (!append) {
    if (::fcntl(file.fd.get(), F_SETFL, 0) != 0) return SysError("fcntl", file.path, errno);
    if (::ftruncate(file.fd.get(), 0) != 0) return SysError("truncate", file.path, errno);
  }
  size_t done = 0;
  while (done < content.size()) {
    ssize_t n = ::write(file.fd.get(), content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return SysError("write", file.path, errno);
    done += static_cast<size_t>(n);
  }
  if (::close(file.fd.Release()) != 0) return SysError("close", file.path, errno);
  return Done("Wrote " + std::to_string(content.size()) + " bytes to " + file.path);
}

Outcome Mkdir(const FileEnv& fe, const Args& a) {
  auto roots = Roots(fe.env);
  std::string path = TRY(security::SafePath(a.Str("path"), roots));
  security::Anchored at = TRY(security::Anchor(path, roots));
  UniqueFd parent = security::MakeDirsBeneath(at.root.get(), RelParent(at.rel), 0755);
  if (!parent) return PathFailure("mkdir", path, errno);
  const std::string name = BaseName(at.rel);
  if (!at.rel.empty()) {
    struct stat dir = TRY(StatFd(parent.get(), path));
    TRY(fe.guard->CheckEntry(dir, name));
  }
  UniqueFd made = security::MakeDirsBeneath(parent.get(), at.rel.empty() ? "" : name, 0755);
  if (!made) return PathFailure("mkdir", path, errno);
  return Done("Created " + path);
}

// The source and destination of a move, resolved; an existing folder as the
// destination (reached without links) means "into that folder".
ardun::Result<std::pair<std::string, std::string>> ResolveMove(
    const Args& a, const std::vector<std::string>& roots) {
  std::string src = TRY(security::SafePath(a.Str("path"), roots));
  std::string dst = TRY(security::SafePath(a.Str("dest"), roots));
  security::Anchored at = TRY(security::Anchor(dst, roots));
  if (UniqueFd d = security::OpenBeneath(at.root.get(), at.rel, O_PATH | O_DIRECTORY)) {
    dst = Join(dst, BaseName(src));
  } else if (errno == ELOOP || errno == EXDEV) {
    return security::NewError("path_changed", std::string(kMoveChanged));
  }
  return std::pair{std::move(src), std::move(dst)};
}

// Refuses to move away or rename the data folder, a folder that holds it, or
// one of its protected files, and to give anything a protected name in it.
Status CheckMovable(const security::DataGuard& guard, const Parent& from, const struct stat& item) {
  TRY(guard.CheckMovable(item));
  TRY(guard.CheckFile(item));
  struct stat dir = TRY(StatFd(from.dir.get(), from.name));
  return guard.CheckEntry(dir, from.name);
}

Outcome Move(const FileEnv& fe, const Args& a) {
  auto roots = Roots(fe.env);
  auto [src, dst] = TRY(ResolveMove(a, roots));
  security::Anchored src_at = TRY(security::Anchor(src, roots));
  security::Anchored dst_at = TRY(security::Anchor(dst, roots));
  Parent from = TRY(OpenParent(src_at, kMoveChanged));
  struct stat st {};
  if (::fstatat(from.dir.get(), from.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return SysError("rename", src + " " + dst, errno);
  TRY(CheckMovable(*fe.guard, from, st));
  // The destination's missing parent folders, each made from its parent's descriptor.
  Parent to;
  to.dir = security::MakeDirsBeneath(dst_at.root.get(), RelParent(dst_at.rel), 0755);
  if (!to.dir) return PathFailure("rename", src + " " + dst, errno, kMoveChanged);
  to.name = BaseName(dst_at.rel);
  if (dst_at.rel.empty()) return Error("destination already exists");
  struct stat existing {};
  if (::fstatat(to.dir.get(), to.name.c_str(), &existing, AT_SYMLINK_NOFOLLOW) == 0)
    return Error("destination already exists");
  struct stat to_dir = TRY(StatFd(to.dir.get(), dst));
  TRY(fe.guard->CheckEntry(to_dir, to.name));
  auto again = TRY(ResolveMove(a, roots));
  if (again.first != src || again.second != dst)
    return security::NewError("path_changed", std::string(kMoveChanged));
  // Both ends are descriptors of folders reached without links, and the names
  // are single components, which rename never follows. RENAME_NOREPLACE: a
  // file that appeared at the destination since the check is never overwritten.
  if (::renameat2(from.dir.get(), from.name.c_str(), to.dir.get(), to.name.c_str(),
                  RENAME_NOREPLACE) != 0) {
    if (errno == EEXIST) return Error("destination already exists");
    return SysError("rename", src + " " + dst, errno);
  }
  return Done("Moved to " + dst);
}

std::string TrashStamp(const Clock& clock) {
  std::time_t secs = std::chrono::system_clock::to_time_t(clock.Now());
  std::tm tm{};
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// Creates the Trash folder (0700) with its parents and opens it. The path up
// to its parent is the program's own configuration; the Trash itself is
// entered without following a link, so a link planted in its place is refused.
ardun::Result<UniqueFd> OpenTrash(const std::string& trash) {
  const std::string parent = ParentOf(trash);
  TRY(store::MakeDirs(parent, 0700));
  UniqueFd up(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!up) return SysError("open", parent, errno);
  UniqueFd dir = security::MakeDirsBeneath(up.get(), BaseName(trash), 0700);
  if (!dir) return PathFailure("mkdir", trash, errno);
  return dir;
}

Outcome Delete(const FileEnv& fe, const Args& a) {
  const Env& env = fe.env;
  auto roots = Roots(env);
  std::string path = TRY(security::SafePath(a.Str("path"), roots));
  std::string clean = fs::path(path).lexically_normal().string();
  for (const auto& root : roots) {
    if (fs::path(security::Canonical(root)).lexically_normal().string() == clean)
      return security::NewError("delete_root", "refusing to delete an allowed root folder");
  }
  security::Anchored at = TRY(security::Anchor(path, roots));
  if (at.rel.empty())
    return security::NewError("delete_root", "refusing to delete an allowed root folder");
  if (env.trash_dir.empty()) return Error("trash not configured");
  const Clock& clock = env.clock ? *env.clock : RealClock();
  std::string stamp = TrashStamp(clock);
  Parent from = TRY(OpenParent(at, kDeleteChanged));
  struct stat st {};
  if (::fstatat(from.dir.get(), from.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
    return SysError("rename", path, errno).Wrap("move to trash: %w");
  TRY(CheckMovable(*fe.guard, from, st));
  UniqueFd trash = TRY(OpenTrash(env.trash_dir));
  std::string again = TRY(security::SafePath(path, roots));
  if (again != path) return security::NewError("path_changed", std::string(kDeleteChanged));
  // Two items of one name deleted within the same second share a stamp; the
  // later one gets a counter instead of replacing the first.
  for (int n = 1;; ++n) {
    std::string name = stamp + (n == 1 ? "" : "-" + std::to_string(n)) + "_" + from.name;
    std::string target = Join(env.trash_dir, name);
    if (::renameat2(from.dir.get(), from.name.c_str(), trash.get(), name.c_str(),
                    RENAME_NOREPLACE) == 0)
      return Done("Moved to Ardun Trash: " + target);
    if (errno != EEXIST || n >= 1000)
      return SysError("rename", path + " " + target, errno).Wrap("move to trash: %w");
  }
}

// The data folder's paths as this build knows them: the configured one and the
// Trash's parent (the core keeps the Trash in the data folder).
std::vector<std::string> DataFolders(const Env& env) {
  std::vector<std::string> out;
  if (auto dir = platform::DataDir()) out.push_back(*dir);
  if (!env.trash_dir.empty()) out.push_back(ParentOf(env.trash_dir));
  return out;
}

Tool FileTool(std::string name, std::string risk, std::string description,
              std::map<std::string, std::string> params, std::string verb,
              std::function<Outcome(const Args&)> body) {
  Tool t;
  t.name = std::move(name);
  t.category = "files";
  t.risk = std::move(risk);
  t.description = std::move(description);
  t.params = std::move(params);
  t.handler = [body = std::move(body)](const Context&, const Args& a) { return body(a); };
  t.describe = [verb = std::move(verb)](const Args& a) { return DescribeFileCall(verb, a); };
  return t;
}

}  // namespace

void to_json(Json& j, const DirEntry& e) {
  j = Json{{"name", e.name}, {"rel", e.rel},   {"path", e.path},
           {"dir", e.dir},   {"size", e.size}, {"modified", e.modified}};
}

ardun::Result<std::vector<DirEntry>> ListDir(std::string_view folder, bool recursive, size_t max) {
  const std::string path(folder);
  UniqueFd dir = security::OpenNoLinks(path, O_RDONLY | O_DIRECTORY);
  if (!dir) return ListUnopened(path, recursive, errno);
  return ListOpen(dir.get(), path, recursive, max);
}

std::vector<Tool> FileTools(const Env& base) {
  FileEnv env{base, std::make_shared<const security::DataGuard>(DataFolders(base))};
  std::vector<Tool> t;
  t.push_back(FileTool("fs.list", "low", "List a folder (allowed folders only).",
                       {{"path", "folder"}, {"recursive", "true/false"}}, "List",
                       [env](const Args& a) { return List(env, a); }));
  t.push_back(FileTool("fs.read", "low", "Read a text file (max 512 KB).", {{"path", "file"}},
                       "Read", [env](const Args& a) { return Read(env, a); }));
  t.push_back(FileTool("fs.write", "medium", "Create or overwrite a text file.",
                       {{"path", "file"}, {"content", "text"}, {"append", "true to append"}},
                       "Write", [env](const Args& a) { return Write(env, a); }));
  t.push_back(FileTool("fs.mkdir", "medium", "Create a folder.", {{"path", "folder"}},
                       "Create folder", [env](const Args& a) { return Mkdir(env, a); }));
  t.push_back(FileTool("fs.move", "medium", "Move or rename a file/folder.",
                       {{"path", "source"}, {"dest", "destination"}}, "Move",
                       [env](const Args& a) { return Move(env, a); }));
  t.push_back(FileTool(
      "fs.delete", "high", "Delete a file/folder (moved to Ardun Trash, recoverable).",
      {{"path", "file or folder"}}, "Delete", [env](const Args& a) { return Delete(env, a); }));
  return t;
}

}  // namespace ardun::tools
