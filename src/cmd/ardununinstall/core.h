// The core uninstaller of the Linux installation: this same program, installed
// in the program folder under the name "uninst-core". It removes what the
// installation put on the machine and nothing else: the autostart entry, the
// menu entry and icons, the cursor theme, the program files and, only when
// asked, the data folder. With "/STATUS" it reports its stages as
// "stage|percent|text" lines in the status file ("done" at the end, "error"
// with the message on failure).
//
// The program folder may be one the user chose and shares with files of their
// own, so it is never removed whole. The installation lists what it put there
// in "install-manifest.txt" (one path per line, relative to the folder; lines
// starting with "#" are comments); without that list, a folder holding both
// "uninst-core" and "ardunai" is recognised by the fixed layout of a build
// (kInstalledFiles). Only those files go, then the folders they leave empty,
// up to and including the program folder. A folder that is neither is left as
// it is, and the run ends with an error that says so.
#pragma once

#include <string>
#include <vector>

#include "cmd/ardununinstall/uninstall.h"

namespace ardun::uninstall {

// The list of installed files the installation writes into the program folder.
inline constexpr std::string_view kManifestName = "install-manifest.txt";
// The files of an installation without a list: the programs a build installs.
inline constexpr std::string_view kInstalledFiles[] = {
    "ardunai", "ardununinstall", "uninst-core", "ardun-recognizer", "ardun-speaker",
};

// What removeProgramFiles did.
struct ProgramFilesOutcome {
  bool recognised = false;  // the folder had a list or the fixed layout
  int removed = 0;          // files and emptied folders removed
  int kept = 0;             // entries of the folder that Ardun did not install
};
// Removes the installed files of the program folder `folder` and then the
// folders they leave empty (the program folder included), never anything
// that is, holds or lies inside `keep` (the data folder, when the user keeps
// it; empty for none). Links are removed, never followed.
Result<ProgramFilesOutcome> removeProgramFiles(const std::string& folder, const std::string& keep);

// Whether the program was started as the core (its file is named "uninst-core").
bool IsCore(const std::string& argv0);

// Removes the installation; `self` is the core's own file. Returns 0 on
// success, 1 on failure. Arguments: "/S", "/KEEPDATA=0|1", "/STATUS" (any
// case); without "/KEEPDATA=0" the data folder stays.
int RunCore(const std::string& self, const std::vector<std::string>& args);

}  // namespace ardun::uninstall
