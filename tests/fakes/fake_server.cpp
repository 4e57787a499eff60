#include "fake_server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cctype>
#include <condition_variable>

namespace ardun::fakes {

std::string LowerASCII(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

namespace {

struct Route {
  std::string method;
  std::string path;
  bool prefix = false;
  Handler handler;
};

// One thread per connection, started when the connection is accepted: a kept
// connection holds its thread while it waits for the next request, so a fixed
// pool would leave new connections waiting behind idle ones (and starting a
// large pool for every test server is slow). The server hands each accepted
// connection over once, so counting the hand-overs counts the connections.
class ConnectionThreads : public httplib::TaskQueue {
 public:
  explicit ConnectionThreads(std::atomic<int>& count) : count_(count) {}
  ~ConnectionThreads() override { shutdown(); }

  void enqueue(std::function<void()> fn) override {
    ++count_;
    std::lock_guard l(mu_);
    // Join the threads whose connections have ended.
    std::erase_if(threads_, [](Worker& w) {
      if (!w.done->load()) return false;
      w.thread.join();
      return true;
    });
    auto done = std::make_shared<std::atomic<bool>>(false);
    threads_.push_back({std::thread([fn = std::move(fn), done] {
                          fn();
                          done->store(true);
                        }),
                        done});
  }

  void shutdown() override {
    std::vector<Worker> threads;
    {
      std::lock_guard l(mu_);
      threads.swap(threads_);
    }
    for (auto& w : threads) w.thread.join();
  }

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  std::atomic<int>& count_;
  std::mutex mu_;                // guards threads_
  std::vector<Worker> threads_;  // connections being served
};

uint16_t PortOf(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) return ntohs(reinterpret_cast<const sockaddr_in&>(a).sin_port);
  if (a.ss_family == AF_INET6) return ntohs(reinterpret_cast<const sockaddr_in6&>(a).sin6_port);
  return 0;
}

// Shuts down the connections this process accepted on `port`. A kept
// connection's worker waits for the next request for the whole keep-alive
// timeout and the server's stop joins it; shutting the socket down wakes it at
// once. (The server library does not hand out its sockets, so they are found
// among the open descriptors: connected, with `port` as their local port.)
void ShutdownAccepted(int port) {
  DIR* dir = opendir("/proc/self/fd");
  if (!dir) return;
  std::vector<int> fds;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    fds.push_back(std::atoi(e->d_name));
  }
  closedir(dir);
  for (int fd : fds) {
    sockaddr_storage local{}, peer{};
    socklen_t len = sizeof(local);
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) continue;
    if (PortOf(local) != port) continue;
    len = sizeof(peer);
    if (getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) continue;  // the listener
    shutdown(fd, SHUT_RDWR);
  }
}

}  // namespace

std::string Request::Header(std::string_view name) const {
  auto it = headers.find(LowerASCII(name));
  return it == headers.end() ? "" : it->second;
}

bool Request::HasHeader(std::string_view name) const { return headers.contains(LowerASCII(name)); }

Reply Reply::JSON(std::string body, int status) {
  Reply r;
  r.status = status;
  r.body = std::move(body);
  return r;
}

Reply Reply::Text(std::string body, int status) {
  Reply r;
  r.status = status;
  r.content_type = "text/plain";
  r.body = std::move(body);
  return r;
}

Reply Reply::Redirect(std::string location, int status) {
  Reply r;
  r.status = status;
  r.content_type = "text/plain";
  r.headers.emplace_back("Location", std::move(location));
  return r;
}

struct FakeServer::Impl {
  httplib::Server server;
  std::thread thread;
  mutable std::mutex mu;  // guards routes, requests
  std::vector<Route> routes;
  std::vector<Request> requests;
  std::atomic<bool> stopping{false};
  std::atomic<int> connections{0};
  std::atomic<bool> accepted_closed{false};
  std::mutex stop_mu;
  std::condition_variable stop_cv;  // wakes sleeping streams on Stop

  class SinkWriter : public Writer {
   public:
    SinkWriter(Impl* impl, httplib::DataSink& sink) : impl_(impl), sink_(sink) {}
    bool Write(std::string_view data) override {
      if (impl_->stopping || cut_ || failed_) return false;
      if (data.empty()) return true;
      if (!sink_.write(data.data(), data.size())) failed_ = true;
      return !failed_;
    }
    bool Sleep(std::chrono::milliseconds d) override {
      std::unique_lock l(impl_->stop_mu);
      return !impl_->stop_cv.wait_for(l, d, [&] { return impl_->stopping.load(); });
    }
    void Cut() override { cut_ = true; }
    bool cut() const { return cut_ || failed_; }

   private:
    Impl* impl_;
    httplib::DataSink& sink_;
    bool cut_ = false;
    bool failed_ = false;
  };

