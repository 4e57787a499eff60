/*
 * Performs web requests with libcurl one hop at a time and refuses non-public addresses. Do parses
 * the URL, borrows a curl handle, runs one transfer with a Hop as callback state, and loops when
 * CheckRedirect accepts the next location. The address rule is applied when a socket is opened,
 * through Refuses, which covers redirects and names alike. CheckPublicHost applies the same rule
 * ahead of time by resolving the host itself; Do does not depend on it. Threads share the idle
 * handle list, guarded by mu_, and the atomic loopback switch.
 */
#include "tools/public_http.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <optional>
#include <thread>

#include "base/text.h"
#include "security/errors.h"

namespace ardun::tools {
namespace {

using SteadyClock = std::chrono::steady_clock;

constexpr long kConnectTimeoutMs = 15000;
constexpr long kKeepAliveSec = 30;
constexpr long kIdleConnSec = 60;
// Caps the handles kept for reuse, not the number of transfers running at once.
constexpr size_t kIdleHandles = 20;
// Counted afresh for each hop, whereas kRequestTimeout covers the whole redirect chain.
constexpr auto kHeaderTimeout = std::chrono::seconds(60);
constexpr auto kRequestTimeout = std::chrono::seconds(90);
constexpr size_t kMaxRequests = 5;  // the first request and 4 redirects

// ---- addresses ----

bool BlockedV4(uint32_t a) {
  struct Net {
    uint32_t base;
    int bits;
  };
  static constexpr Net kBlocked[] = {
      {0x00000000, 8},   // "this network", 0.0.0.0 included
      {0x0A000000, 8},   // private
      {0x64400000, 10},  // shared address space (carrier-grade NAT)
      {0x7F000000, 8},   // loopback
      {0xA9FE0000, 16},  // link-local
      {0xAC100000, 12},  // private
      {0xC0000000, 24},  // protocol assignments (192.0.0.0/24)
      {0xC0000200, 24},  // documentation (192.0.2.0/24)
      {0xC0586300, 24},  // former 6to4 relay anycast (192.88.99.0/24)
      {0xC0A80000, 16},  // private
      {0xC6120000, 15},  // benchmarking
      {0xC6336400, 24},  // documentation (198.51.100.0/24)
      {0xCB007100, 24},  // documentation (203.0.113.0/24)
      {0xE0000000, 4},   // multicast
      {0xF0000000, 4},   // reserved, broadcast included
  };
  for (const auto& n : kBlocked) {
    uint32_t mask = n.bits == 0 ? 0 : ~uint32_t{0} << (32 - n.bits);
    if ((a & mask) == n.base) return true;
  }
  return false;
}

uint32_t V4At(const uint8_t* b) {
  return uint32_t{b[0]} << 24 | uint32_t{b[1]} << 16 | uint32_t{b[2]} << 8 | b[3];
}

bool BlockedV6(const uint8_t* b) {
  static constexpr uint8_t kZero[12] = {};
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  static constexpr uint8_t kNat64[12] = {0x00, 0x64, 0xff, 0x9b};
  // Forms that carry an IPv4 address are judged by that address; :: and ::1
  // fall in the first and are blocked as 0.0.0.0/8.
  if (std::memcmp(b, kZero, 12) == 0 || std::memcmp(b, kMapped, 12) == 0 ||
      std::memcmp(b, kNat64, 12) == 0)
    return BlockedV4(V4At(b + 12));
  if (b[0] == 0x20 && b[1] == 0x02) return BlockedV4(V4At(b + 2));  // 6to4
  if ((b[0] & 0xfe) == 0xfc) return true;                           // unique local
  // The top two bits of the second byte complete the /10 prefix, so fe80 to febf match here and
  // fec0 to feff on the next line.
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0x80) return true;           // link-local
  if (b[0] == 0xfe && (b[1] & 0xc0) == 0xc0) return true;           // site-local (fec0::/10)
  if (b[0] == 0xff) return true;                                    // multicast
  // Local-use NAT64 (64:ff9b:1::/48): a translator of the local network.
  static constexpr uint8_t kLocalNat64[6] = {0x00, 0x64, 0xff, 0x9b, 0x00, 0x01};
  if (std::memcmp(b, kLocalNat64, 6) == 0) return true;
  // The unlisted bytes are zero, so the comparison covers the full 64-bit prefix.
  static constexpr uint8_t kDiscard[8] = {0x01, 0x00};  // 100::/64
  if (std::memcmp(b, kDiscard, 8) == 0) return true;
  // Documentation: 2001:db8::/32 and 3fff::/20.
  if (b[0] == 0x20 && b[1] == 0x01 && b[2] == 0x0d && b[3] == 0xb8) return true;
  // Only the high half of the third byte belongs to the /20: 3fff:0fff:: matches, 3fff:1000:: does
  // not.
  if (b[0] == 0x3f && b[1] == 0xff && (b[2] & 0xf0) == 0x00) return true;
  return false;
}

bool LoopbackV4(uint32_t a) { return (a >> 24) == 127; }
// Accepts ::1 and the mapped form ::ffff:127.x.x.x. Loopback embedded in a NAT64 or 6to4 address
// does not count, so it stays blocked even when loopback is allowed.
bool LoopbackV6(const uint8_t* b) {
  static constexpr uint8_t kOne[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  return std::memcmp(b, kOne, 16) == 0 ||
         (std::memcmp(b, kMapped, 12) == 0 && LoopbackV4(V4At(b + 12)));
}

// Parsed address: family AF_INET or AF_INET6 and its bytes; nullopt when unparsable.
struct Address {
  int family = 0;
  // In network order; an IPv4 address uses the first four bytes and leaves the rest zero.
  std::array<uint8_t, 16> bytes{};
};

// Accepts numeric addresses only and does no lookup, so a host name gives nullopt. CheckPublicHost
// uses that to tell a literal from a name, while BlockedIP and Refuses treat it as a refusal.
std::optional<Address> ParseAddress(std::string_view text) {
  if (text.size() >= 2 && text.front() == '[' && text.back() == ']')
    text = text.substr(1, text.size() - 2);
  if (text.empty() || text.size() > 64) return std::nullopt;
  std::string s(text);
  Address a;
  if (inet_pton(AF_INET, s.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET;
    return a;
  }
  if (inet_pton(AF_INET6, s.c_str(), a.bytes.data()) == 1) {
    a.family = AF_INET6;
    return a;
  }
  return std::nullopt;
}

// Families other than IPv4 and IPv6 give nullopt: the socket callback refuses them, and the
// resolver thread skips them.
std::optional<Address> FromSockaddr(const sockaddr* sa) {
  Address a;
  if (sa->sa_family == AF_INET) {
    a.family = AF_INET;
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in*>(sa)->sin_addr, 4);
    return a;
  }
  if (sa->sa_family == AF_INET6) {
    a.family = AF_INET6;
    std::memcpy(a.bytes.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, 16);
    return a;
  }
  return std::nullopt;
}

// The loopback exemption has to come first, because the block lists themselves contain loopback.
bool Blocked(const Address& a, bool allow_loopback) {
  if (a.family == AF_INET) {
    uint32_t v = V4At(a.bytes.data());
    if (allow_loopback && LoopbackV4(v)) return false;
    return BlockedV4(v);
  }
  if (allow_loopback && LoopbackV6(a.bytes.data())) return false;
  return BlockedV6(a.bytes.data());
}

// "host:port", "[v6]:port", "[v6]", a bare IPv6 address or a bare host → host.
std::string HostOnly(std::string_view host) {
  if (host.starts_with('[')) {
    size_t close = host.find(']');
    if (close != std::string_view::npos) return std::string(host.substr(1, close - 1));
    return std::string(host);
  }
  size_t colon = host.find(':');
  if (colon != std::string_view::npos && host.find(':', colon + 1) == std::string_view::npos)
    return std::string(host.substr(0, colon));
  return std::string(host);
}

// ---- URLs ----

struct FetchURLParts {
  std::string scheme;  // lower case
  std::string host;
};

// Schemes unknown to curl still parse, which lets the callers reject them with their own message.
// The host of an IPv6 URL keeps its brackets.
std::optional<FetchURLParts> ParseURL(const std::string& url) {
  CURLU* u = curl_url();
  if (curl_url_set(u, CURLUPART_URL, url.c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
    curl_url_cleanup(u);
    return std::nullopt;
  }
  FetchURLParts p;
  char* v = nullptr;
  if (curl_url_get(u, CURLUPART_SCHEME, &v, 0) == CURLUE_OK && v) p.scheme = text::AsciiLower(v);
  curl_free(v);
  // Cleared so that a failed second lookup does not free the scheme string twice.
  v = nullptr;
  if (curl_url_get(u, CURLUPART_HOST, &v, 0) == CURLUE_OK && v) p.host = v;
  curl_free(v);
  curl_url_cleanup(u);
  return p;
}

// ---- one transfer ----

struct Hop {
  const PublicHTTPClient* client = nullptr;
  const Context* ctx = nullptr;
  size_t max_body = 0;
  SteadyClock::time_point started;
  bool headers_done = false;
  bool refused_address = false;
  bool header_timeout = false;
  bool truncated = false;
  std::string body;

  static size_t OnBody(char* data, size_t size, size_t n, void* self) {
    auto* h = static_cast<Hop*>(self);
    size_t len = size * n;
    // Cannot wrap, since the body never grows past max_body. With a limit of 10, 8 bytes held and
    // 5 arriving, 2 are kept and the transfer stops. A body of exactly 10 bytes is not marked
    // truncated, because that takes a further byte.
    size_t room = h->max_body - h->body.size();
    if (len <= room) {
      h->body.append(data, len);
      return len;
    }
    h->body.append(data, room);
    h->truncated = true;
    return 0;  // enough read: stop the transfer
  }

  // curl delivers one complete header line per call. A blank line ends a header block, but an
  // interim 1xx reply is followed by another status line, which restarts the wait that OnProgress
  // enforces.
  static size_t OnHeader(char* data, size_t size, size_t n, void* self) {
    auto* h = static_cast<Hop*>(self);
    std::string_view line(data, size * n);
    if (line == "\r\n" || line == "\n")
      h->headers_done = true;
    else if (line.starts_with("HTTP/"))
      h->headers_done = false;  // a new (final) status line
    return size * n;
  }

  // A nonzero return aborts the transfer. curl also calls this about once a second while nothing
  // arrives, so a cancelled context or a silent server is noticed without traffic.
  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    auto* h = static_cast<Hop*>(self);
    if (h->ctx->Done()) return 1;
    if (!h->headers_done && SteadyClock::now() - h->started > kHeaderTimeout) {
      h->header_timeout = true;
      return 1;
    }
    return 0;
  }

  // Checks the address of every socket before it connects, so a name that
  // resolves to a private address (also only at this moment, or after a
  // redirect) is never reached.
  static curl_socket_t OnOpenSocket(void* self, curlsocktype, curl_sockaddr* addr) {
    auto* h = static_cast<Hop*>(self);
    auto a = FromSockaddr(&addr->addr);
    // Going through text lets Refuses apply the same rule, loopback switch included. A bad socket
    // fails this address only; curl may go on to another address of the host, and Do looks at the
    // flag only if the transfer fails.
    if (!a || h->client->Refuses(AddressText(*a))) {
      h->refused_address = true;
      return CURL_SOCKET_BAD;
    }
    return ::socket(addr->family, addr->socktype | SOCK_CLOEXEC, addr->protocol);
  }

  // If the conversion fails the zeroed buffer yields an empty string, which Refuses rejects.
  static std::string AddressText(const Address& a) {
    char buf[INET6_ADDRSTRLEN] = {};
    inet_ntop(a.family, a.bytes.data(), buf, sizeof buf);
    return buf;
  }
};

// Turns a curl failure into wording with the markers that callers match on. The timeout text
// serves both a slow connect and an expired overall limit.
Error TransportError(CURLcode rc, const std::string& host, const char* errbuf) {
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
      return Error("dial tcp: lookup " + host + ": no such host");
    case CURLE_COULDNT_CONNECT:
      return Error("dial tcp " + host + ": connect: connection refused");
    case CURLE_OPERATION_TIMEDOUT:
      return Error("dial tcp " + host + ": i/o timeout");
    default:
      break;
  }
  // curl can leave the buffer empty, in which case its generic text for the code is used.
  std::string detail = errbuf[0] ? errbuf : curl_easy_strerror(rc);
  return Error("request to " + host + " failed: " + detail);
}

// Other 3xx codes, such as 304, go back to the caller as ordinary responses.
bool IsRedirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

}  // namespace

