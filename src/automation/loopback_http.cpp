/*
 * Serves HTTP/1.0 and 1.1 on the loopback address with one reader thread and a set of workers. The
 * reader polls the listening socket, a wake-up descriptor and the connections whose request is
 * still coming; a complete request goes into a queue, from which a worker takes it, runs the
 * handler, sends the answer and closes. Each connection carries one request. Its descriptor has
 * one owner at a time, first the reader, then the queue, then a worker, and the owner closes it.
 * Start works once per object, because Stop leaves it marked as stopping.
 */
#include "automation/loopback_http.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <list>
#include <mutex>
#include <optional>
#include <set>
#include <thread>

#include "base/text.h"

namespace ardun::automation {

namespace {

using HttpSteady = std::chrono::steady_clock;

// The longest request line (method, target and version).
constexpr size_t kHttpMaxRequestLine = 8192;
// The longest chunk-size line of a chunked body.
constexpr size_t kHttpMaxChunkLine = 1024;

std::string_view HttpReason(int status) {
  switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Content Too Large";
    case 414: return "URI Too Long";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    // A handler may set a status not listed here; the filler word keeps the status line well
    // formed.
    default: return "Status";
  }
}

int HttpHexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// An escape that is cut short or not hexadecimal is kept as it stands, so "%4" and "%zz" come out
// unchanged. Decoded bytes bypass the plus rule: with `plus_is_space`, "a+b%2B" becomes "a b+".
std::string HttpDecode(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%' && i + 2 < s.size()) {
      int hi = HttpHexDigit(s[i + 1]);
      int lo = HttpHexDigit(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plus_is_space && c == '+' ? ' ' : c);
  }
  return out;
}

// Splits before decoding, so an escaped "&" or "=" stays inside its key or value. Empty parts are
// skipped and a part without "=" gets an empty value: "a=1&&b" yields a=1 and b="". Repeated keys
// are all kept, in order.
void HttpParseQuery(std::string_view q, std::vector<std::pair<std::string, std::string>>& out) {
  while (!q.empty()) {
    size_t amp = q.find('&');
    std::string_view part = q.substr(0, amp);
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    if (part.empty()) continue;
    size_t eq = part.find('=');
    std::string_view key = part.substr(0, eq);
    std::string_view value = eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1);
    out.emplace_back(HttpDecode(key, true), HttpDecode(value, true));
  }
}

