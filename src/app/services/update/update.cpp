/*
 * Runs the program's self-update and its saved copies. A check stores what the feed offered in
 * `info_` and `man_`, a download turns that manifest into the path in `file_`, and an install
 * hashes that file once more, starts it and then quits through the hook. Saved copies have no
 * state in memory: their list is read from the folder on each call, from file names and
 * modification times. `mu_` is released around feed requests, events and hashing, so a slow
 * download does not block readers of the state. Background tasks sleep and download on the `life_`
 * context, which has to be cancelled before they are joined.
 */
#include "app/services/update/update.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>

#include "app/app.h"
#include "app/services/account/cloud.h"
#include "base/encoding.h"
#include "base/text.h"
#include "base/utf8.h"
#include "platform/process.h"
#include "settings/manager.h"
#include "store/db.h"
#include "store/files.h"

namespace ardun::app {
namespace {

using namespace std::chrono_literals;

constexpr auto kFirstCheck = 90s;
constexpr auto kCheckEvery = std::chrono::hours(6);
constexpr auto kCheckTimeout = 30s;
constexpr auto kQuitDelay = 800ms;
// The copy just saved counts too, because saveVersion prunes after its rename: with five older
// copies present, the oldest goes.
constexpr size_t kKeepVersions = 5;
// A limit in bytes, for messages that friendlyUpdateErr passes on.
constexpr size_t kFriendlyCut = 160;

// The roll-back script: arguments only, no text of ours spliced into it.
// It polls once a second until the program's process is gone, removes
// itself, then becomes the saved copy.
constexpr std::string_view kRestoreScript =
    "#!/bin/sh\n"
    "# Starts a saved copy of Ardun AI once the running program has exited.\n"
    "# Arguments: the program's process id, the saved copy's path.\n"
    "pid=\"$1\"\n"
    "copy=\"$2\"\n"
    "while kill -0 \"$pid\" 2>/dev/null; do\n"
    "  sleep 1\n"
    "done\n"
    "rm -f -- \"$0\"\n"
    "exec \"$copy\" </dev/null >/dev/null 2>&1\n";

// Reads errno itself, so it must run before any close or unlink that could overwrite the value;
// callers therefore build the error first and clean up afterwards.
std::string Errno(std::string_view what, const std::string& path) {
  return std::string(what) + " " + path + ": " + std::strerror(errno);
}

std::string RFC3339(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[40];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string s = buf;
  // strftime writes +0100; RFC 3339 wants +01:00 (and Z is equally valid as +00:00).
  if (s.size() >= 5) s.insert(s.size() - 2, ":");
  return s;
}

// Local time to the second, such as 20261217-101010: 15 characters, which fit `buf`. Two calls
// within one second give the same text.
std::string Stamp(std::time_t t) {
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[20];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

// write may accept fewer bytes than offered, so the view is shortened by what went out and the
// rest is offered again. EINTR means that nothing was written yet, and the same bytes are tried
// again. An empty view returns Ok without a write.
Status WriteAll(int fd, std::string_view b) {
  while (!b.empty()) {
    ssize_t n = ::write(fd, b.data(), b.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("write: ") + std::strerror(errno));
    }
    b.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Copies `from` into a new `to` (created or truncated, mode `mode`).
Result<int64_t> CopyFile(const std::string& from, const std::string& to, mode_t mode) {
  int in = ::open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Error(Errno("open", from));
  // O_NOFOLLOW makes the open fail when `to` itself is a symbolic link, so O_TRUNC cannot empty a
  // file somewhere else.
  int out = ::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, mode);
  if (out < 0) {
    Error e(Errno("open", to));
    ::close(in);
    return e;
  }
  Status st = Ok();
  // open applies `mode` only to a file it creates, and reduces it by the umask. fchmod gives a
  // left-over file the exact mode as well.
  if (::fchmod(out, mode) != 0) st = Error(Errno("chmod", to));
  int64_t total = 0;
  std::string buf(256 * 1024, '\0');
  // A failed write ends the loop through `st`; a read of 0 bytes is the normal end of the file.
  while (st) {
    ssize_t n = ::read(in, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      st = Error(Errno("read", from));
      break;
    }
    if (n == 0) break;
    st = WriteAll(out, std::string_view(buf.data(), static_cast<size_t>(n)));
    total += n;
  }
  ::close(in);
  // close can report a write failure that came late, so it fails the copy too. An error found
  // earlier is kept, as it is nearer to the cause.
  if (::close(out) != 0 && st) st = Error(Errno("close", to));
  // A half-written `to` stays on disk after a failure; removing it is the caller's job.
  if (!st) return st.error();
  return total;
}

}  // namespace

void to_json(Json& j, const VersionInfo& v) {
  j = Json{{"name", v.Name},
           {"version", v.Version},
           {"created", v.Created},
           {"size", v.Size},
           {"cloud", v.Cloud}};
}

void to_json(Json& j, const UpdateInfo& u) {
  j = Json{{"current", u.Current},   {"latest", u.Latest},       {"available", u.Available},
           {"notes", u.Notes},       {"published", u.Published}, {"ready", u.Ready},
           {"checking", u.Checking}, {"progress", u.Progress},   {"checked", u.Checked},
           {"error", u.Error},       {"skipped", u.Skipped}};
}

// Drops unwanted bytes instead of replacing them, and a non-ASCII letter loses each of its bytes:
// "../é_x" becomes "..x". The "v" for an empty result keeps the version part of a saved name from
// vanishing.
std::string sanitizeFile(std::string_view text) {
  std::string out;
  for (char c : text) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.') {
      out.push_back(c);
    }
  }
  return out.empty() ? "v" : out;
}

