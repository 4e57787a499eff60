// Runs one fake model service on 127.0.0.1 until interrupted, so the program
// can be tried without any key:
//   ardun-fake openai|anthropic|gemini|ollama [--port N] [--delay-ms N] [--text T]
//              [--pieces N]
// Prints the base URL to configure for the matching provider. --pieces makes
// each reply N pieces long (the text's pieces repeated), for benchmarks.
#include <csignal>
#include <cstdlib>
#include <iostream>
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
                 "[--text T] [--pieces N]\n";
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
  for (int i = 2; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port") {
      port = std::atoi(argv[++i]);
    } else if (a == "--delay-ms") {
      script.piece_delay = std::chrono::milliseconds(std::atoi(argv[++i]));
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
