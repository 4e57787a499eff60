// The program's Trash folder and the duplicate finder's removal: files the
// user picked are moved into the Trash under unique time-stamped names instead
// of being erased.
//
// Every file is reached from the allowed folder it lies in, opened without
// following a link at any component, and moved by its parent folder's
// descriptor with renameat2(RENAME_NOREPLACE): a link swapped in for the file
// is moved as a link (never followed), and nothing already in the Trash is
// ever replaced, even by a move running at the same time (a taken name just
// makes the mover try the next one). Across file systems the file is copied
// into a name created with O_EXCL, then removed from its place.
//
// Stateless; any number of calls may run at once.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "security/beneath.h"

namespace ardun::app {

// The largest number of paths one removal takes.
inline constexpr size_t kDedupeBatch = 500;

// The minimum size `DedupeScan` uses for the one the page asked for: 0 or less
// gives 4096, below 1024 gives 1024, above 1 GiB gives 1 GiB.
int64_t dedupeMinSize(int64_t asked);

// The file to move, as it was examined: the folder holding it (reached
// without links), its name there, and what it was then (a regular file).
struct TrashSource {
  security::UniqueFd dir;
  std::string name;
  std::string path;  // the whole resolved path, for messages
  struct stat st {};
};

// Finds `resolved` (an answer of SafePath for `roots`) below its allowed
// folder without following a link. "not found" (Error::NotFound) when it no
// longer exists or is not a regular file; "path_changed" when a link stands
// where a folder was; otherwise the system's error.
Result<TrashSource> openTrashSource(const std::string& resolved,
                                    const std::vector<std::string>& roots);

// Creates the Trash folder `trash` (0700, with its parents) and opens it; the
// Trash itself is entered without following a link.
Result<security::UniqueFd> openTrashDir(const std::string& trash);

// The local time stamp of Trash names: eight digits, "-", six digits.
std::string trashStamp(std::chrono::system_clock::time_point now);

// The first free name in the folder open on `dir` (whose path is `folder`)
// for `name`: the name itself, then the part before its extension with "-2"
// ... "-999" added, then with "-" and the current Unix time in nanoseconds
// (not tested). A name is free only when the folder answers that nothing
// exists under it. Returns the full path.
std::string uniqueTrashName(int dir, const std::string& folder, std::string_view name);

// Copies the open `source` into a new file `name` of the folder open on
// `dir`, created exclusively (an existing name fails with EEXIST) with `mode`
// plus owner write. The copy's error comes first, then the close's.
Status copyTrashFile(int source, int dir, const std::string& name, mode_t mode);

// Moves `src` into the Trash folder `trash` (created 0700 when missing) as
// trashStamp(now) + "_" + its name, made unique. Refuses ("path_changed")
// when the entry is no longer the file examined. Across file systems: copies
// it (bits plus owner write, modification time kept) and then removes it; a
// failed removal is returned and leaves the copy in the Trash.
Status moveToTrash(const std::string& trash, const TrashSource& src,
                   std::chrono::system_clock::time_point now);

// A short label of `path` for notes: its base name, or for "", "." and "/"
// the whole path cut to 59 characters and "…" when longer than 60.
std::string shortName(std::string_view path);

// The removal of `DedupeRemove` without the lock check, the batch limits and
// the audit: {"moved", "freed", "notes"} for `paths` (trimmed; empty ones
// skipped) checked against `roots`, moved into `trash` one after another.
Json dedupeRemoveFiles(const std::vector<std::string>& paths, const std::vector<std::string>& roots,
                       const std::string& trash, std::chrono::system_clock::time_point now);

}  // namespace ardun::app
