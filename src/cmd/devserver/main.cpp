// ardun-devserver: the pages in an ordinary browser against the real core, for
// the page tests and for working on the pages (developer builds only, never
// installed).
//
//   ardun-devserver [--port N] [--dist DIR]
//
// Builds the core on $ARDUN_DATA_DIR (else a fresh temporary folder, removed
// at exit) with no key store, links opened and the autostart entry recorded
// instead of reaching the desktop, and starts it. Serves the page folder from
// disk and the RPC routes "/api/<Method>" and "/events" with every method
// callable, browsers admitted and the token also taken from the query. The
// token is the whole interface, so it is handed out only through an
// owner-only file, "dev-token" in the data folder (its path is the second
// line of standard output); "GET /dev-token" → {"token": T} answers only a
// request that already carries it (a browser the test harness gives the
// header), so pages find it the way they always did. Prints its base URL as the first line of
// standard output and stops cleanly on SIGTERM or SIGINT. The page tests point
// the messaging hub at loopback fakes with ARDUN_DEV_TELEGRAM_URL and
// ARDUN_DEV_GRAPH_URL.
#include <httplib.h>
#include <signal.h>
#include <stdlib.h>

#include <atomic>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/app.h"
#include "base/context.h"
#include "base/crypto.h"
#include "base/json.h"
#include "cmd/ardunai/shell.h"
#include "rpc/event_hub.h"
#include "rpc/method_table.h"
#include "rpc/server.h"
#include "security/redact.h"
#include "store/files.h"
#include "webview/webview.h"

namespace ardun::devserver {
namespace {

// The file under `root` that the URL path names, or "" when the path leaves
// the folder or is not a plain file.
std::string FileFor(const std::string& root, std::string path) {
  if (path.empty() || path.back() == '/') path += "index.html";
  if (path.find('\0') != std::string::npos) return "";
  std::stringstream parts(path);
  std::string seg;
  while (std::getline(parts, seg, '/')) {
    if (seg == "..") return "";
  }
  while (!path.empty() && path.front() == '/') path.erase(0, 1);
  std::string full = root + "/" + path;
  std::error_code ec;
  if (!std::filesystem::is_regular_file(full, ec)) return "";
  return full;
}

int Main(int argc, char** argv) {
  int port = 0;
  std::string dist = ARDUN_DIST_DIR;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--port" && i + 1 < argc) {
      port = std::atoi(argv[++i]);
    } else if (a == "--dist" && i + 1 < argc) {
      dist = argv[++i];
    } else {
      std::fprintf(stderr, "usage: ardun-devserver [--port N] [--dist DIR]\n");
      return 2;
    }
  }

  // Signals are taken by sigwait below; every thread started from here on
  // inherits the mask.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGINT);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  std::string dir;
  bool temporary = false;
  if (const char* d = std::getenv("ARDUN_DATA_DIR"); d != nullptr && *d != '\0') {
    dir = d;
  } else {
    std::string tmpl = (std::filesystem::temp_directory_path() / "ardun-dev-XXXXXX").string();
    if (mkdtemp(tmpl.data()) == nullptr) {
      std::perror("ardun-devserver: temporary folder");
      return 1;
    }
    dir = tmpl;
    temporary = true;
  }