// Callers join the name to the versions folder, so this check is what keeps the path inside it:
// neither slash nor backslash is in the allowed set.
bool validVersionName(std::string_view name) {
  constexpr std::string_view kPrefix = "ArdunAI-", kSuffix = ".exe";
  // Prefix and suffix take 8 and 4 bytes, which leaves at most 67 for the middle: 79 bytes in all
  // pass, 80 do not.
  if (name.size() >= 80 || !name.starts_with(kPrefix) || !name.ends_with(kSuffix)) return false;
  std::string_view mid = name.substr(kPrefix.size());
  // For "ArdunAI-.exe" the rest is ".exe", 4 bytes like the suffix itself, so nothing would remain
  // between the two and the name is refused.
  if (mid.size() <= kSuffix.size()) return false;
  mid.remove_suffix(kSuffix.size());
  return std::all_of(mid.begin(), mid.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
           c == '_' || c == '-';
  });
}

// Looks for fragments in the lower-cased message, and the first match wins. The order matters: a
// text with both "dial tcp" and "timeout" is reported as a connection problem.
std::string friendlyUpdateErr(const Error& e) {
  const std::string t = text::AsciiLower(e.message());
  auto has = [&](std::string_view s) { return t.find(s) != std::string::npos; };
  if (has("no such host") || has("dial tcp") || has("network is unreachable") ||
      has("connection refused")) {
    return "Can't reach the update server. Check your internet connection and try again.";
  }
  if (has("timeout") || has("deadline exceeded")) {
    return "The update server took too long to answer. Try again in a minute.";
  }
  if (has("signature")) return "The update failed its security check and was not installed.";
  if (has("404")) return "No update information is published yet.";
  // Passes on the message in its own letter case, not the lower-cased `t`.
  return std::string(utf8::CutBytes(e.message(), kFriendlyCut));
}

