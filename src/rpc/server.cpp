#include "rpc/server.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <set>

#include "base/json.h"
#include "base/text.h"
#include "rpc/event_hub.h"
#include "rpc/method_table.h"
#include "security/redact.h"

namespace ardun::rpc {
namespace {

constexpr const char* kTokenHeader = "X-Ardun-Token";

// Answers a refusal: the status and a plain-text body of one line.
void Refuse(httplib::Response& res, int status, std::string_view text) {
  res.status = status;
  res.set_content(std::string(text) + "\n", "text/plain; charset=utf-8");
}

// Reads the rest of a request's body and throws it away. A handler that
// answers without reading the body must still consume it: the connection is
// kept alive and the next request would otherwise start inside this body.
void Drain(const httplib::ContentReader& read) {
  read([](const char*, size_t) { return true; });
}

// Go-style split of "host:port" / "[v6]:port"; false when it does not split.
bool SplitHostPort(std::string_view hostport, std::string_view& host) {
  if (!hostport.empty() && hostport.front() == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos || end + 1 >= hostport.size() || hostport[end + 1] != ':') {
      return false;
    }
    host = hostport.substr(1, end - 1);
    return host.find_first_of("[]") == std::string_view::npos &&
           hostport.substr(end + 2).find_first_of("[]") == std::string_view::npos;
  }
  size_t colon = hostport.rfind(':');
  if (colon == std::string_view::npos) return false;
  host = hostport.substr(0, colon);
  return host.find_first_of(":[]") == std::string_view::npos &&
         hostport.substr(colon + 1).find_first_of("[]") == std::string_view::npos;
}

using Clock = std::chrono::steady_clock;

// Waits up to `timeout` for `events` on socket `fd`; a hang-up or error counts
// as ready, for the next read or write to report it.
bool PollFor(int fd, short events, std::chrono::milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    using std::chrono::milliseconds;
    const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
    pollfd p{fd, events, 0};
    const int n = poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count())));
    if (n > 0) return true;
    if (n == 0 || errno != EINTR) return false;
  }
}

std::chrono::milliseconds Millis(time_t sec, time_t usec) {
  return std::chrono::seconds(sec) + std::chrono::duration_cast<std::chrono::milliseconds>(
                                         std::chrono::microseconds(usec));
}

// One accepted connection's socket, read through a buffer that lasts as long
// as the connection: the HTTP library reads request lines a byte at a time.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int fd, std::chrono::milliseconds read_timeout,
                   std::chrono::milliseconds write_timeout)
      : fd_(fd), read_timeout_(read_timeout), write_timeout_(write_timeout) {}

  // Whether the next request starts within `timeout`.
  bool WaitForRequest(std::chrono::milliseconds timeout) const {
    return off_ < len_ || PollFor(fd_, POLLIN, timeout);
  }

  bool is_readable() const override { return WaitForRequest(read_timeout_); }
  bool is_writable() const override { return PollFor(fd_, POLLOUT, write_timeout_); }

  ssize_t read(char* ptr, size_t size) override {
    if (off_ < len_) {
      const size_t n = std::min(size, len_ - off_);
      std::memcpy(ptr, buf_.data() + off_, n);
      off_ += n;
      return static_cast<ssize_t>(n);
    }
    if (!PollFor(fd_, POLLIN, read_timeout_)) return -1;
    if (size >= buf_.size()) return Receive(ptr, size);
    const ssize_t got = Receive(buf_.data(), buf_.size());
    if (got <= 0) return got;
    off_ = 0;
    len_ = static_cast<size_t>(got);
    return read(ptr, size);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    ssize_t n;
    do {
      n = send(fd_, ptr, size, MSG_NOSIGNAL);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    Address(getpeername, ip, port);
  }
  void get_local_ip_and_port(std::string& ip, int& port) const override {
    Address(getsockname, ip, port);
  }
  socket_t socket() const override { return fd_; }

 private:
  ssize_t Receive(char* ptr, size_t size) const {
    ssize_t n;
    do {
      n = recv(fd_, ptr, size, 0);
    } while (n < 0 && errno == EINTR);
    return n;
  }

  template <class Get>
  void Address(Get get, std::string& ip, int& port) const {
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    if (get(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0) return;
    char text[INET6_ADDRSTRLEN] = {};
    if (a.ss_family == AF_INET) {
      const auto& v4 = reinterpret_cast<const sockaddr_in&>(a);
      inet_ntop(AF_INET, &v4.sin_addr, text, sizeof text);
      port = ntohs(v4.sin_port);
    } else if (a.ss_family == AF_INET6) {
      const auto& v6 = reinterpret_cast<const sockaddr_in6&>(a);
      inet_ntop(AF_INET6, &v6.sin6_addr, text, sizeof text);
      port = ntohs(v6.sin6_port);
    }
    ip = text;
  }

  const int fd_;
  const std::chrono::milliseconds read_timeout_;
  const std::chrono::milliseconds write_timeout_;
  std::array<char, 4096> buf_{};
  size_t off_ = 0;
  size_t len_ = 0;
};

}  // namespace

