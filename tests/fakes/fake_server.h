// A small HTTP server on 127.0.0.1 for tests and demos: routes registered by
// method and path answer scripted replies, streamed replies are written piece by
// piece as the handler produces them, and every request is recorded.
//
// Connections are kept between requests, as real servers keep them (Stop closes
// the idle ones at once); Connections() counts those accepted, so tests can see
// whether a client reused its connection.
//
// Only ever binds the loopback interface, on a port the system picks. Routes may
// be added before or after Start; handlers run on the server's threads, so
// anything they share with the test needs its own lock (or use Requests()).
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace ardun::fakes {

// `s` with ASCII letters in lower case (header names, model names).
std::string LowerASCII(std::string_view s);

struct Request {
  std::string method;
  std::string path;    // without the query, percent-decoded
  std::string target;  // path and query exactly as sent
  std::map<std::string, std::string> query;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;                            // empty for a multipart form: see parts
  // The parts of a multipart form, as the server decoded them.
  struct Part {
    std::string name, filename, content_type, content;
  };
  std::vector<Part> parts;

  // The header's value, "" when absent (`name` in any case).
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;
};

// Writes the pieces of a streamed reply as they are produced.
class Writer {
 public:
  virtual ~Writer() = default;
  // Sends `data` at once. False when the client has gone or the server stops.
  virtual bool Write(std::string_view data) = 0;
  // Waits `d`; false (early) when the server stops.
  virtual bool Sleep(std::chrono::milliseconds d) = 0;
  // Ends the reply by dropping the connection mid-body, as a failing server does.
  virtual void Cut() = 0;
};

struct Reply {
  int status = 200;
  std::string content_type = "application/json";
  std::string body;
  std::vector<std::pair<std::string, std::string>> headers;
  // When set, the reply is sent chunked: `stream` writes its body piece by piece.
  std::function<void(Writer&)> stream;

  static Reply JSON(std::string body, int status = 200);
  static Reply Text(std::string body, int status = 200);
  // A redirect to `location` with the given status (302 unless told).
  static Reply Redirect(std::string location, int status = 302);
};

using Handler = std::function<Reply(const Request&)>;

class FakeServer {
 public:
  FakeServer();
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  // Binds 127.0.0.1 on a free port (or `port` when not 0) and serves on a
  // thread of its own. False when the port cannot be bound.
  bool Start(int port = 0);
  // Stops serving; running streams see Write/Sleep fail. Idempotent.
  void Stop();

  int port() const { return port_; }
  // "http://127.0.0.1:PORT"
  std::string URL() const;

  // Routes `method` `path` to `handler`. A path ending in "*" matches every path
  // that begins with the text before it. Later routes win over earlier ones.
  void Handle(std::string method, std::string path, Handler handler);

  // Every request received so far, in order.
  std::vector<Request> Requests() const;
  // The requests whose path is `path`.
  std::vector<Request> RequestsTo(std::string_view path) const;
  void ClearRequests();
  // The number of TCP connections accepted since Start.
  int Connections() const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
  int port_ = 0;
};

}  // namespace ardun::fakes
