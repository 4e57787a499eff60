/*
 * Does the HTTP work of the providers on top of libcurl. It has no thread of its own: the network
 * moves while a caller waits for headers or reads a body. Requests go through Exchange, which
 * calls Start for each hop of a redirect chain, steps the transfer until the headers are in and
 * hands out a Response whose reads step it further. Transfers borrow a multi handle from one
 * process-wide Client and give it back at their end, which is how connections are reused. The
 * later parts split bodies into lines and events, build errors from replies and parse JSON.
 */
#include "providers/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <span>

#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "providers/json_fields.h"
#include "security/redact.h"

namespace ardun::providers {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Two redirects are followed and the third fails, since Exchange compares its counter before
// raising it.
constexpr int kMaxRedirects = 2;
constexpr long kConnectTimeoutSec = 15;
constexpr long kKeepAliveSec = 30;
constexpr long kIdleConnSec = 90;
// Runs from the start of a hop to the end of its headers. The body is not covered, so a slow
// stream is not cut off by it.
constexpr auto kHeaderTimeout = std::chrono::seconds(120);
// Serves twice: as the amount read from a refused reply and as the amount an error keeps.
constexpr size_t kErrorBodyLimit = 8192;
constexpr size_t kJSONLimit = 32u << 20;
constexpr size_t kMessageLimit = 400;
constexpr size_t kIdleMultiLimit = 50;
constexpr size_t kKeptBufferBytes = 1u << 20;
// The longest single wait in Step. A reader looks at its context again at least this often while
// nothing arrives.
constexpr int kPollMillis = 100;
constexpr int kMaxJSONDepth = 256;
// What is read of a body that its reader left unfinished, so that the
// connection can be kept: servers end a stream's body a moment after its end
// marker.
constexpr size_t kDrainBytes = 64u << 10;
constexpr auto kDrainTime = std::chrono::seconds(1);

// ---- the process-wide client ----

// Connections are cached per multi handle, so finished multi handles are kept
// for the next request instead of one shared connection cache (libcurl's
// shared connection cache is not safe across threads). DNS answers and TLS
// sessions are shared through a CURLSH with real locks.
class Client {
 public:
  // Runs once, through the static in HTTPClient. curl_global_init has to precede the other libcurl
  // calls, and the lock callbacks must be in place before a handle uses the share.
  Client() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Client::Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Client::Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  CURLSH* share() const { return share_; }

  // A multi handle with its connection cache, and the body buffer its last
  // transfer grew (kept so that the next reply on the same connection does
  // not grow one again).
  struct Slot {
    CURLM* multi = nullptr;
    std::string buf;
  };

  // Takes the handle that was returned last: its connections have been idle for the shortest time
  // and are the likeliest to be still open. The caller owns the slot until GiveMulti, so a multi
  // handle serves one transfer at a time and needs no lock.
  Slot TakeMulti() {
    {
      std::lock_guard l(mu_);
      if (!idle_.empty()) {
        Slot s = std::move(idle_.back());
        idle_.pop_back();
        return s;
      }
    }
    Slot s;
    s.multi = curl_multi_init();
    curl_multi_setopt(s.multi, CURLMOPT_MAXCONNECTS, 16L);
    curl_multi_setopt(s.multi, CURLMOPT_MAX_HOST_CONNECTIONS, 16L);
    return s;
  }

  // Takes a slot back; its easy handle must have been removed before. clear() keeps the capacity
  // for the next reply, but a buffer above 1 MiB is freed, so that one huge reply does not stay in
  // memory with an idle slot.
  void GiveMulti(Slot s) {
    s.buf.clear();
    if (s.buf.capacity() > kKeptBufferBytes) s.buf = std::string();
    {
      std::lock_guard l(mu_);
      if (idle_.size() < kIdleMultiLimit) {
        idle_.push_back(std::move(s));
        return;
      }
    }
    // Reached when 50 slots are idle already. It runs outside the lock, because closing
    // connections can take time and other requests should not wait for it.
    curl_multi_cleanup(s.multi);
  }

 private:
  // libcurl names the kind of data it is about to touch, and each kind has its own mutex, so a DNS
  // lookup does not wait for a TLS session. Shared and single access take the same exclusive lock.
  // The modulo keeps the index inside the array.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Client*>(self)->locks_[static_cast<size_t>(data) % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Client*>(self)->locks_[static_cast<size_t>(data) % kLocks].unlock();
  }

  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> locks_;
  std::mutex mu_;           // guards idle_
  std::vector<Slot> idle_;  // multi handles with their connection caches
};

Client& HTTPClient() {
  // C++ makes the initialisation of a local static thread-safe. As the client is not destroyed, a
  // transfer that ends during program shutdown still finds it.
  static Client* client = new Client();  // lives for the whole process
  return *client;
}

// ---- URLs ----

struct URLParts {
  std::string scheme;
  std::string host;
  std::string port;
  std::string Origin() const { return scheme + "://" + host + ":" + port; }
};

// Splits the URL with libcurl's own parser, so the host judged here is the host that the transfer
// will address. Scheme and host are lower-cased because Origin() strings are compared byte by
// byte.
Result<URLParts> ParseURL(std::string_view url) {
  CURLU* u = curl_url();
  std::string s(url);
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, s.c_str(), 0);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(u);
    return Error("parse \"" + security::RedactSecrets(url) + "\": " + curl_url_strerror(rc));
  }
  URLParts parts;
  // A part that the URL lacks leaves its string empty. curl_free accepts the null pointer that
  // remains in that case.
  auto get = [&](CURLUPart part, std::string& out, unsigned flags) {
    char* v = nullptr;
    if (curl_url_get(u, part, &v, flags) == CURLUE_OK && v) out = v;
    curl_free(v);
  };
  get(CURLUPART_SCHEME, parts.scheme, 0);
  get(CURLUPART_HOST, parts.host, 0);
  get(CURLUPART_PORT, parts.port, CURLU_DEFAULT_PORT);
  curl_url_cleanup(u);
  parts.scheme = text::AsciiLower(parts.scheme);
  parts.host = text::AsciiLower(parts.host);
  if (parts.scheme != "http" && parts.scheme != "https") {
    return Error("unsupported protocol scheme \"" + parts.scheme + "\"");
  }
  if (parts.host.empty()) return Error("http: no Host in request URL");
  return parts;
}

