#include "providers/http.h"

#include <curl/curl.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/json.h"
#include "base/text.h"
#include "base/utf8.h"
#include "security/redact.h"

namespace ardun::providers {

namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr int kMaxRedirects = 2;
constexpr long kConnectTimeoutSec = 15;
constexpr long kKeepAliveSec = 30;
constexpr long kIdleConnSec = 90;
constexpr auto kHeaderTimeout = std::chrono::seconds(120);
constexpr size_t kErrorBodyLimit = 8192;
constexpr size_t kJSONLimit = 32u << 20;
constexpr size_t kMessageLimit = 400;
constexpr size_t kIdleMultiLimit = 50;
constexpr int kPollMillis = 100;
constexpr int kMaxJSONDepth = 256;

// ---- the process-wide client ----

// Connections are cached per multi handle, so finished multi handles are kept
// for the next request instead of one shared connection cache (libcurl's
// shared connection cache is not safe across threads). DNS answers and TLS
// sessions are shared through a CURLSH with real locks.
class Client {
 public:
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

  CURLM* TakeMulti() {
    {
      std::lock_guard l(mu_);
      if (!idle_.empty()) {
        CURLM* m = idle_.back();
        idle_.pop_back();
        return m;
      }
    }
    CURLM* m = curl_multi_init();
    curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, 16L);
    curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, 16L);
    return m;
  }

  void GiveMulti(CURLM* m) {
    {
      std::lock_guard l(mu_);
      if (idle_.size() < kIdleMultiLimit) {
        idle_.push_back(m);
        return;
      }
    }
    curl_multi_cleanup(m);
  }

 private:
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Client*>(self)->locks_[static_cast<size_t>(data) % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Client*>(self)->locks_[static_cast<size_t>(data) % kLocks].unlock();
  }

  static constexpr size_t kLocks = CURL_LOCK_DATA_LAST;
  CURLSH* share_ = nullptr;
  std::array<std::mutex, kLocks> locks_;
  std::mutex mu_;             // guards idle_
  std::vector<CURLM*> idle_;  // multi handles with their connection caches
};

Client& HTTPClient() {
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

Result<URLParts> ParseURL(std::string_view url) {
  CURLU* u = curl_url();
  std::string s(url);
  CURLUcode rc = curl_url_set(u, CURLUPART_URL, s.c_str(), 0);
  if (rc != CURLUE_OK) {
    curl_url_cleanup(u);
    return Error("parse \"" + security::RedactSecrets(url) + "\": " + curl_url_strerror(rc));
  }
  URLParts parts;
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

bool ValidMethod(std::string_view m) {
  if (m.empty()) return false;
  for (char c : m) {
    if (!(std::isalnum(static_cast<unsigned char>(c)) || std::strchr("!#$%&'*+-.^_`|~", c))) {
      return false;
    }
  }
  return true;
}

// Credentials and other secrets that must not reach a host the caller did not
// address.
bool IsCredentialHeader(std::string_view name) {
  std::string n = text::AsciiLower(name);
  for (std::string_view part :
       {"auth", "key", "token", "secret", "cookie", "password", "session"}) {
    if (n.find(part) != std::string::npos) return true;
  }
  return false;
}

// "Post" from "POST", as transport errors name the method.
std::string MethodWord(std::string_view method) {
  std::string m = text::AsciiLower(method);
  if (!m.empty()) m[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(m[0])));
  return m;
}

// Lets a cancelled Context wake the multi handle that waits on the network.
struct Waker {
  std::mutex mu;
  CURLM* multi = nullptr;  // guarded by mu; cleared before the handle goes away
};

}  // namespace

// ---- one transfer ----

struct Response::Transfer {
  explicit Transfer(Context c) : ctx(std::move(c)) {}
  Context ctx;
  std::string method;
  std::string url;
  URLParts parts;
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* header_list = nullptr;
  std::shared_ptr<Waker> waker;
  uint64_t cancel_id = 0;
  std::shared_ptr<ByteReader> upload;
  bool upload_failed = false;

  int status = 0;
  bool headers_done = false;
  std::vector<std::pair<std::string, std::string>> resp_headers;
  std::string buf;  // body bytes received and not yet read
  size_t buf_off = 0;
  bool done = false;
  CURLcode result = CURLE_OK;
  char errbuf[CURL_ERROR_SIZE] = {};

