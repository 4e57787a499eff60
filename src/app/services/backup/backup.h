// The core's backup service: the backup manager over the App's database and
// data folder, with the program version and the backup folder of the settings.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "app/services.h"
#include "base/clock.h"
#include "store/db.h"

namespace ardun::app {

// The manager with the version "1.2.2" and its folder: `location` when it is
// set and usable, else the data folder's "backups" (or none when that fails
// too). REQUIRES: `db` and `clock` outlive the service.
std::unique_ptr<Backups> NewBackups(store::DB& db, const std::string& data_dir,
                                    std::string_view location, const Clock& clock);

}  // namespace ardun::app
