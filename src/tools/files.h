// The file tools ("fs.list", "fs.read", "fs.write", "fs.mkdir", "fs.move",
// "fs.delete") and the folder listing they share with the pages.
//
// Every path passes the path sandbox against the allowed folders of the
// moment (Env::roots, asked at each call); then the allowed folder it lies in
// is opened and everything below is reached from that descriptor without
// following a link at any component, and moves, deletes and new folders act
// on the parent folder's descriptor. A folder swapped for a link during a call
// therefore makes the call fail ("path_changed") instead of reaching outside.
// Reads and writes also check the opened file again, and nothing ever
// replaces an existing file: a move onto an existing name and a Trash name
// that is taken are refused or renamed, never overwritten. Deleting moves the
// item into Env::trash_dir (entered by descriptor too).
//
// The program's data folder (platform::DataDir and the Trash's parent) is
// known by identity: it and every folder above it are never moved, renamed or
// deleted, and the database and vault files in it are never read, written,
// moved or created, whatever name or hard link reaches them ("path_sensitive").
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

// Lists `folder`, which the caller has already resolved (a SafePath answer,
// which holds no link: the folder is opened refusing any link on the way and
// walked by descriptor), with at most `max` rows, folders first, then by
// `rel` ignoring ASCII case.
//
// Recursive: depth-first, each folder's entries in name order; links are never
// listed or followed; folders named node_modules, __pycache__, venv or
// starting with "." (.git, .venv, .cache, …) are neither listed nor entered;
// unreadable entries are skipped, so a missing folder gives no rows and no
// error. Flat: every entry (hidden names and links included, links not
// followed); a folder that cannot be read is an error.
ardun::Result<std::vector<DirEntry>> ListDir(std::string_view folder, bool recursive, size_t max);

// The six file tools in registration order, bound to `env` (roots, trash
// folder and clock). The data folder as it exists now is held open for the
// tools' lifetime, so that renaming it later does not hide it.
std::vector<Tool> FileTools(const Env& env);

}  // namespace ardun::tools