// A connection a worker is serving. The worker owns the socket; others may
// shut it down only under the doorman's lock, which the worker takes to take
// the connection back before it closes the socket, so a socket number that
// was closed and handed out again is never touched.
struct Connection {
  int fd = -1;
  Clock::time_point since;
  Doorman* doorman = nullptr;  // null when no doorman watches the listener
  bool proven = false;         // a request of its own passed the checks
  bool cut = false;
};

namespace {

// The connection the calling worker thread is serving, if any.
thread_local Connection* current_connection = nullptr;

// Whether the client of connection `fd` has closed its end or failed.
bool PeerGone(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLRDHUP, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace

// Watches the connections of one listener and cuts those that have not
// proven themselves (no request of theirs passed the checks) once they are
// older than the limit, or when more of them wait than the workers can spare.
// It wakes when a connection arrives and when the oldest unproven one's time
// is up; with none waiting it sleeps.
class Doorman {
 public:
  explicit Doorman(std::chrono::milliseconds limit) : limit_(limit) {}
  ~Doorman() { Stop(); }

  void Start() { thread_ = std::thread([this] { run(); }); }
  // Ends the watch; the connections stay.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // A worker starts serving `c`; false when the listener is closing and the
  // connection is to be closed at once.
  bool Enter(Connection& c) {
    {
      std::lock_guard lock(mu_);
      if (closing_) return false;
      c.doorman = this;
      connections_.insert(&c);
      kicked_ = true;
    }
    cv_.notify_all();
    return true;
  }
  // The worker is done with `c`; its socket may be closed after this.
  void Leave(Connection& c) {
    std::lock_guard lock(mu_);
    connections_.erase(&c);
  }
  // A request of `c`'s passed the checks.
  void Prove(Connection& c) {
    std::lock_guard lock(mu_);
    c.proven = true;
  }
  // Shuts down (`how` as for shutdown(2)) every connection being served, and
  // refuses those that arrive from now on.
  void CloseAll(int how) {
    std::lock_guard lock(mu_);
    closing_ = true;
    for (Connection* c : connections_) shutdown(c->fd, how);
  }

 private:
  void run() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      kicked_ = false;
      const auto next = sweep(Clock::now());
      auto woken = [&] { return stop_ || kicked_; };
      if (next == Clock::time_point::max()) {
        cv_.wait(lock, woken);
      } else {
        cv_.wait_until(lock, next, woken);
      }
    }
  }

  // Cuts the unproven connections whose time is up and the longest waiting
  // beyond kUnproven; returns when the next one's time is up. Holds mu_.
  Clock::time_point sweep(Clock::time_point now) {
    std::vector<Connection*> waiting;
    for (Connection* c : connections_) {
      if (c->proven || c->cut) continue;
      if (now - c->since >= limit_) {
        cut(*c);
      } else {
        waiting.push_back(c);
      }
    }
    std::sort(waiting.begin(), waiting.end(),
              [](const Connection* a, const Connection* b) { return a->since < b->since; });
    const size_t keep = Server::kUnproven;
    const size_t excess = waiting.size() > keep ? waiting.size() - keep : 0;
    for (size_t i = 0; i < excess; ++i) cut(*waiting[i]);
    if (excess == waiting.size()) return Clock::time_point::max();
    return waiting[excess]->since + limit_;
  }
  static void cut(Connection& c) {
    shutdown(c.fd, SHUT_RDWR);
    c.cut = true;
  }

