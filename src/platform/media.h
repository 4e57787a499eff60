// Sound and media-player keys on Linux: "MUTE", "VOLUMEUP", "VOLUMEDOWN",
// "PLAYPAUSE", "NEXT" and "PREV". X has no system-wide handler of its own for
// these keys (only some desktops grab them), so they go to the sound server
// (`pactl`) and to the media players (`playerctl`, over MPRIS) as argument
// vectors; when that program is not installed, the key is pressed through
// XTest for a desktop that does handle it. Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ardun::platform {

// The command for `key` (one of the six names above, exact), or empty for any
// other name.
std::vector<std::string> MediaCommand(std::string_view key);

// Carries out `key`: the command above when its program is on PATH (failing
// with "KEY: PROGRAM failed" when it exits non-zero), else the key pressed
// through XTest. Any other name fails with "unknown media key".
Status MediaKey(std::string_view key);

}  // namespace ardun::platform
