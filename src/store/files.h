// Whole-file writes that never leave a half-written file under the final name.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ardun::store {

// Creates `dir` and its missing parents with `mode` (existing ones are left as they are).
Status MakeDirs(const std::string& dir, unsigned mode);

// Writes `bytes` to `path` + ".tmp" (owner-only, 0600) and renames it over
// `path`. No flush to disk: for indexes and exports that can be made again.
// A failed rename leaves the temporary file behind.
Status atomicWrite(std::string_view path, std::string_view bytes);

// The durable atomic write: `path` must be absolute ("path must be absolute");
// the parent folders are created (0700); the bytes go to a new ".ardun-tmp-"
// file in the same folder (0600), are flushed to disk and renamed over `path`.
// Any failure removes the temporary file, so a crash leaves either the old file
// or the complete new one.
Status WriteToDisk(std::string_view path, std::string_view bytes);

}  // namespace ardun::store