std::string_view HttpTrim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Parses a head (request line and header fields, without the blank line that
// ends it) into `req`: 0 when well formed, else the status to answer.
int HttpParseHead(std::string_view head, size_t max_head, HttpRequest& req) {
  size_t eol = head.find("\r\n");
  std::string_view line = head.substr(0, eol);
  std::string_view fields = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
  if (line.size() > kHttpMaxRequestLine) return 414;
  if (fields.size() > max_head) return 431;
  size_t sp1 = line.find(' ');
  // Taking the last space leaves any extra one inside the target, where the character check below
  // refuses it: "GET /a b HTTP/1.1" gives the target "/a b" and a 400.
  size_t sp2 = line.rfind(' ');
  if (sp1 == std::string_view::npos || sp2 == sp1) return 400;
  std::string_view method = line.substr(0, sp1);
  std::string_view target = line.substr(sp1 + 1, sp2 - sp1 - 1);
  std::string_view version = line.substr(sp2 + 1);
  if (method.empty() || target.empty() || target.front() != '/' ||
      (version != "HTTP/1.1" && version != "HTTP/1.0")) {
    return 400;
  }
  for (char c : method) {
    if (c < 'A' || c > 'Z') return 400;
  }
  for (char c : target) {
    // The cast keeps bytes from 0x80 up from counting as negative and being refused with the
    // control characters.
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return 400;
  }
  req.method = std::string(method);
  size_t qm = target.find('?');
  // The query is cut off first, so an escaped "?" stays part of the path. A plus is literal here,
  // unlike in the query.
  req.path = HttpDecode(target.substr(0, qm), false);
  if (qm != std::string_view::npos) HttpParseQuery(target.substr(qm + 1), req.params);
  while (!fields.empty()) {
    size_t end = fields.find("\r\n");
    std::string_view f = fields.substr(0, end);
    fields = end == std::string_view::npos ? std::string_view() : fields.substr(end + 2);
    if (f.empty() || f.front() == ' ' || f.front() == '\t') return 400;  // folded lines
    size_t colon = f.find(':');
    if (colon == std::string_view::npos || colon == 0) return 400;
    std::string_view name = f.substr(0, colon);
    // A space before the colon is refused and not trimmed, since two readers could otherwise
    // disagree on which field it is.
    if (name.find_first_of(" \t") != std::string_view::npos) return 400;
    req.headers.emplace_back(std::string(name), std::string(HttpTrim(f.substr(colon + 1))));
  }
  return 0;
}

// Decodes the chunked body at the start of `data` into `out`. Returns 0 with
// `done` false while more bytes are needed, 0 with `done` true once the last
// chunk and the trailer have arrived, else the status to answer.
int HttpDecodeChunked(std::string_view data, size_t max_body, std::string& out, bool& done,
                      bool& too_large) {
  // The caller passes the whole body received so far each time, so decoding starts over and output
  // from the last attempt has to go.
  out.clear();
  done = false;
  size_t pos = 0;
  for (;;) {
    size_t eol = data.find("\r\n", pos);
    // A size line that has not ended may still be coming, but only up to the line limit; beyond
    // that it is malformed.
    if (eol == std::string_view::npos) return data.size() - pos > kHttpMaxChunkLine ? 400 : 0;
    std::string_view line = data.substr(pos, eol - pos);
    // Drops chunk extensions: "1a;x=1" leaves "1a", a chunk of 26 bytes.
    line = line.substr(0, line.find(';'));
    line = HttpTrim(line);
    uint64_t size = 0;
    auto [p, ec] = std::from_chars(line.data(), line.data() + line.size(), size, 16);
    // The number must fill the whole line. Stray characters, an empty line and a value too large
    // for 64 bits all end here.
    if (line.empty() || ec != std::errc() || p != line.data() + line.size()) return 400;
    pos = eol + 2;
    if (size == 0) {
      // Trailer fields, then the blank line.
      for (;;) {
        size_t end = data.find("\r\n", pos);
        if (end == std::string_view::npos) return data.size() - pos > kHttpMaxChunkLine ? 400 : 0;
        // An empty line ends the trailer. Fields before it are passed over and do not reach the
        // request's headers.
        if (end == pos) {
          done = true;
          return 0;
        }
        pos = end + 2;
      }
    }
    // Testing `size` alone first keeps the sum from wrapping round on a huge value. With a limit
    // of 10 and 8 bytes decoded, a chunk of 3 is too much.
    if (size > max_body || out.size() + size > max_body) {
      too_large = true;
      return 413;
    }
    // The chunk counts as arrived only with the line end after its data, hence the 2.
    if (data.size() - pos < size + 2) return 0;
    if (data.substr(pos + size, 2) != "\r\n") return 400;
    out.append(data.substr(pos, size));
    pos += size + 2;
  }
}

// Sends all of `text` on non-blocking `fd` before `deadline`; false when the
// peer failed or the time ran out.
bool HttpSendAll(int fd, std::string_view text, HttpSteady::time_point deadline) {
  while (!text.empty()) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; otherwise SIGPIPE
    // could end the process.
    ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      text.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - HttpSteady::now());
    if (left.count() <= 0) return false;
    pollfd p{fd, POLLOUT, 0};
    // The added millisecond makes up for the rounding down above. A poll that times out is no
    // failure here: the loop tries to send once more and then finds the deadline passed.
    if (::poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count() + 1, 60000))) < 0 &&
        errno != EINTR) {
      return false;
    }
  }
  return true;
}