  ~Transfer() {
    if (waker) {
      std::lock_guard l(waker->mu);
      waker->multi = nullptr;
    }
    if (cancel_id) ctx.RemoveOnCancel(cancel_id);
    if (easy) {
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
    }
    if (multi) HTTPClient().GiveMulti(multi);
    curl_slist_free_all(header_list);
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    std::string_view line(data, size * n);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    if (line.starts_with("HTTP/")) {
      t->resp_headers.clear();
      t->headers_done = false;
      size_t sp = line.find(' ');
      t->status =
          sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    } else if (line.empty()) {
      if (t->status >= 200) t->headers_done = true;
    } else if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      t->resp_headers.emplace_back(std::string(line.substr(0, colon)),
                                   std::string(text::TrimSpace(line.substr(colon + 1))));
    }
    return size * n;
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    t->headers_done = true;
    if (t->buf_off == t->buf.size()) {
      t->buf.clear();
      t->buf_off = 0;
    }
    t->buf.append(data, size * n);
    return size * n;
  }

  static size_t OnUpload(char* dest, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    auto got = t->upload->Read(dest, size * n);
    if (!got) {
      t->upload_failed = true;
      return CURL_READFUNC_ABORT;
    }
    return *got;
  }

  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(self)->ctx.Done() ? 1 : 0;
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
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*d - Context::Clock::now());
      ms = static_cast<int>(std::clamp<int64_t>(left.count() + 1, 0, kPollMillis));
    }
    curl_multi_poll(multi, nullptr, 0, ms, nullptr);
    curl_multi_perform(multi, &running);
    Collect();
  }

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
  Client& client = HTTPClient();
  auto t = std::make_unique<Response::Transfer>(ctx);
  t->method = method;
  t->url = url;
  t->parts = parts;
  t->multi = client.TakeMulti();
  t->easy = curl_easy_init();
  if (!t->easy) return Error("http: cannot create a transfer");
  CURL* e = t->easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_SHARE, client.share());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSec);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepAliveSec);
  curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepAliveSec);
  curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleConnSec);
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Response::Transfer::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Response::Transfer::OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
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
    if (const char* proxy = std::getenv("HTTP_PROXY"); proxy && *proxy) {
      curl_easy_setopt(e, CURLOPT_PROXY, proxy);
    }
  }
  // Servers answer 4xx bodies we want to read; never let curl turn them into errors.
  curl_easy_setopt(e, CURLOPT_FAILONERROR, 0L);

  switch (body.kind()) {
    case RequestBody::Kind::kNone:
      if (method == "GET") {
        curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
      } else if (method == "HEAD") {
        curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
      } else {
        // An empty body with "Content-Length: 0", so the server does not wait for one.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, "");
        if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
      }
      break;
    case RequestBody::Kind::kRaw:
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE,
                       static_cast<curl_off_t>(body.bytes().size()));
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.bytes().data());
      if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
      break;
    case RequestBody::Kind::kStream:
      t->upload = body.stream();
      curl_easy_setopt(e, CURLOPT_POST, 1L);
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
      curl_easy_setopt(e, CURLOPT_READFUNCTION, &Response::Transfer::OnUpload);
      curl_easy_setopt(e, CURLOPT_READDATA, t.get());
      if (method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
      break;
  }

  // Final header set: the two defaults, then the caller's entries replacing them.
  std::vector<std::pair<std::string, std::string>> final_headers;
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
  std::weak_ptr<Waker> weak = t->waker;
  if (curl_multi_add_handle(t->multi, e) != CURLM_OK) return Error("http: cannot start a transfer");
  t->cancel_id = ctx.OnCancel([weak] {
    if (auto w = weak.lock()) {
      std::lock_guard l(w->mu);
      if (w->multi) curl_multi_wakeup(w->multi);
    }
  });
  return t;
}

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
Response::~Response() = default;

int Response::status() const { return t_->status; }
const std::string& Response::url() const { return t_->url; }

std::string Response::Header(std::string_view name) const {
  for (const auto& [n, v] : t_->resp_headers) {
    if (text::EqualFold(n, name)) return v;
  }
  return "";
}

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
    if (t.ctx.Done()) return t.ctx.Err().error();
    t.Step();
  }
}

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

Result<std::unique_ptr<Response>> Do(const Context& ctx, std::string_view method_in,
                                     std::string_view url_in, const Headers& headers,
                                     RequestBody body) {
  std::string method(method_in);
  if (!ValidMethod(method)) return Error("net/http: invalid method \"" + method + "\"");
  std::string url(url_in);
  auto parts = ParseURL(url);
  if (!parts) return parts.error();
  const URLParts first = *parts;
  const bool began_https = first.scheme == "https";
  Headers current_headers = headers;

  for (int redirects = 0;; ++redirects) {
    auto started = Start(ctx, method, url, *parts, current_headers, body);
    if (!started) return started.error();
    std::unique_ptr<Response::Transfer> t = std::move(*started);
    const auto header_deadline = SteadyClock::now() + kHeaderTimeout;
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
    std::string target = (status >= 300 && status < 400) ? RedirectTarget(t->easy) : "";
    if (!target.empty() && status != 304) {
      if (redirects >= kMaxRedirects) {
        return Error(security::RedactSecrets(t->Prefix() + "too many redirects"));
      }
      auto next = ParseURL(target);
      if (!next) return next.error().Wrap(security::RedactSecrets(t->Prefix()) + "%w");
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
        return Error(security::RedactSecrets(t->Prefix() +
                                             "cannot send a streamed body again after a redirect"));
      }
      // Credentials stay with the origin the caller addressed.
      current_headers = headers;
      if (method == "GET" && body.empty()) {
        std::erase_if(current_headers, [](const auto& kv) {
          return text::EqualFold(kv.first, "Content-Type") ||
                 text::EqualFold(kv.first, "Content-Length");
        });
      }
      if (next->Origin() != first.Origin()) {
        std::erase_if(current_headers, [](const auto& kv) { return IsCredentialHeader(kv.first); });
      }
      url = std::move(target);
      parts = std::move(next);
      continue;
    }

    auto resp = std::make_unique<Response>(std::move(t));
    if (status >= 200 && status <= 299) return resp;
    auto text = resp->ReadAll(kErrorBodyLimit);
    return HTTPError(status, text ? std::move(*text) : std::string());
  }
}

