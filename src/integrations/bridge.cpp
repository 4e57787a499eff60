// Activation and deactivation of connectors, and the tools each type makes.
#include "integrations/bridge.h"

#include <algorithm>

#include "base/text.h"
#include "base/utf8.h"
#include "integrations/manager.h"
#include "integrations/mcp.h"
#include "platform/process.h"
#include "providers/http.h"
#include "security/errors.h"
#include "security/redact.h"
#include "security/safe_json.h"
#include "tools/public_http.h"
#include "tools/registry.h"

namespace ardun::integrations {
namespace {

// The limits are in bytes. kMaxReply bounds what is read from the network; the others bound what
// is shown in tool results and descriptions.
constexpr size_t kMaxReply = 1 << 20;
constexpr size_t kWebhookShown = 500;
constexpr size_t kRESTShown = 6000;
constexpr size_t kMCPDescription = 300;
constexpr size_t kHintBytes = 120;
constexpr size_t kSummaryText = 80;

// A missing key reads as an empty string, so callers treat "not set" and "set to nothing" alike.
std::string Cfg(const Connector& c, const char* key) {
  auto it = c.Config.find(key);
  return it == c.Config.end() ? std::string() : it->second;
}

// An unset or unknown value counts as "medium", so a typing mistake in the settings cannot lower
// the risk to "low".
std::string RiskOf(const Connector& c) {
  const std::string r = Cfg(c, "risk");
  if (r == "low" || r == "high") return r;
  return "medium";
}

// `s` cut to `n` bytes, with "…" when it was longer.
std::string CutEllipsis(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  // The mark comes on top of the limit: a 600-byte text cut at 500 gives up to 503 bytes, as "…"
  // takes three in UTF-8.
  return std::string(utf8::CutBytes(s, n)) + "…";
}

std::string HostOr(std::string_view url) {
  auto host = tools::URLHost(url);
  return host ? *host : std::string(url);
}

// The webhook and REST tools report any status as their result.
tools::Outcome ReplyOutcome(const Result<HTTPReply>& reply, const std::string& output) {
  if (!reply) return reply.error();
  tools::Result r;
  // A 404 therefore is a result with ok false and the server's answer as output, not an error.
  // Only a request that got no reply at all ends as an error.
  r.ok = reply->status < 300;
  r.output = output;
  return r;
}

// Path and arguments come from the connector's settings alone; what the caller of the tool passes
// is ignored. The handlers capture copies, as the tool outlives the connector passed in here.
tools::Tool AppTool(const Connector& c, const std::string& prefix) {
  const std::string path = Cfg(c, "path");
  const std::vector<std::string> args = SplitArgs(Cfg(c, "args"));
  tools::Tool t;
  t.name = prefix + "open";
  t.description = "Launch the " + c.Name + " application";
  t.risk = RiskOf(c);
  t.category = "app";
  t.handler = [path, args, name = c.Name](const Context&, const tools::Args&) -> tools::Outcome {
    if (auto s = Launch(path, args); !s) return s.error();
    return tools::Done("Opened " + name);
  };
  t.describe = [path, name = c.Name](const tools::Args&) {
    return tools::Description{"Open " + name, path};
  };
  return t;
}

tools::Tool WebhookTool(const Connector& c, const std::string& prefix, const std::string& secret) {
  const std::string url = Cfg(c, "url");
  std::string method = text::AsciiUpper(Cfg(c, "method"));
  if (method.empty()) method = "POST";
  tools::Tool t;
  t.name = prefix + "send";
  t.description = "Send a JSON payload to the " + c.Name + " webhook";
  t.risk = RiskOf(c);
  t.category = "webhook";
  t.params = {{"text", "message text"}, {"data", "optional JSON object"}};
  t.handler = [url, method, secret](const Context& ctx, const tools::Args& args) -> tools::Outcome {
    Json payload = {{"text", args.Str("text")}, {"source", "Ardun AI"}};
    // A "data" that is not an object is left out without an error, and the text is sent alone.
    if (auto d = args.values().find("data"); d != args.values().end() && d->is_object())
      payload["data"] = *d;
    std::map<std::string, std::string> headers;
    if (!secret.empty()) headers["Authorization"] = "Bearer " + secret;
    auto reply = SendJSON(ctx, method, url, headers, payload);
    // Must come before the output is built, since that reads the status and body of the reply.
    if (!reply) return reply.error();
    return ReplyOutcome(reply, "HTTP " + std::to_string(reply->status) + " " +
                                   CutEllipsis(reply->body, kWebhookShown));
  };
  t.describe = [url, name = c.Name](const tools::Args& args) {
    return tools::Description{
        "Send to webhook " + name + ": " + CutEllipsis(args.Str("text"), kSummaryText),
        HostOr(url)};
  };
  return t;
}

// Shared by the risk rating, the handler and the description, so all three judge the same method.
// "post" becomes "POST" and a missing one "GET".
std::string MethodOf(const tools::Args& args) {
  std::string m = text::AsciiUpper(args.Str("method"));
  return m.empty() ? "GET" : m;
}

tools::Tool OAuthTool(const Connector& c, const std::string& prefix, const std::string& secret) {
  const std::string base = providers::TrimSlash(Cfg(c, "baseUrl"));
  std::string header = Cfg(c, "authHeader");
  if (header.empty()) header = "Authorization";
  const std::string setting = Cfg(c, "risk");
  tools::Tool t;
  t.name = prefix + "request";
  t.description = "Call the " + c.Name + " API (" + base + ") with your stored token";
  t.risk = RiskOf(c);
  t.category = "oauth";
  t.params = {{"method", "GET|POST|PUT|PATCH|DELETE"},
              {"path", "path under the base URL, e.g. /v1/me"},
              {"body", "optional JSON object"}};
  // Rates each call by its method. Anything but GET is "high" whatever the setting says. A GET
  // follows a setting of "high" or "medium" and is "low" otherwise, so an unset risk gives "low"
  // here but "medium" in t.risk.
  t.risk_for = [setting](const tools::Args& args) -> std::string {
    if (MethodOf(args) != "GET") return "high";
    if (setting == "high" || setting == "medium") return setting;
    return "low";
  };
  t.handler = [base, header, secret](const Context& ctx,
                                     const tools::Args& args) -> tools::Outcome {
    const std::string path = args.Str("path");
    // The path is appended to the base URL as plain text, so it is checked before anything is
    // sent. "/v1/me" passes; "v1/me" and "/v1/../x" are refused. The check covers a query string
    // too: "/find?q=a@b" is refused for its "@".
    if (!path.starts_with('/') || path.find("..") != std::string::npos ||
        path.find("//") != std::string::npos || path.find('@') != std::string::npos ||
        path.find('\\') != std::string::npos)
      return security::NewError("bad_path", "path must start with / and stay under the base URL");
    const std::string method = MethodOf(args);
    static constexpr std::string_view kMethods[] = {"GET", "PUT", "POST", "PATCH", "DELETE"};
    if (std::find(std::begin(kMethods), std::end(kMethods), method) == std::end(kMethods))
      return Error("unsupported method");
    if (secret.empty()) return Error("no token stored for this connector");
    std::string value = secret;
    // A bare token gets the Bearer scheme: "abc" is sent as "Bearer abc". A secret with a space,
    // such as "Basic abc", already names its scheme and goes out as stored, as does one meant for
    // another header.
    if (header == "Authorization" && secret.find(' ') == std::string::npos)
      value = "Bearer " + secret;
    std::optional<Json> body;
    if (auto b = args.values().find("body"); b != args.values().end() && b->is_object()) body = *b;
    auto reply = SendJSON(ctx, method, base + path, {{header, value}}, body);
    if (!reply) return reply.error();
    return ReplyOutcome(reply, "HTTP " + std::to_string(reply->status) + "\n" +
                                   CutEllipsis(reply->body, kRESTShown));
  };
  t.describe = [base, name = c.Name](const tools::Args& args) {
    return tools::Description{MethodOf(args) + " " + name + args.Str("path"), HostOr(base)};
  };
  return t;
}

// Turns a JSON schema into the name and hint pairs that a tool shows. The hint is the property's
// description, else its type, else "value". A schema without a properties object gives no
// parameters.
std::map<std::string, std::string> ParamsOf(const Json& schema) {
  std::map<std::string, std::string> out;
  if (!schema.is_object()) return out;
  auto props = schema.find("properties");
  if (props == schema.end() || !props->is_object()) return out;
  for (const auto& [name, p] : props->items()) {
    std::string hint = "value";
    if (p.is_object()) {
      if (auto d = p.find("description"); d != p.end() && d->is_string()) {
        hint = d->get<std::string>();
      } else if (auto t = p.find("type"); t != p.end() && t->is_string()) {
        hint = t->get<std::string>();
      }
    }
    out[name] = std::string(utf8::CutBytes(hint, kHintBytes));
  }
  return out;
}

}  // namespace

// Makes the name part of tool names: lower-case ASCII letters and digits, with each run of other
// characters as one "_". "My App!" gives "my_app" and "--" gives "x". Different texts can give the
// same slug, so callers that need distinct names must add a number themselves.
std::string Slug(std::string_view text) {
  std::string out;
  bool gap = false;
  for (char ch : text) {
    char c = (ch >= 'A' && ch <= 'Z') ? static_cast<char>(ch - 'A' + 'a') : ch;
    if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      // The separator is written only once a kept character follows, and not at the start.
      if (gap && !out.empty()) out.push_back('_');
      gap = false;
      out.push_back(c);
    } else {
      gap = true;
    }
  }
  // Runs became single "_" between kept characters; leading and trailing runs
  // were never written, which is the trim.
  if (out.size() > 24) out.resize(24);
  return out.empty() ? "x" : out;
}