bool BlockedIP(std::string_view address) {
  auto a = ParseAddress(address);
  return !a || Blocked(*a, false);
}

Error SSRFError() {
  return security::NewError("ssrf", "local or private network addresses are blocked");
}

bool PublicHTTPClient::Refuses(std::string_view address) const {
  auto a = ParseAddress(address);
  return !a || Blocked(*a, allow_loopback_.load());
}

PublicHTTPClient::PublicHTTPClient() { curl_global_init(CURL_GLOBAL_DEFAULT); }

// Frees only the handles in the idle list and takes no lock, so no Do may still be running.
PublicHTTPClient::~PublicHTTPClient() {
  for (void* h : idle_) curl_easy_cleanup(static_cast<CURL*>(h));
}

// Hands out the most recently returned handle, or a new one, which is null if curl cannot make it.
// The caller has it to itself until GiveHandle.
void* PublicHTTPClient::TakeHandle() {
  {
    std::lock_guard l(mu_);
    if (!idle_.empty()) {
      void* h = idle_.back();
      idle_.pop_back();
      return h;
    }
  }
  return curl_easy_init();
}

void PublicHTTPClient::GiveHandle(void* handle) {
  {
    std::lock_guard l(mu_);
    if (idle_.size() < kIdleHandles) {
      idle_.push_back(handle);
      return;
    }
  }
  // The list is full. Closing happens after the lock is released, so other threads do not wait for
  // connections to shut down.
  curl_easy_cleanup(static_cast<CURL*>(handle));
}

