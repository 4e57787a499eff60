// Entry point of the desktop program. The window and the application core come
// with later work; for now the program prepares its data folder and database,
// records its start in the audit log and says so.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "store/db.h"
#include "store/files.h"

namespace {

// The per-user data folder: $ARDUN_DATA_DIR, else $XDG_CONFIG_HOME (or
// ~/.config) joined with "ArdunAI". Never a shared temporary folder.
std::string DataFolder() {
  if (const char* d = std::getenv("ARDUN_DATA_DIR"); d && *d) return d;
  if (const char* x = std::getenv("XDG_CONFIG_HOME"); x && *x) return std::string(x) + "/ArdunAI";
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h) + "/.config/ArdunAI";
  return "";
}

}  // namespace

int main() {
  std::string dir = DataFolder();
  if (dir.empty()) {
    std::fprintf(stderr, "Ardun AI: no home folder to keep data in (set HOME or ARDUN_DATA_DIR)\n");
    return 1;
  }
  if (auto s = ardun::store::MakeDirs(dir, 0700); !s) {
    std::fprintf(stderr, "Ardun AI: %s\n", s.error().message().c_str());
    return 1;
  }
  auto db = ardun::store::DB::Open(dir + "/ardun.db");
  if (!db) {
    std::fprintf(stderr, "Ardun AI: %s\n", db.error().message().c_str());
    return 1;
  }
  (*db)->Audit("app", "start", ARDUN_VERSION, "ok");
  std::printf(
      "Ardun AI %s: data folder %s is ready and the database is open.\n"
      "The window and the assistant are not built yet; the program stops here.\n",
      ARDUN_VERSION, dir.c_str());
  (*db)->Audit("app", "stop", ARDUN_VERSION, "ok");
  return 0;
}