// installUpdate calls this right before it starts the file, since the file may have changed on
// disk after its download. The size is compared before the hash, so a cut or extended file gets
// the size message.
Status verifyInstaller(const std::string& path, const update::Manifest& m) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Error(Errno("open", path));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  EVP_DigestInit_ex(md.get(), EVP_sha256(), nullptr);
  std::string buf(256 * 1024, '\0');
  int64_t total = 0;
  // The last read meets the end of the file and sets the stream's fail state, yet gcount still
  // gives the bytes it delivered. A file of 600000 bytes is hashed in pieces of 262144, 262144 and
  // 75712.
  while (in) {
    in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
    std::streamsize n = in.gcount();
    if (n <= 0) break;
    EVP_DigestUpdate(md.get(), buf.data(), static_cast<size_t>(n));
    total += n;
  }
  // A read error ends the loop just as the end of the file does; badbit tells them apart.
  if (in.bad()) return Error("read " + path + ": input/output error");
  unsigned char sum[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md.get(), sum, &len);
  // A manifest without a size has 0 here, and then the hash alone decides.
  if (m.Size >= 1 && total != m.Size) {
    return Error("the downloaded update is no longer the size we verified");
  }
  const std::string hex = encoding::HexEncode(std::string_view(reinterpret_cast<char*>(sum), len));
  // A manifest without a hash is refused rather than accepted unchecked. The letter case of the
  // hex digits does not matter.
  if (m.SHA256.empty() || !text::EqualFold(hex, m.SHA256)) {
    return Error("the downloaded update failed its checksum — download it again");
  }
  return Ok();
}

// ---- the service

UpdateService::UpdateService(App& app, Options opts)
    : app_(app),
      opts_(std::move(opts)),
      clock_(opts_.clock != nullptr ? *opts_.clock : RealClock()),
      life_(Context::Background().WithCancel()) {
  info_.Current = std::string(kVersion);
  // Filled in once here, so the loop and the quit task can call `wait` without testing it.
  if (!opts_.wait) {
    opts_.wait = [](const Context& ctx, Clock::TimePoint::duration d) { return ctx.WaitFor(d); };
  }
  // An injected key is already raw bytes, while the built-in one is Base64 and needs decoding.
  if (opts_.public_key.empty()) {
    opts_.public_key = encoding::Base64Decode(kUpdatePublicKey).value_or("");
  }
}

UpdateService::~UpdateService() { Close(); }

void UpdateService::SetQuitHook(std::function<void()> hook) {
  std::lock_guard l(mu_);
  quit_ = std::move(hook);
}

// `closed_` is tested under the same lock that stores the thread, so Close either receives the new
// thread to join or this call starts nothing. A finished thread stays in `tasks_` until then.
void UpdateService::Spawn(std::function<void(const Context&)> fn) {
  std::lock_guard l(mu_);
  if (closed_) return;
  tasks_.emplace_back([fn = std::move(fn), ctx = life_] { fn(ctx); });
}

// The threads are moved out and joined without `mu_`, because a task such as a download needs that
// lock to finish. A second call finds the list empty, so the loop's end and the destructor can
// both come here.
void UpdateService::Close() {
  std::vector<std::thread> tasks;
  {
    std::lock_guard l(mu_);
    closed_ = true;
    tasks.swap(tasks_);
  }
  // Must come before the joins: it wakes a task that is still sleeping, which would otherwise be
  // waited out.
  life_.Cancel();
  for (auto& t : tasks) {
    if (t.get_id() == std::this_thread::get_id()) {
      t.detach();  // the quit hook ended the program from its own task
    } else {
      t.join();
    }
  }
}

void UpdateService::quitSoon() {
  Spawn([this](const Context& ctx) {
    // False means the service is closing, so the hook is not called.
    if (!opts_.wait(ctx, kQuitDelay)) return;
    // The hook is read after the delay, so one set meanwhile counts. It runs without `mu_` because
    // it may end the program and so reach Close, which takes that lock.
    std::function<void()> hook;
    {
      std::lock_guard l(mu_);
      hook = quit_;
    }
    if (hook) hook();
  });
}

