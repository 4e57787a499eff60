// The bound backup methods: the backup folder and its files, a backup now,
// staging a restore from a file, and backups kept in the Drive app-data folder
// of the signed-in Google account.
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>

#include "app/api.h"
#include "app/services/account/cloud.h"
#include "backup/manager.h"

namespace ardun::app {

namespace {

// The backup manager of the App, or the refusal when the program has none.
Result<backup::Manager*> Manager(App& app) {
  backup::Manager* m = app.Backup ? app.Backup->Files() : nullptr;
  if (m == nullptr) return Error("backups unavailable");
  return m;
}

int64_t NowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(
             std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Result<Json> API::BackupInfo() {
  TRY(app_.guard());
  backup::Manager* m = TRY(Manager(app_));
  const settings::Settings s = app_.Settings->Get();
  Json files = Json::array();
  for (const backup::Info& i : m->List()) files.push_back(i);
  return Json{{"location", m->Location()},
              {"files", std::move(files)},
              {"auto", s.auto_backup},
              {"last", s.last_backup}};
}

Result<Json> API::BackupSetLocation(const std::string& folder) {
  TRY(app_.guard());
  backup::Manager* m = TRY(Manager(app_));
  TRY(m->SetLocation(folder));
  // A patch of the one key, so a concurrent settings change is not undone.
  TRY(app_.Settings->Patch(json::Dump(Json{{"backupLocation", m->Location()}})));
  return BackupInfo();
}

Result<backup::Info> API::BackupCreate(const std::string& password, const std::string& note) {
  TRY(app_.guard());
  backup::Manager* m = TRY(Manager(app_));
  backup::Info made = TRY(m->CreateBackup(password, note, app_.Settings->Get().backup_keep));
  (void)app_.Settings->SetLastBackup(NowMillis());
  return made;
}

Result<backup::Manifest> API::BackupRestore(const std::string& path_in,
                                            const std::string& password) {
  TRY(app_.guard());
  backup::Manager* m = TRY(Manager(app_));
  std::string path = path_in;
  if (path.empty()) {
    path = TRY(openPath("Choose a Ardun backup", "*.zip;*.ardunbak"));
    if (path.empty()) return backup::Manifest{};
  }
  return m->Restore(path, password);
}

Result<auth::CloudFile> API::CloudBackup(const std::string& password) {
  TRY(app_.guard());
  backup::Manager* m = TRY(Manager(app_));
  backup::Manager::Built b = TRY(m->Build(password, "cloud"));
  const std::string name =
      backup::BackupName(std::chrono::system_clock::now(), b.manifest.Encrypted);
  return app_.Link->Drive.Upload(ctx(), name, b.bytes);
}

Result<backup::Manifest> API::CloudRestore(const std::string& id, const std::string& password) {
  TRY(app_.guard());
  backup::Manager* m = TRY(Manager(app_));
  std::string tmp = app_.DataDir + "/cloud-download-XXXXXX.tmp";
  int fd = ::mkstemps(tmp.data(), 4);
  if (fd < 0) return Error("create " + tmp + ": " + std::strerror(errno));
  ::close(fd);
  struct Remove {
    std::string path;
    ~Remove() { ::unlink(path.c_str()); }
  } remove{tmp};
  // The download streams into the file under the storage's size cap rather
  // than passing through memory.
  TRY(app_.Link->Drive.Download(ctx(), id, tmp));
  return m->Restore(tmp, password);
}

void RegisterBackupAPI(rpc::Methods<API>& t) {
  t.Add("BackupInfo", &API::BackupInfo, kRefusedLocked)
      .Add("BackupSetLocation", &API::BackupSetLocation, kRefusedLocked)
      .Add("BackupCreate", &API::BackupCreate, kRefusedLocked)
      .Add("BackupRestore", &API::BackupRestore, kRefusedLocked)
      .Add("CloudBackup", &API::CloudBackup, kRefusedLocked)
      .Add("CloudRestore", &API::CloudRestore, kRefusedLocked);
}

}  // namespace ardun::app
