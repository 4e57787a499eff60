// The facade's saved-version and update methods. Listing versions and the
// update status, check and skip work while locked; saving, deleting and
// rolling back versions and installing an update apply the app lock.
#include "app/api.h"
#include "app/services/update/update.h"

namespace ardun::app {
namespace {

// A function-local static, so the returned reference stays valid and all callers share one object.
const Error& ErrNoUpdater() {
  static const Error e("updates are not available in this build");
  return e;
}

// The record of a core without an update service: only the running version.
UpdateInfo Idle() {
  UpdateInfo u;
  u.Current = std::string(kVersion);
  return u;
}

}  // namespace

// Without an update service the answer is an empty array rather than an error, so the caller gets
// the same type either way.
Json API::Versions() {
  UpdateService* u = UpdateOf(app_);
  Json out = Json::array();
  if (u == nullptr) return out;
  for (const auto& v : u->listVersions()) out.push_back(v);
  return out;
}

rpc::WithError<Json> API::VersionSave(bool cloud) {
  rpc::WithError<Json> out;
  // Checked before the service is looked up, so a locked app reports the lock even when it has no
  // updater.
  if (Status g = app_.guard(); !g) {
    out.error = g.error();
    return out;
  }
  UpdateService* u = UpdateOf(app_);
  if (u == nullptr) {
    out.error = ErrNoUpdater();
    return out;
  }
  // saveVersion can succeed and still report an error through this.
  std::optional<Error> partial;
  auto saved = u->saveVersion(cloud, &partial);
  if (!saved) {
    out.error = saved.error();
    return out;
  }
  out.value = *saved;
  // The reply can hold both a saved version and an error, so a caller must not take an error to
  // mean that nothing was saved.
  out.error = partial;
  return out;
}

Status API::VersionDelete(const std::string& name) {
  TRY(app_.guard());
  UpdateService* u = UpdateOf(app_);
  if (u == nullptr) return ErrNoUpdater();
  return u->deleteVersion(name);
}

Status API::VersionRestore(const std::string& name) {
  TRY(app_.guard());
  UpdateService* u = UpdateOf(app_);
  if (u == nullptr) return ErrNoUpdater();
  return u->restoreVersion(name);
}

// Without a service, the idle record stands in for a result, so this never returns an error of its
// own.
Json API::CheckForUpdates() {
  UpdateService* u = UpdateOf(app_);
  if (u == nullptr) return Idle();
  return u->checkNow();
}

Json API::UpdateStatus() {
  UpdateService* u = UpdateOf(app_);
  if (u == nullptr) return Idle();
  return u->status();
}

// Unlike checking and status, skipping has no neutral answer, so a missing service is an error
// here.
Status API::SkipUpdate(const std::string& version) {
  UpdateService* u = UpdateOf(app_);
  if (u == nullptr) return ErrNoUpdater();
  return u->skipUpdate(version);
}

rpc::WithError<Json> API::InstallUpdate() {
  rpc::WithError<Json> out;
  // Set before the first check, so the early returns below carry an empty UpdateInfo record along
  // with their error instead of a null value.
  out.value = UpdateInfo{};
  if (Status g = app_.guard(); !g) {
    out.error = g.error();
    return out;
  }
  UpdateService* u = UpdateOf(app_);
  if (u == nullptr) {
    out.error = ErrNoUpdater();
    return out;
  }
  // The default record is replaced only when the installation call succeeds.
  auto r = u->installUpdate();
  if (!r) {
    out.error = r.error();
    return out;
  }
  out.value = *r;
  return out;
}

void RegisterUpdateAPI(rpc::Methods<API>& t) {
  t.Add("Versions", &API::Versions, kRefusedLocked)
      .Add("VersionSave", &API::VersionSave, kRefusedLocked)
      .Add("VersionDelete", &API::VersionDelete, kRefusedLocked)
      .Add("VersionRestore", &API::VersionRestore, kRefusedLocked)
      .Add("CheckForUpdates", &API::CheckForUpdates, kRefusedLocked)
      .Add("UpdateStatus", &API::UpdateStatus, kRefusedLocked)
      .Add("SkipUpdate", &API::SkipUpdate, kRefusedLocked)
      .Add("InstallUpdate", &API::InstallUpdate, kRefusedLocked);
}

}  // namespace ardun::app
