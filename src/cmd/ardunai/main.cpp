// Entry point of the desktop program. The window and the application core come
// with later work; for now the program prepares its data folder and database,
// records its start in the audit log and says so.
#include <cstdio>
#include <string>

#include "platform/datadir.h"
#include "store/db.h"

int main() {
  auto dir = ardun::platform::CreateDataDir();
  if (!dir) {
    std::fprintf(stderr, "Ardun AI: %s\n", dir.error().message().c_str());
    return 1;
  }
  auto db = ardun::store::DB::Open(*dir + "/ardun.db");
  if (!db) {
    std::fprintf(stderr, "Ardun AI: %s\n", db.error().message().c_str());
    return 1;
  }
  (*db)->Audit("app", "start", ARDUN_VERSION, "ok");
  std::printf(
      "Ardun AI %s: data folder %s is ready and the database is open.\n"
      "The window and the assistant are not built yet; the program stops here.\n",
      ARDUN_VERSION, dir->c_str());
  (*db)->Audit("app", "stop", ARDUN_VERSION, "ok");
  return 0;
}