// Without line breaks a name or value cannot end its own line and begin another header or the
// body.
std::string HttpCleanHeader(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != '\r' && c != '\n') out.push_back(c);
  }
  return out;
}

std::string HttpRender(const HttpResponse& res) {
  std::string out = "HTTP/1.1 " + std::to_string(res.status) + " " +
                    std::string(HttpReason(res.status)) + "\r\n";
  out += "Content-Type: " + HttpCleanHeader(res.content_type) + "\r\n";
  // The length is taken from the body itself, so it matches the bytes sent after the blank line.
  out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
  out += "Connection: close\r\n";
  for (const auto& [k, v] : res.headers) {
    out += HttpCleanHeader(k) + ": " + HttpCleanHeader(v) + "\r\n";
  }
  out += "\r\n";
  out += res.body;
  return out;
}

HttpResponse HttpPlain(int status, std::string_view text) {
  HttpResponse r;
  r.status = status;
  r.body = std::string(text) + "\n";
  return r;
}

// One connection whose request is still coming.
struct HttpWaiting {
  int fd = -1;
  // Both the head limit and the request limit count from this moment. Bytes arriving slowly do not
  // extend either of them.
  HttpSteady::time_point opened;
  std::string buf;
  size_t head_end = 0;  // bytes of the head with its blank line; 0 while it is coming
  HttpRequest req;
  bool chunked = false;
  size_t length = 0;  // the announced body length
};

// A complete request waiting for a worker.
struct HttpReady {
  int fd = -1;
  HttpSteady::time_point opened;
  HttpRequest req;
};

}  // namespace

// Compares names ignoring case and returns the first match. A missing header and an empty one look
// the same to the caller.
std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : headers) {
    if (text::EqualFold(k, name)) return v;
  }
  return "";
}

// Parameter names are compared exactly, unlike header names; the first of several equal ones wins.
std::string HttpRequest::Param(std::string_view name) const {
  for (const auto& [k, v] : params) {
    if (k == name) return v;
  }
  return "";
}

struct LoopbackHttp::Impl {
  LoopbackHttpLimits limits;
  HttpHandler handler;

  // Start sets both descriptors before it creates the threads and Stop resets them after joining,
  // which is why the threads read them without the lock.
  int listen_fd = -1;
  int wake_fd = -1;
  std::thread reader;
  std::vector<std::thread> workers;

  std::mutex mu;  // guards everything below
  std::condition_variable cv;
  bool started = false;
  bool stopping = false;
  std::deque<HttpReady> ready;
  std::set<int> answering;  // sockets a worker is answering on

  // The reader's own: connections whose request is still coming.
  std::list<HttpWaiting> waiting;

  void readLoop();
  void workLoop();
  // Reads what `c` has; false when the connection is done with (answered,
  // handed to a worker or closed).
  bool take(HttpWaiting& c);
  // Looks at what `c` holds: 0 while more is needed, -1 once handed to a
  // worker, else the status to answer.
  int progress(HttpWaiting& c);
  // Answers `status` and closes, without waiting on the client. What it sent
  // that nobody read would turn the close into a reset, so it is taken first.
  void refuse(int fd, int status, std::string_view text) {
    (void)HttpSendAll(fd, HttpRender(HttpPlain(status, text)),
                      HttpSteady::now() + std::chrono::milliseconds(200));
    ::shutdown(fd, SHUT_WR);
    // At most 64 reads of 4 KiB, 256 KiB in all, so a client that keeps sending cannot hold up the
    // reader thread, which serves all the waiting connections.
    char sink[4096];
    for (int i = 0; i < 64 && ::recv(fd, sink, sizeof sink, MSG_DONTWAIT) > 0; ++i) {
    }
    ::close(fd);
  }
  void serve(HttpReady r);
};