// The method is written into the request line as it stands, so a space or line break in it would
// change the request.
bool ValidMethod(std::string_view m) {
  if (m.empty()) return false;
  for (char c : m) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c))) {
      return false;
    }
  }
  return true;
}

// The headers that may follow a redirect to another origin. Any other header
// may carry a credential, including ones a user names freely (a connector's
// own key header), so those stay with the origin the caller addressed.
bool KeptAcrossOrigins(std::string_view name) {
  for (std::string_view kept :
       {"Accept", "Accept-Encoding", "Accept-Language", "Content-Type", "Content-Length",
        "User-Agent", "Cache-Control", "X-Title", "HTTP-Referer", "anthropic-version"}) {
    if (text::EqualFold(name, kept)) return true;
  }
  return false;
}

// "Post" from "POST", as transport errors name the method.
std::string MethodWord(std::string_view method) {
  std::string m = text::AsciiLower(method);
  if (!m.empty()) m[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(m[0])));
  return m;
}

// Lets a cancelled Context wake the multi handle that waits on the network,
// and records the cancellation where the reader can see it without a lock.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;  // guarded by mu; cleared before the handle goes away
  std::atomic<bool> canceled{false};
};

}  // namespace

// ---- one transfer ----

struct Response::Transfer {
  explicit Transfer(Context c) : ctx(std::move(c)) {}
  // A copy, so that the transfer does not depend on the lifetime of the caller's Context object.
  Context ctx;
  std::string method;
  std::string url;
  URLParts parts;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  bool added = false;  // easy is on multi
  curl_slist* header_list = nullptr;
  std::shared_ptr<Waker> waker;
  uint64_t cancel_id = 0;
  std::optional<Context::Clock::time_point> deadline;  // the Context's, fixed at creation
  std::shared_ptr<ByteReader> upload;
  bool upload_failed = false;

  int status = 0;
  // Set once the headers of a final reply are complete. Exchange waits for this flag, and the
  // destructor drains a body only when it is set.
  bool headers_done = false;
  std::vector<std::pair<std::string, std::string>> resp_headers;
  std::string buf;  // body bytes received and not yet read
  // Bytes before this offset have been handed out. When it equals buf.size(), nothing is left to
  // read.
  size_t buf_off = 0;
  bool done = false;
  CURLcode result = CURLE_OK;
  // libcurl keeps a pointer to this array, and its callbacks keep one to the Transfer itself, so
  // the object must stay at its address. It is passed around in a unique_ptr for that reason.
  char errbuf[CURL_ERROR_SIZE] = {};

  // The order matters. Draining needs the handles still working; the waker is cleared before the
  // multi handle goes to another request, so a late cancellation cannot wake that one; the easy
  // handle leaves the multi handle before GiveMulti. The header list is freed last, as the easy
  // handle refers to it.
  ~Transfer() {
    if (added && headers_done && !done && !Canceled()) Drain();
    if (waker) {
      // The cancel callback holds this lock while it wakes the handle, so after this block it can
      // no longer be using it.
      std::lock_guard l(waker->mu);
      waker->multi = nullptr;
    }
    if (cancel_id) ctx.RemoveOnCancel(cancel_id);
    if (easy) {
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
    }
    if (multi) HTTPClient().GiveMulti({multi, std::move(buf)});
    curl_slist_free_all(header_list);
  }

