/*
 * Scans folders with ClamAV on a worker thread and moves infected files into a quarantine folder,
 * where they can be listed, restored or deleted. A scan walks the folders itself, gives the
 * scanner those files, accepts only findings that name one of them, and isolates each under a
 * time-stamped name. Beside each isolated file lies a JSON record of its origin, named after the
 * file plus ".json", and a restore depends on it. One mutex guards the scan state and one scan
 * runs at a time; Close cancels it and waits for the worker, which uses the App until it ends.
 */
#include "app/services/care/antivirus.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>

#include "app/app.h"
#include "base/encoding.h"
#include "base/text.h"
#include "base/utf8.h"
#include "platform/process.h"
#include "security/paths.h"

namespace ardun::app {
namespace {

using json::DumpEscaped;
using json::Parse;
using text::AsciiLower;
using text::TrimSpace;
using utf8::CutRunes;

using SysTime = std::chrono::system_clock::time_point;

Error errnoError(std::string_view what, const std::string& path, int err) {
  return Error(std::string(what) + " " + path + ": " + std::strerror(err));
}

// Ignores case, so "X.JSON" counts too. This ending is reserved for the records beside isolated
// files.
bool endsWithJSON(std::string_view s) {
  return s.size() >= 5 && AsciiLower(s.substr(s.size() - 5)) == ".json";
}

// Trailing slashes are dropped first, so "/a/b/" gives "b"; a lone "/" gives an empty name.
std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Local time to the second, such as "20250601-093000". The fixed width makes these stamps sort by
// time as plain text.
std::string localStamp(SysTime t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// RFC 3339 with the local offset ("2025-06-01T09:30:00+02:00").
std::string rfc3339(SysTime t) {
  time_t secs = std::chrono::system_clock::to_time_t(t);
  struct tm tm {};
  localtime_r(&secs, &tm);
  char buf[40];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string s = buf;
  // strftime writes the offset as "+0200"; the colon goes in before the last two digits to make
  // "+02:00".
  if (s.size() >= 5) s.insert(s.size() - 2, ":");
  return s;
}

// Text of up to 160 characters passes unchanged. Longer text keeps 159 and gains the ellipsis, so
// the result is again 160.
std::string cutFriendly(const std::string& text) {
  if (CutRunes(text, 160).size() == text.size()) return text;
  return std::string(CutRunes(text, 159)) + "…";
}

// Replaces any earlier record at this path, readable by the owner only. A symbolic link in the
// record's place is refused instead of written through.
Status writeRecord(const std::string& path, const Json& rec) {
  const std::string bytes = DumpEscaped(rec);
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errnoError("write", path, errno);
  size_t done = 0;
  while (done < bytes.size()) {
    // A write may take only part of the bytes, so the loop goes on from `done`; an interrupted
    // call is simply repeated.
    ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before close, which may overwrite errno.
      int e = errno;
      ::close(fd);
      return errnoError("write", path, e);
    }
    done += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so its result counts as well.
  if (::close(fd) != 0) return errnoError("write", path, errno);
  return Ok();
}

// The record file's JSON, or nullopt when it is missing or does not decode.
std::optional<Json> readRecord(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  // Reading stops once 1 MiB is held, so a huge file in a record's place cannot fill the memory.
  std::string bytes;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0 && bytes.size() < (1 << 20)) bytes.append(buf, n);
  ::close(fd);
  auto j = Parse(bytes);
  // Anything but an object is treated like a missing record, because the callers look up keys in
  // it.
  if (!j || !j->is_object()) return std::nullopt;
  return *j;
}

// A missing key and a value of another type both read as empty text, so a damaged record cannot
// throw here.
std::string jsonText(const Json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// The recorded original path, exactly as it was on disk.
std::string recordedOriginal(const Json& rec) {
  // The raw bytes win over the readable text, since they are stored only when the path is not
  // valid UTF-8. If they do not decode, the text is used after all.
  if (std::string b = jsonText(rec, "originalBytes"); !b.empty()) {
    if (auto raw = encoding::Base64Decode(b); raw && !raw->empty()) return *raw;
  }
  return jsonText(rec, "original");
}

// A name the scanner's line-based output could not carry: control bytes.
bool guardOddName(std::string_view path) {
  return std::any_of(path.begin(), path.end(), [](char c) {
    // The cast matters where char is signed: the bytes of "é" would be negative there and pass for
    // control characters.
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
}

// The regular files below `folders`, found by our own walk (links are not
// followed), split into names the scanner can take from a list and names
// holding control characters. Stops early when `ctx` is cancelled.
struct GuardFiles {
  // A set, for the exact lookup of the scanner's findings and so that overlapping folders list a
  // file once.
  std::set<std::string> listed;
  std::vector<std::string> odd;
};
GuardFiles guardCollect(const std::vector<std::string>& folders, const Context& ctx) {
  namespace fs = std::filesystem;
  GuardFiles out;
  for (const std::string& root : folders) {
    std::error_code ec;
    // An error while opening or advancing ends the walk of this root only; the next root is still
    // tried.
    fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
    for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
      if (ctx.Done()) return out;
      std::error_code sec;
      // Looks at the entry itself, so a link to a regular file has the type of a link and is left
      // out.
      const fs::file_type type = it->symlink_status(sec).type();
      if (sec || type != fs::file_type::regular) continue;
      std::string path = it->path().string();
      if (guardOddName(path)) {
        out.odd.push_back(std::move(path));
      } else {
        out.listed.insert(std::move(path));
      }
    }
  }
  return out;
}

}  // namespace

// ---- The scan record.

void guardRun::set(std::string_view scope, std::string_view path, SysTime now) {
  std::lock_guard lock(mu);
  // The three parts are replaced together under the lock, so a reader cannot see the scope of one
  // scan with the path of another.
  rec = {std::string(scope), std::string(path), now};
}

void guardRun::clear() {
  std::lock_guard lock(mu);
  rec = {};
}

// Returns a copy taken under the lock, which stays consistent after later changes.
guardRun::Record guardRun::current() const {
  std::lock_guard lock(mu);
  return rec;
}

// ---- Names and texts.

void to_json(Json& j, const QuarantineItem& q) {
  j = Json::object();
  j["id"] = q.ID;
  j["name"] = q.Name;
  j["original"] = q.Original;
  j["quarantinedAt"] = q.Placed;
  j["size"] = q.Size;
}

// The gate for ids before they are joined to the quarantine folder. With no slash and no "..", an
// id can name only a direct entry of that folder, and the ".json" ban keeps records from being
// handled as isolated files.
bool validQuarantineName(std::string_view id) {
  if (id.empty() || id.size() > 120 || endsWithJSON(id)) return false;
  if (id.find("..") != std::string_view::npos) return false;
  return std::all_of(id.begin(), id.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.';
  });
}

// Reduces a file name to ASCII letters, digits, "-" and ".": "my file.json" first becomes
// "myfile.json", then "myfile.json-file", so that it is not mistaken for a record. A name with
// nothing left becomes "v".
std::string quarantineFileName(std::string_view base) {
  std::string kept;
  for (char c : base) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.') {
      kept.push_back(c);
    }
  }
  if (kept.empty()) kept = "v";
  // Keeps the end, not the start, so the extension survives: of 70 characters the first 10 go.
  if (kept.size() > 60) kept = kept.substr(kept.size() - 60);
  if (endsWithJSON(kept)) kept += "-file";
  return kept;
}

