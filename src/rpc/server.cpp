#include "rpc/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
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

// The IPv4 port of a socket address, or -1.
int PortOf(const sockaddr_storage& a) {
  if (a.ss_family != AF_INET) return -1;
  return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
}

// Calls `fn(fd)` for every connected TCP socket of this process whose local
// port is `local_port` and, when `remote_port` is not -1, whose peer port is
// `remote_port`. The HTTP library never hands its connection sockets to the
// handlers, yet the server must notice a stream whose client went away and
// cut idle keep-alive connections when it stops; the sockets are found by
// their addresses instead.
template <class Fn>
void ForConnections(int local_port, int remote_port, Fn fn) {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) return;
  while (dirent* e = readdir(dir)) {
    char* end = nullptr;
    long fd = std::strtol(e->d_name, &end, 10);
    if (end == e->d_name || *end != '\0' || fd == dirfd(dir)) continue;
    struct stat st {};
    if (fstat(static_cast<int>(fd), &st) != 0 || !S_ISSOCK(st.st_mode)) continue;
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t n = sizeof local;
    if (getsockname(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&local), &n) != 0) continue;
    if (PortOf(local) != local_port) continue;
    n = sizeof peer;
    if (getpeername(static_cast<int>(fd), reinterpret_cast<sockaddr*>(&peer), &n) != 0) continue;
    if (remote_port != -1 && PortOf(peer) != remote_port) continue;
    if (!fn(static_cast<int>(fd))) break;
  }
  closedir(dir);
}

// The peer port of connected socket `fd`, or -1.
int PeerPortOf(int fd) {
  sockaddr_storage peer{};
  socklen_t n = sizeof peer;
  if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &n) != 0) return -1;
  return PortOf(peer);
}

