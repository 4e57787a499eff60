// Runs one fake model service on 127.0.0.1 until interrupted, so the program
// can be tried without any key:
//   ardun-fake openai|anthropic|gemini|ollama [--port N] [--delay-ms N] [--text T]
//              [--pieces N]
//   ardun-fake openai --echo [--delay-ms N] [--tool-prompt T] [--tool-path P]
//   ardun-fake openai|ollama ... [--key K]
// Prints the base URL to configure for the matching provider. --pieces makes
// each reply N pieces long (the text's pieces repeated), for benchmarks.
// --echo answers each chat with the last user message, a word at a time (60 ms
// apart unless --delay-ms says otherwise); a message holding the tool prompt
// (default "write the file notes.txt") is answered with a call of fs.write on
// the tool path (default ~/Documents/notes.txt), and the tool's result with a
// short answer. For the page tests. --key K refuses OpenAI-compatible requests
// that do not carry the bearer key K with 401, as a service refuses a wrong key.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "model_fakes.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;
}

int main(int argc, char** argv) {
  using ardun::fakes::Protocol;
  if (argc < 2) {
    std::cerr << "usage: ardun-fake openai|anthropic|gemini|ollama [--port N] [--delay-ms N] "
                 "[--text T] [--pieces N] [--echo] [--tool-prompt T] [--tool-path P] [--key K]\n";
    return 2;
  }
  std::string kind = argv[1];
  Protocol protocol;
  if (kind == "openai")
    protocol = Protocol::kOpenAI;
  else if (kind == "anthropic")
    protocol = Protocol::kAnthropic;
  else if (kind == "gemini")
    protocol = Protocol::kGemini;
  else if (kind == "ollama")
    protocol = Protocol::kOllama;
  else {
    std::cerr << "unknown protocol " << kind << "\n";
    return 2;
  }
  ardun::fakes::Script script;
  int port = 0;
  size_t pieces = 0;
  bool delay_given = false;
  std::string tool_path = "~/Documents/notes.txt";
  script.echo.tool_prompt = "write the file notes.txt";
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--echo") {
      script.echo.on = true;
      continue;
    }
    if (i + 1 >= argc) break;
    if (a == "--tool-prompt") {
      script.echo.tool_prompt = argv[++i];
    } else if (a == "--tool-path") {
      tool_path = argv[++i];
    } else if (a == "--key") {
      script.api_key = argv[++i];
    } else if (a == "--port") {
      port = std::atoi(argv[++i]);
    } else if (a == "--delay-ms") {
      script.piece_delay = std::chrono::milliseconds(std::atoi(argv[++i]));
      delay_given = true;
    } else if (a == "--pieces") {
      pieces = static_cast<size_t>(std::atoll(argv[++i]));
    } else if (a == "--text") {
      // One piece per word, as a model streams them.
      std::string text = argv[++i];
      script.pieces.clear();
      size_t start = 0;
      while (start < text.size()) {
        size_t sp = text.find(' ', start + 1);
        if (sp == std::string::npos) sp = text.size();
        script.pieces.push_back(text.substr(start, sp - start));
        start = sp;
      }
    }
  }
  if (pieces > 0 && !script.pieces.empty()) {
    std::vector<std::string> repeated;
    repeated.reserve(pieces);
    for (size_t i = 0; i < pieces; ++i) repeated.push_back(script.pieces[i % script.pieces.size()]);
    script.pieces = std::move(repeated);
  }
  if (script.echo.on) {
    if (protocol != Protocol::kOpenAI) {
      std::cerr << "--echo needs the openai protocol\n";
      return 2;
    }
    if (!delay_given) script.piece_delay = std::chrono::milliseconds(60);
    nlohmann::ordered_json call = {
        {"name", "fs.write"},
        {"args", {{"path", tool_path}, {"content", "Notes written by the fake model.\n"}}}};
    script.echo.tool_reply = "<tool>" + call.dump() + "</tool>";
  }
  ardun::fakes::FakeModelServer server(protocol, script);
  if (!server.Start(port)) {
    std::cerr << "cannot bind 127.0.0.1:" << port << "\n";
    return 1;
  }
  std::cout << server.BaseURL() << std::endl;
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  std::signal(SIGINT, [](int) { g_stop = 1; });
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  server.Stop();
  return 0;
}