LoopbackHttp::LoopbackHttp(LoopbackHttpLimits limits, HttpHandler handler)
    : impl_(std::make_unique<Impl>()) {
  impl_->limits = limits;
  // With no worker, requests would queue up and no one would answer them.
  if (impl_->limits.workers == 0) impl_->limits.workers = 1;
  // With a limit of 0 the reader would make room by dropping the first entry of an empty list.
  if (impl_->limits.max_waiting == 0) impl_->limits.max_waiting = 1;
  impl_->handler = std::move(handler);
}

LoopbackHttp::~LoopbackHttp() { Stop(); }

Result<int> LoopbackHttp::Start(int port) {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    // `stopping` is not cleared after a stop, so this refuses a restart as well as a second start.
    if (m.started || m.stopping) return Error("already started");
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error("cannot open a socket");
  int yes = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  // getsockname reads the address back, so port 0, which lets the system choose, still yields the
  // real port for the return value.
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 128) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    ::close(fd);
    return Error("cannot listen on 127.0.0.1:" + std::to_string(port));
  }
  m.wake_fd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
  if (m.wake_fd < 0) {
    ::close(fd);
    return Error("cannot make an event descriptor");
  }
  m.listen_fd = fd;
  {
    std::lock_guard lock(m.mu);
    m.started = true;
  }
  // Threads start last, when nothing can fail any more except creating them and both descriptors
  // are in place.
  m.reader = std::thread([&m] { m.readLoop(); });
  for (size_t i = 0; i < m.limits.workers; ++i) m.workers.emplace_back([&m] { m.workLoop(); });
  return static_cast<int>(ntohs(addr.sin_port));
}

void LoopbackHttp::Stop() {
  Impl& m = *impl_;
  {
    std::lock_guard lock(m.mu);
    // Returns at once if the server was not started or another call is already stopping it; that
    // second caller does not wait for the first to finish.
    if (!m.started || m.stopping) return;
    m.stopping = true;
  }
  uint64_t one = 1;
  (void)!::write(m.wake_fd, &one, sizeof one);
  m.cv.notify_all();
  // The reader goes first: it alone adds to the queue, so after this join no new request can
  // appear.
  if (m.reader.joinable()) m.reader.join();
  {
    // Answers being written get the grace; then their connections are cut,
    // which ends a write to a client that does not read.
    std::unique_lock lock(m.mu);
    if (!m.cv.wait_for(lock, m.limits.stop, [&] { return m.answering.empty(); })) {
      // Shut down but not closed, because the worker still owns the descriptor and closes it
      // itself. Closing here could free the number for reuse while the worker is writing to it.
      for (int fd : m.answering) ::shutdown(fd, SHUT_RDWR);
    }
  }
  // Cutting a connection ends a blocked send but not a running handler, so this waits until each
  // handler returns.
  for (auto& t : m.workers) t.join();
  m.workers.clear();
  // Requests that no worker took are closed without an answer. The threads are gone, so the queue
  // needs no lock.
  for (HttpReady& r : m.ready) ::close(r.fd);
  m.ready.clear();
  ::close(m.listen_fd);
  ::close(m.wake_fd);
  m.listen_fd = m.wake_fd = -1;
}

