/*
 * Builds backups from a database snapshot, writes them to the chosen folder and brings one back in
 * two stages. A backup goes from snapshot to archive, is sealed if a password is given, and only
 * then lands in the folder. A restore takes the reverse path into a staging file, which gets the
 * pending name once the copy opens and passes its integrity check. ApplyPending later renames that
 * file into place with no Manager involved. Database files are moved or removed together with
 * their "-wal" and "-shm" companions, because SQLite pairs them by name.
 */
#include "backup/manager.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <optional>

#include "backup/envelope.h"
#include "base/text.h"
#include "security/paths.h"
#include "security/safe_json.h"
#include "store/files.h"

namespace ardun::backup {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kPrefix = "ardun-backup-";
constexpr std::string_view kWriteTest = ".ardun-write-test";

// Reads errno at the time of the call, so callers build the error before close() can overwrite it.
Error Errno(std::string_view what, const std::string& path) {
  return Error(std::string(what) + " " + path + ": " + std::strerror(errno));
}

bool Exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

// Cuts off below the millisecond: 2 s and 1999999 ns give 2001.
int64_t MillisOf(const struct timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

Status WriteAll(int fd, std::string_view bytes, const std::string& path) {
  // write may take only part of the bytes, so each round drops what was written and offers the
  // rest.
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("write", path);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Reads the whole file at `path`, refusing one above kMaxBackup bytes (also
// one that grows past it while being read).
Result<std::string> ReadBackupFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Errno("open", path);
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    Error e = Errno("stat", path);
    ::close(fd);
    return e;
  }
  // Tested before the reserve below, which would otherwise ask for as much memory as the file
  // claims.
  if (static_cast<uint64_t>(st.st_size) > kMaxBackup) {
    ::close(fd);
    return Error("backup too large");
  }
  std::string data;
  data.reserve(static_cast<size_t>(st.st_size));
  char buf[1 << 16];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof(buf));
    if (n < 0) {
      if (errno == EINTR) continue;
      Error e = Errno("read", path);
      ::close(fd);
      return e;
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
    if (data.size() > kMaxBackup) {
      ::close(fd);
      return Error("backup too large");
    }
  }
  ::close(fd);
  return data;
}

// An archive opened read-only over bytes the caller keeps alive.
struct ZipReader {
  zip_t* za = nullptr;
  ~ZipReader() {
    if (za != nullptr) zip_discard(za);
  }
};

Error ZipErr(std::string_view what, zip_t* za) {
  return Error(std::string(what) + ": " + zip_strerror(za));
}

// Reads up to `limit` bytes of the open entry `f`.
Result<std::string> ReadEntry(zip_t* za, zip_file_t* f, size_t limit) {
  std::string out;
  char buf[1 << 16];
  // Reaching `limit` ends the loop without an error, so a longer entry comes back cut; a manifest
  // cut inside a value then fails to parse in Restore.
  while (out.size() < limit) {
    zip_int64_t n = zip_fread(f, buf, std::min(sizeof(buf), limit - out.size()));
    if (n < 0) return ZipErr("read manifest.json", za);
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Copies at most kMaxBackup bytes of the open entry `f` into `fd`.
Status CopyEntry(zip_t* za, zip_file_t* f, int fd, const std::string& path) {
  std::string buf(1 << 20, '\0');
  uint64_t total = 0;
  while (total < kMaxBackup) {
    const auto want = static_cast<zip_uint64_t>(std::min<uint64_t>(buf.size(), kMaxBackup - total));
    zip_int64_t n = zip_fread(f, buf.data(), want);
    if (n < 0) return ZipErr("read ardun.db", za);
    if (n == 0) break;
    TRY(WriteAll(fd, std::string_view(buf.data(), static_cast<size_t>(n)), path));
    total += static_cast<uint64_t>(n);
  }
  // Flushes the copy before Restore gives it the pending name, under which the next start would
  // pick it up.
  if (::fsync(fd) != 0) return Errno("sync", path);
  return Ok();
}

void RemoveDBFiles(const std::string& path) {
  ::unlink(path.c_str());
  ::unlink((path + "-wal").c_str());
  ::unlink((path + "-shm").c_str());
}

}  // namespace

void to_json(Json& j, const Info& i) {
  j = Json::object();
  j["path"] = i.Path;
  j["name"] = i.Name;
  j["size"] = i.Size;
  j["created"] = i.Created;
  j["encrypted"] = i.Encrypted;
}

// The part between prefix and ending is not checked, so "ardun-backup-.zip" passes. List filters
// with this test and prune deletes what List returns, so loosening it widens what may be deleted.
bool IsBackupName(std::string_view name) {
  return name.size() > 12 && name.starts_with(kPrefix) &&
         (name.ends_with(".zip") || name.ends_with(".ardunbak"));
}

std::string BackupName(Clock::TimePoint t, bool encrypted) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof(stamp), "%Y%m%d-%H%M%S", &tm);
  return std::string(kPrefix) + stamp + (encrypted ? ".ardunbak" : ".zip");
}