  // Called for one header line at a time. A status line opens a new block and drops what an
  // earlier one left. The empty line ends a block, but counts as the end of the headers just from
  // status 200 on: after "HTTP/1.1 100 Continue" the wait goes on for the real reply.
  static size_t OnHeader(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      t->resp_headers.clear();
      t->headers_done = false;
      size_t sp = line.find(' ');
      // Reads the three characters after the first space, so "HTTP/1.1 404 Not Found" and "HTTP/2
      // 404" both give 404.
      t->status =
          sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    } else if (line.empty()) {
      if (t->status >= 200) t->headers_done = true;
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      t->resp_headers.emplace_back(std::string(line.substr(0, colon)),
                                   std::string(text::TrimSpace(line.substr(colon + 1))));
    }
    // libcurl treats another count than the one it passed in as a failure and aborts the transfer.
    return size * n;
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    t->headers_done = true;
    // When everything has been read, the buffer starts over and keeps its capacity; otherwise the
    // new bytes go behind the unread ones. Either way a view handed out by ReadView may stop being
    // valid here.
    if (t->buf_off == t->buf.size()) {
      t->buf.clear();
      t->buf_off = 0;
    }
    t->buf.append(data, size * n);
    return size * n;
  }

  // Fills libcurl's buffer from the caller's reader; a count of 0 ends the body. A failed read
  // aborts the transfer, and the flag lets TransportError name the cause.
  static size_t OnUpload(char* dest, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    auto got = t->upload->Read(dest, size * n);
    if (!got) {
      t->upload_failed = true;
      return CURL_READFUNC_ABORT;
    }
    return *got;
  }

  // libcurl calls this while a transfer is running, and a result other than 0 aborts it, so a
  // cancellation takes effect inside curl_multi_perform too.
  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(self)->Canceled() ? 1 : 0;
  }

  // ctx.Done() without the context's lock (the OnCancel callback sets the flag).
  bool Canceled() const {
    if (waker && waker->canceled.load(std::memory_order_relaxed)) return true;
    return deadline && Context::Clock::now() >= *deadline;
  }
  Status CtxErr() const {
    // Cancellation is looked at first, so a context that was cancelled and has also passed its
    // deadline reports the cancellation.
    if (waker && waker->canceled.load(std::memory_order_relaxed)) return Error::Canceled();
    if (deadline && Context::Clock::now() >= *deadline) return Error::DeadlineExceeded();
    return Ok();
  }

  // Reads and drops the rest of the body, bounded in bytes and time, so that
  // libcurl sees the transfer complete and keeps the connection.
  void Drain() {
    const auto until = SteadyClock::now() + kDrainTime;
    size_t dropped = 0;
    // Unread bytes count as dropped before the next Step replaces them. The limits are checked
    // between steps, so the last step may go beyond 64 KiB by what it received.
    while (!done && dropped <= kDrainBytes && !Canceled() && SteadyClock::now() < until) {
      dropped += buf.size() - buf_off;
      buf.clear();
      buf_off = 0;
      Step();
    }
  }

  // Runs the network for one round: whatever is ready is processed, then waits
  // up to kPollMillis (or until the Context is cancelled) when nothing came.
  void Step() {
    int running = 0;
    size_t before = buf.size();
    bool had_headers = headers_done;
    curl_multi_perform(multi, &running);
    Collect();
    if (done || buf.size() != before || headers_done != had_headers) return;
    int ms = kPollMillis;
    if (auto d = ctx.Deadline()) {
      // The cast to milliseconds cuts off the fraction, so 1 is added: with 40.6 ms left the wait
      // is 41 ms and does not end just short of the deadline. The clamp turns a deadline already
      // passed into a wait of 0.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Context::Clock::now());
      ms = static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, kPollMillis));
    }
    // Unlike curl_multi_wait, this call can be interrupted by curl_multi_wakeup, which the cancel
    // callback depends on.
    curl_multi_poll(multi, nullptr, 0, ms, nullptr);
    curl_multi_perform(multi, &running);
    Collect();
  }

  // libcurl reports the end of a transfer and its result through this message queue, so it has to
  // be emptied after a perform; otherwise `done` would stay false and readers would go on waiting.
  void Collect() {
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &left)) {
      if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) {
        done = true;
        result = msg->data.result;
      }
    }
  }

  std::string Prefix() const { return MethodWord(method) + " \"" + url + "\": "; }

  // The text of a failure before the response headers arrived.
  Error TransportError() const {
    // The context comes first: when OnProgress aborts a cancelled transfer, libcurl's code says
    // just that a callback stopped it, which would hide the real reason.
    if (ctx.Done()) {
      Error e = ctx.Err().error();
      return e.Wrap(security::RedactSecrets(Prefix()) + "%w");
    }
    std::string detail;
    std::string hostport = parts.host + ":" + parts.port;
    long os_errno = 0;
    curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
    switch (result) {
      case CURLE_COULDNT_RESOLVE_HOST:
        detail = "dial tcp: lookup " + parts.host + ": no such host";
        break;
      case CURLE_COULDNT_RESOLVE_PROXY:
        detail = "proxyconnect tcp: dial tcp: lookup proxy: no such host";
        break;
      case CURLE_COULDNT_CONNECT:
        detail = "dial tcp " + hostport + ": connect: " +
                 (os_errno == ECONNREFUSED || os_errno == 0
                      ? std::string("connection refused")
                      : std::string(std::strerror(static_cast<int>(os_errno))));
        break;
      case CURLE_OPERATION_TIMEDOUT:
        detail = "dial tcp " + hostport + ": i/o timeout";
        break;
      // These codes stand for a connection that broke off in one way or another, and callers get
      // one text for them. ReadError uses the same text for a break inside the body.
      case CURLE_GOT_NOTHING:
      case CURLE_PARTIAL_FILE:
      case CURLE_RECV_ERROR:
      case CURLE_SEND_ERROR:
      case CURLE_HTTP2:
      case CURLE_HTTP2_STREAM:
        detail = "unexpected EOF";
        break;
      case CURLE_SSL_CONNECT_ERROR:
      case CURLE_PEER_FAILED_VERIFICATION:
      case CURLE_SSL_CERTPROBLEM:
      case CURLE_SSL_CIPHER:
      case CURLE_SSL_CACERT_BADFILE:
        detail = std::string("tls: ") + (errbuf[0] ? errbuf : curl_easy_strerror(result));
        break;
      default:
        // An abort by OnUpload arrives as a general callback code and therefore lands in this
        // default branch; the flag tells it apart from other failures.
        if (upload_failed) {
          detail = "reading request body failed";
        } else {
          detail = errbuf[0] ? errbuf : curl_easy_strerror(result);
        }
    }
    return Error(security::RedactSecrets(Prefix() + detail));
  }

  // The text of a failure while the body is read.
  Error ReadError() const {
    // As in TransportError, the context's own error goes before the code its abort left behind. It
    // is returned unwrapped here.
    if (ctx.Done()) return ctx.Err().error();
    switch (result) {
      case CURLE_PARTIAL_FILE:
      case CURLE_RECV_ERROR:
      case CURLE_GOT_NOTHING:
      case CURLE_HTTP2:
      case CURLE_HTTP2_STREAM:
        return Error("unexpected EOF");
      case CURLE_OPERATION_TIMEDOUT:
        return Error("read: i/o timeout");
      default:
        return Error(security::RedactSecrets(std::string("read body: ") +
                                             (errbuf[0] ? errbuf : curl_easy_strerror(result))));
    }
  }
};

