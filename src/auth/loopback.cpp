#include "auth/loopback.h"

#include <httplib.h>

#include <atomic>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"
#include "secrets/vault.h"

namespace ardun::auth {

std::string SecretsVault::Get(std::string_view name) { return v_.Get(name); }
Status SecretsVault::Set(std::string_view name, std::string_view value) {
  return v_.Set(name, value);
}
Status SecretsVault::Delete(std::string_view name) { return v_.Delete(name); }

std::string RandURL(size_t n) { return encoding::Base64URLEncode(crypto::RandomBytes(n)); }

std::string Challenge(std::string_view verifier) {
  auto d = crypto::SHA256(verifier);
  return encoding::Base64URLEncode(
      std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

std::string QueryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
      out += static_cast<char>(c);
    } else if (c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

std::string FormEncode(const std::map<std::string, std::string>& form) {
  std::string out;
  for (const auto& [k, v] : form) {
    if (!out.empty()) out += '&';
    out += QueryEscape(k) + "=" + QueryEscape(v);
  }
  return out;
}

std::string HTMLEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\'':
        out += "&#39;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

struct CallbackServer::Impl {
  httplib::Server http;
  std::thread thread;
};

CallbackServer::CallbackServer(std::unique_ptr<Impl> impl, int port)
    : impl_(std::move(impl)), port_(port) {}

CallbackServer::~CallbackServer() {
  impl_->http.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::string CallbackServer::CallbackURL() const {
  return "http://127.0.0.1:" + std::to_string(port_) + "/callback";
}

Result<std::unique_ptr<CallbackServer>> CallbackServer::Start(
    CallbackHandler handler, std::vector<std::pair<std::string, std::string>> headers) {
  auto impl = std::make_unique<Impl>();
  auto& http = impl->http;
  // A browser that opens a connection and never sends its request must not
  // hold a server thread for long.
  http.set_read_timeout(5, 0);
  http.set_keep_alive_max_count(1);
  // The port is known once bound; requests come only after that.
  auto bound = std::make_shared<std::atomic<int>>(0);
  http.Get(".*", [handler = std::move(handler), headers = std::move(headers), bound](
                     const httplib::Request& req, httplib::Response& res) {
    // Only the address this server handed out: a page elsewhere that makes
    // the browser fetch another name for this address (DNS rebinding) is
    // refused.
    const std::string port = std::to_string(bound->load());
    const std::string host = req.get_header_value("Host");
    if (host != "127.0.0.1:" + port && host != "localhost:" + port) {
      res.status = 403;
      res.set_content("forbidden host\n", "text/plain; charset=utf-8");
      return;
    }
    if (req.path != "/callback") {
      res.status = 404;
      res.set_content("404 page not found\n", "text/plain; charset=utf-8");
      return;
    }
    // The raw query, decoded as browsers encode forms ("+" is a space); the
    // first value of a key counts.
    Query q;
    auto qpos = req.target.find('?');
    std::string_view raw = qpos == std::string::npos
                               ? std::string_view()
                               : std::string_view(req.target).substr(qpos + 1);
    while (!raw.empty()) {
      auto amp = raw.find('&');
      std::string_view part = raw.substr(0, amp);
      raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
      if (part.empty()) continue;
      auto eq = part.find('=');
      std::string k = httplib::detail::decode_url(std::string(part.substr(0, eq)), true);
      std::string v = eq == std::string_view::npos
                          ? std::string()
                          : httplib::detail::decode_url(std::string(part.substr(eq + 1)), true);
      q.emplace(std::move(k), std::move(v));
    }
    for (const auto& [k, v] : headers) res.set_header(k, v);
    res.status = 200;
    res.set_content(handler(q), "text/html; charset=utf-8");
  });
  // Other methods on any path: 404 as well.
  auto not_found = [](const httplib::Request&, httplib::Response& res) {
    res.status = 404;
    res.set_content("404 page not found\n", "text/plain; charset=utf-8");
  };
  http.Post(".*", not_found);
  http.Put(".*", not_found);
  http.Delete(".*", not_found);
  int port = http.bind_to_any_port("127.0.0.1");
  if (port <= 0) return Error("listen tcp 127.0.0.1:0: cannot bind the loopback interface");
  bound->store(port);
  Impl* raw = impl.get();
  auto ended = std::make_shared<std::atomic<bool>>(false);
  impl->thread = std::thread([raw, ended] {
    raw->http.listen_after_bind();
    ended->store(true);
  });
  // A stop before the listener runs would be lost and leave it serving
  // forever; go on only once it runs (or has given up).
  while (!raw->http.is_running()) {
    if (ended->load()) {
      impl->thread.join();
      return Error("listen tcp 127.0.0.1: the listener ended at once");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return std::unique_ptr<CallbackServer>(new CallbackServer(std::move(impl), port));
}

}  // namespace ardun::auth
