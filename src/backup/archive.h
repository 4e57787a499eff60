// The plain backup archive: a ZIP file of exactly three deflated entries,
// "manifest.json", "ardun.db" (a snapshot of the database) and "README.txt",
// with no time stamps, comments or folder entries, and the manifest record
// that describes it. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/json.h"

namespace ardun::backup {

inline constexpr std::string_view kFormat = "ardun.backup.v1";
inline constexpr std::string_view kAppName = "Ardun AI";
inline constexpr std::string_view kManifestEntry = "manifest.json";
inline constexpr std::string_view kDBEntry = "ardun.db";
inline constexpr std::string_view kReadmeEntry = "README.txt";
// What the user reads inside the archive (155 bytes).
inline constexpr std::string_view kReadme =
    "Ardun AI backup. Restore it from Settings \u2192 Backup & restore.\n"
    "API keys and sign-in tokens are intentionally NOT included; re-enter them after "
    "restoring.\n";

// The archive's "manifest.json". JSON keys, in order and always written:
// format, created (Unix ms), app, version, encrypted, dbSize, note.
struct Manifest {
  std::string Format;
  int64_t Created = 0;
  std::string App;
  std::string Version;
  bool Encrypted = false;
  int64_t DBSize = 0;
  std::string Note;
};
void to_json(Json& j, const Manifest& m);
// Decodes over `m`: absent keys keep their values.
void from_json(const Json& j, Manifest& m);

// The manifest as stored: indented by one space per level, no final line break.
std::string ManifestText(const Manifest& m);

// The archive in memory: `manifest_text`, then the whole file `db_file`, then
// the read-me. A failure to read the file or to finish the archive is returned.
Result<std::string> WriteArchive(std::string_view manifest_text, const std::string& db_file);

}  // namespace ardun::backup
