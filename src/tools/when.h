// Time expressions of reminders as users and models write them: ISO dates and
// times, "in 10 minutes", "at 18:00", "tomorrow 9am", "tonight at 9".
// Pure; thread-safe. Local times use the process time zone.
#pragma once

#include <chrono>
#include <string_view>

#include "base/error.h"

namespace ardun::tools {

// The point in time `text` names, relative to `ref`. Failures: "when is
// required (e.g. 'in 10 minutes' or 'at 18:00')", "that time is too far in the
// future", "invalid time", "I couldn't understand the time %q".
ardun::Result<std::chrono::system_clock::time_point> ParseWhen(
    std::string_view text, std::chrono::system_clock::time_point ref);

}  // namespace ardun::tools