std::unique_ptr<Manager> Manager::New(store::DB& db, std::string data_dir, const Clock& clock) {
  return std::unique_ptr<Manager>(new Manager(db, std::move(data_dir), clock));
}

Manager::Manager(store::DB& db, std::string data_dir, const Clock& clock)
    : db_(db), data_dir_(std::move(data_dir)), clock_(clock) {}

std::string Manager::Location() const {
  std::lock_guard lock(mu_);
  return location_;
}

// Normalises the path, creates the folder and proves it with a real write, and only then takes the
// lock and stores it. Disk work happens outside `mu_`, so a slow folder does not hold up
// Location().
Status Manager::SetLocation(std::string_view folder) {
  const std::string expanded = security::ExpandHome(folder);
  std::string path(text::TrimSpace(expanded));
  if (path.empty() || path[0] != '/' || path.find('\0') != std::string::npos) {
    return Error("choose an absolute folder for backups");
  }
  // ".." is resolved in the text alone, without looking at the disk: "/a/x/../b/" becomes "/a/b/",
  // and the next line drops the last slash. A bare "/" stays as it is.
  path = fs::path(path).lexically_normal().string();
  if (path.size() > 1 && path.back() == '/') path.pop_back();
  if (Status s = store::MakeDirs(path, 0700); !s) {
    return s.error().Wrap("cannot create backup folder: %w");
  }
  const std::string probe = path + "/" + std::string(kWriteTest);
  int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Errno("open", probe).Wrap("backup folder is not writable: %w");
  Status wrote = WriteAll(fd, "ok", probe);
  // close can report a write error late; it counts only when no earlier error is kept.
  if (::close(fd) != 0 && wrote) wrote = Errno("close", probe);
  ::unlink(probe.c_str());
  if (!wrote) return wrote.error().Wrap("backup folder is not writable: %w");
  std::lock_guard lock(mu_);
  location_ = path;
  return Ok();
}

// Takes a snapshot in a private temporary folder, describes it in a manifest, packs both and seals
// the result if there is a password. The finished bytes are returned in memory, so the folder can
// go on every path.
Result<Manager::Built> Manager::Build(std::string_view password, std::string_view note) {
  std::string tmpl = data_dir_ + "/bk-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return Errno("mkdtemp", tmpl);
  const std::string dir = tmpl;
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{dir};

  const std::string snap = dir + "/" + std::string(kDBEntry);
  if (Status s = db_.SnapshotTo(snap); !s) return s.error().Wrap("snapshot failed: %w");
  struct stat st;
  if (::stat(snap.c_str(), &st) != 0) return Errno("stat", snap);

  Built out;
  out.manifest.Format = std::string(kFormat);
  out.manifest.Created = clock_.UnixMillis();
  out.manifest.App = std::string(kAppName);
  out.manifest.Version = Version;
  out.manifest.Encrypted = !password.empty();
  out.manifest.DBSize = static_cast<int64_t>(st.st_size);
  out.manifest.Note = std::string(note);

  out.bytes = TRY(WriteArchive(ManifestText(out.manifest), snap));
  if (!password.empty()) {
    if (password.size() < 8) return Error("backup password must be at least 8 characters");
    out.bytes = TRY(encrypt(out.bytes, password));
  }
  return out;
}

