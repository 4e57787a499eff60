// Ardun Tune: measuring and emptying the cleanable folders, and the texts of
// the Tune tab. Nothing here runs on a timer or keeps state between calls.
//
// Every walk goes from an open folder descriptor and never follows a link: a
// link is removed as a link, a folder swapped for a link mid-walk is not
// entered, and nothing outside the target folder is read or touched. Entries
// owned by another user are never removed (the temporary folder is shared).
// Safe from any thread; two cleanings of one folder at once are not prevented.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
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
};

// The cleanable folders, in page order: "temp" (the user's temporary folder:
// $TMPDIR, else /tmp), "cache" (the user's cache folder: $XDG_CACHE_HOME, else
// `home`/.cache; left out without either) and "trash" (the data folder's Trash).
std::vector<tuneTarget> tuneTargets(std::string_view data_dir, std::string_view home);

// Entries counted before a measurement stops as capped.
inline constexpr uint64_t kTuneMeasureCap = 50000;

struct TuneMeasure {
  uint64_t bytes = 0;
  uint64_t files = 0;
  bool capped = false;
  std::optional<Error> error;
};
// The bytes and regular files below `folder` (the folder itself not counted),
// depth first in name order, stopping once more than `cap` entries were met.
// Links are neither followed nor counted; unreadable entries are passed over.
// Errors: the system's "No such file or directory" for a missing folder, "that
// path is not a folder".
TuneMeasure tuneMeasure(const std::string& folder, uint64_t cap = kTuneMeasureCap);

struct TuneClean {
  uint64_t freed = 0;
  uint64_t removed = 0;
  uint64_t kept = 0;
  std::optional<Error> error;
};
// Removes the direct entries of `folder` that this user owns (a folder with
// everything in it, files and links by themselves) and keeps the folder.
// Entries of other users, sockets, pipes and devices stay and count as kept,
// as does a folder that could not be removed whole.
TuneClean cleanContents(const std::string& folder);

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