void LoopbackHttp::Impl::readLoop() {
  std::vector<pollfd> fds;
  std::vector<std::list<HttpWaiting>::iterator> at;
  for (;;) {
    fds.clear();
    at.clear();
    // Slots 0 and 1 are fixed, so the connection in slot i belongs to at[i - 2].
    fds.push_back({wake_fd, POLLIN, 0});
    fds.push_back({listen_fd, POLLIN, 0});
    auto now = HttpSteady::now();
    std::optional<HttpSteady::time_point> next;
    for (auto it = waiting.begin(); it != waiting.end(); ++it) {
      fds.push_back({it->fd, POLLIN, 0});
      at.push_back(it);
      auto due = it->opened + (it->head_end == 0 ? limits.head : limits.request);
      if (!next || due < *next) next = due;
    }
    int timeout = -1;
    if (next) {
      // Rounded up by one so that poll does not wake just before the deadline and spin. With no
      // connection waiting, the timeout stays at -1 and poll sleeps until something happens.
      auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(*next - now).count() + 1;
      timeout = static_cast<int>(std::clamp<int64_t>(ms, 0, 60000));
    }
    if (::poll(fds.data(), fds.size(), timeout) < 0 && errno != EINTR) break;
    {
      std::lock_guard lock(mu);
      if (stopping) break;
    }
    for (size_t i = 2; i < fds.size(); ++i) {
      if (fds[i].revents == 0) continue;
      // Erasing from a list leaves the other iterators in `at` valid, so the loop can go on.
      if (!take(*at[i - 2])) waiting.erase(at[i - 2]);
    }
    // Accepting comes after the reads because making room may drop a connection that `at` still
    // points to; by now those iterators are no longer used.
    if (fds[1].revents != 0) {
      for (;;) {
        int fd = ::accept4(listen_fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
        if (fd < 0) break;
        if (waiting.size() >= limits.max_waiting) {
          // The connection that has waited longest makes room: a flood of
          // idle connections cannot keep a new caller out.
          ::close(waiting.front().fd);
          waiting.pop_front();
        }
        waiting.push_back(HttpWaiting{fd, HttpSteady::now(), {}, 0, {}, false, 0});
      }
    }
    // Read again, since the reads and refusals above may have taken time.
    now = HttpSteady::now();
    for (auto it = waiting.begin(); it != waiting.end();) {
      auto due = it->opened + (it->head_end == 0 ? limits.head : limits.request);
      if (now >= due) {
        refuse(it->fd, 408, "the request took too long");
        it = waiting.erase(it);
      } else {
        ++it;
      }
    }
  }
  // Connections left over at shutdown are closed without an answer.
  for (HttpWaiting& c : waiting) ::close(c.fd);
  waiting.clear();
}

bool LoopbackHttp::Impl::take(HttpWaiting& c) {
  char buf[16384];
  for (;;) {
    ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    // Everything available has been read and the request is still incomplete, so the connection
    // stays with the reader.
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return true;
    // Besides errors this covers a client that closes its side before the request is complete; it
    // gets no answer.
    if (n <= 0) {
      ::close(c.fd);
      return false;
    }
    c.buf.append(buf, static_cast<size_t>(n));
    int st = progress(c);
    // The descriptor now belongs to a worker, which may already have closed it, so `c.fd` must not
    // be touched after this.
    if (st == -1) return false;
    if (st > 0) {
      std::string_view text = st == 400   ? "bad request"
                              : st == 413 ? "body too large"
                              : st == 414 ? "request line too long"
                              : st == 431 ? "request headers too large"
                                          : "not supported";
      refuse(c.fd, st, text);
      return false;
    }
  }
}

// Runs after each read on everything received so far. The head is parsed once, and a nonzero
// `head_end` marks that as done; the body check is repeated until it is complete.
int LoopbackHttp::Impl::progress(HttpWaiting& c) {
  if (c.head_end == 0) {
    size_t end = c.buf.find("\r\n\r\n");
    if (end == std::string::npos) {
      size_t first = c.buf.find("\r\n");
      // Tells an endless request line, 414, from too many header fields, 431, while the end of the
      // head has not been seen.
      if (first == std::string::npos && c.buf.size() > kHttpMaxRequestLine) return 414;
      if (c.buf.size() > kHttpMaxRequestLine + limits.max_head + 4) return 431;
      return 0;
    }
    if (int st = HttpParseHead(std::string_view(c.buf).substr(0, end), limits.max_head, c.req)) {
      return st;
    }
    c.head_end = end + 4;
    const std::string te = c.req.Header("Transfer-Encoding");
    const std::string cl = c.req.Header("Content-Length");
    if (!te.empty()) {
      if (!text::EqualFold(te, "chunked") || !cl.empty()) return te.empty() ? 400 : 501;
      c.chunked = true;
    } else if (!cl.empty()) {
      uint64_t n = 0;
      auto [p, ec] = std::from_chars(cl.data(), cl.data() + cl.size(), n);
      // The whole value must be a decimal number: "12a", "+5" and a number beyond 64 bits are all
      // refused.
      if (ec != std::errc() || p != cl.data() + cl.size()) return 400;
      if (n > limits.max_body) {
        // Not read: the handler answers from the head alone.
        c.req.body_too_large = true;
        // A length of 0 makes the request complete right away, so it goes to the handler with an
        // empty body and the flag set.
        c.length = 0;
      } else {
        c.length = static_cast<size_t>(n);
      }
    }
  }
  // The view is made anew on each call, because appending to the buffer can move its bytes.
  std::string_view body = std::string_view(c.buf).substr(c.head_end);
  if (c.chunked) {
    bool done = false;
    bool too_large = false;
    int st = HttpDecodeChunked(body, limits.max_body, c.req.body, done, too_large);
    // Tested before `st`, which is 413 in this case. An oversized chunked body thus goes to the
    // handler with the flag set, just as an oversized announced length does.
    if (too_large) {
      c.req.body.clear();
      c.req.body_too_large = true;
    } else if (st != 0) {
      return st;
    } else if (!done) {
      return 0;
    }
  } else {
    // Without a length or chunked coding `length` is 0, so the request is complete as soon as its
    // head is.
    if (body.size() < c.length) return 0;
    // Bytes beyond the announced length are ignored, since a connection carries a single request.
    c.req.body.assign(body.substr(0, c.length));
  }
  HttpReady r{c.fd, c.opened, std::move(c.req)};
  {
    std::lock_guard lock(mu);
    ready.push_back(std::move(r));
  }
  cv.notify_one();
  return -1;
}

void LoopbackHttp::Impl::workLoop() {
  for (;;) {
    HttpReady r;
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return stopping || !ready.empty(); });
      // Stopping comes before queued work; what remains in the queue is closed by Stop.
      if (stopping) return;
      r = std::move(ready.front());
      ready.pop_front();
      // Done under the same lock as the removal from the queue, so Stop finds each descriptor
      // either queued or being answered.
      answering.insert(r.fd);
    }
    serve(std::move(r));
  }
}