Result<Info> Manager::CreateBackup(std::string_view password, std::string_view note, int64_t keep) {
  // Read once, so a SetLocation during the build does not redirect this backup.
  const std::string loc = Location();
  if (loc.empty()) return Error("choose a backup location first");
  Built b = TRY(Build(password, note));
  const std::string name = BackupName(clock_.Now(), b.manifest.Encrypted);
  const std::string path = loc + "/" + name;
  TRY(WriteToDisk(path, b.bytes));
  // Runs only after the new file is on disk, so a failed build or write costs no older backup.
  if (keep > 0) prune(keep);
  db_.Audit("backup", "create", name, "ok");
  return Info{path, name, static_cast<int64_t>(b.bytes.size()), b.manifest.Created,
              b.manifest.Encrypted};
}

// Works without opening the files: Created is the file's modification time and Encrypted comes
// from the ending alone. Restore looks at the content instead.
std::vector<Info> Manager::List() const {
  std::vector<Info> out;
  const std::string loc = Location();
  if (loc.empty()) return out;
  DIR* d = ::opendir(loc.c_str());
  if (d == nullptr) return out;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (!IsBackupName(name)) continue;
    const std::string path = loc + "/" + std::string(name);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) continue;
    out.push_back(Info{path, std::string(name), static_cast<int64_t>(st.st_size),
                       MillisOf(st.st_mtim), name.ends_with(".ardunbak")});
  }
  ::closedir(d);
  // The stamp in the name sorts by time; at equal stamps ".zip" > ".ardunbak".
  std::sort(out.begin(), out.end(), [](const Info& a, const Info& b) { return a.Name > b.Name; });
  return out;
}

void Manager::prune(int64_t keep) {
  // Zero means no limit; without this test the loop would start at 0 and delete every backup. With
  // keep 3 and five backups, indexes 3 and 4 go.
  if (keep <= 0) return;
  const std::vector<Info> all = List();
  for (size_t i = static_cast<size_t>(keep); i < all.size(); ++i) {
    (void)::remove(all[i].Path.c_str());
  }
}

std::string Manager::PendingPath() const { return data_dir_ + "/" + std::string(kPendingName); }

// Reads the file, opens the envelope if there is one, finds the manifest and the database in the
// archive and copies the database to the staging name. The copy must open and pass its check
// before the rename, so a refusal leaves an earlier staged restore in place.
Result<Manifest> Manager::Restore(std::string_view path_in, std::string_view password) {
  const std::string path(path_in);
  if (path.empty() || path[0] != '/') return Error("path must be absolute");
  std::lock_guard restoring(restore_mu_);
  std::string data = TRY(ReadBackupFile(path));

  // The content decides, not the file name; a password given for a plain archive is ignored.
  if (data.size() >= kMagic.size() && std::string_view(data).starts_with(kMagic)) {
    if (password.empty()) return Error("this backup is encrypted; enter its password");
    data = TRY(decrypt(data, password));
  }

  zip_error_t ze;
  zip_error_init(&ze);
  // libzip reads zero bytes as an empty archive; it is no archive at all.
  zip_source_t* src =
      data.empty() ? nullptr : zip_source_buffer_create(data.data(), data.size(), 0, &ze);
  // Declared after `data`, so it is destroyed first: the zip source reads from those bytes without
  // owning them.
  ZipReader zr;
  if (src != nullptr) {
    zr.za = zip_open_from_source(src, ZIP_RDONLY, &ze);
    // A successful open takes over the source; after a failed one it still has to be freed here.
    if (zr.za == nullptr) zip_source_free(src);
  }
  zip_error_fini(&ze);
  if (zr.za == nullptr) return Error("not a valid Ardun backup");

  // Entry names are only compared, never used as paths: nothing of the
  // archive's layout can place a file outside the staging name.
  Manifest m;
  std::optional<zip_uint64_t> db_index;
  const zip_int64_t count = zip_get_num_entries(zr.za, 0);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto idx = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(zr.za, idx, ZIP_FL_ENC_RAW);
    if (raw == nullptr) continue;
    const std::string_view name = raw;
    if (name == kManifestEntry) {
      zip_file_t* f = zip_fopen_index(zr.za, idx, 0);
      if (f == nullptr) return ZipErr("open manifest.json", zr.za);
      auto text = ReadEntry(zr.za, f, kMaxManifest);
      zip_fclose(f);
      if (!text) return text.error();
      TRY(security::SafeJSONParse(*text, m));
    } else if (name == kDBEntry) {
      // With several entries of this name the last one counts.
      db_index = idx;
    }
  }
  // Both a missing manifest and a foreign format show up as a Format that differs from kFormat.
  if (m.Format != kFormat || !db_index) {
    return Error("backup is missing its manifest or database");
  }

  const std::string pending = PendingPath();
  const std::string staging = pending + ".tmp";
  RemoveDBFiles(staging);  // a stale "-wal" must never be replayed into the new copy
  int fd = ::open(staging.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Errno("create", staging);
  zip_file_t* f = zip_fopen_index(zr.za, *db_index, 0);
  if (f == nullptr) {
    ::close(fd);
    ::unlink(staging.c_str());
    return ZipErr("open ardun.db", zr.za);
  }
  Status copied = CopyEntry(zr.za, f, fd, staging);
  zip_fclose(f);
  if (::close(fd) != 0 && copied) copied = Errno("close", staging);
  if (!copied) {
    ::unlink(staging.c_str());
    return copied.error();
  }

  {
    auto copy = store::DB::Open(staging, clock_);
    if (!copy) {
      RemoveDBFiles(staging);
      return copy.error().Wrap("backup database cannot be opened: %w");
    }
    Status ok = (*copy)->IntegrityCheck();
    (*copy)->Close();
    ::unlink((staging + "-wal").c_str());
    ::unlink((staging + "-shm").c_str());
    if (!ok) {
      RemoveDBFiles(staging);
      return ok.error().Wrap("backup failed integrity check: %w");
    }
  }
  if (::rename(staging.c_str(), pending.c_str()) != 0) return Errno("rename", staging);
  db_.Audit("backup", "restore-staged", fs::path(path).filename().string(), "ok");
  return m;
}

