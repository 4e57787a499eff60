// The core uninstaller of the Linux installation: this same program, installed
// in the program folder under the name "uninst-core". It removes what the
// installation put on the machine and nothing else: the autostart entry, the
// menu entry and icons, the cursor theme, the program folder it runs from and,
// only when asked, the data folder. With "/STATUS" it reports its stages as
// "stage|percent|text" lines in the status file ("done" at the end, "error"
// with the message on failure).
#pragma once

#include <string>
#include <vector>

#include "cmd/ardununinstall/uninstall.h"

namespace ardun::uninstall {

// Whether the program was started as the core (its file is named "uninst-core").
bool IsCore(const std::string& argv0);

// Removes the installation; `self` is the core's own file. Returns 0 on
// success, 1 on failure. Arguments: "/S", "/KEEPDATA=0|1", "/STATUS" (any
// case); without "/KEEPDATA=0" the data folder stays.
int RunCore(const std::string& self, const std::vector<std::string>& args);

}  // namespace ardun::uninstall