namespace {

// Starts one request of a redirect chain.
Result<std::unique_ptr<Response::Transfer>> Start(const Context& ctx, const std::string& method,
                                                  const std::string& url, const URLParts& parts,
                                                  const Headers& headers, const RequestBody& body) {
  // The handles are stored in `t` as soon as they exist, so on an early return its destructor
  // releases what was set up so far.
  Client& client = HTTPClient();
  auto t = std::make_unique<Response::Transfer>(ctx);
  t->method = method;
  t->url = url;
  t->parts = parts;
  Client::Slot slot = client.TakeMulti();
  t->multi = slot.multi;
  // Empty, but with the capacity that the last transfer on this handle grew.
  t->buf = std::move(slot.buf);
  t->easy = curl_easy_init();
  if (!t->easy) return Error("http: cannot create a transfer");
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, client.share());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  // Limits libcurl itself to the two schemes that ParseURL accepts.
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Exchange follows redirects itself, because it decides for each hop which headers and which
  // body go along.
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSec);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepAliveSec);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepAliveSec);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleConnSec);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  // Asks for HTTP/2 over TLS and leaves plain http at HTTP/1.1.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  // Keeps libcurl from using signals for its timeouts, which would not work in a program with
  // several threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Response::Transfer::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Response::Transfer::OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
  // Progress reports are off by default, and without this line OnProgress would not be called.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Response::Transfer::OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, t.get());
  // Proxies come from the environment (libcurl reads http_proxy, HTTPS_PROXY,
  // ALL_PROXY and NO_PROXY itself); it skips upper-case HTTP_PROXY, which the
  // convention honours outside CGI. Loopback is never sent through a proxy.
  if (parts.host == "127.0.0.1" || parts.host == "localhost" || parts.host == "[::1]" ||
      parts.host == "::1") {
    curl_easy_setopt(e, CURLOPT_PROXY, "");
  } else if (parts.scheme == "http" && !std::getenv("http_proxy") &&
             !std::getenv("REQUEST_METHOD")) {
    // REQUEST_METHOD marks a CGI program, where HTTP_PROXY may come from a request's "Proxy"
    // header instead of a setting; the condition above leaves the variable unused there. A
    // lower-case http_proxy takes precedence.
    if (const char* proxy = std::getenv("HTTP_PROXY"); proxy && *proxy) {
      curl_easy_setopt(e, CURLOPT_PROXY, proxy);
    }
  }
  // Servers answer 4xx bodies we want to read; never let curl turn them into errors.
  curl_easy_setopt(e, CURLOPT_FAILONERROR, 0L);

  // The options for posting a body make libcurl choose POST. CURLOPT_CUSTOMREQUEST then changes
  // just the method word, so a PUT or DELETE sends its body in the same way.
  switch (body.kind()) {
    case RequestBody::Kind::kNone:
      if (method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      } else if (method == "HEAD") {
        // Without this option libcurl would wait for a body that a HEAD reply does not have.
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
      } else {
        // An empty body with "Content-Length: 0", so the server does not wait for one.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
        if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
      }
      break;
    case RequestBody::Kind::kRaw:
      // With an explicit size the bytes are not taken as a C string, so a body with a zero byte in
      // it is sent whole.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(body.bytes().size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.bytes().data());
      if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
      break;
    case RequestBody::Kind::kStream:
      // The transfer shares ownership of the reader, since OnUpload goes on reading from it after
      // Start has returned.
      t->upload = body.stream();
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      // -1 means that the length is not known in advance; over HTTP/1.1 the body then goes out in
      // chunks.
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Response::Transfer::OnUpload);
      curl_easy_setopt(e, CURLOPT_READDATA, t.get());
      if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
      break;
  }

  // Final header set: the two defaults, then the caller's entries replacing them.
  std::vector<std::pair<std::string, std::string>> final_headers;
  // Names are compared without regard to case and the later entry wins with its own spelling, so a
  // caller's "user-agent" replaces the default instead of being sent beside it.
  auto set = [&](const std::string& name, const std::string& value) {
    for (auto& [n, v] : final_headers) {
      if (text::EqualFold(n, name)) {
        n = name;
        v = value;
        return;
      }
    }
    final_headers.emplace_back(name, value);
  };
  if (!body.empty()) {
    auto it = headers.find("Content-Type");
    if (it == headers.end() || it->second.empty()) set("Content-Type", "application/json");
  }
  set("User-Agent", "ArdunAI/1.0");
  for (const auto& [n, v] : headers) set(n, v);
  bool has_ct = false;
  for (const auto& [n, v] : final_headers) {
    if (text::EqualFold(n, "Content-Type")) has_ct = true;
    // "Name;" is curl's way of sending a header with an empty value.
    std::string line = v.empty() ? n + ";" : n + ": " + v;
    t->header_list = curl_slist_append(t->header_list, line.c_str());
  }
  // curl would add its own form content type to a body-less POST and an
  // "Expect: 100-continue" pause to large bodies.
  if (!has_ct) t->header_list = curl_slist_append(t->header_list, "Content-Type:");
  t->header_list = curl_slist_append(t->header_list, "Expect:");
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->header_list);

  t->waker = std::make_shared<Waker>();
  t->waker->multi = t->multi;
  // The callback is held by the Context and may run after the transfer is gone; the weak pointer
  // then makes it do nothing. A shared pointer would keep the waker alive for as long as the
  // registration.
  std::weak_ptr<Waker> weak = t->waker;
  if (curl_multi_add_handle(t->multi, e) != CURLM_OK) return Error("http: cannot start a transfer");
  t->added = true;
  t->deadline = ctx.Deadline();
  // The flag is set before the wake-up, so that a reader woken from its poll finds it. The multi
  // pointer is used under the lock because the destructor clears it from another thread.
  t->cancel_id = ctx.OnCancel([weak] {
    if (auto w = weak.lock()) {
      w->canceled.store(true, std::memory_order_relaxed);
      std::lock_guard l(w->mu);
      if (w->multi) curl_multi_wakeup(w->multi);
    }
  });
  return t;
}

// libcurl works out the absolute URL from a relative "Location" even though it does not follow it.
// The string belongs to the easy handle, so it is copied before the transfer ends. The result is
// empty when the reply names no target.
std::string RedirectTarget(CURL* easy) {
  char* loc = nullptr;
  curl_easy_getinfo(easy, CURLINFO_REDIRECT_URL, &loc);
  return loc ? std::string(loc) : std::string();
}

}  // namespace

// ---- RequestBody ----

RequestBody RequestBody::Raw(std::string bytes) {
  RequestBody b;
  b.kind_ = Kind::kRaw;
  b.bytes_ = std::move(bytes);
  return b;
}

RequestBody RequestBody::JSON(const Json& value) { return Raw(json::Dump(value)); }

RequestBody RequestBody::Stream(std::shared_ptr<ByteReader> reader) {
  RequestBody b;
  b.kind_ = Kind::kStream;
  b.stream_ = std::move(reader);
  return b;
}

// ---- Response ----

Response::Response(std::unique_ptr<Transfer> t) : t_(std::move(t)) {}
// Defined here, where Transfer is a complete type, as the unique_ptr needs that to delete it.
Response::~Response() = default;

int Response::status() const { return t_->status; }
const std::string& Response::url() const { return t_->url; }

// The first match wins, and a missing header cannot be told from one with an empty value.
std::string Response::Header(std::string_view name) const {
  for (const auto& [n, v] : t_->resp_headers) {
    if (text::EqualFold(n, name)) return v;
  }
  return "";
}