  std::mutex opened_mu;
  std::vector<std::string> opened;  // what the core asked the desktop to open
  std::atomic<bool> autostart{false};
  app::Options opts;
  opts.key_protector = [] { return std::unique_ptr<secrets::KeyProtector>(); };
  opts.open_url = [&](const std::string& target) {
    std::lock_guard lock(opened_mu);
    opened.push_back(target);
    std::fprintf(stderr, "ardun-devserver: open %s\n", target.c_str());
    return Ok();
  };
  opts.autostart_enabled = [&] { return autostart.load(); };
  opts.set_autostart = [&](bool on) {
    autostart = on;
    return Ok();
  };
  // The speech helpers are built beside the main program, not beside this one.
  opts.helper_dir = ARDUN_HELPER_DIR;
  if (const char* v = std::getenv("ARDUN_DEV_TELEGRAM_URL"); v != nullptr && *v != '\0') {
    opts.messaging.telegram = v;
  }
  if (const char* v = std::getenv("ARDUN_DEV_GRAPH_URL"); v != nullptr && *v != '\0') {
    opts.messaging.graph = v;
  }
  auto built = app::App::New(dir, std::move(opts));
  if (!built) {
    std::fprintf(stderr, "ardun-devserver: %s\n", built.error().message().c_str());
    if (temporary) std::filesystem::remove_all(dir);
    return 1;
  }
  std::unique_ptr<app::App> app = std::move(*built);
  std::unique_ptr<rpc::Table> table = shell::MakeMethods(app.get());
  rpc::EventHub hub;
  app->SetEmitter([&hub](std::string_view name, const Json& payload) { hub.Emit(name, payload); });
  app->Startup(Context::Background());

  const std::unique_ptr<httplib::Server> server = rpc::NewHTTPServer();
  httplib::Server& http = *server;
  http.set_read_timeout(10, 0);
  http.set_keep_alive_timeout(120);
  http.new_task_queue = [] { return new httplib::ThreadPool(rpc::Server::kThreads); };
  int bound = port == 0 ? http.bind_to_any_port("127.0.0.1") : port;
  if (bound <= 0 || (port != 0 && !http.bind_to_port("127.0.0.1", port))) {
    std::fprintf(stderr, "ardun-devserver: cannot listen on 127.0.0.1:%d\n", port);
    app->Shutdown();
    if (temporary) std::filesystem::remove_all(dir);
    return 1;
  }
  std::string address = "127.0.0.1:" + std::to_string(bound);

  const std::string token = crypto::RandomHex(32);
  rpc::RPCOptions ro;
  ro.Token = token;
  ro.QueryToken = true;
  ro.RejectBrowsers = false;  // the browser sends Origin and Sec-Fetch-* headers
  ro.Hosts = {address};
  rpc::RPCHandler handler(*table, hub, std::move(ro));

  const std::string token_file = dir + "/dev-token";
  if (auto st = store::atomicWrite(token_file, token); !st) {
    std::fprintf(stderr, "ardun-devserver: %s\n", st.error().message().c_str());
    app->Shutdown();
    if (temporary) std::filesystem::remove_all(dir);
    return 1;
  }
  http.Get("/dev-token", [&](const httplib::Request& req, httplib::Response& res) {
    if (!rpc::hostOK(req.get_header_value("Host"), {address}) ||
        !security::ConstantTimeEqual(req.get_header_value("X-Dev-Token"), token)) {
      res.status = 403;
      return;
    }
    res.set_header("Cache-Control", "no-store");
    res.set_content(json::Dump(Json{{"token", token}}), "application/json");
  });
  handler.Mount(http);
  http.Get(R"(/.*)", [&](const httplib::Request& req, httplib::Response& res) {
    if (!rpc::hostOK(req.get_header_value("Host"), {address})) {
      res.status = 403;
      return;
    }
    std::string file = FileFor(dist, req.path);
    std::ifstream in(file, std::ios::binary);
    if (file.empty() || !in) {
      res.status = 404;
      res.set_content("not found", "text/plain");
      return;
    }
    std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::move(body), webview::MimeType(file));
  });

  std::thread serving([&] { http.listen_after_bind(); });
  std::printf("http://%s/\n%s\n", address.c_str(), token_file.c_str());
  std::fflush(stdout);

  int sig = 0;
  sigwait(&stop_signals, &sig);
  handler.EndStreams();
  http.stop();
  serving.join();
  app->Shutdown();
  app.reset();
  if (temporary) std::filesystem::remove_all(dir);
  return 0;
}

}  // namespace
}  // namespace ardun::devserver

int main(int argc, char** argv) {
  ardun::shell::LimitMallocArenas();
  return ardun::devserver::Main(argc, argv);
}
