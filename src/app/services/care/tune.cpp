#include "app/services/care/tune.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/text.h"
#include "base/utf8.h"

namespace ardun::app {
namespace {

using json::DumpEscaped;
using json::Parse;
using text::AsciiLower;
using text::TrimSpace;
using utf8::CutRunes;

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The names in the folder open on `fd` (which stays open), sorted; nullopt
// when it cannot be listed.
std::optional<std::vector<std::string>> listNames(int fd) {
  int dup = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (dup < 0) return std::nullopt;
  DIR* d = ::fdopendir(dup);
  if (d == nullptr) {
    ::close(dup);
    return std::nullopt;
  }
  // The duplicate shares the read position with `fd`, which an earlier
  // listing may have moved to the end.
  ::rewinddir(d);
  std::vector<std::string> names;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

Error sysError(int err) { return Error(std::strerror(err)); }

// A file name that marks a folder as being used by a running program.
bool tuneLockName(std::string_view name) {
  const std::string low = AsciiLower(name);
  return low == "lock" || low.ends_with(".lock") || low.ends_with("-lock") ||
         low.ends_with(".lck");
}

// One measurement or cleaning in progress.
struct TuneWalk {
  const TunePolicy& pol;
  bool remove;     // false: only count what would go
  uint64_t cap;    // entries met before a measurement stops
  dev_t dev = 0;   // the target's file system; others are not entered
  uid_t uid = 0;
  uint64_t count = 0;
  bool stopped = false;
  uint64_t bytes = 0, files = 0, removed = 0, kept = 0;

  bool inUse(const struct stat& st) const {
    if (pol.in_use == nullptr) return false;
    const auto key = std::make_pair(st.st_dev, st.st_ino);
    return pol.in_use->open.contains(key) || pol.in_use->locked.contains(key);
  }
  // Not changed (contents or name/rights) within the policy's age.
  bool oldEnough(const struct stat& st) const {
    if (pol.min_age.count() <= 0) return true;
    const auto limit = std::chrono::system_clock::to_time_t(pol.now - pol.min_age);
    return st.st_mtim.tv_sec <= limit && st.st_ctim.tv_sec <= limit;
  }
};

// Walks the folder open on `fd`, removing (or counting) what the policy
// allows. `top` is the target itself, which is entered whatever it holds.
// True when everything in it went (or would go).
bool tuneWalkAt(int fd, bool top, TuneWalk& w) {
  auto names = listNames(fd);
  if (!names) return false;  // an unreadable folder is passed over
  std::vector<std::pair<std::string, struct stat>> entries;
  entries.reserve(names->size());
  for (std::string& name : *names) {
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    // A program that keeps a socket or a lock in its folder is still running.
    if (!top && (S_ISSOCK(st.st_mode) || tuneLockName(name) || w.inUse(st))) return false;
    entries.emplace_back(std::move(name), st);
  }
  bool empty = entries.size() == names->size();
  for (const auto& [name, st] : entries) {
    if (!w.remove && ++w.count > w.cap) {
      w.stopped = true;
      return false;
    }
    bool gone = false;
    if (st.st_uid != w.uid) {
      // another user's entry stays
    } else if (S_ISDIR(st.st_mode) && st.st_dev == w.dev && !w.inUse(st)) {
      int sub = ::openat(fd, name.c_str(), kDirFlags);
      struct stat same {};
      if (sub >= 0 && ::fstat(sub, &same) == 0 && same.st_ino == st.st_ino &&
          same.st_dev == st.st_dev) {
        const uint64_t kept_before = w.kept;
        const bool emptied = tuneWalkAt(sub, false, w);
        ::close(sub);
        sub = -1;
        if (w.stopped) return false;
        // The folder's own age is judged as it was before its files went.
        if (emptied && w.oldEnough(st)) {
          gone = !w.remove || ::unlinkat(fd, name.c_str(), AT_REMOVEDIR) == 0;
        }
        if (gone) {
          ++w.removed;
        } else if (w.kept > kept_before) {
          // What stayed inside is counted already; the folder is not.
          empty = false;
          continue;
        }
      }
      if (sub >= 0) ::close(sub);
    } else if (S_ISREG(st.st_mode) && !w.inUse(st) && w.oldEnough(st) && !tuneLockName(name)) {
      gone = !w.remove || ::unlinkat(fd, name.c_str(), 0) == 0;
      if (gone) {
        w.bytes += static_cast<uint64_t>(st.st_size);
        ++w.files;
        ++w.removed;
      }
    }
    // Links, sockets, pipes, devices and lock files always stay: a program
    // may keep its lock file closed for days and still count on it.
    if (!gone) {
      ++w.kept;
      empty = false;
    }
  }
  return empty;
}

// Runs a walk over `folder`; the folder's own failures come back as errors.
std::optional<Error> tuneWalkFolder(const std::string& folder, TuneWalk& w) {
  struct stat st {};
  if (::lstat(folder.c_str(), &st) != 0) return sysError(errno);
  if (!S_ISDIR(st.st_mode)) return Error("that path is not a folder");
  int fd = ::open(folder.c_str(), kDirFlags);
  if (fd < 0) return sysError(errno);
  if (!listNames(fd)) {
    ::close(fd);
    return Error("open " + folder + ": permission denied");
  }
  w.dev = st.st_dev;
  w.uid = ::geteuid();
  tuneWalkAt(fd, true, w);
  ::close(fd);
  return std::nullopt;
}

// Adds the device and inode of every entry of the /proc folder `dir` (the
// links of /proc/PID/fd) to `out`.
void tuneAddOpen(const std::string& dir, std::set<std::pair<dev_t, ino_t>>& out) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (struct dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), e->d_name, &st, 0) == 0) out.emplace(st.st_dev, st.st_ino);
  }
  ::closedir(d);
}

