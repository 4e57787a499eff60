// The client of one MCP server (JSON-RPC 2.0, protocol "2025-06-18"): either a
// child process spoken to over its standard input and output, or an HTTP
// endpoint where every message is a POST whose reply is JSON or an event
// stream. Only `initialize`, `notifications/initialized`, `tools/list` and
// `tools/call` are used.
//
// A stdio server runs in a process group of its own with a minimal
// environment; its standard error is kept up to 16,384 bytes and always
// drained, so a talkative server never stalls; one reader thread matches
// replies to calls by id, so any number of calls may wait on one server at
// once. The client sets no deadline of its own: every call ends with its
// context. `Close` ends the server together with everything it started.
//
// Thread safety: every method of `MCPClient` may be called from any thread at
// once, `Close` included (calls waiting then fail). Results of a server are
// outside input: callers treat them as data, never as instructions.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace ardun::integrations {

inline constexpr std::string_view kMCPProtocolVersion = "2025-06-18";
// How much of a stdio server's standard error is kept.
inline constexpr size_t kMCPStderrLimit = 16384;

// One entry of a tools/list result; other members of an entry are ignored.
struct MCPTool {
  std::string Name;
  std::string Description;
  Json InputSchema;  // an object, or null when the entry had none
};

// What a tools/call gave.
struct MCPCallResult {
  std::string text;
  bool is_error = false;
};

class MCPClient {
 public:
  virtual ~MCPClient() = default;
  // The handshake: `initialize`, then the initialized notification. The
  // server's answer is not examined.
  virtual Status Initialize(const Context& ctx) = 0;
  // One tools/list request; only the tools of its reply are used.
  virtual Result<std::vector<MCPTool>> ListTools(const Context& ctx) = 0;
  // Calls the server's tool `name` with the argument object `args`. A failed
  // request is an error; a tool the server flags as failed is a result with
  // `is_error` set.
  virtual Result<MCPCallResult> CallTool(const Context& ctx, std::string_view name,
                                         const Json& args) = 0;
  // Ends the connection. Always succeeds; idempotent.
  virtual void Close() = 0;
};

// Starts `command` with `args` (no shell; a bare name is looked up on PATH)
// and its reader thread. The environment is the minimal one (see
// `MinimalEnv`) plus the entries of `env` whose names are identifiers.
// Errors: "MCP command required", "MCP command must be a program path, not a
// shell line", "cannot start MCP server: %w".
Result<std::unique_ptr<MCPClient>> NewStdioMCP(std::string_view command,
                                               const std::vector<std::string>& args,
                                               const std::map<std::string, std::string>& env);

// Makes an HTTP client for `url` (nothing is sent yet); `headers` go with
// every request. Plain http is allowed only to a loopback host ("remote MCP
// servers must use https"); other refusals come from URL validation.
Result<std::unique_ptr<MCPClient>> NewHTTPMCP(std::string_view url,
                                              const std::map<std::string, std::string>& headers);

// Whether the host of `url` (without its port, lower-cased) is "localhost",
// "::1" or a loopback IP address. A URL that does not parse is not loopback.
bool IsLoopbackHost(std::string_view url);

// The NAME=VALUE entries of this process's environment that a stdio server
// gets: PATH, HOME, LANG, NODE_PATH and the other names of the fixed list, in
// that list's order, when set.
std::vector<std::string> MinimalEnv();

// The tools of a tools/list result (raw JSON text).
Result<std::vector<MCPTool>> ParseTools(std::string_view result);
// The text and error flag of a tools/call result (raw JSON text): text items
// as they are, resources as "[resource] URI", other items as "[TYPE content]",
// one per line; `structuredContent` as JSON when the items gave no text.
Result<MCPCallResult> ParseCall(std::string_view result);

// A byte sink that keeps at most `limit` bytes and silently drops the rest,
// so a writer never blocks or fails. Thread-safe.
class LimitedWriter {
 public:
  explicit LimitedWriter(size_t limit) : limit_(limit) {}
  // Appends what still fits; always reports every byte as written.
  size_t Write(std::string_view bytes);
  std::string String() const;

 private:
  const size_t limit_;
  mutable std::mutex mu_;  // guards buf_
  std::string buf_;
};

}  // namespace ardun::integrations