void LoopbackHttp::Impl::serve(HttpReady r) {
  HttpResponse res;
  try {
    handler(r.req, res);
  } catch (...) {
    // An exception leaving the thread would end the process. The whole response is replaced, so
    // nothing half filled in by the handler is sent.
    res = HttpPlain(500, "internal error");
  }
  // A request that came at the last moment still gets a moment to be answered.
  auto deadline = std::max(r.opened + limits.request,
                           HttpSteady::now() + std::chrono::milliseconds(2000));
  bool sent = HttpSendAll(r.fd, HttpRender(res), deadline);
  if (sent && r.req.body_too_large) {
    // The unread body would turn the close into a reset that can destroy the
    // answer before the client reads it: end our side, take what still comes
    // for a moment, then close.
    ::shutdown(r.fd, SHUT_WR);
    auto until = HttpSteady::now() + std::chrono::milliseconds(500);
    char sink[16384];
    for (;;) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - HttpSteady::now());
      if (left.count() <= 0) break;
      pollfd p{r.fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      ssize_t n = ::recv(r.fd, sink, sizeof sink, 0);
      // Ends when the client has closed or the connection failed; an interrupted or empty read
      // goes round again until the half second is over.
      if (n <= 0 && !(n < 0 && (errno == EINTR || errno == EAGAIN))) break;
    }
  }
  {
    std::lock_guard lock(mu);
    // Removal and close share one lock, so Stop cannot shut down a number that has been closed and
    // given to another connection.
    answering.erase(r.fd);
    ::close(r.fd);
  }
  // Workers and Stop wait on the same condition variable, so waking just one thread could reach a
  // worker and leave Stop waiting out its grace.
  cv.notify_all();
}

}  // namespace ardun::automation