// Buffered bytes go out before an end or an error is reported, so a broken body still delivers
// what arrived. With n above 0, a result of 0 means the end. The context is checked just before
// more network work, so data already here can be read after a cancellation.
Result<size_t> Response::Read(char* buf, size_t n) {
  Transfer& t = *t_;
  while (true) {
    if (t.buf_off < t.buf.size()) {
      size_t take = std::min(n, t.buf.size() - t.buf_off);
      std::memcpy(buf, t.buf.data() + t.buf_off, take);
      t.buf_off += take;
      return take;
    }
    if (t.done) {
      if (t.result == CURLE_OK) return size_t{0};
      return t.ReadError();
    }
    if (Status st = t.CtxErr(); !st) return st.error();
    t.Step();
  }
}

// Hands out the unread bytes at once and without a copy; the scratch arguments are not used. The
// view points into the transfer's buffer and must not be used after the next read.
Result<std::string_view> Response::ReadView(char*, size_t) {
  Transfer& t = *t_;
  while (true) {
    if (t.buf_off < t.buf.size()) {
      std::string_view view(t.buf.data() + t.buf_off, t.buf.size() - t.buf_off);
      t.buf_off = t.buf.size();
      return view;
    }
    if (t.done) {
      if (t.result == CURLE_OK) return std::string_view();
      return t.ReadError();
    }
    if (Status st = t.CtxErr(); !st) return st.error();
    t.Step();
  }
}

Status Response::CtxErr() const { return t_->CtxErr(); }

// Cuts a longer body at `limit` without an error. The last read asks for no more than is missing:
// a limit of 20000 is read in pieces of at most 16384, and once 16384 bytes are in, at most 3616
// are requested. An error drops what was collected.
Result<std::string> Response::ReadAll(size_t limit) {
  std::string out;
  char chunk[16384];
  while (out.size() < limit) {
    size_t want = std::min(sizeof(chunk), limit - out.size());
    auto got = Read(chunk, want);
    if (!got) return got.error();
    if (*got == 0) break;
    out.append(chunk, *got);
  }
  return out;
}

// ---- requests ----

namespace {

// Runs the redirect chain as a loop. At `continue` the finished hop's transfer is destroyed and
// its multi handle returned before the next Start takes one, so a redirect to the same host can go
// over the same connection.
Result<std::unique_ptr<Response>> Exchange(const Context& ctx, std::string_view method_in,
                                           std::string_view url_in, const Headers& headers,
                                           RequestBody body, bool any_status) {
  std::string method(method_in);
  if (!ValidMethod(method)) return Error("net/http: invalid method \"" + method + "\"");
  std::string url(url_in);
  auto parts = ParseURL(url);
  if (!parts) return parts.error();
  // Kept for the whole chain, because later hops are judged against the first address and not
  // against the one before.
  const URLParts first = *parts;
  const bool began_https = first.scheme == "https";
  Headers current_headers = headers;

  for (int redirects = 0;; ++redirects) {
    auto started = Start(ctx, method, url, *parts, current_headers, body);
    if (!started) return started.error();
    std::unique_ptr<Response::Transfer> t = std::move(*started);
    const auto header_deadline = SteadyClock::now() + kHeaderTimeout;
    // Ends with headers or with the transfer's end. `done` without headers is a failure before a
    // reply and becomes a TransportError.
    while (!t->headers_done && !t->done) {
      if (ctx.Done()) return t->TransportError();
      if (SteadyClock::now() > header_deadline) {
        return Error(
            security::RedactSecrets(t->Prefix() + "net/http: timeout awaiting response headers"));
      }
      t->Step();
    }
    if (!t->headers_done) return t->TransportError();

    const int status = t->status;
    // A 3xx reply without a target is no redirect and is treated like other replies: Do turns it
    // into an HTTPError, DoAnyStatus returns it. 304 is left out because it means "not modified",
    // whatever headers it carries.
    std::string target = (status >= 300 && status < 400) ? RedirectTarget(t->easy) : "";
    if (!target.empty() && status != 304) {
      if (redirects >= kMaxRedirects) {
        return Error(security::RedactSecrets(t->Prefix() + "too many redirects"));
      }
      auto next = ParseURL(target);
      if (!next) return next.error().Wrap(security::RedactSecrets(t->Prefix()) + "%w");
      // Judged by the first URL, so a chain that began with https cannot leave it at a later hop
      // either. Going from http to https is allowed.
      if (began_https && next->scheme != "https") {
        return Error(security::RedactSecrets(t->Prefix() + "refusing https→http redirect"));
      }
      // 301/302/303 turn a request with a body into a GET without it, as
      // browsers do; 307/308 repeat the request as it was.
      if ((status == 303 && method != "HEAD") ||
          ((status == 301 || status == 302) && method == "POST")) {
        method = "GET";
        body = RequestBody();
        std::erase_if(current_headers, [](const auto& kv) {
          return text::EqualFold(kv.first, "Content-Type") ||
                 text::EqualFold(kv.first, "Content-Length");
        });
      } else if (body.kind() == RequestBody::Kind::kStream) {
        // The earlier hop has already read from the stream, and a ByteReader is not rewound here.
        // A raw body is still in memory and can be repeated.
        return Error(security::RedactSecrets(t->Prefix() +
                                             "cannot send a streamed body again after a redirect"));
      }
      // Credentials stay with the origin the caller addressed.
      current_headers = headers;
      // The caller's full header set was restored just above, so once the chain has become a GET
      // without a body, the content headers have to go again on this and later hops.
      if (method == "GET" && body.empty()) {
        std::erase_if(current_headers, [](const auto& kv) {
          return text::EqualFold(kv.first, "Content-Type") ||
                 text::EqualFold(kv.first, "Content-Length");
        });
      }
      // The headers are filtered from the caller's own set at each hop. In a chain from A to B and
      // back to A, B gets the reduced set and A the full one again.
      if (next->Origin() != first.Origin()) {
        std::erase_if(current_headers, [](const auto& kv) { return !KeptAcrossOrigins(kv.first); });
      }
      url = std::move(target);
      parts = std::move(next);
      continue;
    }

    auto resp = std::make_unique<Response>(std::move(t));
    if (any_status || (status >= 200 && status <= 299)) return resp;
    // A failure to read the body is dropped on purpose of the result: the status is already known,
    // and HTTPError can do without a text.
    auto text = resp->ReadAll(kErrorBodyLimit);
    return HTTPError(status, text ? std::move(*text) : std::string());
  }
}

}  // namespace

