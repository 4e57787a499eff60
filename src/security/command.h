// Checks of shell commands before they run, and the environment given to
// child processes. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ardun::security {

// Nothing, or a refusal for a destructive command (recursive deletes of system
// folders or the home folder, disk formatting, fork bombs, shutdown, piping a
// download into a shell, ...).
Status CheckCommand(std::string_view command);

// A copy of `env` (NAME=VALUE entries) without credentials: secret-looking
// variables and URLs with embedded passwords are dropped.
std::vector<std::string> ScrubEnv(const std::vector<std::string>& env);

}  // namespace ardun::security
