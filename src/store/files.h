// Whole-file writes that never leave a half-written file under the final name.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ardun::store {

// Name prefix of the temporary files `WriteToDisk` makes beside their target.
// Such a file may hold the vault key or another owner-only file in flight, so
// whatever guards the target (the file tools' protected names) must guard
// these too. Header-only so a package that does not link `store` can use it.
inline constexpr std::string_view kTempPrefix = ".ardun-tmp-";

// True when `name` (a bare file name, no folder) is one of our temporary files:
// kTempPrefix followed by one or more lower-case hex digits.
inline bool IsTempName(std::string_view name) {
  if (!name.starts_with(kTempPrefix) || name.size() == kTempPrefix.size()) return false;
  for (char c : name.substr(kTempPrefix.size())) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Creates `dir` and its missing parents with `mode` (existing ones are left as they are).
Status MakeDirs(const std::string& dir, unsigned mode);

// Writes `bytes` to `path` + ".tmp" (a fresh owner-only file, 0600; a leftover
// of that name is replaced, never reused with its old rights), flushes it to
// disk and renames it over `path`, so a crash leaves the old file or the new
// one, never an empty one. A failed rename leaves the temporary file behind.
Status atomicWrite(std::string_view path, std::string_view bytes);

// The durable atomic write: `path` must be absolute ("path must be absolute");
// the parent folders are created (0700); the bytes go to a new kTempPrefix
// file in the same folder (0600), are flushed to disk and renamed over `path`.
// Any failure removes the temporary file, so a crash leaves either the old file
// or the complete new one (and at worst a stale temporary file, see below).
Status WriteToDisk(std::string_view path, std::string_view bytes);

// Removes the temporary files of `WriteToDisk` (IsTempName) that a crash left
// in `dir`: regular files and links, never folders, never other names.
// Returns how many were removed; a missing or unreadable folder removes none.
// REQUIRES: nothing else writes into `dir` with `WriteToDisk` at the same time
// (call it at start-up, before the folder's owners begin writing).
int RemoveStaleTemps(std::string_view dir);

}  // namespace ardun::store
