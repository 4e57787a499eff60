// The pieces of tool bridging that stand on their own: tool-name slugs,
// argument lines, one outgoing JSON request of the webhook and REST tools, and
// launching an app connector's program. Pure or self-contained; thread-safe.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace ardun::integrations {

// Lower case; every run of characters other than a–z and 0–9 becomes one "_";
// "_" trimmed from both ends; cut to 24 bytes; "x" when nothing remains.
std::string Slug(std::string_view text);

// Splits an argument line at spaces and tabs outside double quotes; quotes
// switch quoting and are dropped; empty arguments are dropped; no escapes; an
// open quote runs to the end.
std::vector<std::string> SplitArgs(std::string_view line);

// What one outgoing request gave: any status is a reply, not an error.
struct HTTPReply {
  int status = 0;
  std::string body;  // at most 1 MiB, secrets redacted
};

// Sends `body` (when given) as JSON with "User-Agent" "ArdunAI/1.0", then
// `headers`. Transport failures are errors.
Result<HTTPReply> SendJSON(const Context& ctx, std::string_view method, std::string_view url,
                           const std::map<std::string, std::string>& headers,
                           const std::optional<Json>& body);

// Starts the program at `path` with `args` as an ordinary program that
// outlives this one; does not wait for it. A start failure is the system's error.
Status Launch(std::string_view path, const std::vector<std::string>& args);

}  // namespace ardun::integrations
