/*
 * Carries out a media key by running a command-line program, or by pressing the key through XTest
 * when that program is not found.
 */
#include "platform/media.h"

#include "platform/input.h"
#include "platform/process.h"

namespace ardun::platform {

std::vector<std::string> MediaCommand(std::string_view key) {
  // A step of 5 % matches what desktops do for one press of a volume key.
  if (key == "MUTE") return {"pactl", "set-sink-mute", "@DEFAULT_SINK@", "toggle"};
  if (key == "VOLUMEUP") return {"pactl", "set-sink-volume", "@DEFAULT_SINK@", "+5%"};
  if (key == "VOLUMEDOWN") return {"pactl", "set-sink-volume", "@DEFAULT_SINK@", "-5%"};
  if (key == "PLAYPAUSE") return {"playerctl", "play-pause"};
  if (key == "NEXT") return {"playerctl", "next"};
  if (key == "PREV") return {"playerctl", "previous"};
  return {};
}

Status MediaKey(std::string_view key) {
  Command cmd;
  cmd.argv = MediaCommand(key);
  if (cmd.argv.empty()) return Error("unknown media key");
  // The fallback works because `ParseKeyCombo` knows all six names that `MediaCommand` accepts.
  if (!LookPath(cmd.argv[0])) return KeyCombo(key);
  HideWindow(cmd);
  auto r = TRY(RunCommand(Context::Background(), cmd, std::chrono::seconds(5), {}, 4096));
  // A program still running after five seconds is reported just like one that exits non-zero.
  if (r.timed_out || r.exit_code != 0) {
    return Error(std::string(key) + ": " + cmd.argv[0] + " failed");
  }
  return Ok();
}

}  // namespace ardun::platform
