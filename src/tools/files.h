// The file tools ("fs.list", "fs.read", "fs.write", "fs.mkdir", "fs.move",
// "fs.delete") and the folder listing they share with the pages.
//
// Every path passes the path sandbox against the allowed folders of the
// moment (Env::roots, asked at each call). Reads and writes check the opened
// file again, moves and deletes resolve their paths a second time just before
// acting, and nothing ever replaces an existing file: a move onto an existing
// name and a Trash name that is taken are refused or renamed, never
// overwritten. Deleting moves the item into Env::trash_dir.
//
// The handlers keep no state; any number may run at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "tools/builtins.h"
#include "tools/tool.h"

namespace ardun::tools {

// One row of a folder listing. JSON: name, rel, path, dir, size, modified.
struct DirEntry {
  std::string name;  // base name
  std::string rel;   // path below the listed folder, "/" between parts
  std::string path;  // full path
  bool dir = false;
  int64_t size = 0;      // bytes, as the file system reports them (folders too)
  int64_t modified = 0;  // Unix milliseconds
};
void to_json(Json& j, const DirEntry& e);

inline constexpr size_t kListLimit = 2000;       // rows of one listing
inline constexpr size_t kReadLimit = 524288;     // bytes "fs.read" returns
inline constexpr size_t kWriteLimit = 10485760;  // bytes "fs.write" accepts

// Lists `folder`, which the caller has already resolved, with at most `max`
// rows, folders first, then by `rel` ignoring ASCII case.
//
// Recursive: depth-first, each folder's entries in name order; links are never
// listed or followed; folders named node_modules, __pycache__, venv or
// starting with "." (.git, .venv, .cache, …) are neither listed nor entered;
// unreadable entries are skipped, so a missing folder gives no rows and no
// error. Flat: every entry (hidden names and links included, links not
// followed); a folder that cannot be read is an error.
ardun::Result<std::vector<DirEntry>> ListDir(std::string_view folder, bool recursive, size_t max);

// The six file tools in registration order, bound to `env` (roots, trash
// folder and clock).
std::vector<Tool> FileTools(const Env& env);

}  // namespace ardun::tools