// Splits at spaces and tabs outside double quotes, and drops the quotes: -n "a b" gives two
// arguments, -n and a b. There is no escape character, an empty pair of quotes gives no argument,
// and an unclosed quote runs to the end of the line.
std::vector<std::string> SplitArgs(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  bool quoted = false;
  for (char c : line) {
    if (c == '"') {
      quoted = !quoted;
    } else if ((c == ' ' || c == '\t') && !quoted) {
      if (!cur.empty()) out.push_back(std::move(cur));
      // A moved-from string has no guaranteed content, so it is cleared before the next argument
      // is collected.
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

Result<HTTPReply> SendJSON(const Context& ctx, std::string_view method, std::string_view url,
                           const std::map<std::string, std::string>& headers,
                           const std::optional<Json>& body) {
  providers::Headers h;
  if (body) h["Content-Type"] = "application/json";
  h["User-Agent"] = "ArdunAI/1.0";
  for (const auto& [k, v] : headers) {
    // Header names ignore case but the map's keys may not, so a default such as User-Agent is
    // removed before the caller's spelling goes in. Otherwise both could be sent.
    std::erase_if(h, [&](const auto& e) { return text::EqualFold(e.first, k); });
    h[k] = v;
  }
  providers::RequestBody rb =
      body ? providers::RequestBody::Raw(json::Dump(*body)) : providers::RequestBody();
  auto resp = providers::Do(ctx, method, url, h, std::move(rb));
  if (!resp) {
    const Error& e = resp.error();
    // An HTTP error status comes back from Do as an error; here it becomes a normal reply so that
    // the tools can show it. Other failures, where there is no status, stay errors.
    if (!e.Is(ErrorKind::kHTTP)) return e;
    return HTTPReply{e.status(), security::RedactSecrets(e.body())};
  }
  HTTPReply out{(*resp)->status(), {}};
  std::string buf;
  char chunk[16384];
  // Reads at most kMaxReply bytes; the min keeps the last chunk from going past it. A longer body
  // is cut there without an error.
  while (buf.size() < kMaxReply) {
    auto n = (*resp)->Read(chunk, std::min(sizeof chunk, kMaxReply - buf.size()));
    if (!n || *n == 0) break;  // a read error keeps what was read
    buf.append(chunk, *n);
  }
  // Redacting waits for the whole text, since a secret could be split between two chunks.
  out.body = security::RedactSecrets(buf);
  return out;
}

// Reports only whether the program could be started. Its exit is not waited for, so a program that
// fails later still counts as launched.
Status Launch(std::string_view path, const std::vector<std::string>& args) {
  platform::Command cmd;
  cmd.argv.emplace_back(path);
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  auto child = platform::Child::Start(cmd);
  if (!child) return child.error();
  child->Detach();  // reaped in the background when it ends
  return Ok();
}

// ---- Activation (members of Manager)

void Manager::Activate(std::string_view id_view) {
  const std::string id(id_view);
  std::shared_ptr<Slot> slot = SlotFor(id);
  // The context is listed in slot->running before the wait for slot->run, so an activation that is
  // still queued can be cancelled too.
  Context cancel = Context::Background().WithCancel();
  {
    std::lock_guard lock(mu_);
    slot->running.push_back(cancel);
  }
  // Takes this activation off the running list on each way out, early returns included. It is
  // declared before the run lock, so it is destroyed after that lock is released. Its raw slot
  // pointer stays valid because the shared pointer above lives longer.
  struct Done {
    Manager* m;
    Slot* slot;
    Context ctx;
    ~Done() {
      std::lock_guard lock(m->mu_);
      // Contexts share their state, so the one to drop is the one that is ours.
      ctx.Cancel();
      std::erase_if(slot->running, [](const Context& c) { return c.Done(); });
    }
  } done{this, slot.get(), cancel};

  std::lock_guard run(slot->run);
  // Both checks come after the wait: meanwhile this activation may have been cancelled, or the
  // connector changed, disabled or removed. The connector is read here so that the current
  // settings are used.
  if (cancel.Done()) return;
  auto c = Get(id);
  if (!c || !c->Enabled) return;
  // Clears the client, prefix and tools of an earlier activation first, so that activating again
  // does not leave old tools beside the new ones.
  DeactivateLocked(id);
  SetStatus(id, "connecting", "", std::nullopt);
  auto names = Connect(cancel, *c);
  if (!names) {
    SetStatus(id, "error", names.error().message(), std::nullopt);
  } else {
    SetStatus(id, "ok", "", std::move(*names));
  }
}

void Manager::Deactivate(std::string_view id) {
  std::shared_ptr<Slot> slot = SlotFor(id);
  // Waits for an activation in progress to finish and then takes down what it made; it does not
  // cancel that activation.
  std::lock_guard run(slot->run);
  DeactivateLocked(id);
}

// The caller must hold the slot's run lock. The map entries are taken out under mu_, while closing
// the client and removing the tools happen after mu_ is released. From then on, an MCP tool call
// that looks up its client finds none and reports that the server is not connected.
void Manager::DeactivateLocked(std::string_view id) {
  std::shared_ptr<MCPClient> client;
  std::string prefix;
  bool exists = false;
  {
    std::lock_guard lock(mu_);
    auto it = conns_.find(id);
    exists = it != conns_.end();
    if (auto cl = clients_.find(id); cl != clients_.end()) {
      client = std::move(cl->second);
      clients_.erase(cl);
    }
    if (auto p = prefixes_.find(id); p != prefixes_.end()) {
      prefix = std::move(p->second);
      prefixes_.erase(p);
    }
    if (prefix.empty() && exists) {
      // Never take away the tools of another connector that holds this prefix.
      std::string computed = it->second.Type + "." + Slug(it->second.Name) + ".";
      bool taken = std::any_of(prefixes_.begin(), prefixes_.end(),
                               [&](const auto& kv) { return kv.second == computed; });
      if (!taken) prefix = std::move(computed);
    }
  }
  if (client) client->Close();
  if (!prefix.empty()) reg_.UnregisterPrefix(prefix);
  // A connector that is gone from conns_ has no status to set, but its client and tools are still
  // cleaned up above.
  if (exists) SetStatus(id, "off", "", std::nullopt);
}

Result<std::vector<std::string>> Manager::Connect(const Context& ctx, const Connector& c) {
  std::string prefix;
  {
    std::lock_guard lock(mu_);
    // Connectors whose names give the same slug get distinct prefixes, so
    // neither replaces nor removes the other's tools.
    const std::string base = c.Type + "." + Slug(c.Name);
    prefix = base + ".";
    // Tries "webhook.my_app.", then "webhook.my_app_2." and so on until no other connector holds
    // the prefix. The connector's own entry does not count as taken.
    for (int n = 2;; ++n) {
      bool taken = std::any_of(prefixes_.begin(), prefixes_.end(), [&](const auto& kv) {
        return kv.first != c.ID && kv.second == prefix;
      });
      if (!taken) break;
      prefix = base + "_" + std::to_string(n) + ".";
    }
    // Stored under the same lock as the search, so two connectors being activated at once cannot
    // choose the same prefix.
    prefixes_[c.ID] = prefix;
  }
  const std::string secret = vault_.Get(SecretName(c.ID));

  auto one = [&](tools::Tool t) -> Result<std::vector<std::string>> {
    // The name is copied first because the tool is moved into the registry on the next line.
    std::string name = t.name;
    TRY(reg_.Register(std::move(t)));
    return std::vector<std::string>{name};
  };
  if (c.Type == "app") return one(AppTool(c, prefix));
  if (c.Type == "webhook") return one(WebhookTool(c, prefix, secret));
  if (c.Type == "oauth") return one(OAuthTool(c, prefix, secret));
  // A skill makes no tools; the empty list still counts as a successful activation.
  if (c.Type == "skill") return std::vector<std::string>{};
  if (c.Type == "mcp") return StartMCP(ctx, c, prefix, secret);
  return Error("unknown connector type");
}

Result<std::vector<std::string>> Manager::StartMCP(const Context& ctx, const Connector& c,
                                                   const std::string& prefix,
                                                   const std::string& secret) {
  // Only a placeholder, since both branches below assign it.
  Result<std::unique_ptr<MCPClient>> made = Error("");
  if (Cfg(c, "transport") == "http") {
    std::map<std::string, std::string> headers;
    if (!secret.empty()) {
      const std::string name = Cfg(c, "headerName");
      if (name.empty()) {
        headers["Authorization"] = "Bearer " + secret;
      } else {
        headers[name] = secret;
      }
    }
    made = NewHTTPMCP(Cfg(c, "url"), headers);
  } else {
    std::map<std::string, std::string> env;
    // Settings that do not parse to an object are ignored, and so are values that are not strings:
    // {"A": "1", "B": 2} sets A alone.
    if (auto parsed = security::SafeJSONParse(Cfg(c, "env")); parsed && parsed->is_object()) {
      for (const auto& [k, v] : parsed->items()) {
        if (v.is_string()) env[k] = v.get<std::string>();
      }
    }
    // Set after the configured variables, so a stored secret wins over an MCP_API_KEY among them.
    if (!secret.empty()) env["MCP_API_KEY"] = secret;
    made = NewStdioMCP(Cfg(c, "command"), SplitArgs(Cfg(c, "args")), env);
  }
  if (!made) return made.error();
  // Shared, so that a tool call in progress keeps its client alive after the map has dropped it.
  std::shared_ptr<MCPClient> client = std::move(*made);

  // One time limit covers the handshake and the listing together, and cancelling the activation
  // ends both.
  const Context start = ctx.WithTimeout(opts_.start_limit);
  // The lambda gives TRY a place to return to, so a failure of either step reaches the one check
  // below that closes the client.
  auto listed = [&]() -> Result<std::vector<MCPTool>> {
    TRY(client->Initialize(start));
    return client->ListTools(start);
  }();
  if (!listed) {
    client->Close();
    return listed.error();
  }

  // The swap happens under mu_, but an earlier client is closed only after the lock is released.
  std::shared_ptr<MCPClient> earlier;
  {
    std::lock_guard lock(mu_);
    auto& slot = clients_[c.ID];
    earlier = std::move(slot);
    slot = client;
  }
  if (earlier) earlier->Close();

  std::vector<std::string> names;
  for (const MCPTool& mt : *listed) {
    if (mt.Name.empty()) continue;
    if (names.size() >= kMaxMCPTools) break;
    // Server tools whose names give the same slug get distinct names, so each
    // name calls the tool it was listed for.
    const std::string base = prefix + Slug(mt.Name);
    std::string name = base;
    // Tools called "get item" and "get-item" both give "get_item", so the second becomes
    // "get_item_2".
    for (int n = 2; std::find(names.begin(), names.end(), name) != names.end(); ++n)
      name = base + "_" + std::to_string(n);

    tools::Tool t;
    t.name = name;
    t.description =
        "[MCP " + c.Name + "] " + std::string(utf8::CutBytes(mt.Description, kMCPDescription));
    t.risk = RiskOf(c);
    t.category = "mcp";
    t.params = ParamsOf(mt.InputSchema);
    // Captures the connector's id and not the client, so each call looks up the client connected
    // at that moment. The server is called with its own tool name, as the slug may differ from it.
    t.handler = [this, id = c.ID, server_tool = mt.Name](
                    const Context& call_ctx, const tools::Args& args) -> tools::Outcome {
      std::shared_ptr<MCPClient> cl = ClientOf(id);
      if (!cl) return Error("MCP server is not connected");
      auto res = cl->CallTool(call_ctx, server_tool, args.values());
      if (!res) return res.error();
      if (res->is_error) {
        tools::Result r;
        r.ok = false;
        r.output = res->text;
        // Carries both the output and an error, so the server's text stays available as the result
        // of the failed call.
        return tools::Outcome(std::move(r), Error("MCP tool error: " + res->text));
      }
      return tools::Done(res->text);
    };
    t.describe = [server_tool = mt.Name, name = c.Name](const tools::Args&) {
      return tools::Description{"Call " + server_tool + " on " + name, name};
    };
    (void)reg_.Register(std::move(t));
    names.push_back(name);
  }
  return names;
}

}  // namespace ardun::integrations