// Judges "localhost" and numeric addresses without a lookup and resolves everything else. One
// blocked address among several is enough to refuse the host.
Status PublicHTTPClient::CheckPublicHost(const Context& ctx, std::string_view host_port) const {
  std::string host = HostOnly(host_port);
  if (text::EqualFold(host, "localhost")) return SSRFError();
  if (auto literal = ParseAddress(host)) {
    if (Blocked(*literal, allow_loopback_.load())) return SSRFError();
    return Ok();
  }
  // The resolver cannot be interrupted, so it runs on a thread of its own that
  // may outlive an abandoned wait.
  struct Lookup {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    int rc = 0;
    std::vector<Address> addrs;
  };
  auto lookup = std::make_shared<Lookup>();
  // The thread copies the host and shares ownership of the Lookup. If the waiter leaves early, the
  // thread still writes to live memory, and the last holder frees it.
  std::thread([lookup, host] {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    // Asking for one socket type avoids getting each address once per type.
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    std::vector<Address> addrs;
    for (addrinfo* ai = res; rc == 0 && ai; ai = ai->ai_next)
      if (auto a = FromSockaddr(ai->ai_addr)) addrs.push_back(*a);
    if (res) freeaddrinfo(res);
    // Locked only after the lookup has finished, so the waiter can keep checking its context
    // meanwhile.
    std::lock_guard l(lookup->mu);
    lookup->rc = rc;
    lookup->addrs = std::move(addrs);
    lookup->done = true;
    lookup->cv.notify_all();
  }).detach();
  std::unique_lock l(lookup->mu);
  // The context does not signal this condition variable, so the wait wakes every 50 ms to check
  // it. The loop also absorbs spurious wakeups.
  while (!lookup->done) {
    if (ctx.Done()) return ctx.Err().error();
    lookup->cv.wait_for(l, std::chrono::milliseconds(50));
  }
  // A lookup that succeeds but yields no IPv4 or IPv6 address also counts as unresolved.
  if (lookup->rc != 0 || lookup->addrs.empty())
    return Error("could not resolve " + host + " (are you online?)");
  for (const auto& a : lookup->addrs)
    if (Blocked(a, allow_loopback_.load())) return SSRFError();
  return Ok();
}