std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

std::vector<tuneTarget> tuneTargets(std::string_view data_dir, std::string_view home) {
  std::vector<tuneTarget> out;
  std::string tmp = envOr("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  out.push_back({"temp", "Temporary files (your user)", tmp, true, kTuneMinAge});
  std::string cache = envOr("XDG_CACHE_HOME");
  if (cache.empty() && !home.empty()) cache = std::string(home) + "/.cache";
  if (!cache.empty()) out.push_back({"cache", "Cached files (your user)", cache, false, kTuneMinAge});
  out.push_back({"trash", "Ardun Trash", std::string(data_dir) + "/Trash", true});
  return out;
}

TuneInUse tuneInUse() {
  TuneInUse out;
  if (DIR* proc = ::opendir("/proc")) {
    while (struct dirent* e = ::readdir(proc)) {
      if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
      const std::string pid = std::string("/proc/") + e->d_name;
      // Only the user's own processes can be read; that is whose files these are.
      tuneAddOpen(pid + "/fd", out.open);
      struct stat cwd {};
      if (::stat((pid + "/cwd").c_str(), &cwd) == 0) out.open.emplace(cwd.st_dev, cwd.st_ino);
    }
    ::closedir(proc);
  }
  // Lines such as "1: POSIX  ADVISORY  WRITE 1234 fd:01:5678 0 EOF": the
  // device's major and minor numbers in hex and the inode.
  if (FILE* f = std::fopen("/proc/locks", "re")) {
    char line[512];
    while (std::fgets(line, sizeof line, f) != nullptr) {
      for (char* tok = std::strtok(line, " \t\n"); tok != nullptr; tok = std::strtok(nullptr, " \t\n")) {
        unsigned major = 0, minor = 0;
        unsigned long long ino = 0;
        int used = 0;
        if (std::sscanf(tok, "%x:%x:%llu%n", &major, &minor, &ino, &used) == 3 &&
            tok[used] == '\0') {
          out.locked.emplace(makedev(major, minor), static_cast<ino_t>(ino));
          break;
        }
      }
    }
    std::fclose(f);
  }
  return out;
}

TuneMeasure tuneMeasure(const std::string& folder, const TunePolicy& policy, uint64_t cap) {
  TuneWalk w{.pol = policy, .remove = false, .cap = cap};
  TuneMeasure m;
  if (auto err = tuneWalkFolder(folder, w)) {
    m.error = std::move(err);
    return m;
  }
  m.bytes = w.bytes;
  m.files = w.files;
  m.capped = w.stopped;
  return m;
}

TuneClean cleanContents(const std::string& folder, const TunePolicy& policy) {
  TuneWalk w{.pol = policy, .remove = true, .cap = UINT64_MAX};
  TuneClean out;
  if (auto err = tuneWalkFolder(folder, w)) {
    out.error = std::move(err);
    return out;
  }
  out.freed = w.bytes;
  out.removed = w.removed;
  out.kept = w.kept;
  return out;
}

std::string friendlyTuneErr(const Error* err) {
  if (err == nullptr) return "";
  const std::string text = err->message();
  const std::string low = AsciiLower(text);
  auto has = [&](std::string_view s) { return low.find(s) != std::string::npos; };
  if (has("only available on windows") || has("does not report devices")) {
    return "That is not available on Linux. On this PC, Ardun Tune only cleans the folders and "
           "shows the memory it can read.";
  }
  if (has("access is denied") || has("permission")) {
    return "Linux would not let Ardun reach that. Entries of other users are left alone.";
  }
  if (has("cannot find the file") || has("cannot find the path") || has("no such file")) {
    return "That folder is not on this PC.";
  }
  if (has("not a folder")) return "That path is not a folder Ardun Tune can empty.";
  if (CutRunes(text, 160).size() == text.size()) return text;
  return std::string(CutRunes(text, 159)) + "…";
}

}  // namespace ardun::app

