// Small services of the desktop: opening files and links with the user's
// default handler, the start-up error box, and foreground hand-over.
// Stateless; safe from any thread.
#pragma once

#include <sys/types.h>

#include <string_view>

#include "base/error.h"

namespace ardun::platform {

// Opens a file, folder or web address with the desktop's default handler
// ("xdg-open" with the target as its one argument, never through a shell) and
// does not wait for it. Returns only the failure to start the opener.
Status OpenWithSystem(std::string_view target);

// Shows a start-up failure: always printed to standard error as "TITLE: TEXT";
// when an X display is available and zenity or xmessage is installed, also as a
// dialog, and returns when the user closes it. A title or text holding NUL is
// treated as absent.
void ErrorBox(std::string_view title, std::string_view text);

// Lets process `pid` bring a window to the front. X11 window managers decide
// focus themselves, so this does nothing here.
void AllowForeground(pid_t pid);

}  // namespace ardun::platform