ardun::Result<PublicResponse> PublicHTTPClient::Do(const Context& ctx, const PublicRequest& req) {
  TRY(ctx.Err());
  // Fixed once for the whole chain: if the first hop takes 30 s, the next has 60 s left.
  const auto deadline = SteadyClock::now() + kRequestTimeout;
  std::string url = req.url;
  std::string method = req.method.empty() ? "GET" : req.method;
  std::string body = req.body;
  auto headers = req.headers;
  std::string first_scheme;
  for (size_t requests = 0;; ++requests) {
    auto parts = ParseURL(url);
    if (!parts || parts->host.empty()) return Error("malformed URL");
    // Stays that of the first request, since the https rule in CheckRedirect looks at where the
    // chain began.
    if (requests == 0) first_scheme = parts->scheme;
    if (parts->scheme != "http" && parts->scheme != "https")
      return Error("unsupported protocol scheme \"" + parts->scheme + "\"");

    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - SteadyClock::now());
    // Zero must not reach CURLOPT_TIMEOUT_MS, where it would mean no limit at all.
    if (left.count() <= 0) return Error("dial tcp " + parts->host + ": i/o timeout");

    CURL* e = static_cast<CURL*>(TakeHandle());
    if (!e) return Error("http client unavailable");
    // Clears the options of the previous user, including pointers to its finished Hop and error
    // buffer, but keeps open connections for reuse.
    curl_easy_reset(e);
    Hop hop;
    hop.client = this;
    hop.ctx = &ctx;
    hop.max_body = req.max_body;
    hop.started = SteadyClock::now();
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_slist* list = nullptr;
    for (const auto& [name, value] : headers)
      list = curl_slist_append(list, (name + ": " + value).c_str());
    // A header name without a value removes the "Expect: 100-continue" that curl may add to larger
    // uploads.
    list = curl_slist_append(list, "Expect:");

    curl_easy_setopt(e, CURLOPT_URL, url.c_str());
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    // Redirects are left to the loop below, so each target passes CheckRedirect first.
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 0L);
    // An empty proxy overrides the proxy environment variables. Through a proxy, the socket check
    // would see the proxy's address instead of the target's.
    curl_easy_setopt(e, CURLOPT_PROXY, "");
    curl_easy_setopt(e, CURLOPT_NOPROXY, "*");
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, kConnectTimeoutMs);
    curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPIDLE, kKeepAliveSec);
    curl_easy_setopt(e, CURLOPT_TCP_KEEPINTVL, kKeepAliveSec);
    curl_easy_setopt(e, CURLOPT_MAXAGE_CONN, kIdleConnSec);
    curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // Keeps curl from using signals for timeouts, which is unsuitable in a program with several
    // threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    // Offers every encoding curl was built with. OnBody receives decoded data, so max_body limits
    // the unpacked size.
    curl_easy_setopt(e, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, &Hop::OnOpenSocket);
    curl_easy_setopt(e, CURLOPT_OPENSOCKETDATA, &hop);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Hop::OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, &hop);
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Hop::OnBody);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, &hop);
    // Without this curl would not call OnProgress, and neither cancellation nor the header timeout
    // would work.
    curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
    curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Hop::OnProgress);
    curl_easy_setopt(e, CURLOPT_XFERINFODATA, &hop);
    if (method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else {
      curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, method.c_str());
      // curl does not copy this data, so body must stay unchanged until the transfer ends. The
      // explicit size lets it contain zero bytes.
      curl_easy_setopt(e, CURLOPT_POSTFIELDS, body.c_str());
      curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    }

    CURLcode rc = curl_easy_perform(e);
    long status = 0;
    curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &status);
    // Copies are taken before GiveHandle, because the handle owns the strings curl returns and
    // another thread may reset it right away.
    std::string content_type, location;
    char* info = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_CONTENT_TYPE, &info) == CURLE_OK && info) content_type = info;
    info = nullptr;
    if (curl_easy_getinfo(e, CURLINFO_REDIRECT_URL, &info) == CURLE_OK && info) location = info;
    curl_slist_free_all(list);
    GiveHandle(e);

    // A write error after truncation is the deliberate stop by OnBody and counts as success. For
    // real failures the recorded causes are checked first, since curl's code alone shows just an
    // abort or a failed connect.
    if (rc != CURLE_OK && !(rc == CURLE_WRITE_ERROR && hop.truncated)) {
      if (ctx.Done()) return ctx.Err().error();
      if (hop.refused_address) return SSRFError();
      if (hop.header_timeout) return Error("timeout awaiting response headers");
      return TransportError(rc, parts->host, errbuf);
    }

    if (IsRedirect(status) && !location.empty()) {
      // The count includes the request just made: at index 4 five have gone out, so a fifth
      // redirect is refused.
      TRY(CheckRedirect(first_scheme, requests + 1, location));
      // As browsers do: 303, and 301/302 after a POST, continue with a GET.
      if (status == 303 || ((status == 301 || status == 302) && method == "POST")) {
        method = "GET";
        body.clear();
        std::erase_if(headers,
                      [](const auto& h) { return text::EqualFold(h.first, "Content-Type"); });
      }
      url = location;
      continue;
    }

    PublicResponse out;
    out.status = static_cast<int>(status);
    out.url = url;
    out.content_type = std::move(content_type);
    out.body = std::move(hop.body);
    out.truncated = hop.truncated;
    return out;
  }
}