namespace ardun::app {

Json ramStatusMap(const Result<platform::MemoryStatus>& reading) {
  Json m = Json::object();
  m["supported"] = false;
  m["total"] = 0;
  m["used"] = 0;
  m["available"] = 0;
  m["usedPercent"] = 0;
  m["availablePercent"] = 0;
  if (!reading) {
    m["error"] = friendlyTuneErr(&reading.error());
    return m;
  }
  const platform::MemoryStatus& s = *reading;
  const uint64_t used_pct = s.total == 0 ? 0 : s.used * 100 / s.total;
  m["supported"] = true;
  m["total"] = s.total;
  m["used"] = s.used;
  m["available"] = s.available;
  m["usedPercent"] = used_pct;
  m["availablePercent"] = s.total == 0 ? 0 : 100 - used_pct;
  m["note"] =
      "Ardun can release only the memory Ardun itself is holding. The rest belongs to Linux and "
      "to your other programs.";
  if (used_pct > 80) {
    m["hint"] =
        "This PC is running on very little free memory. Closing programs you are not using helps "
        "far more than anything Ardun can do.";
  }
  return m;
}

Json ramCleanMap(const Result<platform::MemoryStatus>& before, const Status& trim,
                 const Result<platform::MemoryStatus>& after) {
  Json m = Json::object();
  m["ok"] = false;
  m["recovered"] = 0;
  if (!before) {
    m["error"] = friendlyTuneErr(&before.error());
    return m;
  }
  const platform::MemoryStatus a = after ? *after : platform::MemoryStatus{};
  m["beforeUsed"] = before->used;
  m["beforeAvailable"] = before->available;
  m["afterUsed"] = a.used;
  m["afterAvailable"] = a.available;
  m["recovered"] = a.available > before->available ? a.available - before->available : 0;
  if (!trim) {
    m["error"] = friendlyTuneErr(&trim.error());
  } else {
    m["ok"] = true;
  }
  return m;
}

}  // namespace ardun::app
