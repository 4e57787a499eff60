// The program's own data folder as the file tools must see it: recognised by
// what it is (device and inode), not by its name, so that a renamed data
// folder, one named by ARDUN_DATA_DIR, a folder reached through another name
// or a hard link to one of its files is protected all the same.
//
// Protected: the data folder and every folder that contains it (never moved,
// renamed or deleted), and the files the database and the vault keep in it
// ("ardun.db" and everything beside it that starts so: -wal, -shm, -journal,
// snapshots; "vault.key" and its companions; the atomic writer's
// ".ardun-tmp-" files), which are never read, written, moved or made under
// another name, by whatever name or link they are reached.
//
// Immutable after construction; any number of threads may call the checks at
// once. Each check looks at the file system afresh.
#pragma once

#include <sys/stat.h>

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "security/beneath.h"

namespace ardun::security {

class DataGuard {
 public:
  // `folders`: the data folder's paths as the program knows them (the
  // configured one, the Trash's parent). Those that exist now are also held
  // open, so that renaming them later does not hide them; every check also
  // opens the paths again, so a folder made later is seen too.
  explicit DataGuard(std::vector<std::string> folders);

  // "path_sensitive" when `st` is a data folder or a folder that contains one.
  Status CheckMovable(const struct stat& st) const;

  // "path_sensitive" when `st` is one of the protected files in a data folder,
  // compared by device and inode.
  Status CheckFile(const struct stat& st) const;

  // "path_sensitive" when the folder `dir` is a data folder and `name` one of
  // the protected names.
  Status CheckEntry(const struct stat& dir, std::string_view name) const;

  // True for the names the database and vault keep beside themselves.
  static bool ProtectedName(std::string_view name);

 private:
  // The data folders that exist now: the held ones and the paths opened again.
  std::vector<UniqueFd> Folders() const;

  std::vector<std::string> paths_;
  std::vector<UniqueFd> held_;  // path handles of the folders that existed at construction
};

}  // namespace ardun::security
