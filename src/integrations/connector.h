// The connector record: one link, defined by the user, from the assistant to
// something outside it (an MCP server, a skill, a local application, an
// outgoing webhook or a REST API called with a stored token), and the rules a
// record must meet before it is stored. Plain values; thread-compatible.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"

namespace ardun::integrations {

struct Connector {
  std::string ID;  // "conn_…", set by the manager when created
  std::string Name;
  std::string Type;  // "mcp", "skill", "app", "webhook" or "oauth"
  bool Enabled = false;
  std::string Description;
  std::map<std::string, std::string> Config;  // only the type's allowed keys
  bool HasSecret = false;                     // computed on every read
  std::string Status = "off";                 // "off", "connecting", "ok" or "error"
  std::string Error;                          // last activation failure, redacted
  // Names the last successful activation registered; null while the status is
  // not "ok", an empty list for an active skill.
  std::optional<std::vector<std::string>> Tools;
  int64_t Created = 0;  // Unix milliseconds
};

// Keys id, name, type, enabled, description, config, hasSecret, status,
// error (left out when empty), tools, created.
void to_json(Json& j, const Connector& c);
// Reads over `c`; absent keys keep their values.
void from_json(const Json& j, Connector& c);

// The config keys a type allows; empty for an unknown type.
const std::vector<std::string_view>& AllowedKeys(std::string_view type);

// Checks `c` as a save does, changing it in place: the name trimmed, a missing
// config made empty, keys the type does not allow removed, an empty mcp
// transport stored as "stdio". The first failing check is returned: the
// length refusals for "name" and "instructions", "description too long",
// "unknown connector type %q", "%s is too long", "risk must be low, medium or
// high", the per-type texts ("app path must be absolute", "MCP stdio
// connectors need a command (e.g. npx)", "transport must be stdio or http",
// "env must be a JSON object of strings", "API base URL must be https",
// "outgoing webhooks must use https", "method must be POST or PUT", ...).
Status Validate(Connector& c);

}  // namespace ardun::integrations
