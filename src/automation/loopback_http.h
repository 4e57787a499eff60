// A small HTTP/1.1 server for callers on this PC that may be slow or hostile.
//
// One request per connection. One reader thread waits on every connection at
// once and collects each request whole (head and body) without blocking on
// any of them: a client that trickles bytes holds no worker and delays nobody
// else. The head must arrive within `head` of the connection and the whole
// request within `request`; a connection that misses its deadline is answered
// 408 and closed. Only a complete request reaches a worker, which runs the
// handler and writes the answer. When too many connections wait at once, the
// one waiting longest is dropped to make room for the new one.
//
// Threads: Start and Stop from any thread (not from a handler); handlers run
// on the server's worker threads, several at once.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace ardun::automation {

// A request as a handler sees it. Header names are as sent; look them up with
// Header, which ignores case. The path and the query are percent-decoded.
struct HttpRequest {
  std::string method;
  std::string path;
  std::vector<std::pair<std::string, std::string>> headers;
  std::vector<std::pair<std::string, std::string>> params;  // the query
  std::string body;
  // The announced body was longer than the server takes; `body` is empty and
  // the rest of the request was not read.
  bool body_too_large = false;
  std::string Header(std::string_view name) const;
  std::string Param(std::string_view name) const;
};

// The answer a handler writes.
struct HttpResponse {
  int status = 200;
  std::string body;
  std::string content_type = "text/plain; charset=utf-8";
  std::vector<std::pair<std::string, std::string>> headers;
};

using HttpHandler = std::function<void(const HttpRequest&, HttpResponse&)>;

struct LoopbackHttpLimits {
  std::chrono::milliseconds head{5000};     // to receive the request line and headers
  std::chrono::milliseconds request{15000}; // to receive the whole request
  std::chrono::milliseconds stop{3000};     // Stop's wait for requests being answered
  size_t max_head = 16384;                  // bytes of header fields
  size_t max_body = 1 << 20;                // a longer body is not read
  size_t workers = 4;                       // handlers running at once
  size_t max_waiting = 64;                  // connections whose request is still coming
};

class LoopbackHttp {
 public:
  // `handler` answers every complete request.
  LoopbackHttp(LoopbackHttpLimits limits, HttpHandler handler);
  ~LoopbackHttp();  // Stop()
  LoopbackHttp(const LoopbackHttp&) = delete;
  LoopbackHttp& operator=(const LoopbackHttp&) = delete;

  // Listens on 127.0.0.1:`port` (0: any free port) and serves; the port.
  // Call once.
  Result<int> Start(int port);
  // Stops accepting, drops the requests still coming, lets the ones being
  // answered finish for up to `stop`, then cuts their connections and returns
  // once every thread has ended. Idempotent.
  void Stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace ardun::automation