Result<std::unique_ptr<Response>> Do(const Context& ctx, std::string_view method,
                                     std::string_view url, const Headers& headers,
                                     RequestBody body) {
  return Exchange(ctx, method, url, headers, std::move(body), false);
}

Result<std::unique_ptr<Response>> DoAnyStatus(const Context& ctx, std::string_view method,
                                              std::string_view url, const Headers& headers,
                                              RequestBody body) {
  return Exchange(ctx, method, url, headers, std::move(body), true);
}

Status DoJSON(const Context& ctx, std::string_view method, std::string_view url,
              const Headers& headers, RequestBody body, Json* out) {
  auto resp = Do(ctx, method, url, headers, std::move(body));
  if (!resp) return resp.error();
  // A reply longer than 32 MiB is cut here without an error and will then usually fail in the
  // parser.
  auto bytes = (*resp)->ReadAll(kJSONLimit);
  if (!bytes) return bytes.error();
  // A caller that passes null wants just the success or failure. The body has been read by then,
  // so the connection can be used again. With a target, *out is written after a successful parse
  // and keeps its old value otherwise.
  if (!out) return Ok();
  auto parsed = ParseJSON(*bytes);
  if (!parsed) return parsed.error().Wrap("decode response: %w");
  *out = std::move(*parsed);
  return Ok();
}

namespace {

// Gives refused requests and errors inside a stream the same form. The limit counts bytes, not
// characters: a message of 400 bytes stays whole, one of 401 is cut and gets the ellipsis.
Error MakeHTTPError(int status, std::string body, std::string message) {
  if (message.size() > kMessageLimit) {
    message = std::string(utf8::CutBytes(message, kMessageLimit)) + "…";
  }
  message = security::RedactSecrets(utf8::ToValid(message));
  return Error::HTTP(status, std::move(body), message);
}

std::string CutBody(std::string_view body) {
  return std::string(body.size() > kErrorBodyLimit ? utf8::CutBytes(body, kErrorBodyLimit) : body);
}

// A status named by an error object's "code" or "status": a number, or a
// string of three digits.
int NumericStatus(const Json& v) {
  // 0 stands for "names no status". 503 and "503" both give 503, while 200, "0503" and "1113" give
  // 0, because just the range from 400 to 599 describes a failure.
  int64_t n = 0;
  if (v.is_number_integer()) {
    n = v.get<int64_t>();
  } else if (v.is_string()) {
    const auto& s = v.get_ref<const std::string&>();
    if (s.size() != 3 ||
        !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; }))
      return 0;
    n = std::atoi(s.c_str());
  }
  return n >= 400 && n <= 599 ? static_cast<int>(n) : 0;
}

struct StatusWord {
  std::string_view word;  // lower case, searched anywhere in the name
  int status;
};

// The names services give their errors ("type", "code", Gemini's "status"),
// most specific first: "invalid_api_key" is a key problem before it is an
// invalid request.
constexpr StatusWord kNameStatus[] = {
    {"overloaded_error", 529},  // the Messages API's own status for it
    {"api_key", 401},
    {"apikey", 401},
    {"auth", 401},
    {"unauthorized", 401},
    {"permission", 403},
    {"forbidden", 403},
    {"not_found", 404},
    {"not found", 404},
    {"notfound", 404},
    {"too_large", 413},
    {"rate_limit", 429},
    {"ratelimit", 429},
    {"quota", 429},
    {"resource_exhausted", 429},
    {"too_many", 429},
    {"too many", 429},
    {"overloaded", 503},
    {"unavailable", 503},
    {"timeout", 504},
    {"deadline", 504},
    {"invalid", 400},
    {"bad_request", 400},
    {"bad request", 400},
    {"failed_precondition", 400},
    {"unsupported", 400},
    {"context_length", 400},
};

// What a message says when its names did not: the classes whose status is
// not in doubt.
constexpr StatusWord kMessageStatus[] = {
    {"not found", 404},  {"does not exist", 404},    {"api key", 401}, {"unauthorized", 401},
    {"rate limit", 429}, {"too many requests", 429}, {"quota", 429},   {"overloaded", 503},
};

// The order of the table decides, not the position in the text: "overloaded_error" meets the first
// entry and gives 529, while plain "Overloaded" gets as far as the later entry with 503. 0 means
// that no word matched.
int StatusByWords(std::string_view name, std::span<const StatusWord> table) {
  if (name.empty()) return 0;
  const std::string lower = text::AsciiLower(name);
  for (const auto& w : table) {
    if (lower.find(w.word) != std::string::npos) return w.status;
  }
  return 0;
}

// Goes from the certain to the vague: a number in "code" or "status", then the names, then the
// words of the message, and 500 when nothing matches. The error object is asked before the event
// around it. {"error":{"code":503,"status":"UNAVAILABLE"}} is settled by the number,
// {"error":"rate_limit"} by its name with 429.
int InStreamStatus(const Json& top, const Json& err, std::string_view message) {
  for (const Json* v : {&field::Get(err, "code"), &field::Get(err, "status"),
                        &field::Get(top, "code"), &field::Get(top, "status")}) {
    if (int n = NumericStatus(*v)) return n;
  }
  std::string_view names[] = {
      field::StrView(err, "code"), field::StrView(err, "status"), field::StrView(err, "type"),
      err.is_string() ? std::string_view(err.get_ref<const std::string&>()) : std::string_view(),
      field::StrView(top, "code")};
  for (std::string_view name : names) {
    if (int n = StatusByWords(name, kNameStatus)) return n;
  }
  if (int n = StatusByWords(message, kMessageStatus)) return n;
  return 500;
}

}  // namespace

// Prefers the service's own words: {"error":{"message":"Quota exceeded"}} gives "Quota exceeded",
// and an "error" string is used as it is. Other bodies serve as the message themselves. The cut to
// 8192 bytes comes first, so a longer JSON body usually no longer parses and its raw beginning is
// shown.
Error HTTPError(int status, std::string body) {
  if (body.size() > kErrorBodyLimit) body.resize(utf8::CutBytes(body, kErrorBodyLimit).size());
  std::string message = body;
  auto parsed = ParseJSON(body);
  if (parsed && parsed->is_object()) {
    const Json& err = field::Get(*parsed, "error");
    if (err.is_object()) {
      const Json& m = field::Get(err, "message");
      if (m.is_string()) message = m.get<std::string>();
    } else if (err.is_string()) {
      message = err.get<std::string>();
    }
  }
  return MakeHTTPError(status, std::move(body), std::move(message));
}