Status DoJSON(const Context& ctx, std::string_view method, std::string_view url,
              const Headers& headers, RequestBody body, Json* out) {
  auto resp = Do(ctx, method, url, headers, std::move(body));
  if (!resp) return resp.error();
  auto bytes = (*resp)->ReadAll(kJSONLimit);
  if (!bytes) return bytes.error();
  if (!out) return Ok();
  auto parsed = ParseJSON(*bytes);
  if (!parsed) return parsed.error().Wrap("decode response: %w");
  *out = std::move(*parsed);
  return Ok();
}

Error HTTPError(int status, std::string body) {
  if (body.size() > kErrorBodyLimit) body.resize(utf8::CutBytes(body, kErrorBodyLimit).size());
  std::string message = body;
  auto parsed = ParseJSON(body);
  if (parsed && parsed->is_object()) {
    auto it = parsed->find("error");
    if (it != parsed->end()) {
      if (it->is_object()) {
        auto m = it->find("message");
        if (m != it->end() && m->is_string()) message = m->get<std::string>();
      } else if (it->is_string()) {
        message = it->get<std::string>();
      }
    }
  }
  if (message.size() > kMessageLimit) {
    message = std::string(utf8::CutBytes(message, kMessageLimit)) + "…";
  }
  message = security::RedactSecrets(utf8::ToValid(message));
  return Error::HTTP(status, std::move(body), message);
}

// ---- streams ----

Status ReadLines(ByteReader& body, const std::function<Status(std::string_view)>& handler,
                 size_t max_line) {
  std::string pending;  // a line begun in an earlier chunk
  std::vector<char> chunk(64 << 10);
  auto emit = [&](std::string_view line) -> Status {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return handler(line);
  };
  while (true) {
    auto got = body.Read(chunk.data(), chunk.size());
    if (!got) return got.error();
    if (*got == 0) break;
    std::string_view data(chunk.data(), *got);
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

Status ReadSSE(ByteReader& body, const SSEHandler& handler) {
  std::string data;
  bool has_data = false;
  std::string event;
  Status st = ReadLines(body, [&](std::string_view line) -> Status {
    if (line.empty()) {
      if (has_data || !event.empty()) {
        Status s = handler(event, data);
        data.clear();
        has_data = false;
        event.clear();
        return s;
      }
      event.clear();
      return Ok();
    }
    if (line.front() == ':') return Ok();
    std::string_view field = line;
    std::string_view value;
    if (size_t colon = line.find(':'); colon != std::string_view::npos) {
      field = line.substr(0, colon);
      value = line.substr(colon + 1);
      if (!value.empty() && value.front() == ' ') value.remove_prefix(1);
    }
    if (field == "data") {
      if (has_data) data.push_back('\n');
      data.append(value);
      has_data = true;
    } else if (field == "event") {
      event.assign(value);
    }
    return Ok();
  });
  if (!st) return st;
  if (has_data || !event.empty()) return handler(event, data);
  return Ok();
}

// ---- small helpers ----

DataURL SplitDataURL(std::string_view text) {
  constexpr std::string_view kMarker = ";base64,";
  if (!text.starts_with("data:")) return {};
  size_t at = text.find(kMarker);
  if (at == std::string_view::npos) return {};
  return {std::string(text.substr(5, at - 5)), std::string(text.substr(at + kMarker.size())), true};
}

std::vector<std::string> SortedUnique(std::vector<std::string> list) {
  std::erase(list, std::string());
  std::sort(list.begin(), list.end());
  list.erase(std::unique(list.begin(), list.end()), list.end());
  return list;
}

Result<Json> ParseJSON(std::string_view text) {
  // nlohmann's parser keeps its own stack, but values nested without bound
  // would make later recursive walks (dump, copies) exhaust ours: refuse them
  // with one cheap scan first.
  int depth = 0;
  bool in_string = false;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
    } else if (c == '"') {
      in_string = true;
    } else if (c == '[' || c == '{') {
      if (++depth > kMaxJSONDepth) return Error("JSON nesting too deep");
    } else if (c == ']' || c == '}') {
      --depth;
    }
  }
  try {
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return Error(e.what());
  }
}

std::string TrimSlash(std::string_view url) {
  while (!url.empty() && url.back() == '/') url.remove_suffix(1);
  return std::string(url);
}

}  // namespace ardun::providers
