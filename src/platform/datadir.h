// Where the program keeps its data, and its per-user autostart entry.
// Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace ardun::platform {

// The build's name for the data folder, the autostart entry and the cursor
// theme: "ArdunAI", or "ArdunAI-Dev" in a developer build.
std::string_view AppName();

// The data folder: $ARDUN_DATA_DIR when set and not empty (returned unchanged),
// else $XDG_CONFIG_HOME (when absolute) or ~/.config, joined with AppName().
// Not created here. Without a home folder this is an error: the program never
// keeps its data in a shared temporary folder.
Result<std::string> DataDir();

// DataDir(), created with its missing parents, owner-only (0700).
Result<std::string> CreateDataDir();

// The user's configuration folder: $XDG_CONFIG_HOME when absolute, else ~/.config.
Result<std::string> ConfigHome();
// The user's data folder: $XDG_DATA_HOME when absolute, else ~/.local/share.
Result<std::string> DataHome();

// The autostart entry: ConfigHome()/autostart/AppName().desktop.
Result<std::string> AutoStartPath();

// On: writes the autostart entry that starts this program ("/proc/self/exe")
// with --autostart; an entry with exactly those bytes is left untouched. Off:
// removes it; a missing entry counts as success.
Status SetAutoStart(bool on);

// True when the autostart entry exists and can be read.
bool AutoStartEnabled();

// The Exec value of a desktop entry that runs `exe` with `--autostart`, quoted
// and escaped for the Desktop Entry format. Fails for a path with control
// characters, which that format cannot carry.
Result<std::string> AutoStartExec(std::string_view exe);

}  // namespace ardun::platform
