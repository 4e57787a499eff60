// The loopback webhook server: other programs on this PC start webhook rules
// with a POST to "/hook/<rule id>" carrying the rule's token; handlers that
// other parts of the program register are served under "/x/<name>", and
// "/health" answers "ok". It listens on 127.0.0.1 only and refuses requests
// that name another host or come from a web page.
//
// Slow or idle clients hold no worker (see LoopbackHttp): the head of a request
// must arrive within 5 s and the whole request within 15 s, and Stop returns
// within 3 s. Calls with a wrong token draw on a rate bucket of their own, so
// a stranger guessing tokens cannot use up the owner's calls.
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

#include "automation/loopback_http.h"
#include "base/clock.h"
#include "base/error.h"
#include "security/rate_limiter.h"

namespace ardun::automation {

class Engine;

// The largest body a rule call takes, in bytes; a longer one answers 413.
inline constexpr size_t kMaxHookBody = 1 << 20;

class WebhookServer {
 public:
  // `rl` is the limiter of the "webhook" bucket (the core uses 2 per second,
  // burst 30); refused tokens draw on its "webhook-refused" key. REQUIRES:
  // `engine` outlives the server.
  WebhookServer(Engine& engine, std::unique_ptr<security::RateLimiter> rl,
                LoopbackHttpLimits limits = {});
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
  void serve(const HttpRequest& req, HttpResponse& res);
  void hook(const HttpRequest& req, HttpResponse& res);

  Engine& engine_;
  std::unique_ptr<security::RateLimiter> rl_;
  const LoopbackHttpLimits limits_;
  mutable std::mutex mu_;  // guards srv_, port_ and extra_
  std::unique_ptr<LoopbackHttp> srv_;
  int port_ = 0;
  std::map<std::string, HttpHandler, std::less<>> extra_;
};

}  // namespace ardun::automation
