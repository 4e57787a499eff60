// The loopback RPC server through which the widget process reaches the core.
//
// Two routes: POST "/api/<Method>" calls one method of the method table with
// a JSON array of arguments and answers {"result":…,"error":…}; "/events" is a
// server-sent-events stream of every event emitted through the EventHub.
// Every request first passes a shared check: no browser fetch headers (when
// asked), an accepted Host header, and the run token in constant time. Paths,
// headers, status codes and texts are a wire protocol shared with the widget
// process and are exact.
//
// `RPCHandler` mounts the routes on an HTTP server; `Server` is the listener
// on 127.0.0.1 that the shell starts and stops. Both are safe to use from any
// thread; requests are served concurrently on the server's own threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include "base/error.h"

namespace httplib {
class Server;
}

namespace ardun::rpc {

class Table;
class EventHub;
class Subscription;
class Doorman;

// What a handler is configured with.
struct RPCOptions {
  // The run token every request must carry; empty refuses every request.
  std::string Token;
  // When set, a method name it refuses is answered 403. Left unset, every
  // method of the table may be called in a developer build; a release build
  // then refuses every name.
  std::function<bool(std::string_view name)> Allow;
#if defined(ARDUN_DEVELOPER) && ARDUN_DEVELOPER
  // Lets "/events" take the token from the query parameter "token" when no
  // token header is present (for pages run in an ordinary browser).
  bool QueryToken = false;
#endif
  // Refuses requests that carry browser fetch headers.
  bool RejectBrowsers = true;
  // Accepted Host header values; empty means the loopback names.
  std::vector<std::string> Hosts;
};

// Whether `host` (a Host header) is accepted. With a non-empty `hosts`, it
// must equal one entry ignoring letter case, port included; with an empty
// list, its host part (the whole value when it has no port) must be exactly
// "127.0.0.1", "localhost" or "::1".
bool hostOK(std::string_view host, const std::vector<std::string>& hosts);

// The 31 method names the widget may call.
const std::set<std::string, std::less<>>& WidgetMethods();

// An HTTP server to mount an RPCHandler on beside routes of one's own: its
// workers tell an event stream when the stream's client goes away, which
// httplib's own connection handling cannot (a stream mounted elsewhere ends
// only when a write to its departed client fails).
std::unique_ptr<httplib::Server> NewHTTPServer();

// Serves "/api/" and everything below it, and "/events". `api` and `hub` must
// outlive the handler, and the handler the servers it is mounted on.
class RPCHandler {
 public:
  static constexpr size_t kMaxBody = 40u << 20;  // bytes read of a call's body

  RPCHandler(const Table& api, EventHub& hub, RPCOptions options);
  ~RPCHandler();
  RPCHandler(const RPCHandler&) = delete;
  RPCHandler& operator=(const RPCHandler&) = delete;

  // Adds the two routes to `server`; other paths keep its ordinary 404.
  void Mount(httplib::Server& server);

  // Ends every open event stream, and every stream opened from now on.
  void EndStreams();

 private:
  struct Stream;
  // Whether the request passes the browser, Host and token checks.
  template <class Request>
  bool Admit(const Request& req, bool query_token) const;
  void Forget(Subscription* s);

  const Table& api_;
  EventHub& hub_;
  const RPCOptions options_;

  mutable std::mutex mu_;                      // guards streams_ and ended_
  std::unordered_set<Subscription*> streams_;  // the open event streams
  bool ended_ = false;
};

// The HTTP listener on 127.0.0.1 that serves one RPCHandler. It reads request
// headers within 10 s, closes idle connections after 120 s and has no overall
// request time-out, so an event stream lives as long as both ends do (a client
// that accepts no bytes at all for 120 s counts as gone).
//
// Every connection holds a worker while it lasts, so a connection that has not
// yet sent a request that passed the checks (one without the token, or none
// at all) is cut after `unproven` and at most kUnproven of them are kept, the
// ones waiting longest going first: callers without the token cannot take the
// workers the widget needs.
class Server {
 public:
  static constexpr int kThreads = 32;  // 8 event streams and the calls beside them
  static constexpr size_t kUnproven = 8;

  explicit Server(std::chrono::milliseconds unproven = std::chrono::seconds(5));
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds 127.0.0.1 on `port` (0: the system picks one) and returns the
  // listener's address "127.0.0.1:PORT", the value the handler's Hosts
  // should accept.
  Result<std::string> Listen(int port = 0);

  // Serves `handler` on threads of its own. REQUIRES: Listen succeeded; the
  // handler outlives Stop.
  Status Serve(RPCHandler& handler);

  // Stops accepting, ends the event streams and idle connections, gives
  // running calls `grace` to answer, then cuts what is left and waits for the
  // handlers to return. Idempotent.
  void Stop(std::chrono::milliseconds grace = std::chrono::seconds(1));

  int port() const { return port_; }
  const std::string& address() const { return address_; }

 private:
  std::unique_ptr<Doorman> doorman_;
  std::unique_ptr<httplib::Server> http_;
  RPCHandler* handler_ = nullptr;
  int port_ = 0;
  std::string address_;
  std::thread thread_;  // runs the listener until Stop
  std::mutex done_mu_;  // guards done_
  std::condition_variable done_cv_;
  bool done_ = false;  // the listener has returned
};

}  // namespace ardun::rpc
