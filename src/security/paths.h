// The path sandbox: every path that comes from a page, a tool or a model is
// resolved here and must lie inside one of the user's allowed folders, outside
// the protected locations (credentials, browser profiles, system folders, the
// program's own database and key files). Paths follow POSIX rules: `/` only,
// byte-exact comparisons. Pure functions over the file system; thread-safe.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "security/beneath.h"

namespace ardun::security {

// `path` with a leading "~" (alone or followed by "/") replaced by the home
// folder and the result cleaned; unchanged when the home folder is unknown or
// the path names another user ("~ann/x").
std::string ExpandHome(std::string_view path);

// The canonical absolute path of `path` (home-expanded, relative paths taken
// against roots[0], symbolic links of the existing part resolved; missing
// trailing names are kept as given), or a refusal: "path_empty", "path_null",
// "path_long" (over 4096 bytes), "path_noroots", "path_device", "path_ads",
// "path_unc", "path_traversal" (a ".." component), "path_invalid",
// "path_sensitive" (a protected location) or "path_outside".
Result<std::string> SafePath(std::string_view path, const std::vector<std::string>& roots);

// The absolute, home-expanded, link-resolved form of `path`; best effort, never refuses.
std::string Canonical(std::string_view path);

// Checks that the file open on `fd` really lies inside `roots` and outside the
// protected locations (catches a link swapped in between SafePath and open).
// Nothing, or a "path_invalid", "path_sensitive" or "path_outside" refusal.
Status VerifyOpen(int fd, const std::vector<std::string>& roots);

// A path that SafePath accepted, held as the allowed folder it lies in (open)
// and the rest of the path below that folder. File operations resolve `rel`
// from `root` with OpenBeneath and never use the path string again.
struct Anchored {
  UniqueFd root;          // the allowed folder, a path handle opened without links
  std::string root_path;  // its resolved path
  std::string rel;        // the path below it, "/" between parts; "" for the folder itself
  std::string path;       // the whole resolved path
};

// Finds the first allowed folder that holds `resolved` (an answer of SafePath
// for these `roots`) and opens it without following any link. "path_outside"
// when no root holds it, "path_changed" when a link appeared on the way to
// the folder, or the system's error (a root that does not exist).
Result<Anchored> Anchor(const std::string& resolved, const std::vector<std::string>& roots);

enum class WriteMode {
  kTruncate,   // create when missing, otherwise empty the existing file
  kAppend,     // create when missing, otherwise write at its end
  kCreateNew,  // create; an existing file (or link) is an error, never replaced
};

// A user file opened for writing by OpenForWrite.
struct WritableFile {
  UniqueFd fd;
  std::string path;  // the resolved path (SafePath's answer)
};

class DataGuard;

// Opens a user file for writing inside `roots`: SafePath, then Anchor and an
// open from the allowed folder's descriptor that follows no link at any
// component (O_CREAT with `perm`, O_EXCL for kCreateNew), then VerifyOpen, a
// check that it is a regular file and, with a `guard`, that it is none of the
// program's protected files (a hard link to one included), and only then
// truncation (kTruncate). The parent folder must exist. A refusal
// ("path_changed" when a link appeared after the check, "path_sensitive"),
// "file already exists: PATH" for kCreateNew, or the system's error.
Result<WritableFile> OpenForWrite(std::string_view path, const std::vector<std::string>& roots,
                                  WriteMode mode, mode_t perm = 0644,
                                  const DataGuard* guard = nullptr);

}  // namespace ardun::security
