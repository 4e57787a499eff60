/*
 * Builds MCP replies as JSON-RPC objects and serves them over HTTP. Each message goes through one
 * dispatcher, which records its method, then returns a reply, or nothing when none is due. The
 * HTTP wrapper parses the body and checks the session before dispatching, then wraps the result as
 * plain JSON or as an event stream. The recorded methods are the only state that changes between
 * calls, and a mutex guards them because handlers run on several threads.
 */
#include "mcp_fake.h"

#include <unistd.h>

#include <chrono>
#include <thread>

// Declared at global scope so that it names the C library's variable and not one inside the
// namespace.
extern char** environ;

namespace ardun::fakes {

using nlohmann::json;

namespace {

// A tool's own failure travels as a normal result with isError set; JSON-RPC errors are kept for
// unknown tools and methods.
json Text(const std::string& text, bool is_error = false) {
  return {{"content", json::array({{{"type", "text"}, {"text", text}}})}, {"isError", is_error}};
}

json Tool(const std::string& name, const std::string& desc, json props = json::object()) {
  return {{"name", name},
          {"description", desc},
          {"inputSchema", {{"type", "object"}, {"properties", std::move(props)}}}};
}

}  // namespace

std::vector<std::string> MCPFake::Methods() const {
  std::lock_guard lock(mu_);
  return methods_;
}

json MCPFake::ToolList(const std::vector<std::string>& extra) const {
  json list = json::array();
  if (opts_.tools > 0) {
    list.push_back({{"name", ""}, {"description", "nameless"}});
    for (int i = 0; i < opts_.tools; ++i) list.push_back(Tool("t" + std::to_string(i), "tool"));
  } else {
    // "odd" has a bare number where a schema object belongs, so clients meet a malformed property.
    list.push_back(Tool("echo", "Echoes its text",
                        {{"text", {{"type", "string"}, {"description", "what to echo"}}},
                         {"count", {{"type", "integer"}}},
                         {"odd", 5}}));
    list.push_back(Tool("fail", "Always fails"));
    list.push_back(Tool("env", "Lists the environment"));
    list.push_back(Tool("image", "An image and a caption"));
    list.push_back(Tool("structured", "Structured content only"));
    list.push_back(Tool("Same Name", "first of two"));
    list.push_back(Tool("same-name", "second of two"));
    list.push_back(Tool("slow", "Answers late", {{"ms", {{"type", "integer"}}}}));
  }
  for (const auto& e : extra) list.push_back(Tool(e, "extra"));
  // The cursor is sent every time, but Handle ignores request params, so a client that follows it
  // gets the same list again.
  return {{"tools", list}, {"nextCursor", "ignored"}};
}

std::optional<json> MCPFake::Handle(const json& msg) {
  const std::string method = msg.value("method", "");
  {
    // Recorded before the id check, so notifications count too, and a message without a method
    // adds "". The lock ends here so that a "slow" call doesn't block Methods() or other requests.
    std::lock_guard lock(mu_);
    methods_.push_back(method);
  }
  if (!msg.contains("id") || method.empty()) return std::nullopt;
  json reply = {{"jsonrpc", "2.0"}, {"id", msg["id"]}};
  if (method == "initialize") {
    reply["result"] = {{"protocolVersion", "2025-06-18"},
                       {"capabilities", {{"tools", json::object()}}},
                       {"serverInfo", {{"name", "fake"}, {"version", "1"}}}};
  } else if (method == "tools/list") {
    reply["result"] = ToolList();
  } else if (method == "tools/call") {
    const json params = msg.value("params", json::object());
    const std::string name = params.value("name", "");
    const json args = params.value("arguments", json::object());
    if (name == "echo") {
      reply["result"] = Text(args.value("text", ""));
    } else if (name == "fail") {
      reply["result"] = Text("it broke", true);
    } else if (name == "env") {
      std::string all;
      for (char** e = environ; *e; ++e) all += std::string(*e) + "\n";
      reply["result"] = Text(all);
    } else if (name == "image") {
      reply["result"] = {{"content", json::array({{{"type", "image"}, {"data", "AAAA"}},
                                                  {{"type", "text"}, {"text", "caption"}}})}};
    } else if (name == "structured") {
      reply["result"] = {{"content", json::array()}, {"structuredContent", {{"a", 1}}}};
    } else if (name == "Same Name" || name == "same-name") {
      reply["result"] = Text("called " + name);
    } else if (name == "slow") {
      std::this_thread::sleep_for(std::chrono::milliseconds(args.value("ms", 0)));
      reply["result"] = Text("late");
    } else if (!name.empty() && name[0] == 't') {
      // Accepts names beyond the list: with tools = 2 only t0 and t1 are offered, yet "t7" answers
      // "called t7".
      reply["result"] = Text("called " + name);
    } else {
      reply["error"] = {{"code", -32602}, {"message", "unknown tool " + name}};
    }
  } else {
    reply["error"] = {{"code", -32601}, {"message", "method not found"}};
  }
  return reply;
}

MCPHTTPFake::MCPHTTPFake(MCPFakeOptions opts) : opts_(opts), logic_(opts) {
  // The handler uses opts_ and logic_ through `this`. server_ is declared after them, so it is
  // destroyed first and stops serving while they still exist.
  server_.Handle("POST", "/mcp", [this](const Request& req) -> Reply {
    json msg = json::parse(req.body, nullptr, false);
    if (msg.is_discarded()) return Reply::JSON(R"({"error":"bad json"})", 400);
    const std::string method = msg.value("method", "");
    const bool init = method == "initialize";
    // Refused requests never reach logic_, so Methods() omits them while the server's Requests()
    // has them.
    if (!init && req.Header("Mcp-Session-Id") != opts_.session)
      return Reply::Text("missing session", 400);
    auto out = logic_.Handle(msg);
    if (!out) {
      if (opts_.notify_status) return Reply::Text("no thanks", opts_.notify_status);
      return Reply::Text("", 202);
    }
    Reply r;
    if (opts_.sse && !init) {
      r.content_type = "text/event-stream";
      json note = {{"jsonrpc", "2.0"}, {"method", "notifications/progress"}, {"params", {}}};
      json other = {{"jsonrpc", "2.0"}, {"id", 999999}, {"result", {}}};
      // The real reply comes last, after a comment, a notification, a reply to id 999999 and a
      // non-JSON event, so a client must match on id.
      r.body = ": comment\n\ndata: " + note.dump() + "\n\nevent: message\ndata: " + other.dump() +
               "\n\ndata: not json\n\ndata: " + out->dump() + "\n\n";
    } else {
      r.body = out->dump();
    }
    if (init) r.headers.emplace_back("Mcp-Session-Id", opts_.session);
    return r;
  });
}

}  // namespace ardun::fakes
