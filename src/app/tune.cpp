/*
 * Measures and empties a few per-user folders and turns memory readings and failures into JSON
 * answers and friendly texts. Folder work starts from one opened descriptor and reaches entries by
 * name relative to it, so a path is not resolved again during a walk. The walk helpers share one
 * directory lister, and cleaning runs the measuring walk on a subfolder before the removing one,
 * because its size is unknown once it is gone. The memory functions only shape readings they are
 * handed, and word their failures through the same error translator as the folder side.
 */
#include "app/tune.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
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

// With O_NOFOLLOW a link as the last path component fails to open, and with O_DIRECTORY so does
// anything else that is not a folder. This closes the gap between the stat of an entry and its
// opening.
constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The names in the folder open on `fd` (which stays open), sorted; nullopt
// when it cannot be listed.
std::optional<std::vector<std::string>> listNames(int fd) {
  // closedir also closes the descriptor the stream was made from, so the stream gets a duplicate
  // and the caller's `fd` survives for the *at calls that follow.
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
  // readdir promises no order. Sorting makes a capped walk stop at the same entry each time while
  // the folder is unchanged.
  std::sort(names.begin(), names.end());
  return names;
}

// One Walk is passed by reference through the whole recursion, so `count` and the totals cover all
// levels together and the cap is not per folder.
struct Walk {
  uint64_t cap;
  uint64_t count = 0;
  TuneMeasure out;
};

// Walks the folder open on `fd`; returns false once the cap stopped the walk.
bool measureAt(int fd, Walk& w) {
  auto names = listNames(fd);
  if (!names) return true;  // an unreadable folder is passed over
  for (const std::string& name : *names) {
    // The entry that exceeds the cap is counted but not measured: with a cap of 2 and three files,
    // the third sets `capped` and the result holds two files.
    if (++w.count > w.cap) {
      w.out.capped = true;
      return false;
    }
    struct stat st {};
    // An entry may vanish between the listing and this call; it is skipped and the walk goes on.
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (S_ISREG(st.st_mode)) {
      w.out.bytes += static_cast<uint64_t>(st.st_size);
      ++w.out.files;
    } else if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(fd, name.c_str(), kDirFlags);
      if (sub < 0) continue;
      bool go_on = measureAt(sub, w);
      ::close(sub);
      // False is handed up through each level, so the callers stop too and do not go on with their
      // next sibling.
      if (!go_on) return false;
    }
  }
  return true;
}

Error sysError(int err) { return Error(std::strerror(err)); }

