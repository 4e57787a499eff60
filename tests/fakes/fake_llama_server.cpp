// A stand-in for llama.cpp's llama-server: "-m MODEL --host H --port P -c N",
// a /health endpoint and the OpenAI-compatible chat under /v1. Always binds
// 127.0.0.1. Behaviour for tests comes from the environment:
//   FAKE_LLAMA_LOG          append "pid <args...>" per start to this file
//   FAKE_LLAMA_READY_MS     answer /health with 503 for this long first
//   FAKE_LLAMA_NEVER_READY  answer /health with 503 forever
//   FAKE_LLAMA_EXIT_MS      exit with status 1 after this long
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <string>
#include <thread>

#include "model_fakes.h"

namespace {

long EnvMillis(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::atol(v) : -1;
}

volatile std::sig_atomic_t g_stop = 0;

}  // namespace

int main(int argc, char** argv) {
  int port = 8089;
  std::string model;
  for (int i = 1; i + 1 < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port")
      port = std::atoi(argv[++i]);
    else if (a == "-m")
      model = argv[++i];
  }
  if (const char* log = std::getenv("FAKE_LLAMA_LOG")) {
    std::ofstream out(log, std::ios::app);
    out << getpid();
    for (int i = 1; i < argc; ++i) out << ' ' << argv[i];
    out << '\n';
  }
  ardun::fakes::Script script;
  script.model = model;
  ardun::fakes::FakeModelServer server(ardun::fakes::Protocol::kOpenAI, script);
  const auto started = std::chrono::steady_clock::now();
  const long ready_ms = EnvMillis("FAKE_LLAMA_READY_MS");
  const bool never_ready = std::getenv("FAKE_LLAMA_NEVER_READY") != nullptr;
  server.server().Handle("GET", "/health", [&](const ardun::fakes::Request&) {
    auto age = std::chrono::steady_clock::now() - started;
    if (never_ready || (ready_ms > 0 && age < std::chrono::milliseconds(ready_ms))) {
      return ardun::fakes::Reply::JSON(R"({"error":{"code":503,"message":"Loading model"}})", 503);
    }
    return ardun::fakes::Reply::JSON(R"({"status":"ok"})");
  });
  if (!server.Start(port)) {
    std::cerr << "couldn't bind to server socket: port " << port << "\n";
    return 1;
  }
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  std::signal(SIGINT, [](int) { g_stop = 1; });
  const long exit_ms = EnvMillis("FAKE_LLAMA_EXIT_MS");
  while (!g_stop) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    if (exit_ms >= 0 &&
        std::chrono::steady_clock::now() - started > std::chrono::milliseconds(exit_ms)) {
      std::_Exit(1);
    }
  }
  server.Stop();
  return 0;
}