std::string UpdateService::now3339() const {
  return RFC3339(std::chrono::system_clock::to_time_t(clock_.Now()));
}

// Built anew for each check and download, so a changed site address applies from the next one on.
update::Checker UpdateService::checker() const {
  std::string site = app_.Settings->Get().site_url;
  while (!site.empty() && site.back() == '/') site.pop_back();
  update::Checker c = update::New(std::string(kVersion), site + "/updates", opts_.public_key);
  c.CAFile = opts_.ca_file;
  return c;
}

void UpdateService::UpdateLoop(const Context& ctx) {
  if (opts_.wait(ctx, kFirstCheck)) {
    while (true) {
      // Read on each pass: switching the setting off stops the requests but keeps the loop alive,
      // so switching it on again needs no restart.
      if (app_.Settings->Get().auto_update) (void)checkUpdates(ctx, true);
      if (!opts_.wait(ctx, kCheckEvery)) break;
    }
  }
  // From here on Spawn drops new tasks, including the delayed quit.
  Close();
}

// ---- saved versions

std::string UpdateService::versionsDir() const { return app_.DataDir + "/versions"; }

Result<VersionInfo> UpdateService::saveVersion(bool cloud, std::optional<Error>* partial) {
  // Two saves within one second have the same final name and the same ".part" file, so they must
  // not copy at the same time.
  std::lock_guard save(save_mu_);
  std::string exe = opts_.exe;
  if (exe.empty()) {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    // readlink writes no terminator; its result is the length to use.
    if (n <= 0) return Error(Errno("readlink", "/proc/self/exe"));
    exe.assign(buf, static_cast<size_t>(n));
  }
  const settings::Settings s = app_.Settings->Get();
  // Refused before the folder is made, so a refused save leaves nothing on disk.
  if (cloud && !s.version_cloud) {
    return Error("cloud version backups are off (Settings → Backups)");
  }
  const std::string dir = versionsDir();
  TRY(store::MakeDirs(dir, 0700));
  // One clock reading serves both the file name and Created, so the two agree.
  const auto now = std::chrono::system_clock::to_time_t(clock_.Now());
  VersionInfo v;
  v.Name = "ArdunAI-" + sanitizeFile(kVersion) + "-" + Stamp(now) + ".exe";
  v.Version = std::string(kVersion);
  const std::string path = dir + "/" + v.Name;
  // validVersionName refuses names ending in ".part", so listVersions does not show a copy that is
  // still growing. The rename then puts the whole file in place in one step.
  const std::string part = path + ".part";
  // Owner-only, and runnable: a roll-back starts the copy itself.
  auto copied = CopyFile(exe, part, 0700);
  if (!copied) {
    ::unlink(part.c_str());
    return copied.error();
  }
  if (::rename(part.c_str(), path.c_str()) != 0) {
    Error e(Errno("rename", part));
    ::unlink(part.c_str());
    return e;
  }
  v.Created = RFC3339(now);
  v.Size = *copied;

  if (cloud) {
    std::ifstream in(path, std::ios::binary);
    std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Reading to the end sets eof, so a stream that is neither good nor at its end broke off
    // midway. The local copy is complete by then, hence a result plus `partial` instead of a
    // failure.
    if (!in.good() && !in.eof()) {
      if (partial != nullptr) *partial = Error(Errno("read", path));
      return v;
    }
    auto up = app_.Link ? app_.Link->Drive.Upload(life_, v.Name, data)
                        : Result<auth::CloudFile>(Error("Google Drive is not available"));
    // The local copy is what counts: a failed upload raises a notice and leaves Cloud false, but
    // the save succeeds.
    if (!up) {
      app_.Emit("notice", Json{{"kind", "cloud-version"},
                               {"text", "Version saved locally, but the cloud upload failed: " +
                                            up.error().message()}});
    } else {
      v.Cloud = true;
    }
  }
  pruneVersions();
  app_.DB->Audit("app", "version-saved", v.Name, "ok");
  return v;
}

