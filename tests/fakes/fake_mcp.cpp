// ardun-fake-mcp: our fake MCP server over standard input and output (one
// JSON-RPC message a line), or with --http over Streamable HTTP on 127.0.0.1
// (prints its URL, serves until standard input closes).
//
// Misbehaviours: --banner (non-JSON lines before and between replies),
// --server-request (before the tool list, a notification and a request with an
// id; the list then holds "roots_refused" when the client answered that
// request with -32601 first, else "bad_answer"), --exit-on METHOD (writes to
// standard error and exits when METHOD arrives), --hang-on METHOD (never
// answers METHOD), --grandchild PIDFILE (starts a long sleeper and writes its
// pid), --pidfile FILE (writes its own pid), --stderr-flood N (writes N bytes
// to standard error at start), --tools N (see mcp_fake.h).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>

#include "mcp_fake.h"

using nlohmann::json;

namespace {

void Out(const std::string& line) { std::cout << line << "\n" << std::flush; }

}  // namespace

int main(int argc, char** argv) {
  ardun::fakes::MCPFakeOptions opts;
  bool banner = false, server_request = false, http = false;
  std::string exit_on, hang_on;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto next = [&]() -> std::string { return i + 1 < argc ? argv[++i] : ""; };
    if (a == "--banner") {
      banner = true;
    } else if (a == "--server-request") {
      server_request = true;
    } else if (a == "--http") {
      http = true;
    } else if (a == "--exit-on") {
      exit_on = next();
    } else if (a == "--hang-on") {
      hang_on = next();
    } else if (a == "--tools") {
      opts.tools = std::atoi(next().c_str());
    } else if (a == "--stderr-flood") {
      std::cerr << std::string(static_cast<size_t>(std::atol(next().c_str())), 'e') << std::flush;
    } else if (a == "--pidfile") {
      std::ofstream(next()) << getpid();
    } else if (a == "--grandchild") {
      std::string file = next();
      pid_t pid = fork();
      if (pid == 0) {
        execlp("sleep", "sleep", "300", static_cast<char*>(nullptr));
        _exit(127);
      }
      std::ofstream(file) << pid;
    }
  }

  if (http) {
    ardun::fakes::MCPHTTPFake fake(opts);
    if (!fake.Start()) return 1;
    Out(fake.URL());
    std::string line;
    while (std::getline(std::cin, line)) {
    }
    return 0;
  }

  ardun::fakes::MCPFake fake(opts);
  if (banner) Out("Fake MCP server starting (not JSON)");
  std::string line;
  while (std::getline(std::cin, line)) {
    json msg = json::parse(line, nullptr, false);
    if (msg.is_discarded()) continue;
    const std::string method = msg.value("method", "");
    if (!exit_on.empty() && method == exit_on) {
      std::cerr << "fatal: cannot handle " << method << std::endl;
      _exit(3);
    }
    if (!hang_on.empty() && method == hang_on) continue;
    if (banner) Out("[log] handling " + method);
    if (server_request && method == "tools/list") {
      Out(json{{"jsonrpc", "2.0"}, {"method", "notifications/message"}, {"params", {}}}.dump());
      Out(json{{"jsonrpc", "2.0"}, {"id", 77}, {"method", "roots/list"}}.dump());
      std::string answer;
      std::getline(std::cin, answer);
      json a = json::parse(answer, nullptr, false);
      bool refused = !a.is_discarded() && a.value("id", 0) == 77 && a.contains("error") &&
                     a["error"].value("code", 0) == -32601 &&
                     a["error"].value("message", "") == "method not supported by Ardun";
      fake.Handle(msg);
      Out(json{{"jsonrpc", "2.0"},
               {"id", msg["id"]},
               {"result", fake.ToolList({refused ? "roots_refused" : "bad_answer"})}}
              .dump());
      continue;
    }
    if (auto reply = fake.Handle(msg)) Out(reply->dump());
  }
  return 0;
}