  const std::chrono::milliseconds limit_;
  std::thread thread_;
  std::mutex mu_;  // guards everything below and the Connections' flags
  std::condition_variable cv_;
  bool stop_ = false;
  bool kicked_ = false;
  bool closing_ = false;
  std::set<Connection*> connections_;
};

namespace {

// The HTTP server with the connection loop of our own: each worker records
// the connection it serves (for the doorman, and for an event stream to
// notice its client leaving) and waits for a kept connection's next request
// in one poll.
class Listener final : public httplib::Server {
 public:
  explicit Listener(Doorman* doorman) : doorman_(doorman) {}

 private:
  bool process_and_close_socket(socket_t sock) override {
    Connection conn{.fd = sock, .since = Clock::now()};
    bool ok = false;
    if (doorman_ == nullptr || doorman_->Enter(conn)) {
      current_connection = &conn;
      ConnectionStream stream(sock, Millis(read_timeout_sec_, read_timeout_usec_),
                              Millis(write_timeout_sec_, write_timeout_usec_));
      const auto keep_alive = std::chrono::seconds(keep_alive_timeout_sec_);
      for (size_t left = keep_alive_max_count_; left > 0 && svr_sock_ != INVALID_SOCKET; --left) {
        if (!stream.WaitForRequest(keep_alive)) break;
        bool closed = false;
        ok = process_request(stream, left == 1, closed, nullptr);
        if (!ok || closed) break;
      }
      current_connection = nullptr;
      if (doorman_ != nullptr) doorman_->Leave(conn);
    }
    shutdown(sock, SHUT_RDWR);
    close(sock);
    return ok;
  }

  Doorman* const doorman_;
};

// Tells the doorman that the request being served passed the checks.
void ProveConnection() {
  Connection* c = current_connection;
  if (c != nullptr && c->doorman != nullptr) c->doorman->Prove(*c);
}

}  // namespace

std::unique_ptr<httplib::Server> NewHTTPServer() { return std::make_unique<Listener>(nullptr); }

bool hostOK(std::string_view host, const std::vector<std::string>& hosts) {
  if (!hosts.empty()) {
    for (const std::string& h : hosts) {
      if (text::EqualFold(host, h)) return true;
    }
    return false;
  }
  std::string_view name = host;
  if (std::string_view h; SplitHostPort(host, h)) name = h;
  return name == "127.0.0.1" || name == "localhost" || name == "::1";
}

const std::set<std::string, std::less<>>& WidgetMethods() {
  static const std::set<std::string, std::less<>> names = {
      // start-up and settings
      "Init", "GetSettings", "WidgetPatch",
      // chat
      "Send", "Stop", "Conversations", "Messages", "NewConversation",
      // approvals
      "ResolveApproval", "PendingApprovals",
      // notes and reminders
      "NotesAdd", "NotesList", "RemindersAdd", "RemindersList",
      // voice and speech
      "Voice", "VoiceSetWake", "VoiceListenOnce", "Transcribe", "StripWake", "VoiceSpeaking",
      "TTSInfo", "TTSSpeak", "VoiceCommand", "VoiceHold",
      // dashboard and learner
      "Dashboard", "BriselStats",
      // widget
      "WidgetShowMain", "WidgetState",
      // other
      "OpenExternal", "LookAtScreen", "CreateCapabilities"};
  return names;
}

// One event stream: its queue and the connection it writes to.
struct RPCHandler::Stream {
  std::unique_ptr<Subscription> sub;
  int fd = -1;  // the connection's socket, when served by our own listener
  bool opened = false;
};

RPCHandler::RPCHandler(const Table& api, EventHub& hub, RPCOptions options)
    : api_(api), hub_(hub), options_(std::move(options)) {}

