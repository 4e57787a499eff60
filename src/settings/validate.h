// Validation of the settings record: the one gate every record passes before
// the program keeps it. Pure functions (the allowed-folder check reads the file
// system); thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "settings/settings.h"

namespace ardun::settings {

// Normalises `s` in place (trims texts, clamps numbers, replaces unknown or
// out-of-range values by their defaults, resolves the allowed folders) and
// refuses what it cannot repair with one short sentence; length, id, URL and
// sandbox refusals keep their security form. On failure `s` may be partly
// normalised and must be discarded.
Status Validate(Settings& s);

// Nothing, or a refusal: the URL must be an http(s) link, and plain http is
// accepted only for the local machine (localhost, 127.0.0.0/8, ::1).
Status validateBaseURL(std::string_view url);

// Whether `path`, cleaned, names a whole drive: "/" (or a "C:" / "C:\" form).
bool isDriveRoot(std::string_view path);

// `path` cleaned lexically: repeated separators and "." removed, ".." resolved,
// no trailing separator (except for "/"); "" becomes ".".
std::string CleanPath(std::string_view path);

}  // namespace ardun::settings