// Turns an error into a sentence for the user by searching its text. The first match wins, and
// text that matches nothing is shown shortened. Null gives an empty string.
std::string friendlyAVErr(const Error* err) {
  if (err == nullptr) return "";
  const std::string text = err->message();
  const std::string low = AsciiLower(text);
  // The text was lowered beforehand, so the phrases searched for must be in lower case.
  auto has = [&](std::string_view s) { return low.find(s) != std::string::npos; };
  if (has("only available on windows")) {
    return "Scans of this kind are not available on Linux. Use your system security app — "
           "isolating files still works.";
  }
  if (has("not available on this pc") || has("not recognized") || has("commandnotfound")) {
    return "ClamAV is not available here. Another antivirus may have taken its place — start "
           "the scan there.";
  }
  if (has("security center")) {
    return "There is no security center on Linux, so other antivirus products cannot be listed.";
  }
  if (has("access is denied") || has("permission")) {
    return "The system refused that request. Ardun Guard never changes security settings by "
           "itself — start the scan from your security app.";
  }
  if (has("active scan")) return "There is no scan running to stop.";
  return cutFriendly(text);
}

// ---- Moving files.

Status copyAcross(const std::string& source, const std::string& target) {
  int in = ::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return errnoError("open", source, errno);
  // O_EXCL makes an existing target an error, and that path returns before the unlink below, so a
  // file that was already there is neither overwritten nor deleted.
  int out = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (out < 0) {
    int e = errno;
    ::close(in);
    return errnoError("create", target, e);
  }
  char buf[1 << 16];
  Status st = Ok();
  for (;;) {
    ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      st = errnoError("read", source, errno);
      break;
    }
    if (n == 0) break;
    ssize_t off = 0;
    while (off < n) {
      ssize_t w = ::write(out, buf + off, n - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        st = errnoError("write", target, errno);
        // Leaves only the inner loop; the check of `st` after it ends the outer one.
        break;
      }
      off += w;
    }
    if (!st) break;
  }
  ::close(in);
  // The close always runs, but its error is kept only when nothing failed earlier, so the first
  // cause is reported.
  if (::close(out) != 0 && st) st = errnoError("write", target, errno);
  if (!st) ::unlink(target.c_str());
  return st;
}