RPCHandler::~RPCHandler() = default;

template <class Request>
bool RPCHandler::Admit(const Request& req, bool query_token) const {
  if (options_.RejectBrowsers) {
    for (const char* h : {"Origin", "Sec-Fetch-Site", "Sec-Fetch-Mode"}) {
      if (!req.get_header_value(h).empty()) return false;
    }
  }
  if (!hostOK(req.get_header_value("Host"), options_.Hosts)) return false;
  std::string token = req.get_header_value(kTokenHeader);
#if defined(ARDUN_DEVELOPER) && ARDUN_DEVELOPER
  if (token.empty()) token = req.get_header_value("X-Dev-Token");
  if (token.empty() && query_token) token = req.get_param_value("token");
#else
  (void)query_token;
#endif
  // An empty configured token never matches, not even an empty one presented.
  return !options_.Token.empty() && security::ConstantTimeEqual(options_.Token, token);
}

void RPCHandler::Forget(Subscription* s) {
  std::lock_guard lock(mu_);
  streams_.erase(s);
}

void RPCHandler::EndStreams() {
  std::lock_guard lock(mu_);
  ended_ = true;
  for (Subscription* s : streams_) s->Close();
}

void RPCHandler::Mount(httplib::Server& server) {
  const std::string api = "/api/.*";
  auto not_post = [](const httplib::Request&, httplib::Response& res) {
    Refuse(res, 405, "method not allowed");
  };
  server.Get(api, not_post);
  server.Put(api, not_post);
  server.Patch(api, not_post);
  server.Delete(api, not_post);
  server.Options(api, not_post);

  server.Post(api, [this](const httplib::Request& req, httplib::Response& res,
                          const httplib::ContentReader& read) {
    if (!Admit(req, false)) {
      Drain(read);
      return Refuse(res, 403, "forbidden");
    }
    ProveConnection();
    std::string_view name = std::string_view(req.path).substr(5);
    bool allowed = !name.empty() && name.find_first_of("/.") == std::string_view::npos;
#if defined(ARDUN_DEVELOPER) && ARDUN_DEVELOPER
    if (allowed && options_.Allow && !options_.Allow(name)) allowed = false;
#else
    if (allowed && (!options_.Allow || !options_.Allow(name))) allowed = false;
#endif
    if (!allowed) {
      Drain(read);
      return Refuse(res, 403, "not allowed");
    }
    if (!api_.Has(name)) {
      Drain(read);
      return Refuse(res, 404, "no such method");
    }
    // Bytes beyond the limit are not kept, so an over-long body fails to decode.
    std::string body;
    bool ok = read([&](const char* data, size_t n) {
      if (body.size() < kMaxBody) body.append(data, std::min(n, kMaxBody - body.size()));
      return true;
    });
    if (!ok) return Refuse(res, 400, "read error");

    auto reply = api_.Call(name, body);
    if (!reply) return Refuse(res, IsNotFound(reply.error()) ? 404 : 400, reply.error().message());
    std::string out;
    std::string error =
        reply->error.empty() ? "\"\"" : json::Dump(Json(security::RedactSecrets(reply->error)));
    out.reserve(reply->result.size() + error.size() + 24);
    out.append("{\"result\":").append(reply->result).append(",\"error\":").append(error);
    out.append("}\n");
    res.status = 200;
    res.set_header("Cache-Control", "no-store");
    res.set_content(std::move(out), "application/json");
  });

  auto events = [this](const httplib::Request& req, httplib::Response& res) {
#if defined(ARDUN_DEVELOPER) && ARDUN_DEVELOPER
    bool query_token = options_.QueryToken;
#else
    bool query_token = false;
#endif
    if (!Admit(req, query_token)) return Refuse(res, 403, "forbidden");
    ProveConnection();
    auto stream = std::make_shared<Stream>();
    stream->sub = hub_.Subscribe();
    if (!stream->sub) return Refuse(res, 429, "too many listeners");
    {
      std::lock_guard lock(mu_);
      streams_.insert(stream->sub.get());
      if (ended_) stream->sub->Close();
    }
    // The stream is written by the worker that serves this request.
    if (current_connection != nullptr) stream->fd = current_connection->fd;
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream",
        [stream](size_t, httplib::DataSink& sink) {
          if (!stream->opened) {
            stream->opened = true;
            return sink.write(": ok\n\n", 6);
          }
          std::vector<std::shared_ptr<const std::string>> events;
          for (;;) {
            // Wake once a second to notice a client that went away while no
            // event was coming (more often would keep an idle widget's
            // stream waking the process for nothing).
            if (stream->sub->TakeAll(events, std::chrono::seconds(1))) {
              // Everything queued goes out in one write: the bytes are the
              // same as record by record, the system calls far fewer.
              std::string records;
              for (const auto& e : events) records.append("data: ").append(*e).append("\n\n");
              return sink.write(records.data(), records.size());
            }
            if (stream->sub->closed() || PeerGone(stream->fd)) {
              sink.done();
              return true;
            }
          }
        },
        [this, stream](bool) { Forget(stream->sub.get()); });
  };
  const std::string path = "/events";
  server.Get(path, events);
  server.Post(path, events);
  server.Put(path, events);
  server.Patch(path, events);
  server.Delete(path, events);
  server.Options(path, events);
}