// Meant to be asked of each parsed event: nullopt says that it is an ordinary one. A null or empty
// "error" counts as ordinary too. An event that is an array is judged by its first element.
std::optional<Error> InStreamError(const Json& event, std::string_view raw) {
  const Json& top = event.is_array() && !event.empty() ? event.front() : event;
  const Json& err = field::Get(top, "error");
  std::string message;
  if (err.is_object()) {
    message = field::StrView(err, "message");
  } else if (err.is_string() && !err.get_ref<const std::string&>().empty()) {
    // {"error": "...", "message": "..."}: the "error" text is then a class.
    message = field::StrView(top, "message");
    if (message.empty()) message = err.get_ref<const std::string&>();
  } else {
    return std::nullopt;
  }
  // An error object without a message is reported with the raw event, so the caller still has
  // something to go by.
  if (message.empty()) message = CutBody(raw);
  // Worked out before the next statement, which moves `message` away.
  const int status = InStreamStatus(top, err, message);
  return MakeHTTPError(status, CutBody(raw), std::move(message));
}

// ---- streams ----

Result<std::string_view> ByteReader::ReadView(char* scratch, size_t n) {
  // Reads into the caller's scratch space, so the view lasts until that space is used again.
  auto got = Read(scratch, n);
  if (!got) return got.error();
  return std::string_view(scratch, *got);
}

// Lines that lie within one read are passed on as views; a line split between reads is gathered in
// `pending`. Reads of "ab" and "c\nd" give the line "abc", and "d" waits for more. The first error
// from the handler ends the reading, and a last line without a newline is still delivered.
Status ReadLines(ByteReader& body, const std::function<Status(std::string_view)>& handler,
                 size_t max_line) {
  std::string pending;  // a line begun in an earlier read
  std::vector<char> scratch(64 << 10);
  auto emit = [&](std::string_view line) -> Status {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return handler(line);
  };
  while (true) {
    auto got = body.ReadView(scratch.data(), scratch.size());
    if (!got) return got.error();
    std::string_view data = *got;
    // An empty view is the end of the body, not a pause.
    if (data.empty()) break;
    while (!data.empty()) {
      size_t nl = data.find('\n');
      if (nl == std::string_view::npos) {
        if (pending.size() + data.size() > max_line) return Error("stream line too long");
        pending.append(data);
        break;
      }
      if (pending.empty()) {
        TRY(emit(data.substr(0, nl)));
      } else {
        if (pending.size() + nl > max_line) return Error("stream line too long");
        pending.append(data.substr(0, nl));
        TRY(emit(pending));
        pending.clear();
      }
      data.remove_prefix(nl + 1);
    }
  }
  if (!pending.empty()) return emit(pending);
  return Ok();
}

namespace {

// The event being assembled by ReadSSE. The data of an event with one data
// line stays a view of the bytes just read when the event ends within the
// same read (the usual case), so most events are never copied.
class SSEEvent {
 public:
  // An event that has just a name counts as well and is dispatched with empty data.
  bool pending() const { return has_data_ || !event_.empty(); }
  void SetEvent(std::string_view name) { event_.assign(name); }
  // The first data line stays a view. A second one forces the copy and is joined with a newline,
  // so "a" and "b" become "a\nb". has_data_ is kept apart from the text, because an empty data
  // line also makes an event.
  void AddData(std::string_view value) {
    if (!has_data_) {
      view_ = value;
      viewing_ = true;
      has_data_ = true;
      return;
    }
    Own();
    data_.push_back('\n');
    data_.append(value);
  }
  // Copies a data view before the bytes it points into are replaced.
  void Own() {
    if (!viewing_) return;
    data_.assign(view_);
    viewing_ = false;
  }
  // Clears after the handler has returned, since the handler's arguments point into this event. A
  // handler must copy what it wants to keep. The event is also cleared when the handler fails.
  Status Dispatch(const SSEHandler& handler) {
    Status st = Ok();
    if (pending()) st = handler(event_, viewing_ ? view_ : std::string_view(data_));
    Clear();
    return st;
  }
  void Clear() {
    data_.clear();
    viewing_ = false;
    has_data_ = false;
    event_.clear();
  }

 private:
  std::string event_;
  std::string data_;
  // Meaningful while viewing_ is set; afterwards the text is in data_.
  std::string_view view_;
  bool viewing_ = false;
  bool has_data_ = false;
};

}  // namespace

// Splits lines as ReadLines does but in its own loop, because the open event may point into the
// read buffer or into `pending` and must copy its data before either changes. An error from a
// handler ends the reading at once. End markers inside the data are left to the handler.
Status ReadSSE(ByteReader& body, const SSEHandler& handler, const SSELineHandler& on_json_line) {
  constexpr size_t kMaxLine = 4 << 20;
  SSEEvent ev;
  auto line_fn = [&](std::string_view line) -> Status {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    // A blank line ends an event. Several in a row do nothing, as no event is pending then.
    if (line.empty()) {
      if (ev.pending()) return ev.Dispatch(handler);
      ev.Clear();
      return Ok();
    }
    // A line that starts with a colon is a comment, which servers send to keep the connection
    // busy.
    if (line.front() == ':') return Ok();
    // Such a line is bare JSON and no event field. Without a handler for it, the text up to the
    // first colon is taken as a field name, matches neither "data" nor "event", and the line is
    // ignored.
    if (line.front() == '{' && on_json_line) return on_json_line(line);
    std::string_view field = line;
    std::string_view value;
    if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      field = line.substr(0, colon);
      value = line.substr(colon + 1);
      // Removes a single space, so further ones belong to the value. A line without a colon is a
      // field with an empty value.
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (field == "data") {
      ev.AddData(value);
    } else if (field == "event") {
      ev.SetEvent(value);
    }
    return Ok();
  };

  std::string pending;  // a line begun in an earlier read
  std::vector<char> scratch(64 << 10);
  while (true) {
    auto got = body.ReadView(scratch.data(), scratch.size());
    if (!got) return got.error();
    std::string_view data = *got;
    if (data.empty()) break;
    while (!data.empty()) {
      size_t nl = data.find('\n');
      if (nl == std::string_view::npos) {
        if (pending.size() + data.size() > kMaxLine) return Error("stream line too long");
        pending.append(data);
        break;
      }
      if (pending.empty()) {
        TRY(line_fn(data.substr(0, nl)));
      } else {
        if (pending.size() + nl > kMaxLine) return Error("stream line too long");
        pending.append(data.substr(0, nl));
        // The line's bytes live in `pending`, which the next partial line
        // overwrites: a data view of it must be copied now.
        Status st = line_fn(pending);
        ev.Own();
        pending.clear();
        if (!st) return st;
      }
      data.remove_prefix(nl + 1);
    }
    ev.Own();  // the next read replaces the bytes a data view points into
  }
  // A body may end without a last newline or blank line. The rest is then handled as a line and an
  // open event is still dispatched, so after a broken stream the handler may be given incomplete
  // data.
  if (!pending.empty()) {
    TRY(line_fn(pending));
  }
  if (ev.pending()) return ev.Dispatch(handler);
  return Ok();
}