Status SystemRename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return Error("rename " + from + " " + to + ": " + std::strerror(errno));
  }
  return Ok();
}

// Moves the live files to the safety names first and the staged file in last, so each step can be
// undone by the opposite rename. If "-shm" fails, for example, the database and "-wal" go back and
// the staged file waits for another try.
Result<bool> ApplyPending(std::string_view data_dir, std::string_view db_path_in,
                          const RenameFunc& rename) {
  const std::string pending = std::string(data_dir) + "/" + std::string(kPendingName);
  struct stat st;
  if (::lstat(pending.c_str(), &st) != 0) {
    // Only a missing file means that nothing is staged; other errors are reported instead of
    // skipping a restore.
    if (errno == ENOENT) return false;
    return Errno("stat", pending);
  }
  const std::string db_path(db_path_in);
  const std::string safety = db_path + std::string(kSafetySuffix);

  // Companions moved to the safety name so far, to be moved back on failure.
  std::vector<std::string> moved;
  bool db_moved = false;
  // Results are dropped, so the caller gets the error that started the roll-back.
  auto roll_back = [&] {
    if (db_moved) (void)rename(safety, db_path);
    for (const std::string& suffix : moved) (void)rename(safety + suffix, db_path + suffix);
  };

  if (Exists(db_path)) {
    // The whole previous safety copy goes, companions included: an old "-wal"
    // left beside a new safety copy would be replayed into the wrong database.
    RemoveDBFiles(safety);
    // TRY may return directly here: nothing has been moved yet.
    TRY(rename(db_path, safety));
    db_moved = true;
  }
  // The companions move aside even without a live database: left beside the
  // restored file, SQLite would replay a stale "-wal" into it. Without a live
  // database they most likely belong to the safety copy (a swap whose roll-back
  // was cut short), so the safety names are where they go.
  for (const std::string suffix : {"-wal", "-shm"}) {
    if (!Exists(db_path + suffix)) continue;
    if (Status s = rename(db_path + suffix, safety + suffix); !s) {
      roll_back();
      return s.error();
    }
    moved.push_back(suffix);
  }
  // Once this succeeds the pending name is gone, so the next start finds nothing to apply.
  if (Status s = rename(pending, db_path); !s) {
    roll_back();
    return s.error();
  }
  return true;
}

Status WriteToDisk(std::string_view path, std::string_view bytes) {
  return store::WriteToDisk(path, bytes);
}

}  // namespace ardun::backup