// Renames without replacing an existing target. Only a move between file systems (EXDEV) falls
// back to copy and unlink; the other errors carry the system's text, which restoreQuarantined
// searches for "exists".
Status moveFile(const std::string& source, const std::string& target) {
  if (::renameat2(AT_FDCWD, source.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
    return Ok();
  }
  if (errno != EXDEV) return errnoError("move", source, errno);
  TRY(copyAcross(source, target));
  if (::unlink(source.c_str()) != 0) return errnoError("remove", source, errno);
  return Ok();
}

// ---- Quarantine.

Result<Isolated> isolateFile(const std::string& qdir, const std::string& canonical, SysTime now) {
  struct stat st {};
  // lstat does not follow links, so a symbolic link fails the regular-file test below instead of
  // leading to its target.
  if (::lstat(canonical.c_str(), &st) != 0) return Error("that file is not available");
  if (S_ISDIR(st.st_mode)) return Error("pick a single file to isolate");
  if (!S_ISREG(st.st_mode)) return Error("that file is not available");
  if (static_cast<uint64_t>(st.st_size) > kMaxIsolateBytes) {
    return Error("that file is too large to isolate here — let your security app handle it");
  }
  // A folder left by an earlier isolation is fine; a new one is open to the owner only.
  if (::mkdir(qdir.c_str(), 0700) != 0 && errno != EEXIST) {
    return errnoError("mkdir", qdir, errno);
  }

  const std::string stamp = localStamp(now);
  const std::string reduced = quarantineFileName(baseName(canonical));
  Json rec = Json::object();
  rec["original"] = canonical;
  rec["quarantinedAt"] = rfc3339(now);
  rec["reason"] = kQuarantineReason;
  // JSON text carries any valid UTF-8, control characters included; a name
  // that is not valid UTF-8 would come back altered, so its bytes go beside.
  if (!utf8::Valid(canonical)) rec["originalBytes"] = encoding::Base64Encode(canonical);

  // The name is claimed by the no-replace rename itself, so two isolations in
  // the same second never overwrite each other; only a cross-device move falls
  // back to an exclusive copy.
  Isolated out;
  // `copied` means the original still exists beside the quarantined copy and has yet to be
  // removed.
  bool copied = false;
  bool placed = false;
  for (int i = 0; i <= kMaxNameAlternatives && !placed; ++i) {
    // The first try is "20250601-093000-a.txt"; if that is taken, "20250601-093000-1-a.txt"
    // follows, and so on up to the limit.
    std::string name =
        i == 0 ? stamp + "-" + reduced : stamp + "-" + std::to_string(i) + "-" + reduced;
    const std::string target = qdir + "/" + name;
    if (::renameat2(AT_FDCWD, canonical.c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) == 0) {
      out.name = std::move(name);
      placed = true;
      break;
    }
    if (errno == EEXIST) continue;
    if (errno != EXDEV) return errnoError("move", canonical, errno);
    Status c = copyAcross(canonical, target);
    if (c) {
      out.name = std::move(name);
      copied = placed = true;
      break;
    }
    // The copy may have failed because someone took the name since the rename was tried; then the
    // next name is due. After other failures copyAcross has removed its partial file, so nothing
    // is found here and the error is returned.
    struct stat taken {};
    if (::lstat(target.c_str(), &taken) == 0) continue;  // name taken meanwhile
    return c.error();
  }
  if (!placed) return Error("too many files of that name are already isolated");

  // The record can be written only now, because its name follows from the name that was finally
  // won.
  TRY(writeRecord(qdir + "/" + out.name + ".json", rec));
  // A copied original is deleted only after its record is written. If the deletion fails, the
  // isolation still counts and the flag lets the caller report it.
  if (copied && ::unlink(canonical.c_str()) != 0) out.original_kept = true;
  return out;
}

// A quarantine folder that does not exist yet, or cannot be opened, gives an empty list and no
// error.
std::vector<QuarantineItem> listQuarantine(const std::string& qdir) {
  std::vector<QuarantineItem> items;
  DIR* d = ::opendir(qdir.c_str());
  if (d == nullptr) return items;
  while (struct dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (!validQuarantineName(name)) continue;
    struct stat st {};
    const bool have = ::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    // Also drops the entry ".", which passes the name check.
    if (have && S_ISDIR(st.st_mode)) continue;
    QuarantineItem it;
    it.ID = it.Name = name;
    if (have) {
      it.Size = st.st_size;
      // The modification time stands in until a record supplies the time of isolation.
      it.Placed = rfc3339(SysTime(std::chrono::seconds(st.st_mtim.tv_sec)));
    }
    if (auto rec = readRecord(qdir + "/" + name + ".json")) {
      it.Original = recordedOriginal(*rec);
      std::string at = jsonText(*rec, "quarantinedAt");
      if (!at.empty()) it.Placed = at;
      // Only the displayed name changes. The ID stays the name on disk, which restoring and
      // deleting need.
      if (!it.Original.empty()) it.Name = baseName(it.Original);
    }
    items.push_back(std::move(it));
  }
  ::closedir(d);
  // IDs made by isolateFile begin with the time stamp, so descending text order puts the newest
  // first.
  std::sort(items.begin(), items.end(),
            [](const QuarantineItem& a, const QuarantineItem& b) { return a.ID > b.ID; });
  return items;
}

Result<std::string> restoreQuarantined(const std::string& qdir, std::string_view id,
                                       const std::vector<std::string>& roots) {
  if (!validQuarantineName(id)) return Error("unknown quarantined file");
  const std::string file = qdir + "/" + std::string(id);
  struct stat st {};
  // A folder is refused too, as only single files are ever isolated.
  if (::lstat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    return Error("that quarantined file is no longer here");
  }
  auto rec = readRecord(file + ".json");
  std::string original = rec ? recordedOriginal(*rec) : "";
  if (original.empty()) return Error("there is no usable record of where this file came from");

  // Resolves "." and ".." as text, without touching the disk: "/a/b/../c" becomes "/a/c".
  const std::string cleaned = std::filesystem::path(original).lexically_normal().string();
  if (cleaned.empty() || cleaned.front() != '/' || cleaned.find("..") != std::string::npos ||
      original.find('\0') != std::string::npos) {
    return Error("the recorded location of this file is not safe");
  }
  // The allowed folders may have changed since the file was isolated, and the
  // record file is only as trustworthy as the data folder: check it again.
  auto safe = security::SafePath(cleaned, roots);
  // Success alone is not enough: if the check yields a path that differs from the recorded one,
  // the restore is refused and not redirected there.
  if (!safe || *safe != cleaned) return Error("the recorded location of this file is not safe");

  const std::string folder = std::filesystem::path(cleaned).parent_path().string();
  struct stat there {};
  // Checked early for a clear message; a link, even a dangling one, counts as taken. The
  // no-replace move below still covers a file that appears after this check.
  if (::lstat(cleaned.c_str(), &there) == 0) {
    return Error("a file with that name is already back in " + folder);
  }
  struct stat fst {};
  // A missing folder is not created again; the file stays in quarantine.
  if (::stat(folder.c_str(), &fst) != 0 || !S_ISDIR(fst.st_mode)) {
    return Error("the folder it came from is gone — it stays in quarantine");
  }
  if (auto m = moveFile(file, cleaned); !m) {
    // The error carries only text, so "already exists" is recognised by the system's wording for
    // EEXIST. On failure the record is left alone, and the restore can be tried again.
    if (m.error().message().find(std::strerror(EEXIST)) != std::string::npos) {
      return Error("a file with that name is already back in " + folder);
    }
    return m.error();
  }
  ::unlink((file + ".json").c_str());
  return cleaned;
}

Status deleteQuarantined(const std::string& qdir, std::string_view id) {
  if (!validQuarantineName(id)) return Error("unknown quarantined file");
  const std::string file = qdir + "/" + std::string(id);
  // The file goes first and its record only after that, so a failed deletion keeps the record. A
  // missing record is no error.
  if (::unlink(file.c_str()) != 0) return Error("that quarantined file is no longer here");
  ::unlink((file + ".json").c_str());
  return Ok();
}

// ---- ClamAV.

ClamAV::ClamAV(App& app, Options opts) : app_(app), opts_(std::move(opts)) {}

ClamAV::~ClamAV() { Close(); }

// Ends the scanner for good: `closed_` refuses later starts, and a running scan is cancelled and
// waited for. A second call finds no thread and returns.
void ClamAV::Close() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    if (scanCtx_) scanCtx_->Cancel();
    // The thread is moved out and joined without the lock, because the worker takes the same mutex
    // at its end and joining under it would deadlock.
    t = std::move(worker_);
  }
  if (t.joinable()) t.join();
}

