/*
 * Wraps a backup manager in the app's Backups interface; the factory sets the version and folder
 * first, and after that the calls only forward to it.
 */
#include "app/services/backup/backup.h"

#include "app/app.h"
#include "backup/manager.h"

namespace ardun::app {

namespace {

class BackupService final : public Backups {
 public:
  explicit BackupService(std::unique_ptr<backup::Manager> m) : m_(std::move(m)) {}

  std::string Location() const override { return m_->Location(); }
  Status SetLocation(std::string_view folder) override { return m_->SetLocation(folder); }
  // The empty password asks for a plain, unencrypted backup.
  Status CreateBackup(std::string_view note, int64_t keep) override {
    auto made = m_->CreateBackup("", note, keep);
    if (!made) return made.error();
    return Ok();
  }
  backup::Manager* Files() override { return m_.get(); }

 private:
  const std::unique_ptr<backup::Manager> m_;
};

}  // namespace

std::unique_ptr<Backups> NewBackups(store::DB& db, const std::string& data_dir,
                                    std::string_view location, const Clock& clock) {
  auto m = backup::Manager::New(db, data_dir, clock);
  m->Version = std::string(kVersion);
  // Failure of the fallback is tolerated: the service still starts, and a later backup is refused
  // for want of a folder.
  if (location.empty() || !m->SetLocation(location)) (void)m->SetLocation(data_dir + "/backups");
  return std::make_unique<BackupService>(std::move(m));
}

}  // namespace ardun::app
