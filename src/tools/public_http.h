// The HTTP client for addresses that a model or a web page chose: it never
// reaches loopback, private, link-local, multicast, shared (carrier-grade NAT)
// or reserved addresses, also not through a redirect or a name that resolves
// differently at connect time, because every address is checked on the socket
// that is about to connect. It never uses a proxy, follows at most 4
// redirects (never from https to http, never to another scheme), and bounds
// each request in time (15 s to connect, 60 s to the response headers, 90 s in
// all) and in size (the caller's body limit).
//
// Safe to use from any thread; idle connections are kept for reuse.
#pragma once

#include <atomic>
#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ardun::tools {

// True for an address the public client must not reach: an unparsable text;
// 0.0.0.0/8, 10.0.0.0/8, 100.64.0.0/10, 127.0.0.0/8, 169.254.0.0/16,
// 172.16.0.0/12, 192.0.0.0/24, 192.0.2.0/24, 192.88.99.0/24, 192.168.0.0/16,
// 198.18.0.0/15, 198.51.100.0/24, 203.0.113.0/24, 224.0.0.0/4, 240.0.0.0/4;
// ::, ::1, 64:ff9b:1::/48, 100::/64, 2001:db8::/32, 3fff::/20, fc00::/7,
// fe80::/10, fec0::/10, ff00::/8; and an IPv6 address that embeds an IPv4 one
// (::ffff:0:0/96, ::/96, 64:ff9b::/96, 2002::/16) when that IPv4 address is
// blocked. Brackets around an IPv6 address are allowed.
bool BlockedIP(std::string_view address);

// The "ssrf" refusal: "local or private network addresses are blocked".
Error SSRFError();

struct PublicRequest {
  std::string method = "GET";
  std::string url;
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;
  size_t max_body = 4u << 20;  // bytes of the reply body kept; the rest is not read
};

struct PublicResponse {
  int status = 0;
  std::string url;           // after redirects
  std::string content_type;  // the "Content-Type" header, as sent
  std::string body;          // at most max_body bytes
  bool truncated = false;    // the body was longer than max_body
};

class PublicHTTPClient {
 public:
  PublicHTTPClient();
  ~PublicHTTPClient();
  PublicHTTPClient(const PublicHTTPClient&) = delete;
  PublicHTTPClient& operator=(const PublicHTTPClient&) = delete;

  // One request with its redirects. Any status is a response (the caller
  // judges it); a refused address is the "ssrf" refusal; a refused redirect is
  // "too many redirects", "unsupported redirect scheme" or "refusing https→http
  // redirect"; transport failures keep the markers "no such host", "dial tcp",
  // "connection refused" and "timeout"; an ended `ctx` gives its error.
  ardun::Result<PublicResponse> Do(const Context& ctx, const PublicRequest& req);

  // Nothing, or the "ssrf" refusal for "localhost" and for a host (an optional
  // ":port" is ignored) that resolves to any blocked address, or "could not
  // resolve HOST (are you online?)". Resolves with the system resolver; stops
  // waiting when `ctx` ends.
  Status CheckPublicHost(const Context& ctx, std::string_view host) const;

  // Lets this client reach 127.0.0.0/8 and ::1 so tests can talk to local
  // fake servers. The program never calls it.
  void AllowLoopbackForTests() { allow_loopback_ = true; }

  // True when this client refuses `address` (BlockedIP, less loopback in tests).
  bool Refuses(std::string_view address) const;

 private:
  void* TakeHandle();
  void GiveHandle(void* handle);

  std::atomic<bool> allow_loopback_{false};
  std::mutex mu_;            // guards idle_
  std::vector<void*> idle_;  // CURL easy handles, each with its own connection cache
};

// The redirect policy, asked before a redirect to `next_url` is followed when
// `requests_made` requests (the first included) have gone out and the first
// used `first_scheme`: "too many redirects" once 5 requests were made,
// "unsupported redirect scheme" for anything but http and https, and
// "refusing https→http redirect" when an https chain would leave https.
Status CheckRedirect(std::string_view first_scheme, size_t requests_made,
                     std::string_view next_url);

// The host of an http(s) URL (IPv6 in brackets), or the "invalid_url"
// refusal "malformed URL" when it does not parse or has no host.
ardun::Result<std::string> URLHost(std::string_view url);

// The one client the program shares, made on first use.
PublicHTTPClient& SharedPublicHTTPClient();

}  // namespace ardun::tools