// Waits for the current scan without cancelling it or refusing later ones. The join happens
// outside the lock for the same reason as in Close.
void ClamAV::Wait() {
  std::thread t;
  {
    std::lock_guard lock(mu_);
    t = std::move(worker_);
  }
  if (t.joinable()) t.join();
}

Result<std::string> ClamAV::program() const {
  auto found = platform::LookPath(opts_.program);
  if (!found) return Error(std::string(kClamAVMissing));
  return *found;
}

Result<Json> ClamAV::DefenderStatus() {
  TRY(program());
  std::lock_guard lock(mu_);
  Json j = Json::object();
  j["realTimeProtectionEnabled"] = false;
  // True without further checks, since the call has already returned an error when the scanner
  // program is not found.
  j["antivirusEnabled"] = true;
  j["quickScanInProgress"] = running_ && runningScope_ == "quick";
  // A scan of a chosen folder is reported in the field for full scans.
  j["fullScanInProgress"] = running_ && runningScope_ == "custom";
  j["disableRealtimeMonitoring"] = false;
  j["signatureUpdated"] = "";
  j["lastQuickScan"] = lastQuick_;
  return j;
}

Status ClamAV::StartDefenderScan(std::string_view scope, std::string_view folder) {
  std::string checked = TRY(platform::CheckScanRequest(scope, folder));
  std::string prog = TRY(program());
  std::vector<std::string> folders;
  if (scope == "quick") {
    // A quick scan covers the allowed folders, read from the settings at the start of each scan.
    folders = app_.Settings->Get().allowed_roots;
    if (folders.empty()) return Error("there are no allowed folders to scan");
  } else {
    folders.push_back(checked);
  }

  std::thread previous;
  {
    std::lock_guard lock(mu_);
    if (running_) return Error("a scan is already running");
    // A finished worker still has to be joined, since assigning to a joinable std::thread ends the
    // program. It is taken out here and joined below without the lock.
    previous = std::move(worker_);
  }
  if (previous.joinable()) previous.join();
  std::lock_guard lock(mu_);
  // The lock was released during the join, so Close or another start may have come in between;
  // both conditions are tested again.
  if (closed_) return Error("the program is shutting down");
  if (running_) return Error("a scan is already running");
  Context ctx = Context::Background().WithCancel();
  // Stopping and closing cancel through this member, while the worker watches the context it was
  // given.
  scanCtx_ = ctx;
  running_ = true;
  runningScope_ = std::string(scope);
  worker_ = std::thread(&ClamAV::run, this, ctx, std::string(scope), std::move(prog),
                        std::move(folders));
  return Ok();
}

