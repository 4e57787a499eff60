// A fake MCP server of our own: the protocol logic (initialize, tools/list,
// tools/call and a few misbehaviours) shared by the stdio program
// `ardun-fake-mcp` and by `MCPHTTPFake`, which serves it over Streamable HTTP
// on 127.0.0.1.
//
// Tools offered by default: "echo" (its `text` argument back), "fail" (a
// result flagged as an error), "env" (the server's environment, one NAME=VALUE
// a line), "image" (an image item, then a text item), "structured" (no content
// but structuredContent), "Same Name" and "same-name" (names that give one
// slug; each answers with its own name), "slow" (answers after `ms`
// milliseconds). With `tools` > 0 the list is instead an entry without a name
// followed by `tools` tools "t0", "t1", ...
#pragma once

#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "fake_server.h"

namespace ardun::fakes {

struct MCPFakeOptions {
  int tools = 0;
  // HTTP: replies to requests as event streams whose first events are
  // notifications (and a reply to another id).
  bool sse = false;
  // HTTP: the status answered to the initialized notification (0: 202).
  int notify_status = 0;
  // HTTP: the session id sent with the initialize reply and required after it.
  std::string session = "sess-1";
};

class MCPFake {
 public:
  explicit MCPFake(MCPFakeOptions opts = {}) : opts_(std::move(opts)) {}
  // The reply to one message (nothing for a notification or a reply).
  std::optional<nlohmann::json> Handle(const nlohmann::json& msg);
  // Methods received, in order.
  std::vector<std::string> Methods() const;
  // The result of tools/list (extra tools appended, for the stdio program).
  nlohmann::json ToolList(const std::vector<std::string>& extra = {}) const;

 private:
  MCPFakeOptions opts_;
  mutable std::mutex mu_;  // guards methods_
  std::vector<std::string> methods_;
};

// The fake over HTTP: POST /mcp.
class MCPHTTPFake {
 public:
  explicit MCPHTTPFake(MCPFakeOptions opts = {});
  bool Start() { return server_.Start(); }
  std::string URL() const { return server_.URL() + "/mcp"; }
  FakeServer& server() { return server_; }
  MCPFake& logic() { return logic_; }

 private:
  MCPFakeOptions opts_;
  MCPFake logic_;
  FakeServer server_;
};

}  // namespace ardun::fakes