// ---- small helpers ----

DataURL SplitDataURL(std::string_view text) {
  // Splits "data:image/png;base64,AAA" at the marker, found at 14: the type is the 9 characters
  // from 5 on, "image/png", and the data is "AAA", left encoded. Text without the prefix or the
  // marker gives ok = false.
  constexpr std::string_view kMarker = ";base64,";
  if (!text.starts_with("data:")) return {};
  size_t at = text.find(kMarker);
  if (at == std::string_view::npos) return {};
  return {std::string(text.substr(5, at - 5)), std::string(text.substr(at + kMarker.size())), true};
}

std::vector<std::string> SortedUnique(std::vector<std::string> list) {
  // Drops empty names. The sort has to come before std::unique, which removes just neighbouring
  // duplicates.
  std::erase(list, std::string());
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

namespace {

// Builds the document as nlohmann's own parser does, counting the nesting as
// it goes: values nested without bound would make later recursive walks
// (dump, copies, destruction) exhaust the stack.
class DepthLimitedSAX : public nlohmann::detail::json_sax_dom_parser<Json> {
  using Base = nlohmann::detail::json_sax_dom_parser<Json>;

 public:
  // The false turns off the parser's exceptions, so a syntax error shows as a false result of
  // sax_parse.
  explicit DepthLimitedSAX(Json& root) : Base(root, false) {}

  // Enter runs first, so a value that is nested too deeply is refused before the tree grows by it.
  bool start_object(std::size_t n) { return Enter() && Base::start_object(n); }
  bool end_object() {
    --depth_;
    return Base::end_object();
  }
  bool start_array(std::size_t n) { return Enter() && Base::start_array(n); }
  bool end_array() {
    --depth_;
    return Base::end_array();
  }
  bool parse_error(std::size_t pos, const std::string& token,
                   const nlohmann::detail::exception& ex) {
    // Keeps the text of the error, which the base class does not store when exceptions are off.
    error_ = ex.what();
    return Base::parse_error(pos, token, ex);
  }

  bool too_deep() const { return too_deep_; }
  const std::string& error() const { return error_; }

 private:
  // Level 256 still passes and level 257 returns false, which makes the parser stop. The end
  // callbacks lower the counter, so it measures nesting and not the number of values.
  bool Enter() {
    if (++depth_ <= kMaxJSONDepth) return true;
    too_deep_ = true;
    return false;
  }
  int depth_ = 0;
  bool too_deep_ = false;
  std::string error_;
};

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  // Setting this bit turns 'A' to 'F' into 'a' to 'f', so one range check covers both cases.
  c = static_cast<char>(c | 0x20);
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape at text[i] (text[i] is the backslash),
// or -1.
int EscapeUnit(std::string_view text, size_t i) {
  // The length check also covers an index at or past the end, so callers can ask about the
  // position after an escape without checking it first.
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return -1;
  int v = 0;
  for (size_t k = i + 2; k < i + 6; ++k) {
    int h = HexValue(text[k]);
    if (h < 0) return -1;
    v = v * 16 + h;
  }
  return v;
}

// `text` with every lone UTF-16 surrogate escape replaced by "\ufffd".
std::string ReplaceLoneSurrogates(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out.push_back(text[i]);
      continue;
    }
    int unit = EscapeUnit(text, i);
    if (unit < 0xD800 || unit > 0xDFFF) {  // not a surrogate (or another escape)
      out.append(text.substr(i, 2));
      ++i;
      continue;
    }
    if (unit <= 0xDBFF) {
      int next = EscapeUnit(text, i + 6);
      // A high half directly followed by a low half is a proper pair. Both escapes, 12 characters,
      // are copied; i moves by 11 and the loop adds the last step.
      if (next >= 0xDC00 && next <= 0xDFFF) {
        out.append(text.substr(i, 12));
        i += 11;
        continue;
      }
    }
    out.append("\\ufffd");
    i += 5;
  }
  return out;
}

Result<Json> ParseOnce(std::string_view text, bool* surrogate_error) {
  Json root;
  DepthLimitedSAX sax(root);
  if (Json::sax_parse(text.begin(), text.end(), &sax)) return root;
  // Checked before the error text: when Enter refuses a value, the parser stops without calling
  // parse_error and sax.error() is empty.
  if (sax.too_deep()) return Error("JSON nesting too deep");
  // nlohmann's parser has no separate code for this case, so it is recognised by the word in the
  // error text.
  if (surrogate_error) *surrogate_error = sax.error().find("surrogate") != std::string::npos;
  return Error(sax.error());
}

}  // namespace

// Parses the text as it is first, so a well-formed document does not pay for the repair. The
// second try is made only after a surrogate error, and its result is final.
Result<Json> ParseJSON(std::string_view text) {
  bool surrogate = false;
  auto parsed = ParseOnce(text, &surrogate);
  if (parsed || !surrogate) return parsed;
  return ParseOnce(ReplaceLoneSurrogates(text), nullptr);
}

std::string TrimSlash(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

}  // namespace ardun::providers