void ClamAV::run(Context ctx, std::string scope, std::string prog,
                 std::vector<std::string> folders) {
  // The scanner only judges the files our own walk found: a finding counts
  // only when it names one of them byte for byte, so a name that looks like
  // two lines of the scanner's output can never point at another file.
  GuardFiles files = guardCollect(folders, ctx);
  // These options make clamscan print infected files only, with no summary, so the output is a
  // plain list of findings.
  std::vector<std::string> base = {prog, "--no-summary", "--infected", "--stdout"};
  if (!opts_.database.empty()) base.push_back("--database=" + opts_.database);
  // Every scanner run shares the base arguments and gets its own limit of twelve hours.
  auto scan = [&](std::vector<std::string> extra) {
    platform::Command cmd;
    cmd.argv = base;
    cmd.argv.insert(cmd.argv.end(), extra.begin(), extra.end());
    platform::HideWindow(cmd);
    return platform::RunCommand(ctx, cmd, std::chrono::hours(12));
  };

  std::vector<std::string> infected;
  std::optional<Error> failure;
  std::string why;  // the scanner's own complaint when it ended badly
  if (!files.listed.empty() && !ctx.Done()) {
    // The list goes through a private file of the data folder, one name a line.
    std::string list = app_.DataDir + "/scan-list-XXXXXX";
    // mkostemp fills in the X's in `list` and creates the file for the owner only.
    int fd = ::mkostemp(list.data(), O_CLOEXEC);
    if (fd < 0) {
      failure = errnoError("create", list, errno);
    } else {
      std::string bytes;
      // One name a line is unambiguous here, because names with line breaks were sorted into
      // `odd`.
      for (const std::string& f : files.listed) bytes += f + "\n";
      bool ok = true;
      for (size_t done = 0; ok && done < bytes.size();) {
        ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
        if (n < 0 && errno == EINTR) continue;
        ok = n > 0;
        if (ok) done += static_cast<size_t>(n);
      }
      if (!ok) failure = errnoError("write", list, errno);
      ::close(fd);
      // When the list could not be written in full, the scanner is not started on a part of it.
      Result<platform::RunResult> res = failure ? Result<platform::RunResult>(*failure)
                                                : scan({"--file-list=" + list});
      ::unlink(list.c_str());
      if (!res) {
        failure = res.error();
      } else {
        // clamscan ends with 0 when it found nothing and 1 when it found something. Other codes
        // are noted as a complaint, yet the output is still read for findings.
        if (res->exit_code != 0 && res->exit_code != 1) {
          why = std::string(TrimSpace(res->err));
          if (why.empty()) why = "clamscan ended with code " + std::to_string(res->exit_code);
          // Keeps the last line only: "a", a line break and "b" leave "b". Trimming beforehand
          // ensures that this line is not blank.
          why = why.substr(why.rfind('\n') == std::string::npos ? 0 : why.rfind('\n') + 1);
        }
        // Lines "PATH: SIGNATURE FOUND"; signature names hold no ": ", so
        // the path is everything before the last one.
        const std::string& out = res->out;
        for (size_t pos = 0; pos < out.size();) {
          size_t nl = out.find('\n', pos);
          if (nl == std::string::npos) nl = out.size();
          std::string_view line(out.data() + pos, nl - pos);
          pos = nl + 1;
          if (!line.ends_with(" FOUND")) continue;
          // Searching from the right copes with paths that hold ": " themselves: "/d/a: b.txt:
          // Test.Sig FOUND" gives "/d/a: b.txt".
          size_t colon = line.rfind(": ");
          if (colon == std::string_view::npos) continue;
          std::string named(line.substr(0, colon));
          if (files.listed.contains(named)) infected.push_back(std::move(named));
        }
      }
    }
  }
  // Names with control characters, one at a time: the exit code alone tells.
  for (const std::string& f : files.odd) {
    if (failure || ctx.Done()) break;
    // The "--" ends the options, so the path can only be taken as a file.
    auto res = scan({"--", f});
    if (!res) {
      failure = res.error();
    } else if (res->exit_code == 1) {
      infected.push_back(f);
    }
  }

  int isolated = 0;
  // Read again after the scan, which may have run for hours, so that folders withdrawn in the
  // meantime are respected.
  const auto roots = app_.Settings->Get().allowed_roots;
  const std::string qdir = app_.DataDir + "/Quarantine";
  // Findings made before a stop are still isolated. Those that cannot be are skipped and show up
  // as the gap in a text like "found 3, isolated 2".
  for (const std::string& f : infected) {
    // Only the very file the scanner named: its path must already be canonical.
    auto safe = security::SafePath(f, roots);
    if (!safe || *safe != f) continue;
    auto iso = isolateFile(qdir, f, std::chrono::system_clock::now());
    if (!iso) continue;
    ++isolated;
    app_.DB->Audit("user", "av-quarantine", iso->name,
                   iso->original_kept ? "copied, original still open" : "isolated");
  }
  const std::string counts =
      "found " + std::to_string(infected.size()) + ", isolated " + std::to_string(isolated);
  std::string detail;
  // A stop is tested first, because cancelling may also make the scanner command fail and would
  // otherwise be logged as a failure.
  if (ctx.Done()) {
    detail = "stopped";
  } else if (failure) {
    detail = "failed: " + friendlyAVErr(&*failure);
  } else if (!why.empty()) {
    detail = "failed: " + cutFriendly(why) + " (" + counts + ")";
  } else {
    detail = counts;
  }
  app_.DB->Audit("app", "av-scan", scope, detail);

  // Taken only after the audit entry was made, so once the status shows no scan, its result has
  // already been handed to the log.
  std::lock_guard lock(mu_);
  running_ = false;
  scanCtx_.reset();
  // A custom or stopped scan leaves the time of the last quick scan as it was.
  if (scope == "quick" && !failure && !ctx.Done()) {
    lastQuick_ = rfc3339(std::chrono::system_clock::now());
  }
}

// Only asks for the stop and returns at once. The worker clears the state when it ends, so the
// status may show a running scan a little longer.
Status ClamAV::StopDefenderScan() {
  std::lock_guard lock(mu_);
  if (!running_ || !scanCtx_) return Error("there is no active scan to stop");
  scanCtx_->Cancel();
  return Ok();
}

// A fixed refusal, as Linux has no security center to ask for other antivirus products.
Result<Json> ClamAV::ExternalAV() {
  return Error(std::string(platform::kSecurityCenterUnavailable));
}

Result<Json> ClamAV::DriverIssues() { return Error(std::string(platform::kDevicesUnavailable)); }

}  // namespace ardun::app
