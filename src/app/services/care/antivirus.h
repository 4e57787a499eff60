// Ardun Guard: the antivirus corner of the core. It reads the antivirus state
// (ClamAV on Linux, through `platform::SystemQueries`), starts a quick scan or
// a scan of one allowed folder and stops it, and isolates single files into
// the "Quarantine" folder of the data folder, from which the user restores or
// deletes them. It never changes a security setting.
//
// The quarantine functions take no lock: the Guard tab issues them one at a
// time, and every step that could race (choosing a free name, putting a file
// back) uses a no-replace rename or an exclusive create, so two callers never
// overwrite each other's files. `guardRun` and `ClamAV` are safe from any
// thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "platform/status.h"

namespace ardun::app {

class App;

// The scan this program started last. All three fields are empty when no scan
// is recorded.
class guardRun {
 public:
  struct Record {
    std::string scope;  // "quick" or "custom"
    std::string path;   // the canonical folder of a custom scan
    std::chrono::system_clock::time_point started{};
  };
  // Records a scan started at `now`.
  void set(std::string_view scope, std::string_view path,
           std::chrono::system_clock::time_point now);
  void clear();
  Record current() const;

 private:
  mutable std::mutex mu;  // guards rec
  Record rec;
};

// The reason written into every record file.
inline constexpr std::string_view kQuarantineReason = "Isolated by Ardun Guard";
// The largest file that may be isolated, in bytes (2 GiB, inclusive).
inline constexpr uint64_t kMaxIsolateBytes = 2147483648ULL;
// Alternative names tried after the plain one ("%s-%d-%s", 1 to 49).
inline constexpr int kMaxNameAlternatives = 49;

// One entry of the quarantine list. JSON keys: id, name, original,
// quarantinedAt, size.
struct QuarantineItem {
  std::string ID;
  std::string Name;
  std::string Original;
  std::string Placed;
  int64_t Size = 0;
};
void to_json(Json& j, const QuarantineItem& q);

// 1 to 120 bytes of ASCII letters, digits, hyphens and points, not ending in
// ".json" in any case, without a folder part and without "..".
bool validQuarantineName(std::string_view id);

// The reduced form of a file's base name used in quarantine names: only ASCII
// letters, digits, hyphens and points ("v" when nothing remains), its last 60
// characters, and "-file" appended when it ends in ".json" in any case.
std::string quarantineFileName(std::string_view base);

// The friendly text of a failure of the antivirus (empty for null).
std::string friendlyAVErr(const Error* err);

// What `isolateFile` did.
struct Isolated {
  std::string name;            // the isolated file's name in the quarantine folder
  bool original_kept = false;  // it was copied and the original could not be deleted
};

// Isolates the file at `canonical` (a path the path check already accepted)
// into `qdir`, made owner-only when missing, under the first free name for
// the local time `now`, and writes its record file. Errors: "that file is not
// available", "pick a single file to isolate", "that file is too large to
// isolate here — let your security app handle it", "too many files of that
// name are already isolated"; file-system failures unchanged.
Result<Isolated> isolateFile(const std::string& qdir, const std::string& canonical,
                             std::chrono::system_clock::time_point now);

// The isolated files in `qdir`, newest first (descending id); empty when the
// folder is missing or unreadable.
std::vector<QuarantineItem> listQuarantine(const std::string& qdir);

// Puts the isolated file `id` back where it came from and deletes its record.
// `roots` are the allowed folders: the recorded place must still lie inside
// them. Returns the restored path. Errors: "unknown quarantined file", "that
// quarantined file is no longer here", "there is no usable record of where
// this file came from", "the recorded location of this file is not safe",
// "a file with that name is already back in DIR", "the folder it came from is
// gone — it stays in quarantine"; move failures unchanged.
Result<std::string> restoreQuarantined(const std::string& qdir, std::string_view id,
                                       const std::vector<std::string>& roots);

// Deletes the isolated file `id` and its record. Errors: "unknown quarantined
// file", "that quarantined file is no longer here".
Status deleteQuarantined(const std::string& qdir, std::string_view id);

// Renames `source` to `target`, never replacing an existing target; across
// file systems copies (`copyAcross`) and then deletes the source, returning
// the deletion's failure (the copy stays).
Status moveFile(const std::string& source, const std::string& target);
// Copies `source` into a new owner-only file `target` (which must not exist).
Status copyAcross(const std::string& source, const std::string& target);

// The antivirus state, scans and their findings through ClamAV's `clamscan`.
// A scan runs on a thread of its own: our own walk lists the regular files of
// the folders (links not followed), clamscan reads that list (names with
// control characters are scanned one at a time and judged by the exit code),
// and every file it reports by its exact listed name is isolated into
// the core's quarantine (as the Guard tab's own isolation would), and the
// counts are audited. Real-time protection, other products and devices have
// no Linux counterpart and answer unavailable.
//
// Thread-safe. The destructor stops a running scan and joins its thread, so
// destroy it before the database closes.
class ClamAV final : public platform::SystemQueries {
 public:
  struct Options {
    std::string program = "clamscan";  // a path, or a name looked up on PATH
    std::string database;              // a signature file or folder; empty: ClamAV's own
  };
  // REQUIRES: `app` outlives this object.
  ClamAV(App& app, Options opts);
  ~ClamAV() override;

  // {"realTimeProtectionEnabled": false, "antivirusEnabled": true,
  // "quickScanInProgress", "fullScanInProgress", "disableRealtimeMonitoring":
  // false, "signatureUpdated": "", "lastQuickScan"}; "ClamAV is not available
  // on this PC (install the clamav package)." without the program.
  Result<Json> DefenderStatus() override;
  // Quick: the allowed folders; custom: the one folder. "a scan is already
  // running" while one runs.
  Status StartDefenderScan(std::string_view scope, std::string_view folder) override;
  // "there is no active scan to stop" when none runs.
  Status StopDefenderScan() override;
  Result<Json> ExternalAV() override;
  Result<Json> DriverIssues() override;

  // Blocks until no scan runs.
  void Wait();
  // Stops a running scan, waits for it, and refuses every later scan.
  void Close();

 private:
  Result<std::string> program() const;
  // Walks `folders`, has `prog` judge the files found and isolates the ones
  // it names; audits the counts.
  void run(Context ctx, std::string scope, std::string prog, std::vector<std::string> folders);

  App& app_;
  Options opts_;
  std::mutex mu_;       // guards everything below
  std::thread worker_;  // the running or last scan
  std::optional<Context> scanCtx_;
  bool running_ = false;
  bool closed_ = false;
  std::string runningScope_;
  std::string lastQuick_;  // RFC 3339 end of the last quick scan
};

// Texts of the ClamAV answers.
inline constexpr std::string_view kClamAVMissing =
    "ClamAV is not available on this PC (install the clamav package).";

}  // namespace ardun::app