// Whether the client of connection `fd` has closed its end or failed.
bool PeerGone(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLRDHUP, 0};
  if (poll(&p, 1, 0) <= 0) return false;
  return (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

}  // namespace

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
  int local_port = -1;
  int remote_port = -1;
  int fd = -1;  // the connection's socket, once found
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
    if (admitted_) admitted_(req.remote_port);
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
    if (admitted_) admitted_(req.remote_port);
    auto stream = std::make_shared<Stream>();
    stream->sub = hub_.Subscribe();
    if (!stream->sub) return Refuse(res, 429, "too many listeners");
    {
      std::lock_guard lock(mu_);
      streams_.insert(stream->sub.get());
      if (ended_) stream->sub->Close();
    }
    stream->local_port = req.local_port;
    stream->remote_port = req.remote_port;
    res.status = 200;
    res.set_header("Cache-Control", "no-cache");
    res.set_chunked_content_provider(
        "text/event-stream",
        [stream](size_t, httplib::DataSink& sink) {
          if (!stream->opened) {
            stream->opened = true;
            ForConnections(stream->local_port, stream->remote_port, [&](int fd) {
              stream->fd = fd;
              return false;
            });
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

// Watches the connections of one listener and cuts those that have not
// proven themselves (no request of theirs passed the checks) once they are
// older than the limit, or when more of them wait than the workers can spare.
// It wakes when a connection arrives and, while unproven connections exist,
// now and then; with none it sleeps.
class Server::Doorman {
 public:
  explicit Doorman(std::chrono::milliseconds limit) : limit_(limit) {}
  ~Doorman() { Stop(); }

  void Start(int port) {
    port_ = port;
    thread_ = std::thread([this] { run(); });
  }
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  // A connection arrived.
  void Kick() {
    {
      std::lock_guard lock(mu_);
      kicked_ = true;
    }
    cv_.notify_all();
  }
  // A request from client port `remote_port` passed the checks.
  void Prove(int remote_port) {
    std::lock_guard lock(mu_);
    proven_[remote_port] = Clock::now();
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Seen {
    Clock::time_point since;
    bool cut = false;
  };
  using Key = std::pair<int, int>;  // socket, client port

  void run() {
    std::unique_lock lock(mu_);
    for (;;) {
      bool waiting = false;
      for (const auto& [key, s] : seen_) waiting = waiting || !proven_.contains(key.second);
      if (waiting) {
        cv_.wait_for(lock, std::chrono::milliseconds(100), [&] { return stop_ || kicked_; });
      } else {
        cv_.wait(lock, [&] { return stop_ || kicked_; });
      }
      if (stop_) return;
      kicked_ = false;
      lock.unlock();
      sweep();
      lock.lock();
    }
  }

  void sweep() {
    std::set<Key> live;
    ForConnections(port_, -1, [&](int fd) {
      live.insert({fd, PeerPortOf(fd)});
      return true;
    });
    const auto now = Clock::now();
    std::set<Key> cut;
    {
      std::lock_guard lock(mu_);
      std::erase_if(seen_, [&](const auto& e) { return !live.contains(e.first); });
      // A client port is forgotten only once its connection has been gone
      // for a while: one look at /proc may miss a socket.
      for (auto& [port, seen] : proven_) {
        for (const Key& k : live) {
          if (k.second == port) seen = now;
        }
      }
      std::erase_if(proven_, [&](const auto& e) { return now - e.second > limit_ + limit_; });
      std::vector<std::pair<Clock::time_point, Key>> unproven;
      for (const Key& k : live) {
        Seen& s = seen_.try_emplace(k, Seen{now}).first->second;
        if (s.cut || proven_.contains(k.second)) continue;
        if (now - s.since >= limit_) {
          cut.insert(k);
        } else {
          unproven.emplace_back(s.since, k);
        }
      }
      std::sort(unproven.begin(), unproven.end());
      for (size_t i = 0; i + kUnproven < unproven.size(); ++i) cut.insert(unproven[i].second);
      for (const Key& k : cut) seen_[k].cut = true;
    }
    if (cut.empty()) return;
    ForConnections(port_, -1, [&](int fd) {
      const Key k{fd, PeerPortOf(fd)};
      if (!cut.contains(k)) return true;
      // A request of its own may have passed the checks since the decision.
      std::lock_guard lock(mu_);
      if (!proven_.contains(k.second)) shutdown(fd, SHUT_RDWR);
      return true;
    });
  }

  const std::chrono::milliseconds limit_;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;  // guards everything below
  std::condition_variable cv_;
  bool stop_ = false;
  bool kicked_ = false;
  std::map<Key, Seen> seen_;
  // Client ports of connections that passed the checks, and when each was
  // last seen.
  std::map<int, Clock::time_point> proven_;
};

namespace {

// Waits until `fd` is ready for `events` or `ms` milliseconds have passed
// (negative: no limit); true when ready, closed or failed, so that the next
// read or write finds out which.
bool WaitReady(int fd, short events, int64_t ms) {
  using Clock = std::chrono::steady_clock;
  const auto until = Clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    int wait = -1;
    if (ms >= 0) {
      auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
      wait = static_cast<int>(std::clamp<int64_t>(left, 0, 1 << 30));
    }
    pollfd p{fd, events, 0};
    int n = poll(&p, 1, wait);
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;
  }
}

int64_t TimeoutMs(time_t sec, time_t usec) {
  return static_cast<int64_t>(sec) * 1000 + static_cast<int64_t>(usec) / 1000;
}

// The address text and port of a socket address.
void AddressOf(const sockaddr_storage& a, std::string& ip, int& port) {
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

// One connection's byte stream for the HTTP library's request parser. It
// lives as long as the connection, so bytes of a next request read together
// with the last one stay buffered for it.
class ConnectionStream final : public httplib::Stream {
 public:
  ConnectionStream(int fd, int64_t read_ms, int64_t write_ms)
      : fd_(fd), read_ms_(read_ms), write_ms_(write_ms) {}

  bool buffered() const { return off_ < len_; }

  bool is_readable() const override { return buffered() || WaitReady(fd_, POLLIN, read_ms_); }

  bool is_writable() const override {
    if (!WaitReady(fd_, POLLOUT, write_ms_)) return false;
    // A client that has closed its end takes nothing more.
    pollfd p{fd_, POLLIN, 0};
    if (poll(&p, 1, 0) <= 0) return true;
    char c;
    return recv(fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }

  ssize_t read(char* ptr, size_t size) override {
    if (!buffered()) {
      if (!WaitReady(fd_, POLLIN, read_ms_)) return -1;
      // Large reads go straight to the caller; small ones (the parser reads
      // header lines byte by byte) through the buffer.
      if (size >= sizeof buf_) return Retry([&] { return recv(fd_, ptr, size, 0); });
      ssize_t n = Retry([&] { return recv(fd_, buf_, sizeof buf_, 0); });
      if (n <= 0) return n;
      off_ = 0;
      len_ = static_cast<size_t>(n);
    }
    size_t n = std::min(size, len_ - off_);
    std::memcpy(ptr, buf_ + off_, n);
    off_ += n;
    return static_cast<ssize_t>(n);
  }

  ssize_t write(const char* ptr, size_t size) override {
    if (!is_writable()) return -1;
    return Retry([&] { return send(fd_, ptr, size, MSG_NOSIGNAL); });
  }

  void get_remote_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    if (getpeername(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0) AddressOf(a, ip, port);
  }

  void get_local_ip_and_port(std::string& ip, int& port) const override {
    sockaddr_storage a{};
    socklen_t n = sizeof a;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) == 0) AddressOf(a, ip, port);
  }

  socket_t socket() const override { return fd_; }

 private:
  template <class Fn>
  static ssize_t Retry(Fn fn) {
    for (;;) {
      ssize_t n = fn();
      if (n >= 0 || errno != EINTR) return n;
    }
  }

  const int fd_;
  const int64_t read_ms_;
  const int64_t write_ms_;
  char buf_[4096];
  size_t off_ = 0;
  size_t len_ = 0;
};

}  // namespace

// The HTTP server with its own keep-alive loop. The library's loop looks for
// the next request on a kept connection every 10 ms, which wakes a worker a
// hundred times a second for as long as the widget holds its connection; this
// one sleeps in poll until bytes arrive, the client leaves, the keep-alive
// time is up, or Stop shuts the connection's read side.
class Server::Http final : public httplib::Server {
 private:
  bool process_and_close_socket(socket_t sock) override {
    ConnectionStream strm(sock, TimeoutMs(read_timeout_sec_, read_timeout_usec_),
                          TimeoutMs(write_timeout_sec_, write_timeout_usec_));
    bool ret = false;
    for (size_t count = keep_alive_max_count_; count > 0; --count) {
      if (svr_sock_ == INVALID_SOCKET) break;
      if (!strm.buffered() &&
          !WaitReady(sock, POLLIN, static_cast<int64_t>(keep_alive_timeout_sec_) * 1000)) {
        break;
      }
      bool closed = false;
      ret = process_request(strm, count == 1, closed, nullptr);
      if (!ret || closed) break;
    }
    shutdown(sock, SHUT_RDWR);
    close(sock);
    return ret;
  }
};

namespace {

// The worker pool of the listener, which tells the doorman of every new
// connection.
class DoormanPool final : public httplib::ThreadPool {
 public:
  DoormanPool(size_t n, std::function<void()> arrived)
      : ThreadPool(n), arrived_(std::move(arrived)) {}
  void enqueue(std::function<void()> fn) override {
    arrived_();
    ThreadPool::enqueue(std::move(fn));
  }

 private:
  std::function<void()> arrived_;
};

}  // namespace

Server::Server(std::chrono::milliseconds unproven)
    : doorman_(std::make_unique<Doorman>(unproven)), http_(std::make_unique<Http>()) {
  http_->new_task_queue = [d = doorman_.get()] {
    return new DoormanPool(kThreads, [d] { d->Kick(); });
  };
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
  handler.admitted_ = [d = doorman_.get()](int remote_port) { d->Prove(remote_port); };
  doorman_->Start(port_);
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
  // Idle keep-alive connections would hold the listener for up to two minutes:
  // closing their read side ends them at once, while a call already read can
  // still write its reply.
  ForConnections(port_, -1, [](int fd) {
    shutdown(fd, SHUT_RD);
    return true;
  });
  doorman_->Stop();
  std::unique_lock lock(done_mu_);
  if (!done_cv_.wait_for(lock, grace, [&] { return done_; })) {
    lock.unlock();
    ForConnections(port_, -1, [](int fd) {
      shutdown(fd, SHUT_RDWR);
      return true;
    });
  } else {
    lock.unlock();
  }
  thread_.join();
}

}  // namespace ardun::rpc
