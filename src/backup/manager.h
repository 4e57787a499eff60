// The backup manager: owns the backup folder and every backup file in it. It
// writes new backups (CreateBackup), lists and prunes them, and turns a backup
// file back into the user's data in two steps: Restore checks a backup and
// stages its database as "restore.pending.db" in the data folder while the
// program keeps running; at the next start ApplyPending swaps the staged file
// in before the database opens, keeping the replaced database as a safety copy
// ("<database>.pre-restore", with its "-wal" and "-shm" companions).
//
// Threads: every method may be called from any thread. `mu_` guards the
// location only; backups run without a lock (each works in its own temporary
// folder and lands by an atomic rename). Restores share fixed staging names
// and are serialised by `restore_mu_`. ApplyPending must run alone, before
// anything opens the database.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "backup/archive.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "store/db.h"

namespace ardun::backup {

// Restores larger than this (the file, and the database inside) are refused.
inline constexpr uint64_t kMaxBackup = 8ull << 30;
// The manifest entry is read up to this many bytes.
inline constexpr size_t kMaxManifest = 1 << 20;
inline constexpr std::string_view kPendingName = "restore.pending.db";
inline constexpr std::string_view kSafetySuffix = ".pre-restore";

// One backup file. JSON keys: path, name, size, created (Unix ms), encrypted.
struct Info {
  std::string Path;
  std::string Name;
  int64_t Size = 0;
  int64_t Created = 0;
  bool Encrypted = false;
};
void to_json(Json& j, const Info& i);

// Whether `name` is a backup file's name: longer than 12 bytes, "ardun-backup-"
// first and ".zip" or ".ardunbak" last.
bool IsBackupName(std::string_view name);
// "ardun-backup-YYYYMMDD-HHMMSS" of `t` in local time, then ".ardunbak" when
// `encrypted`, else ".zip".
std::string BackupName(Clock::TimePoint t, bool encrypted);

class Manager {
 public:
  // REQUIRES: `db` and `clock` outlive the manager. The location starts empty.
  static std::unique_ptr<Manager> New(store::DB& db, std::string data_dir,
                                      const Clock& clock = RealClock());

  // The program version written into every manifest.
  std::string Version;

  // The current backup folder, "" while none is usable.
  std::string Location() const;
  // Makes `folder` (home-expanded, trimmed, absolute, cleaned) the backup
  // folder after creating it owner-only and proving it writable. Refusals:
  // "choose an absolute folder for backups", "cannot create backup folder: %w",
  // "backup folder is not writable: %w"; on any of them the location stays.
  Status SetLocation(std::string_view folder);

  // The archive of a fresh snapshot: plain when `password` is empty, else
  // sealed ("backup password must be at least 8 characters" below 8 bytes).
  // "snapshot failed: %w" when the database cannot be copied. Leaves nothing
  // behind in the data folder.
  struct Built {
    std::string bytes;
    Manifest manifest;
  };
  Result<Built> Build(std::string_view password, std::string_view note);

  // Builds a backup into the location under a name of the current local time,
  // then keeps the newest `keep` backups when keep > 0. "choose a backup
  // location first" without a location; Build's and the write's errors.
  Result<Info> CreateBackup(std::string_view password, std::string_view note, int64_t keep);
  // The backups in the location, newest name first; empty when there is none.
  std::vector<Info> List() const;
  // Removes every backup after the newest `keep`; failures are ignored.
  void prune(int64_t keep);

  // Checks the backup at `path` (absolute) and stages its database for the
  // next start; the live database is not touched. Returns the backup's
  // manifest. Refusals: "path must be absolute", "backup too large", "this
  // backup is encrypted; enter its password", the envelope's, "not a valid
  // Ardun backup", "backup is missing its manifest or database", "backup
  // database cannot be opened: %w", "backup failed integrity check: %w".
  Result<Manifest> Restore(std::string_view path, std::string_view password);
  // The data folder joined with "restore.pending.db".
  std::string PendingPath() const;

  const std::string& DataDir() const { return data_dir_; }

 private:
  Manager(store::DB& db, std::string data_dir, const Clock& clock);

  store::DB& db_;
  const std::string data_dir_;
  const Clock& clock_;
  mutable std::mutex mu_;  // guards location_
  std::string location_;
  std::mutex restore_mu_;  // one restore at a time: they share the staging names
};

// Renames `from` to `to`, replacing `to`; the system's error on failure.
using RenameFunc = std::function<Status(const std::string& from, const std::string& to)>;
// The plain rename(2).
Status SystemRename(const std::string& from, const std::string& to);

// Swaps a staged restore in: the database at `db_path` (with its "-wal" and
// "-shm" files) becomes the safety copy and "restore.pending.db" of `data_dir`
// becomes the database. "-wal" and "-shm" files found without a database move
// to the safety names as well, so none is left beside the restored file. True
// when a staged file was applied; false and no error when none waits. When a
// rename fails, every file moved so far goes back to its old name and the
// failure is returned. `rename` is the seam tests use to make single renames
// fail.
Result<bool> ApplyPending(std::string_view data_dir, std::string_view db_path,
                          const RenameFunc& rename = SystemRename);

// The durable atomic whole-file write: "path must be absolute" for a relative
// path or one with NUL; parents made 0700; a fresh owner-only temporary file
// beside the target, flushed, then renamed over it.
Status WriteToDisk(std::string_view path, std::string_view bytes);

}  // namespace ardun::backup
