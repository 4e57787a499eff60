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

#include "base/text.h"
#include "base/utf8.h"
#include "security/errors.h"
#include "security/paths.h"
#include "security/redact.h"

namespace ardun::tools {
namespace {

namespace fs = std::filesystem;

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

// Creates `path` and its missing parents with `mode`; an existing folder is no error.
Status MakeDirs(const std::string& path, mode_t mode) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return SysError("mkdir", path, ENOTDIR);
  }
  std::string parent = ParentOf(path);
  if (parent != path && parent != "." && parent != "/") TRY(MakeDirs(parent, mode));
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return SysError("mkdir", path, errno);
  if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
    return SysError("mkdir", path, ENOTDIR);
  return Ok();
}

bool SkippedFolder(std::string_view name) {
  return name.starts_with('.') || name == "node_modules" || name == "__pycache__" || name == "venv";
}

std::optional<DirEntry> Row(const std::string& path, std::string name, std::string rel) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  DirEntry e;
  e.name = std::move(name);
  e.rel = std::move(rel);
  e.path = path;
  e.dir = S_ISDIR(st.st_mode);
  e.size = st.st_size;
  e.modified = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000 + st.st_mtim.tv_nsec / 1000000;
  return e;
}

// The names in `folder`, sorted byte-wise; an error when it cannot be read.
ardun::Result<std::vector<std::string>> ReadNames(const std::string& folder) {
  DIR* d = ::opendir(folder.c_str());
  if (!d) return SysError("open", folder, errno);
  std::vector<std::string> names;
  errno = 0;
  while (dirent* ent = ::readdir(d)) {
    std::string_view n = ent->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return SysError("readdir", folder, err);
  std::sort(names.begin(), names.end());
  return names;
}

std::string Join(std::string_view dir, std::string_view name) {
  std::string out(dir);
  if (!out.ends_with('/')) out += '/';
  out += name;
  return out;
}

// Walks below `folder` depth-first; false once `max` rows are collected.
bool Walk(const std::string& folder, const std::string& rel_prefix, size_t max,
          std::vector<DirEntry>& rows) {
  auto names = ReadNames(folder);
  if (!names) return true;  // unreadable folders are skipped, the walk goes on
  for (const auto& name : *names) {
    std::string path = Join(folder, name);
    std::string rel = rel_prefix.empty() ? name : rel_prefix + "/" + name;
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0) continue;
    if (S_ISLNK(st.st_mode)) continue;
    bool dir = S_ISDIR(st.st_mode);
    if (dir && SkippedFolder(name)) continue;
    auto row = Row(path, name, rel);
    if (!row) continue;
    rows.push_back(std::move(*row));
    if (rows.size() >= max) return false;
    if (dir && !Walk(path, rel, max, rows)) return false;
  }
  return true;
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
    if (!content.empty())
      summary += ": \"" + security::RedactSecrets(text::OneLine(content, 160)) + "\"";
  }
  return {std::move(summary), a.Str("path")};
}