  httplib::Server::HandlerResponse Serve(const httplib::Request& hreq, httplib::Response& hres) {
    Request req;
    req.method = hreq.method;
    req.path = hreq.path;
    req.target = hreq.target;
    for (const auto& [k, v] : hreq.params) req.query[k] = v;
    for (const auto& [k, v] : hreq.headers) req.headers[LowerASCII(k)] = v;
    req.body = hreq.body;
    for (const auto& [name, f] : hreq.files) {
      req.parts.push_back({f.name, f.filename, f.content_type, f.content});
    }
    Handler handler;
    {
      std::lock_guard l(mu);
      requests.push_back(req);
      for (auto it = routes.rbegin(); it != routes.rend(); ++it) {
        if (it->method != req.method) continue;
        bool match = it->prefix ? req.path.starts_with(it->path) : req.path == it->path;
        if (match) {
          handler = it->handler;
          break;
        }
      }
    }
    if (!handler) {
      hres.status = 404;
      hres.set_content(
          R"({"error":{"message":"no route for )" + req.method + " " + req.path + "\"}}",
          "application/json");
      return httplib::Server::HandlerResponse::Handled;
    }
    Reply reply = handler(req);
    hres.status = reply.status;
    for (const auto& [k, v] : reply.headers) hres.set_header(k, v);
    if (!reply.stream) {
      hres.set_content(reply.body, reply.content_type);
      return httplib::Server::HandlerResponse::Handled;
    }
    auto stream = std::make_shared<std::function<void(Writer&)>>(std::move(reply.stream));
    hres.set_chunked_content_provider(reply.content_type,
                                      [this, stream](size_t, httplib::DataSink& sink) {
                                        SinkWriter w(this, sink);
                                        (*stream)(w);
                                        if (w.cut()) return false;  // drops the connection
                                        sink.done();
                                        return true;
                                      });
    return httplib::Server::HandlerResponse::Handled;
  }
};

FakeServer::FakeServer() : impl_(std::make_unique<Impl>()) {
  impl_->server.new_task_queue = [impl = impl_.get()] {
    return new ConnectionThreads(impl->connections);
  };
  // A kept connection holds a worker while it waits; clients that reuse one
  // for many requests must not be cut off after a few.
  impl_->server.set_keep_alive_max_count(100000);
  // Replies go out at once: with Nagle's algorithm a kept connection's next
  // small write waited for the client's delayed ACK (about 40 ms a turn).
  impl_->server.set_tcp_nodelay(true);
  // One catch-all route per method: requests reach Serve with their body read,
  // and Serve does its own exact or prefix matching.
  auto serve = [impl = impl_.get()](const httplib::Request& req, httplib::Response& res) {
    impl->Serve(req, res);
  };
  impl_->server.Get(".*", serve);
  impl_->server.Post(".*", serve);
  impl_->server.Put(".*", serve);
  impl_->server.Patch(".*", serve);
  impl_->server.Delete(".*", serve);
  impl_->server.Options(".*", serve);
}

FakeServer::~FakeServer() { Stop(); }

bool FakeServer::Start(int port) {
  if (port == 0) {
    port_ = impl_->server.bind_to_any_port("127.0.0.1");
    if (port_ <= 0) return false;
  } else {
    if (!impl_->server.bind_to_port("127.0.0.1", port)) return false;
    port_ = port;
  }
  impl_->thread = std::thread([this] { impl_->server.listen_after_bind(); });
  // Stop() only reaches a server that is already listening.
  for (int i = 0; i < 5000 && !impl_->server.is_running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

void FakeServer::Stop() {
  {
    std::lock_guard l(impl_->stop_mu);
    impl_->stopping = true;
  }
  impl_->stop_cv.notify_all();
  impl_->server.stop();
  // Once only: after the listener is gone its port may become another socket's.
  if (port_ > 0 && !impl_->accepted_closed.exchange(true)) ShutdownAccepted(port_);
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string FakeServer::URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

void FakeServer::Handle(std::string method, std::string path, Handler handler) {
  Route r;
  r.method = std::move(method);
  if (!path.empty() && path.back() == '*') {
    path.pop_back();
    r.prefix = true;
  }
  r.path = std::move(path);
  r.handler = std::move(handler);
  std::lock_guard l(impl_->mu);
  impl_->routes.push_back(std::move(r));
}

std::vector<Request> FakeServer::Requests() const {
  std::lock_guard l(impl_->mu);
  return impl_->requests;
}

std::vector<Request> FakeServer::RequestsTo(std::string_view path) const {
  std::lock_guard l(impl_->mu);
  std::vector<Request> out;
  for (const auto& r : impl_->requests) {
    if (r.path == path) out.push_back(r);
  }
  return out;
}

int FakeServer::Connections() const { return impl_->connections.load(); }

void FakeServer::ClearRequests() {
  std::lock_guard l(impl_->mu);
  impl_->requests.clear();
}

}  // namespace ardun::fakes
