// Secret redaction and input validators. Pure functions; thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ardun::security {

// `text` with every API key, token and password replaced by "[REDACTED]".
std::string RedactSecrets(std::string_view text);

// `e` with RedactSecrets applied to its text. The kind stays; a security
// refusal keeps its code and an HTTP failure its status, with the reason and
// the body masked as well. An error without secrets comes back unchanged.
Error RedactError(const Error& e);

// Nothing, or a refusal when `value` has fewer than `min` or more than `max`
// characters (code points); a `max` of 0 or less means no maximum.
Status ValidateLength(std::string_view field, std::string_view value, int64_t min, int64_t max);

// Nothing, or a refusal for an identifier that is not a safe record id.
Status ValidateID(std::string_view id);

// Nothing, or a refusal for a link that is not a well-formed http(s) URL
// (https only when `https_only`).
Status ValidateURL(std::string_view url, bool https_only);

// Compares in time independent of where the texts differ.
bool ConstantTimeEqual(std::string_view a, std::string_view b);

}  // namespace ardun::security
