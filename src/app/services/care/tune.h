// Ardun Tune: measuring and emptying the cleanable folders, and the texts of
// the Tune tab. Nothing here runs on a timer or keeps state between calls.
//
// The temporary folder is shared with every running program, so cleaning
// removes only what it can tell is abandoned: regular files of this user that
// no process has open and that have not changed for a day (`MinAge`), then the
// folders that leaves empty. Sockets, named pipes, devices, links and lock
// files ("lock", "*.lock", "*-lock", "*.lck") always stay, as do entries of
// other users; a folder another program is using (one that holds a socket or
// a lock file, is open, or is some process's working folder) is not entered
// at all, nor is another file system mounted inside.
// Measuring applies the same rules without removing anything, so the size
// shown is what cleaning would free.
//
// Every walk goes from an open folder descriptor and never follows a link, so
// nothing outside the target folder is read or touched. Safe from any thread;
// two cleanings of one folder at once are not prevented.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "platform/status.h"

namespace ardun::app {

// One cleanable folder.
struct tuneTarget {
  std::string ID;
  std::string Label;
  std::string Path;
  bool Selected = false;
  // Files count only once they have not changed for this long; 0 for the
  // program's own Trash, whose files the user put there.
  std::chrono::seconds MinAge{0};
};

// How long a file in a shared folder must have stayed unchanged to be cleaned.
inline constexpr std::chrono::seconds kTuneMinAge = std::chrono::hours(24);

// The cleanable folders, in page order: "temp" (the user's temporary folder:
// $TMPDIR, else /tmp), "cache" (the user's cache folder: $XDG_CACHE_HOME, else
// `home`/.cache; left out without either) and "trash" (the data folder's Trash).
std::vector<tuneTarget> tuneTargets(std::string_view data_dir, std::string_view home);

// What the processes of this user are using: the files and folders they hold
// open (/proc/*/fd), their working folders (/proc/*/cwd) and the files locked
// on the system (/proc/locks), as device and inode numbers.
struct TuneInUse {
  std::set<std::pair<dev_t, ino_t>> open;
  std::set<std::pair<dev_t, ino_t>> locked;
};
TuneInUse tuneInUse();

// The rules of one measurement or cleaning.
struct TunePolicy {
  std::chrono::system_clock::time_point now;  // "changed within MinAge" is judged against it
  std::chrono::seconds min_age{0};
  const TuneInUse* in_use = nullptr;  // null: nothing counts as in use
};

// Entries counted before a measurement stops as capped.
inline constexpr uint64_t kTuneMeasureCap = 50000;

struct TuneMeasure {
  uint64_t bytes = 0;
  uint64_t files = 0;
  bool capped = false;
  std::optional<Error> error;
};
// The bytes and regular files below `folder` that cleaning it under `policy`
// would remove (the folder itself not counted), depth first in name order,
// stopping once more than `cap` entries were met. Unreadable entries are
// passed over. Errors: the system's "No such file or directory" for a missing
// folder, "that path is not a folder".
TuneMeasure tuneMeasure(const std::string& folder, const TunePolicy& policy,
                        uint64_t cap = kTuneMeasureCap);

struct TuneClean {
  uint64_t freed = 0;    // bytes of the files removed
  uint64_t removed = 0;  // files and folders removed
  uint64_t kept = 0;     // entries left, a folder not entered counting as one
  std::optional<Error> error;
};
// Removes below `folder` what `policy` allows (see above) and keeps the
// folder itself.
TuneClean cleanContents(const std::string& folder, const TunePolicy& policy);

// The friendly text of a Tune or duplicate-finder failure ("" for null).
std::string friendlyTuneErr(const Error* err);

// The answer of `RAMStatus` for one memory reading (without the lock check):
// "supported", "total", "used", "available", "usedPercent",
// "availablePercent", then "note" and, above 80 % used, "hint"; or the
// defaults and "error".
Json ramStatusMap(const Result<platform::MemoryStatus>& reading);

// The answer of `RAMClean` for the reading before, the trim's outcome and the
// reading after (a failed second reading counts as zeros); "recovered" never
// goes below 0. Without the lock check or the audit row.
Json ramCleanMap(const Result<platform::MemoryStatus>& before, const Status& trim,
                 const Result<platform::MemoryStatus>& after);

}  // namespace ardun::app