std::vector<VersionInfo> UpdateService::listVersions() const {
  struct Found {
    VersionInfo v;
    timespec mtime;
  };
  std::vector<Found> found;
  const std::string dir = versionsDir();
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return {};
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    // Also keeps ".part" files and foreign files out of pruning, which deletes from this list.
    if (!validVersionName(name)) continue;
    struct stat st {};
    // An entry that vanished since readdir fails here and is left out.
    if (::fstatat(::dirfd(d), e->d_name, &st, 0) != 0 || S_ISDIR(st.st_mode)) continue;
    Found f;
    f.v.Name = std::string(name);
    std::string_view rest = name.substr(std::string_view("ArdunAI-").size());
    // The version ends at the first dash after the prefix:
    // "ArdunAI-1.3.0-beta-20260103-000000.exe" gives "1.3.0". "ArdunAI-x.exe" has no dash there,
    // and its version stays empty.
    if (size_t dash = rest.find('-'); dash != std::string_view::npos) {
      f.v.Version = std::string(rest.substr(0, dash));
    }
    f.v.Created = RFC3339(st.st_mtim.tv_sec);
    f.v.Size = st.st_size;
    f.mtime = st.st_mtim;
    found.push_back(std::move(f));
  }
  ::closedir(d);
  // Newest first, which pruneVersions relies on. Equal times fall back to the name, so the result
  // does not depend on the folder's own order.
  std::sort(found.begin(), found.end(), [](const Found& a, const Found& b) {
    if (a.mtime.tv_sec != b.mtime.tv_sec) return a.mtime.tv_sec > b.mtime.tv_sec;
    if (a.mtime.tv_nsec != b.mtime.tv_nsec) return a.mtime.tv_nsec > b.mtime.tv_nsec;
    return a.v.Name > b.v.Name;
  });
  std::vector<VersionInfo> out;
  for (auto& f : found) out.push_back(std::move(f.v));
  return out;
}

void UpdateService::pruneVersions() {
  auto all = listVersions();
  // With seven copies, indexes 5 and 6 go. A failed unlink is ignored, as the next prune meets the
  // file again.
  for (size_t i = kKeepVersions; i < all.size(); ++i) {
    (void)::unlink((versionsDir() + "/" + all[i].Name).c_str());
  }
}

Status UpdateService::deleteVersion(std::string_view name) {
  if (!validVersionName(name)) return Error("unknown version file");
  const std::string path = versionsDir() + "/" + std::string(name);
  if (::unlink(path.c_str()) != 0) return Error(Errno("remove", path));
  app_.DB->Audit("user", "version-deleted", name, "ok");
  return Ok();
}

