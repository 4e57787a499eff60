// Runs one fake model service on 127.0.0.1 until interrupted, so the program
// can be tried without any key:
//   ardun-fake openai|anthropic|gemini|ollama [--port N] [--delay-ms N] [--text T]
//              [--pieces N]
//   ardun-fake openai --echo [--delay-ms N] [--tool-prompt T] [--tool-path P]
//   ardun-fake openai|ollama ... [--key K]
//   ardun-fake openai ... --error-after N [--error-text T]
//   ardun-fake media [--port N]
// Prints the base URL to configure for the matching provider. --pieces makes
// each reply N pieces long (the text's pieces repeated), for benchmarks.
// --echo answers each chat with the last user message, a word at a time (60 ms
// apart unless --delay-ms says otherwise); a message holding the tool prompt
// (default "write the file notes.txt") is answered with a call of fs.write on
// the tool path (default ~/Documents/notes.txt), and the tool's result with a
// short answer. For the page tests. --key K refuses OpenAI-compatible requests
// that do not carry the bearer key K with 401, as a service refuses a wrong key.
// --error-after N ends every reply after N pieces with an error object inside the
// answered stream (type "server_error", text T, default "Overloaded"), as a
// service that fails in the middle of a reply does.
// media serves the picture services (OpenAI images, OpenRouter) with one small
// PNG for every request, for the creation studio's page tests.
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "media_fakes.h"
#include "model_fakes.h"

namespace {
volatile std::sig_atomic_t g_stop = 0;

// A 16×16 PNG of one colour.
constexpr unsigned char kPicture[] = {
    0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a, 0x00, 0x00, 0x00, 0x0d, 0x49, 0x48, 0x44, 0x52,
    0x00, 0x00, 0x00, 0x10, 0x00, 0x00, 0x00, 0x10, 0x08, 0x02, 0x00, 0x00, 0x00, 0x90, 0x91, 0x68,
    0x36, 0x00, 0x00, 0x00, 0x16, 0x49, 0x44, 0x41, 0x54, 0x78, 0xda, 0x63, 0xa8, 0xc9, 0xf9, 0x40,
    0x12, 0x62, 0x18, 0xd5, 0x30, 0xaa, 0x61, 0xf8, 0x6a, 0x00, 0x00, 0x79, 0x5e, 0xd8, 0x10, 0x3d,
    0xa9, 0x7b, 0x6a, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4e, 0x44, 0xae, 0x42, 0x60, 0x82};

int ServeMedia(int argc, char** argv) {
  int port = 0;
  for (int i = 2; i + 1 < argc; ++i) {
    if (std::string(argv[i]) == "--port") port = std::atoi(argv[++i]);
  }
  ardun::fakes::MediaFake fake;
  ardun::fakes::MediaScript script;
  script.openai_b64.assign(reinterpret_cast<const char*>(kPicture), sizeof kPicture);
  script.openrouter_urls = {
      "data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAABAAAAAQCAIAAACQkWg2AAAAFklEQVR42mOoyflAEmIY1TC"
      "qYfhqAAB5XtgQPal7agAAAABJRU5ErkJggg=="};
  fake.SetScript(std::move(script));
  if (!fake.server().Start(port)) {
    std::cerr << "cannot bind 127.0.0.1:" << port << "\n";
    return 1;
  }
  std::cout << fake.URL() << std::endl;
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  std::signal(SIGINT, [](int) { g_stop = 1; });
  while (!g_stop) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  fake.server().Stop();
  return 0;
}
}  // namespace

int main(int argc, char** argv) {
  using ardun::fakes::Protocol;
  if (argc < 2) {
    std::cerr << "usage: ardun-fake openai|anthropic|gemini|ollama|media [--port N] [--delay-ms N] "
                 "[--text T] [--pieces N] [--echo] [--tool-prompt T] [--tool-path P] [--key K] "
                 "[--error-after N] [--error-text T]\n";
    return 2;
  }
  std::string kind = argv[1];
  if (kind == "media") return ServeMedia(argc, argv);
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
    } else if (a == "--error-after") {
      script.end = ardun::fakes::Script::End::kError;
      script.end_after = static_cast<size_t>(std::atoll(argv[++i]));
      script.stream_error.type = "server_error";
      if (script.stream_error.message.empty()) script.stream_error.message = "Overloaded";
    } else if (a == "--error-text") {
      script.stream_error.message = argv[++i];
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
