// Saved copies of the program (the `versions` folder of the data folder,
// roll-back to one of them) and the update service over the signed feed (the
// `updates` folder, the background check, install).
//
// `UpdateService` is the core's `Updater`. Every method may be called from any
// thread: `mu_` guards the update state and is never held during network or
// disk work; checks and downloads are single-flight. The service runs short
// tasks of its own (a download started by a check, the quit after an install
// or a roll-back); they end, and are joined, when the update loop's context
// ends or the service is destroyed, so none outlives the database.
#pragma once

#include <sys/types.h>

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "app/services.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "update/checker.h"
#include "update/manifest.h"

namespace ardun::app {

class App;

// The release-signing public key that ships with the program (Base64 of 32 bytes).
inline constexpr std::string_view kUpdatePublicKey = "xFNjUlHFC+nZeAtE+h5AAYl7Q3oJmHjQcy/sLgFWEOk=";

// One saved copy of the program.
struct VersionInfo {
  std::string Name;     // file name in the versions folder
  std::string Version;  // program version of the copy
  std::string Created;  // RFC 3339, local offset
  int64_t Size = 0;
  bool Cloud = false;  // true only after a save whose Drive upload succeeded
};
void to_json(Json& j, const VersionInfo& v);

// The update state the pages see; every method answers with it.
struct UpdateInfo {
  std::string Current;
  std::string Latest;  // the running version when nothing newer was found
  bool Available = false;
  std::string Notes;
  std::string Published;
  bool Ready = false;  // the installer is downloaded and verified
  bool Checking = false;
  int64_t Progress = 0;  // percent
  std::string Checked;   // RFC 3339 of the last completed check
  std::string Error;     // friendly text of the last failure
  bool Skipped = false;
};
void to_json(Json& j, const UpdateInfo& u);

// The ASCII letters, digits, "-" and "." of `text`; "v" when none remain.
std::string sanitizeFile(std::string_view text);
// A saved copy's name: shorter than 80 bytes, "ArdunAI-" + [A-Za-z0-9._-]+ + ".exe".
bool validVersionName(std::string_view name);
// The page's text for a failed check or download.
std::string friendlyUpdateErr(const Error& e);
// Hashes the installer at `path` again: "the downloaded update is no longer
// the size we verified", "the downloaded update failed its checksum — download
// it again", or the open/read failure.
Status verifyInstaller(const std::string& path, const update::Manifest& m);

class UpdateService final : public Updater {
 public:
  struct Options {
    const Clock* clock = nullptr;  // null: the system clock
    // The running program, copied by saves; empty: /proc/self/exe.
    std::string exe;
    // Where the roll-back script is written; empty: $TMPDIR, else /tmp.
    std::string temp_dir;
    // The process the roll-back script waits for; 0: this one.
    pid_t pid = 0;
    // The release-signing key (32 raw bytes); empty: kUpdatePublicKey.
    std::string public_key;
    // Certificate authorities the feed client trusts instead of the system's;
    // tests only, never a setting.
    std::string ca_file;
    // How the loop and the quit task sleep: false when `ctx` ended first.
    // Empty: Context::WaitFor.
    std::function<bool(const Context& ctx, Clock::TimePoint::duration d)> wait;
  };

  // REQUIRES: `app` outlives the service.
  UpdateService(App& app, Options opts);
  ~UpdateService() override;
  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  // ---- Updater
  // Wakes 90 s after start, then every 6 hours: a check that downloads, when
  // autoUpdate is on at that moment. Ends with `ctx`, joining the service's tasks.
  void UpdateLoop(const Context& ctx) override;
  void SetQuitHook(std::function<void()> hook) override;

  // ---- Saved versions
  std::string versionsDir() const;
  // Copies the running program into the versions folder (0700, through a
  // ".part" file), uploads it to Drive when `cloud` (which needs the setting
  // versionCloud), keeps the newest five and audits. A failed Drive read-back
  // returns the copy together with that error.
  Result<VersionInfo> saveVersion(bool cloud, std::optional<Error>* partial = nullptr);
  // Valid copies, newest first; empty when the folder cannot be read.
  std::vector<VersionInfo> listVersions() const;
  void pruneVersions();
  // "unknown version file" for an invalid name; the removal's own error.
  Status deleteVersion(std::string_view name);
  // Starts a script that waits for this process to end, then runs the copy,
  // and quits the program 800 ms later through the quit hook.
  Status restoreVersion(std::string_view name);

  // ---- Updates
  UpdateInfo status() const;
  // One check (single flight); with `download`, fetches a newer, not skipped
  // version before returning.
  UpdateInfo checkUpdates(const Context& ctx, bool download);
  // Fetches and verifies the newest found version (single flight).
  UpdateInfo downloadUpdate(const Context& ctx);
  // The bound CheckForUpdates: a check, then a background download when
  // autoUpdate is on and the found version is not ready.
  UpdateInfo checkNow();
  Status skipUpdate(std::string_view version);
  // Makes sure a verified installer is ready, saves a program version, starts
  // the installer with "/S" "/UPDATE" and quits 800 ms later.
  Result<UpdateInfo> installUpdate();

 private:
  update::Checker checker() const;
  std::string now3339() const;
  // Runs `fn` on a task that Close joins; dropped once closed.
  void Spawn(std::function<void(const Context&)> fn);
  // Waits 800 ms on a task, then calls the quit hook when one is set.
  void quitSoon();
  // Ends the tasks' context and joins them; later Spawns run nothing.
  void Close();

  App& app_;
  Options opts_;
  const Clock& clock_;
  Context life_;        // the tasks' context, ended by Close
  std::mutex save_mu_;  // one saveVersion at a time (they would share names)

  mutable std::mutex mu_;  // guards everything below
  UpdateInfo info_;
  update::Manifest man_;
  std::string file_;
  bool busy_ = false;
  bool downloading_ = false;
  std::function<void()> quit_;
  bool closed_ = false;
  std::vector<std::thread> tasks_;
};

// The core's update service, or null when it has none.
UpdateService* UpdateOf(App& app);
// The service the core builds with the production options.
std::unique_ptr<Updater> NewUpdater(App& app);

}  // namespace ardun::app