// Schedules the quit only after the script has started. A failure before that removes the script
// file and leaves the program running.
Status UpdateService::restoreVersion(std::string_view name) {
  if (!validVersionName(name)) return Error("unknown version file");
  const std::string copy = versionsDir() + "/" + std::string(name);
  struct stat st {};
  if (::stat(copy.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) {
    return Error("that saved version is not available");
  }

  std::string tmp = opts_.temp_dir;
  if (tmp.empty()) {
    const char* env = std::getenv("TMPDIR");
    // A relative TMPDIR is ignored, since the script's path would then depend on the working
    // directory.
    tmp = env != nullptr && *env == '/' ? env : "/tmp";
  }
  std::string script = tmp + "/ardun-restore-XXXXXX.sh";
  // Fills in the X's inside `script` itself; the 3 is the length of ".sh". The new file is not
  // executable, which is why /bin/sh is started with it as an argument.
  int fd = ::mkstemps(script.data(), 3);
  if (fd < 0) return Error(Errno("create", script));
  Status wrote = WriteAll(fd, kRestoreScript);
  if (::close(fd) != 0 && wrote) wrote = Error(Errno("close", script));
  if (!wrote) {
    ::unlink(script.c_str());
    return wrote.error();
  }

  platform::Command cmd;
  const pid_t pid = opts_.pid > 0 ? opts_.pid : ::getpid();
  cmd.argv = {"/bin/sh", script, std::to_string(pid), copy};
  platform::HideWindow(cmd);
  auto child = platform::Child::Start(cmd);
  if (!child) {
    ::unlink(script.c_str());
    return child.error();
  }
  child->Detach();
  app_.DB->Audit("user", "version-restore", name, "scheduled");
  quitSoon();
  return Ok();
}

// ---- updates

UpdateInfo UpdateService::status() const {
  std::lock_guard l(mu_);
  return info_;
}

UpdateInfo UpdateService::checkUpdates(const Context& ctx, bool download) {
  {
    std::lock_guard l(mu_);
    // A second caller gets the record as it stands, with Checking true, instead of a second
    // request.
    if (busy_) return info_;
    busy_ = true;
    info_.Checking = true;
  }
  const settings::Settings s = app_.Settings->Get();
  auto found = checker().Check(ctx.WithTimeout(kCheckTimeout), s.update_channel);

  UpdateInfo copy;
  bool announce = false;
  {
    std::lock_guard l(mu_);
    info_.Checked = now3339();
    if (!found) {
      // A failed check leaves Available, Latest and a ready installer as they were.
      info_.Error = friendlyUpdateErr(found.error());
    } else {
      info_.Error.clear();
      info_.Available = found->newer;
      if (found->newer) {
        const update::Manifest& m = found->manifest;
        // A file for another version is of no more use: with 1.3.0 ready, finding 1.4.0 clears it.
        // Finding 1.3.0 again keeps it.
        if (!man_.Version.empty() && man_.Version != m.Version) {
          file_.clear();
          info_.Ready = false;
          info_.Progress = 0;
        }
        man_ = m;
        info_.Latest = m.Version;
        info_.Notes = m.Notes;
        info_.Published = m.Published;
        // A mandatory release is not marked skipped even when the settings name its version.
        info_.Skipped = s.skip_version == m.Version && !m.Mandatory;
        announce = !info_.Skipped;
      } else {
        info_.Latest = info_.Current;
        info_.Ready = false;
        info_.Progress = 0;
        file_.clear();
      }
    }
    copy = info_;
  }
  // The record handed out describes the finished check.
  copy.Checking = false;
  if (announce) app_.Emit("update:available", copy);
  // `busy_` stays set during the download, so another check is turned away until both are
  // finished.
  if (announce && download) copy = downloadUpdate(ctx);

  std::lock_guard l(mu_);
  busy_ = false;
  info_.Checking = false;
  copy.Checking = false;
  return copy;
}

UpdateInfo UpdateService::downloadUpdate(const Context& ctx) {
  update::Manifest m;
  {
    std::lock_guard l(mu_);
    // These cases return without an error, so callers have to look at Ready to learn whether a
    // file exists.
    if (info_.Ready || man_.Version.empty() || downloading_) return info_;
    downloading_ = true;
    // A private copy, because a check may replace `man_` while the download runs.
    m = man_;
  }
  int64_t last = -1;
  auto progress = [&](int64_t got, int64_t total) {
    if (total <= 0) return;
    const int64_t pct = got * 100 / total;
    // Sends an event only when the whole percent changes: 1000 and 5000 of 600000 bytes both give
    // 0, and the second is dropped.
    if (pct == last) return;
    last = pct;
    {
      std::lock_guard l(mu_);
      info_.Progress = pct;
    }
    app_.Emit("update:progress", pct);
  };
  const std::string dir = app_.DataDir + "/updates";
  auto path = checker().Download(ctx, dir, progress, m);

  std::unique_lock l(mu_);
  downloading_ = false;
  if (!path) {
    info_.Error = friendlyUpdateErr(path.error());
    return info_;
  }
  if (man_.Version != m.Version) {
    // A newer check replaced the release meanwhile; this file is stale.
    UpdateInfo copy = info_;
    l.unlock();
    ::unlink(path->c_str());
    return copy;
  }
  file_ = *path;
  info_.Ready = true;
  info_.Progress = 100;
  UpdateInfo copy = info_;
  // Released before the event and the audit entry, so that neither runs under the state lock.
  l.unlock();
  app_.Emit("update:ready", copy);
  app_.DB->Audit("app", "update-downloaded", m.Version, "verified");
  return copy;
}

UpdateInfo UpdateService::checkNow() {
  const Context ctx = app_.AppContext().value_or(life_);
  UpdateInfo r = checkUpdates(ctx, false);
  // Skipped is not looked at, so a check by hand also fetches a version that the background check
  // passes over.
  if (r.Available && !r.Ready && app_.Settings->Get().auto_update) {
    Spawn([this](const Context& c) { (void)downloadUpdate(c); });
  }
  return r;
}

Status UpdateService::skipUpdate(std::string_view version) {
  // A patch of the one key, so a settings change made meanwhile is not undone.
  auto saved = app_.Settings->Patch(json::Dump(Json{{"skipVersion", std::string(version)}}));
  if (!saved) return saved.error();
  std::lock_guard l(mu_);
  // Shows at once; the next check that finds a newer version works the flag out again from the
  // saved setting.
  info_.Skipped = true;
  return Ok();
}

Result<UpdateInfo> UpdateService::installUpdate() {
  const Context ctx = app_.AppContext().value_or(life_);
  UpdateInfo st = status();
  if (!st.Available) {
    st = checkUpdates(ctx, false);
    if (!st.Available) return Error("you already have the latest version");
  }
  if (!st.Ready) {
    st = downloadUpdate(ctx);
    // Also reached when another download is running, as downloadUpdate then returns at once. The
    // text in the record may come from a check.
    if (!st.Ready) {
      if (!text::TrimSpace(st.Error).empty()) return Error(st.Error);
      return Error("download failed");
    }
  }
  std::string file;
  update::Manifest m;
  {
    std::lock_guard l(mu_);
    // Both are read under one lock so that the path and the manifest belong together.
    file = file_;
    m = man_;
  }
  if (file.empty()) return Error("the update is not ready yet — try again in a moment");

  const settings::Settings s = app_.Settings->Get();
  if (s.version_backups) {
    std::optional<Error> partial;
    auto saved = saveVersion(s.version_cloud, &partial);
    // A failed backup is audited but does not stop the update.
    if (!saved) {
      app_.DB->Audit("app", "version-save-before-update", m.Version,
                     "failed: " + saved.error().message());
    }
  }
  // Dropping the ready state makes the next install download again instead of failing on the same
  // file.
  if (Status ok = verifyInstaller(file, m); !ok) {
    std::lock_guard l(mu_);
    file_.clear();
    info_.Ready = false;
    info_.Progress = 0;
    return ok.error();
  }
  // Downloads are written owner-only and not runnable; the verified one may run.
  if (::chmod(file.c_str(), 0700) != 0) return Error(Errno("chmod", file));
  platform::Command cmd;
  cmd.argv = {file, "/S", "/UPDATE"};
  platform::HideWindow(cmd);
  auto child = platform::Child::Start(cmd);
  if (!child) return child.error();
  child->Detach();
  app_.DB->Audit("user", "update-install", m.Version, "started");
  quitSoon();
  return st;
}

// Also null when the app holds some other kind of Updater, or none.
UpdateService* UpdateOf(App& app) { return dynamic_cast<UpdateService*>(app.Update.get()); }

// Passes on only the clock; the other options stay empty and take their defaults where they are
// used.
std::unique_ptr<Updater> NewUpdater(App& app) {
  UpdateService::Options o;
  o.clock = app.options().clock;
  return std::make_unique<UpdateService>(app, std::move(o));
}

}  // namespace ardun::app