Outcome List(const Env& env, const Args& a) {
  std::string path = TRY(security::SafePath(a.Str("path"), Roots(env)));
  auto rows = TRY(ListDir(path, a.Bool("recursive"), kListLimit));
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

Outcome Read(const Env& env, const Args& a) {
  auto roots = Roots(env);
  std::string path = TRY(security::SafePath(a.Str("path"), roots));
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return SysError("stat", path, errno);
  if (S_ISDIR(st.st_mode)) return Error("that is a folder; use fs.list");
  // O_NOFOLLOW: SafePath resolved every link, so a link here now was swapped in.
  // O_NONBLOCK keeps a FIFO from hanging the open.
  security::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!fd) return SysError("open", path, errno);
  TRY(security::VerifyOpen(fd.get(), roots));
  if (::fstat(fd.get(), &st) != 0) return SysError("stat", path, errno);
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

Outcome Write(const Env& env, const Args& a) {
  auto roots = Roots(env);
  std::string path = TRY(security::SafePath(a.Str("path"), roots));
  std::string content = a.Str("content");
  if (content.size() > kWriteLimit) return Error("content too large");
  TRY(MakeDirs(ParentOf(path), 0755));
  auto mode = a.Bool("append") ? security::WriteMode::kAppend : security::WriteMode::kTruncate;
  security::WritableFile file = TRY(security::OpenForWrite(path, roots, mode, 0644));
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

Outcome Mkdir(const Env& env, const Args& a) {
  std::string path = TRY(security::SafePath(a.Str("path"), Roots(env)));
  TRY(MakeDirs(path, 0755));
  return Done("Created " + path);
}

// Resolves the source and destination of a move; an existing folder as the
// destination means "into that folder".
ardun::Result<std::pair<std::string, std::string>> ResolveMove(
    const Args& a, const std::vector<std::string>& roots) {
  std::string src = TRY(security::SafePath(a.Str("path"), roots));
  std::string dst = TRY(security::SafePath(a.Str("dest"), roots));
  struct stat st {};
  if (::stat(dst.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) dst = Join(dst, BaseName(src));
  return std::pair{std::move(src), std::move(dst)};
}

bool Exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

Outcome Move(const Env& env, const Args& a) {
  auto roots = Roots(env);
  auto [src, dst] = TRY(ResolveMove(a, roots));
  if (Exists(dst)) return Error("destination already exists");
  (void)MakeDirs(ParentOf(dst), 0755);
  auto again = TRY(ResolveMove(a, roots));
  if (again.first != src || again.second != dst)
    return security::NewError("path_changed", "the path changed while it was being moved");
  // RENAME_NOREPLACE: a file that appeared at the destination since the check
  // above is never overwritten.
  if (::renameat2(AT_FDCWD, src.c_str(), AT_FDCWD, dst.c_str(), RENAME_NOREPLACE) != 0) {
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

Outcome Delete(const Env& env, const Args& a) {
  auto roots = Roots(env);
  std::string path = TRY(security::SafePath(a.Str("path"), roots));
  std::string clean = fs::path(path).lexically_normal().string();
  for (const auto& root : roots) {
    if (fs::path(security::Canonical(root)).lexically_normal().string() == clean)
      return security::NewError("delete_root", "refusing to delete an allowed root folder");
  }
  if (env.trash_dir.empty()) return Error("trash not configured");
  const Clock& clock = env.clock ? *env.clock : RealClock();
  std::string stamp = TrashStamp(clock);
  std::string name = BaseName(path);
  TRY(MakeDirs(env.trash_dir, 0700));
  std::string again = TRY(security::SafePath(path, roots));
  if (again != path)
    return security::NewError("path_changed", "the path changed while it was being deleted");
  // Two items of one name deleted within the same second share a stamp; the
  // later one gets a counter instead of replacing the first.
  for (int n = 1;; ++n) {
    std::string target =
        Join(env.trash_dir, stamp + (n == 1 ? "" : "-" + std::to_string(n)) + "_" + name);
    if (::renameat2(AT_FDCWD, path.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0)
      return Done("Moved to Ardun Trash: " + target);
    if (errno != EEXIST || n >= 1000)
      return SysError("rename", path + " " + target, errno).Wrap("move to trash: %w");
  }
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
  std::string root(folder);
  std::vector<DirEntry> rows;
  if (max == 0) return rows;
  if (recursive) {
    Walk(root, "", max, rows);
  } else {
    auto names = TRY(ReadNames(root));
    for (const auto& name : names) {
      if (rows.size() >= max) break;
      if (auto row = Row(Join(root, name), name, name)) rows.push_back(std::move(*row));
    }
  }
  std::stable_sort(rows.begin(), rows.end(), [](const DirEntry& x, const DirEntry& y) {
    if (x.dir != y.dir) return x.dir;
    return text::AsciiLower(x.rel) < text::AsciiLower(y.rel);
  });
  return rows;
}

std::vector<Tool> FileTools(const Env& env) {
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