// Removes the folder `name` in `parent` with everything in it that this user
// owns. True only when the folder itself went.
bool removeTree(int parent, const std::string& name, uid_t uid) {
  int fd = ::openat(parent, name.c_str(), kDirFlags);
  if (fd < 0) return false;
  bool all = true;
  if (auto names = listNames(fd)) {
    for (const std::string& n : *names) {
      struct stat st {};
      // Ownership is checked at each depth. One foreign entry deep inside keeps all the folders
      // above it, while its deletable siblings still go.
      if (::fstatat(fd, n.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != uid) {
        all = false;
        continue;
      }
      if (S_ISDIR(st.st_mode)) {
        // The call stands left of `&&` so that it runs even when `all` is already false; the other
        // way round, one failure would leave later subfolders untouched.
        all = removeTree(fd, n, uid) && all;
      } else if (::unlinkat(fd, n.c_str(), 0) != 0) {
        all = false;
      }
    }
  } else {
    all = false;
  }
  ::close(fd);
  return all && ::unlinkat(parent, name.c_str(), AT_REMOVEDIR) == 0;
}

// Unset and empty variables both give "", so the callers need a single test for their fallback.
std::string envOr(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

std::vector<tuneTarget> tuneTargets(std::string_view data_dir, std::string_view home) {
  std::vector<tuneTarget> out;
  std::string tmp = envOr("TMPDIR");
  if (tmp.empty()) tmp = "/tmp";
  out.push_back({"temp", "Temporary files (your user)", tmp, true});
  std::string cache = envOr("XDG_CACHE_HOME");
  if (cache.empty() && !home.empty()) cache = std::string(home) + "/.cache";
  if (!cache.empty()) out.push_back({"cache", "Cached files (your user)", cache, false});
  out.push_back({"trash", "Ardun Trash", std::string(data_dir) + "/Trash", true});
  return out;
}

TuneMeasure tuneMeasure(const std::string& folder, uint64_t cap) {
  struct stat st {};
  // lstat looks at the link itself, so a link to a folder is reported as not a folder. Checking
  // here also gives that case its own text before the open fails with a system error.
  if (::lstat(folder.c_str(), &st) != 0) {
    TuneMeasure m;
    m.error = sysError(errno);
    return m;
  }
  if (!S_ISDIR(st.st_mode)) {
    TuneMeasure m;
    m.error = Error("that path is not a folder");
    return m;
  }
  int fd = ::open(folder.c_str(), kDirFlags);
  if (fd < 0) {
    TuneMeasure m;
    m.error = sysError(errno);
    return m;
  }
  Walk w;
  w.cap = cap;
  // measureAt passes over a folder it cannot list, which at the top level would look like an empty
  // one. This trial listing turns that case into an error; its names are dropped and read again
  // below.
  if (!listNames(fd)) {
    ::close(fd);
    TuneMeasure m;
    m.error = Error("open " + folder + ": permission denied");
    return m;
  }
  // The returned flag is not needed here, since a stopped walk has already set `capped` in the
  // result.
  measureAt(fd, w);
  ::close(fd);
  return w.out;
}

TuneClean cleanContents(const std::string& folder) {
  TuneClean out;
  int fd = ::open(folder.c_str(), kDirFlags);
  if (fd < 0) {
    out.error = sysError(errno);
    return out;
  }
  auto names = listNames(fd);
  if (!names) {
    out.error = sysError(errno);
    ::close(fd);
    return out;
  }
  const uid_t uid = ::geteuid();
  for (const std::string& name : *names) {
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || st.st_uid != uid) {
      ++out.kept;
      continue;
    }
    if (S_ISDIR(st.st_mode)) {
      int sub = ::openat(fd, name.c_str(), kDirFlags);
      Walk w;
      // No practical cap: the figure is added to `freed`, so it has to cover the whole tree.
      w.cap = UINT64_MAX;
      if (sub >= 0) {
        measureAt(sub, w);
        ::close(sub);
      }
      // Bytes are credited only when the whole folder went. A folder emptied in part counts as one
      // kept entry and adds nothing to `freed`.
      if (sub >= 0 && removeTree(fd, name, uid)) {
        out.freed += w.out.bytes;
        ++out.removed;
      } else {
        ++out.kept;
      }
    } else if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) {
      if (::unlinkat(fd, name.c_str(), 0) == 0) {
        // A link's own size is left out of `freed`, though the link counts as removed.
        if (S_ISREG(st.st_mode)) out.freed += static_cast<uint64_t>(st.st_size);
        ++out.removed;
      } else {
        ++out.kept;
      }
    } else {
      // A live socket or pipe belongs to a running program; removing it would
      // break that program without freeing anything.
      ++out.kept;
    }
  }
  ::close(fd);
  return out;
}

std::string friendlyTuneErr(const Error* err) {
  if (err == nullptr) return "";
  const std::string text = err->message();
  // Matching is done on a lower-cased copy, so the system's "Permission denied" and the
  // "permission denied" built in tuneMeasure meet the same test; the original case is kept for
  // text that is passed through.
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
  // A text that the cut at 160 leaves whole is returned as it is. A longer one is cut at 159 to
  // leave room for the ellipsis.
  if (CutRunes(text, 160).size() == text.size()) return text;
  return std::string(CutRunes(text, 159)) + "…";
}

}  // namespace ardun::app

namespace ardun::app {

Json ramStatusMap(const Result<platform::MemoryStatus>& reading) {
  // The defaults are written first, so the page finds the same numeric members whether or not the
  // reading succeeded.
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
  // Whole-number division rounds down: 13 used of 16 gives 1300 / 16 = 81. A total of 0 gives 0
  // instead of dividing by it.
  const uint64_t used_pct = s.total == 0 ? 0 : s.used * 100 / s.total;
  m["supported"] = true;
  m["total"] = s.total;
  m["used"] = s.used;
  m["available"] = s.available;
  m["usedPercent"] = used_pct;
  // Taken as the remainder, so the two percentages add up to 100 despite the rounding, as in 81
  // and 19.
  m["availablePercent"] = s.total == 0 ? 0 : 100 - used_pct;
  m["note"] =
      "Ardun can release only the memory Ardun itself is holding. The rest belongs to Linux and "
      "to your other programs.";
  // The test uses the rounded-down figure, so 80.9 % counts as 80 and brings no hint; the hint
  // starts at 81.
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
  // Only a failed first reading ends the answer early; without a second one the comparison below
  // yields 0 recovered.
  const platform::MemoryStatus a = after ? *after : platform::MemoryStatus{};
  m["beforeUsed"] = before->used;
  m["beforeAvailable"] = before->available;
  m["afterUsed"] = a.used;
  m["afterAvailable"] = a.available;
  // The values are unsigned, so they are compared before subtracting: 4000 before and 4600 after
  // gives 600, while 3900 after gives 0 and not a huge wrapped number.
  m["recovered"] = a.available > before->available ? a.available - before->available : 0;
  // A failed trim leaves `ok` false, but the figures already filled in stay beside the error.
  if (!trim) {
    m["error"] = friendlyTuneErr(&trim.error());
  } else {
    m["ok"] = true;
  }
  return m;
}

}  // namespace ardun::app
