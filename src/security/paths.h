// The path sandbox: every path that comes from a page, a tool or a model is
// resolved here and must lie inside one of the user's allowed folders, outside
// the protected locations (credentials, system folders, the program's own
// database and key files). Pure functions over the file system; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ardun::security {

// `path` with a leading "~" (alone or followed by "/") replaced by the home folder.
std::string ExpandHome(std::string_view path);

// The canonical absolute path of `path` (home-expanded, relative paths taken
// against roots[0], symbolic links of the existing part resolved), or a
// refusal: outside every root, a protected location, NUL bytes, too long, ...
Result<std::string> SafePath(std::string_view path, const std::vector<std::string>& roots);

// The absolute, home-expanded, link-resolved form of `path`; best effort, never refuses.
std::string Canonical(std::string_view path);

// Checks that the file open on `fd` really lies inside `roots` (catches a link
// swapped in between SafePath and open). Nothing or a refusal.
Status VerifyOpen(int fd, const std::vector<std::string>& roots);

}  // namespace ardun::security