// A location that does not parse has an empty scheme and is refused as unsupported.
Status CheckRedirect(std::string_view first_scheme, size_t requests_made,
                     std::string_view next_url) {
  if (requests_made >= kMaxRequests) return Error("too many redirects");
  auto next = ParseURL(std::string(next_url));
  std::string scheme = next ? next->scheme : "";
  if (scheme != "https" && scheme != "http") return Error("unsupported redirect scheme");
  if (first_scheme == "https" && scheme != "https") return Error("refusing https→http redirect");
  return Ok();
}

ardun::Result<std::string> URLHost(std::string_view url) {
  // The URL parser forgives "http:///name" by skipping the extra slash; an
  // empty authority is a malformed URL here.
  if (size_t sep = url.find("://");
      sep != std::string_view::npos && url.substr(sep + 3).starts_with('/'))
    return security::NewError("invalid_url", "malformed URL");
  auto parts = ParseURL(std::string(url));
  if (!parts || parts->host.empty()) return security::NewError("invalid_url", "malformed URL");
  return parts->host;
}

// Initialisation of the static is thread-safe. The client is never destroyed, so threads still
// running at exit can keep using it.
PublicHTTPClient& SharedPublicHTTPClient() {
  static PublicHTTPClient* client = new PublicHTTPClient();  // lives for the whole process
  return *client;
}

}  // namespace ardun::tools