Server::Server(std::chrono::milliseconds unproven)
    : doorman_(std::make_unique<Doorman>(unproven)),
      http_(std::make_unique<Listener>(doorman_.get())) {
  http_->new_task_queue = [] { return new httplib::ThreadPool(kThreads); };
  http_->set_read_timeout(10, 0);
  http_->set_keep_alive_timeout(120);
  http_->set_keep_alive_max_count(1u << 30);
  // A stream whose client takes no bytes for as long as an idle connection
  // may last is given up.
  http_->set_write_timeout(120, 0);
  http_->set_tcp_nodelay(true);
}

Server::~Server() { Stop(); }

Result<std::string> Server::Listen(int port) {
  if (port_ != 0) return Error("rpc server: already listening");
  if (port == 0) {
    port = http_->bind_to_any_port("127.0.0.1");
    if (port <= 0) return Error("rpc server: cannot listen on 127.0.0.1");
  } else if (!http_->bind_to_port("127.0.0.1", port)) {
    return Error("rpc server: cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  port_ = port;
  address_ = "127.0.0.1:" + std::to_string(port);
  return address_;
}

Status Server::Serve(RPCHandler& handler) {
  if (port_ == 0) return Error("rpc server: not listening");
  if (thread_.joinable() || handler_ != nullptr) return Error("rpc server: already serving");
  handler_ = &handler;
  doorman_->Start();
  handler.Mount(*http_);
  thread_ = std::thread([this] {
    http_->listen_after_bind();
    std::lock_guard lock(done_mu_);
    done_ = true;
    done_cv_.notify_all();
  });
  // A stop request before the listener runs would be lost and leave it
  // serving forever; return only once it runs (or has already given up).
  for (;;) {
    if (http_->is_running()) break;
    bool ended = false;
    {
      std::lock_guard lock(done_mu_);
      ended = done_;
    }
    if (ended) {
      thread_.join();
      return Error("rpc server: the listener ended at once");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return Ok();
}

void Server::Stop(std::chrono::milliseconds grace) {
  if (!thread_.joinable()) {
    if (port_ != 0 && handler_ == nullptr) http_->stop();  // bound but never served
    return;
  }
  if (handler_ != nullptr) handler_->EndStreams();
  http_->stop();
  doorman_->Stop();
  // Idle keep-alive connections would hold the listener for up to two minutes:
  // closing their read side ends them at once, while a call already read can
  // still write its reply.
  doorman_->CloseAll(SHUT_RD);
  std::unique_lock lock(done_mu_);
  const bool done = done_cv_.wait_for(lock, grace, [&] { return done_; });
  lock.unlock();
  if (!done) doorman_->CloseAll(SHUT_RDWR);
  thread_.join();
}

}  // namespace ardun::rpc
