// Checks of shell commands before they run, and the environment given to
// child processes. Pure functions; thread-safe.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace ardun::security {

// Nothing, or a refusal for a destructive command (recursive deletes of system
// folders or the home folder, disk formatting and raw disk writes, fork bombs,
// shutdown, killing every process, piping a download into a shell, ...).
// The command is read as /bin/sh reads it: every simple command is checked,
// including those in subshells, substitutions, after wrappers ("sudo", "env",
// "xargs", ...) and in strings run by another shell ("sh -c", "eval"); targets
// are compared after lexical cleaning, with "~" and "$HOME" as the home folder.
// Refusals: "shell_null", "shell_long", "shell_blocked", and "shell_nested" for
// a command nested too deeply to read. A denylist: a second line of defence
// behind the mode policy and the user's approval, never the only one.
Status CheckCommand(std::string_view command);

// A copy of `env` (NAME=VALUE entries) without credentials: secret-looking
// variables and URLs with embedded passwords are dropped.
std::vector<std::string> ScrubEnv(const std::vector<std::string>& env);

}  // namespace ardun::security
