#include "cmd/ardununinstall/core.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <optional>

#include <filesystem>
#include <functional>

#include "base/text.h"
#include "platform/cursor.h"
#include "platform/datadir.h"

namespace ardun::uninstall {
namespace {

namespace fs = std::filesystem;

// Removes `path` (a file, a link or a folder with everything in it; links are
// removed, never followed). A missing path is no failure.
Status removePath(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return Error("remove " + path + ": " + ec.message());
  return Ok();
}

// True when `outer` is `inner` or one of the folders above it (compared in
// canonical form, so links and "." or ".." do not hide it).
bool coreHolds(const std::string& outer, const std::string& inner) {
  if (outer.empty() || inner.empty()) return false;
  std::error_code ec;
  const fs::path o = fs::weakly_canonical(outer, ec);
  if (ec) return true;  // unsure: treat it as holding
  const fs::path i = fs::weakly_canonical(inner, ec);
  if (ec) return true;
  auto [oi, ii] = std::mismatch(o.begin(), o.end(), i.begin(), i.end());
  return oi == o.end() || (std::next(oi) == o.end() && oi->empty());
}

// A manifest line as a relative path of plain names: nullopt for an absolute
// path, an empty name, "." or "..", which could reach outside the folder.
std::optional<std::vector<std::string>> coreEntryParts(std::string_view line) {
  if (line.empty() || line.front() == '/') return std::nullopt;
  std::vector<std::string> parts;
  for (std::string_view rest = line; !rest.empty();) {
    size_t slash = rest.find('/');
    std::string_view name = rest.substr(0, slash);
    if (name.empty() || name == "." || name == "..") {
      if (slash == std::string_view::npos || !name.empty()) return std::nullopt;
    } else {
      parts.emplace_back(name);
    }
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (parts.empty()) return std::nullopt;
  return parts;
}

// Opens the folder `parts[0..n)` below the folder open on `root`, never
// through a link; -1 when any step is missing or not a folder.
int coreOpenFolder(int root, const std::vector<std::string>& parts, size_t n) {
  int fd = ::fcntl(root, F_DUPFD_CLOEXEC, 0);
  for (size_t k = 0; k < n && fd >= 0; ++k) {
    int next = ::openat(fd, parts[k].c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    ::close(fd);
    fd = next;
  }
  return fd;
}

std::string coreJoin(const std::vector<std::string>& parts, size_t n) {
  std::string out;
  for (size_t k = 0; k < n; ++k) out += (k == 0 ? "" : "/") + parts[k];
  return out;
}

bool coreIsFile(int dir, const char* name) {
  struct stat st {};
  return ::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
}

}  // namespace

Result<ProgramFilesOutcome> removeProgramFiles(const std::string& folder, const std::string& keep) {
  ProgramFilesOutcome out;
  int root = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (root < 0) return Error("open " + folder + ": " + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{root};

  std::vector<std::vector<std::string>> entries;
  const std::string manifest(kManifestName);
  if (int m = ::openat(root, manifest.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC); m >= 0) {
    std::string bytes;
    char buf[4096];
    for (ssize_t n; (n = ::read(m, buf, sizeof buf)) > 0;) bytes.append(buf, n);
    ::close(m);
    for (std::string_view rest = bytes; !rest.empty();) {
      size_t nl = rest.find('\n');
      std::string_view line = text::TrimSpace(rest.substr(0, nl));
      rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
      if (line.empty() || line.front() == '#') continue;
      if (auto parts = coreEntryParts(line)) entries.push_back(std::move(*parts));
    }
    entries.push_back({manifest});
  } else if (coreIsFile(root, std::string(kCoreName).c_str()) && coreIsFile(root, "ardunai")) {
    for (std::string_view name : kInstalledFiles) entries.push_back({std::string(name)});
  } else {
    return out;  // not recognisably ours: nothing is touched
  }
  out.recognised = true;

  // The files first; the folders named in the list, and every folder above a
  // listed entry, are removed afterwards only when they end up empty.
  std::vector<std::vector<std::string>> folders;
  for (const auto& parts : entries) {
    for (size_t n = 1; n < parts.size(); ++n) {
      folders.emplace_back(parts.begin(), parts.begin() + static_cast<std::ptrdiff_t>(n));
    }
    const std::string full = folder + "/" + coreJoin(parts, parts.size());
    if (coreHolds(full, keep) || coreHolds(keep, full)) continue;
    int dir = coreOpenFolder(root, parts, parts.size() - 1);
    if (dir < 0) continue;  // a folder on the way is missing, or a link
    struct stat st {};
    const char* name = parts.back().c_str();
    if (::fstatat(dir, name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
      if (S_ISDIR(st.st_mode)) {
        folders.push_back(parts);
      } else if (::unlinkat(dir, name, 0) == 0) {
        ++out.removed;
      } else if (errno != ENOENT) {
        Error e("remove " + full + ": " + std::strerror(errno));
        ::close(dir);
        return e;
      }
    }
    ::close(dir);
  }
  // Deepest first, so a folder is tried only after the folders inside it.
  std::sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) {
    return a.size() != b.size() ? a.size() > b.size() : a < b;
  });
  folders.erase(std::unique(folders.begin(), folders.end()), folders.end());
  for (const auto& parts : folders) {
    const std::string full = folder + "/" + coreJoin(parts, parts.size());
    if (coreHolds(full, keep) || coreHolds(keep, full)) continue;
    int dir = coreOpenFolder(root, parts, parts.size() - 1);
    if (dir < 0) continue;
    if (::unlinkat(dir, parts.back().c_str(), AT_REMOVEDIR) == 0) ++out.removed;
    ::close(dir);
  }

  // What is left in the folder is not Ardun's.
  if (DIR* d = ::fdopendir(::fcntl(root, F_DUPFD_CLOEXEC, 0))) {
    ::rewinddir(d);
    while (struct dirent* e = ::readdir(d)) {
      std::string_view n = e->d_name;
      if (n != "." && n != "..") ++out.kept;
    }
    ::closedir(d);
  }
  if (out.kept == 0 && !coreHolds(folder, keep) && ::rmdir(folder.c_str()) == 0) ++out.removed;
  return out;
}

bool IsCore(const std::string& argv0) {
  return fs::path(argv0).filename() == std::string(kCoreName);
}

int RunCore(const std::string& self, const std::vector<std::string>& args) {
  bool report = false;
  bool remove_data = false;
  for (const std::string& a : args) {
    const std::string low = text::AsciiLower(a);
    if (low == "/status") report = true;
    if (low == "/keepdata=0") remove_data = true;
  }
  auto where = paths();
  auto say = [&](std::string_view stage, int pct, std::string_view msg) {
    if (!report || !where) return;
    std::error_code ec;
    fs::create_directories(where->setup, ec);
    int fd =
        ::open(where->status.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return;
    std::string line =
        std::string(stage) + "|" + std::to_string(pct) + "|" + std::string(msg) + "\n";
    (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  };
  auto fail = [&](int pct, const Error& e) {
    say("error", pct, e.message());
    return 1;
  };
  if (!where) return fail(0, where.error());

  const std::string app(platform::AppName());
  say("progress", 10, "Removing the autostart entry");
  if (auto p = platform::AutoStartPath()) {
    if (auto st = removePath(*p); !st) return fail(10, st.error());
  }

  say("progress", 30, "Removing the menu entry and icons");
  if (auto st = removePath(where->local + "/applications/" + app + ".desktop"); !st) {
    return fail(30, st.error());
  }
  std::error_code ec;
  const std::string hicolor = where->local + "/icons/hicolor";
  for (const auto& size : fs::directory_iterator(hicolor, ec)) {
    for (const char* ext : {".png", ".svg"}) {
      if (auto st = removePath(size.path().string() + "/apps/" + app + ext); !st) {
        return fail(30, st.error());
      }
    }
  }

  say("progress", 50, "Removing the cursor theme");
  if (auto dir = platform::CursorThemeDir()) {
    if (auto st = removePath(*dir); !st) return fail(50, st.error());
  }

  auto data = platform::DataDir();
  if (remove_data) {
    say("progress", 70, "Removing your data");
    if (!data) return fail(70, data.error());
    if (auto st = removePath(*data); !st) return fail(70, st.error());
  }

  say("progress", 90, "Removing the program files");
  const std::string folder = fs::path(self).parent_path().string();
  // The data folder is known here: paths() above needs the same home folder.
  const std::string keep = remove_data || !data ? "" : *data;
  auto removed = removeProgramFiles(folder, keep);
  if (!removed) return fail(90, removed.error());
  if (!removed->recognised) {
    return fail(90, Error("The program folder " + folder +
                          " was left as it is: it holds no list of the files Ardun installed "
                          "there, so Ardun cannot tell its own files from yours. Remove Ardun's "
                          "files from it yourself."));
  }
  if (removed->kept > 0) {
    say("done", 100,
        "Ardun AI was removed; " + std::to_string(removed->kept) + " item(s) in " + folder +
            " that Ardun did not install stayed");
  } else {
    say("done", 100, "Ardun AI was removed");
  }
  return 0;
}

}  // namespace ardun::uninstall
