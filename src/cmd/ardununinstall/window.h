// The uninstaller's farewell window: one frameless, fixed-size web-view window,
// centred on the screen in the dark theme, whose page (the built-in folder
// "assets") asks whether to keep the user's data, starts the core uninstaller
// silently, follows its status file and says goodbye. The page reaches the
// back end through the bound object "App" (Version, BeginUninstall, OpenBye,
// Quit, RunClassic) and hears the events "uninstall:progress" {pct, text},
// "uninstall:done" {} and "uninstall:error" {message}.
//
// Threads: runUI runs the GTK loop on the calling thread; bound calls arrive
// on the shell's workers; each started core run is watched by one watcher
// thread, which alone reads the status file and sends that run's events. The
// farewell's mutex guards only which run is watched.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cmd/ardununinstall/uninstall.h"

namespace ardun::webview {
class AssetFS;
}

namespace ardun::uninstall {

struct UIOptions {
  std::string version = std::string(kVersion);
  // The web view's profile folder.
  std::string profile_dir;
  // The product site: the goodbye page is its "/bye" path.
  std::string site = "https://ardun.example";
  // Timing of a watched run: the status file is read every `poll`; a core
  // that exited without a final stage is judged after `grace`.
  WaitLimits limits{.deadline = std::chrono::seconds(900),
                    .grace = std::chrono::seconds(4),
                    .poll = std::chrono::milliseconds(250)};
  // Told of each event as it goes to the page (name and JSON payload), on the
  // thread that sends it: lets tests follow a run, which the page cannot show.
  std::function<void(std::string_view name, std::string_view payload)> on_event;
};

// The product site as the page's footer shows it: without "https://" or
// "http://" and trailing slashes ("https://ardun.example/" → "ardun.example").
std::string siteAddress(std::string_view site);

// The page's built-in files, its footer naming the site `site`.
std::shared_ptr<const webview::AssetFS> farewellAssets(std::string_view site);

// Runs the window until it closes. Fails with the shell's error when the
// window cannot run (no display, no web view); a second window-mode start
// while one is open hands over to it and also returns success.
Status runUI(const Paths& p, const UIOptions& o);

}  // namespace ardun::uninstall
