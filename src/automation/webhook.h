// The loopback webhook server: other programs on this PC start webhook rules
// with a POST to "/hook/<rule id>" carrying the rule's token; handlers that
// other parts of the program register are served under "/x/<name>", and
// "/health" answers "ok". It listens on 127.0.0.1 only and refuses requests
// that name another host or come from a web page.
//
// Threads: every method may be called from any thread; requests are served on
// the server's own threads, and a rule's run starts on a thread of the engine.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "security/rate_limiter.h"

namespace httplib {
class Server;
}

namespace ardun::automation {

class Engine;

// The largest body a rule call takes, in bytes; a longer one answers 413.
inline constexpr size_t kMaxHookBody = 1 << 20;

// A request as a registered handler sees it. Header names are as sent; look
// them up with Header, which ignores case.
struct HttpRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::pair<std::string, std::string>> params;  // the query
  std::string body;
  std::string Header(std::string_view name) const;
  std::string Param(std::string_view name) const;
};

// The answer a registered handler writes.
struct HttpResponse {
  int status = 200;
  std::string body;
  std::string content_type = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

class WebhookServer {
 public:
  // `rl` is the shared "webhook" bucket's limiter (the core uses 2 per
  // second, burst 30). REQUIRES: `engine` outlives the server.
  WebhookServer(Engine& engine, std::unique_ptr<security::RateLimiter> rl);
  ~WebhookServer();
  WebhookServer(const WebhookServer&) = delete;
  WebhookServer& operator=(const WebhookServer&) = delete;

  // Registers a handler served under "/x/" + name (replacing one of that name).
  void Handle(std::string name, HttpHandler h);

  // Listens on 127.0.0.1:`port` (0: any free port); success without change
  // while running.
  Status Start(int port);
  // Graceful shutdown within 3 s; "not running" when stopped.
  Status Stop();
  int Port() const;
  // "http://127.0.0.1:PORT/hook/ID" (port 0 while stopped).
  std::string URLFor(std::string_view rule_id) const;

 private:
  struct Served;
  void mount(httplib::Server& s);

  Engine& engine_;
  std::unique_ptr<security::RateLimiter> rl_;
  mutable std::mutex mu_;  // guards srv_, port_ and extra_
  std::unique_ptr<Served> srv_;
  int port_ = 0;
  std::map<std::string, HttpHandler, std::less<>> extra_;
};

}  // namespace ardun::automation
