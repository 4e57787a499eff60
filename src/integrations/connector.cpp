/*
 * Defines the JSON form of a connector record and the checks it must pass before it is stored.
 * Validate first cleans the record in place, then applies the limits common to all types, then
 * branches on the type; AllowedKeys drives both the cleaning and the test for an unknown type.
 * Because cleaning comes first, later checks see nothing but keys that belong to the type. The
 * JSON functions apply no rules of their own, so a caller that accepts outside data has to run
 * Validate as well.
 */
#include "integrations/connector.h"

#include <sys/stat.h>

#include "base/text.h"
#include "security/redact.h"
#include "security/safe_json.h"

namespace ardun::integrations {
namespace {

constexpr size_t kMaxDescription = 500;
constexpr size_t kMaxValue = 20000;

// A key stored with an empty value counts as absent, so a blank optional field skips its check.
bool Has(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it != m.end() && !it->second.empty();
}

std::string Val(const std::map<std::string, std::string>& m, const char* key) {
  auto it = m.find(key);
  return it == m.end() ? std::string() : it->second;
}

// Changes `cfg`: an empty transport is written back as "stdio", so a stored record names its
// transport explicitly.
Status ValidateMCP(std::map<std::string, std::string>& cfg) {
  const std::string transport = Val(cfg, "transport");
  if (transport.empty() || transport == "stdio") {
    cfg["transport"] = "stdio";
    const std::string cmd = Val(cfg, "command");
    if (cmd.empty()) return Error("MCP stdio connectors need a command (e.g. npx)");
    if (cmd.find_first_of("|&;<>`$\n") != std::string::npos)
      return Error("command must be a single program, not a shell line");
  } else if (transport == "http") {
    TRY(security::ValidateURL(Val(cfg, "url"), false));
  } else {
    return Error("transport must be stdio or http");
  }
  if (Has(cfg, "env")) {
    auto env = security::SafeJSONParse(Val(cfg, "env"));
    // `ok` has to hold before items() is read, since the parse may have failed or given a list.
    // {"A":"1"} passes, while {"A":1} and [] are refused.
    bool ok = env && env->is_object();
    if (ok) {
      for (const auto& [k, v] : env->items()) ok = ok && v.is_string();
    }
    if (!ok) return Error("env must be a JSON object of strings");
  }
  return Ok();
}

}  // namespace

void to_json(Json& j, const Connector& c) {
  j = Json::object();
  j["id"] = c.ID;
  j["name"] = c.Name;
  j["type"] = c.Type;
  j["enabled"] = c.Enabled;
  j["description"] = c.Description;
  j["config"] = c.Config;
  j["hasSecret"] = c.HasSecret;
  j["status"] = c.Status;
  if (!c.Error.empty()) j["error"] = c.Error;
  // Null and an empty list differ: null means nothing is active, [] an active connector without
  // tools.
  j["tools"] = c.Tools ? Json(*c.Tools) : Json(nullptr);
  j["created"] = c.Created;
}

void from_json(const Json& j, Connector& c) {
  json::GetTo(j, "id", c.ID);
  json::GetTo(j, "name", c.Name);
  json::GetTo(j, "type", c.Type);
  json::GetTo(j, "enabled", c.Enabled);
  json::GetTo(j, "description", c.Description);
  json::GetTo(j, "config", c.Config);
  json::GetTo(j, "hasSecret", c.HasSecret);
  json::GetTo(j, "status", c.Status);
  json::GetTo(j, "error", c.Error);
  json::GetTo(j, "tools", c.Tools);
  json::GetTo(j, "created", c.Created);
}

// The returned reference stays valid for the life of the program, as both the table and the empty
// list are static. Every type listed needs at least one key, because Validate takes an empty list
// for an unknown type.
const std::vector<std::string_view>& AllowedKeys(std::string_view type) {
  static const std::map<std::string_view, std::vector<std::string_view>> kKeys = {
      {"mcp", {"transport", "command", "args", "url", "env", "risk", "headerName"}},
      {"skill", {"instructions", "keywords"}},
      {"app", {"path", "args", "risk"}},
      {"webhook", {"url", "method", "risk"}},
      {"oauth", {"baseUrl", "authHeader", "risk", "authUrl", "tokenUrl", "scopes", "clientId"}},
  };
  static const std::vector<std::string_view> kNone;
  auto it = kKeys.find(type);
  return it == kKeys.end() ? kNone : it->second;
}

Status Validate(Connector& c) {
  c.Name = std::string(text::TrimSpace(c.Name));
  TRY(security::ValidateLength("name", c.Name, 1, 60));
  if (c.Description.size() > kMaxDescription) return Error("description too long");
  const auto& allowed = AllowedKeys(c.Type);
  if (allowed.empty()) return Error("unknown connector type \"" + c.Type + "\"");
  // Runs before the length check, so an oversized value under a foreign key is dropped instead of
  // failing the save.
  std::erase_if(c.Config, [&](const auto& kv) {
    return std::find(allowed.begin(), allowed.end(), kv.first) == allowed.end();
  });
  for (const auto& [k, v] : c.Config) {
    if (v.size() > kMaxValue) return Error(k + " is too long");
  }
  auto& cfg = c.Config;
  if (const std::string risk = Val(cfg, "risk");
      !risk.empty() && risk != "low" && risk != "medium" && risk != "high")
    return Error("risk must be low, medium or high");

  if (c.Type == "app") {
    const std::string path = Val(cfg, "path");
    if (!path.starts_with('/')) return Error("app path must be absolute");
    // stat follows symbolic links, so a link to a directory is refused like the directory itself.
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode))
      return Error("app not found at that path");
  } else if (c.Type == "mcp") {
    TRY(ValidateMCP(cfg));
  } else if (c.Type == "oauth") {
    if (!security::ValidateURL(Val(cfg, "baseUrl"), true))
      return Error("API base URL must be https");
  } else if (c.Type == "skill") {
    TRY(security::ValidateLength("instructions", Val(cfg, "instructions"), 3, 20000));
  } else if (c.Type == "webhook") {
    if (!security::ValidateURL(Val(cfg, "url"), true))
      return Error("outgoing webhooks must use https");
    // Upper case serves the comparison alone; a stored "put" stays "put".
    if (const std::string m = text::AsciiUpper(Val(cfg, "method"));
        !m.empty() && m != "POST" && m != "PUT")
      return Error("method must be POST or PUT");
  }
  return Ok();
}

}  // namespace ardun::integrations
