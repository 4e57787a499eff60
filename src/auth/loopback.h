// The pieces shared by the browser sign-ins (Google's and the hosted
// account's): a one-sign-in callback server on the loopback interface, the
// random texts and PKCE challenge of OAuth, query escaping and HTML escaping,
// and a small interface over the secrets vault.
//
// A `CallbackServer` listens on 127.0.0.1 on a port the system picks, answers
// "/callback" through its handler and every other path with 404, and stops when
// destroyed. Handlers run on the server's threads.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ardun::secrets {
class Vault;
}

namespace ardun::auth {

// The named secrets a sign-in keeps (tokens, the signed-in user).
class Vault {
 public:
  virtual ~Vault() = default;
  // "" when missing.
  virtual std::string Get(std::string_view name) = 0;
  virtual Status Set(std::string_view name, std::string_view value) = 0;
  virtual Status Delete(std::string_view name) = 0;
};

// The program's vault seen through `Vault`.
class SecretsVault final : public Vault {
 public:
  explicit SecretsVault(secrets::Vault& v) : v_(v) {}
  std::string Get(std::string_view name) override;
  Status Set(std::string_view name, std::string_view value) override;
  Status Delete(std::string_view name) override;

 private:
  secrets::Vault& v_;
};

// Opens an address in the user's browser.
using OpenFunc = std::function<Status(const std::string& url)>;

// `n` secure random bytes as unpadded URL-safe Base64 (24 → 32 characters).
std::string RandURL(size_t n);
// The S256 code challenge of `verifier`: unpadded URL-safe Base64 of SHA-256.
std::string Challenge(std::string_view verifier);
// Query-component escaping: every byte but letters, digits, "-", "_", "." and
// "~" becomes %XX (upper-case hex), a space "+".
std::string QueryEscape(std::string_view s);
// "k=v&k=v" with the keys in sorted order, both sides query-escaped.
std::string FormEncode(const std::map<std::string, std::string>& form);
// "&", "<", ">", the double quote and the apostrophe as entities.
std::string HTMLEscape(std::string_view s);

// The first value of each query key of a callback.
using Query = std::map<std::string, std::string>;

// A callback answer: the HTML page to show.
using CallbackHandler = std::function<std::string(const Query& query)>;

class CallbackServer {
 public:
  // Binds 127.0.0.1:0 and serves on a thread of its own. Every answer of the
  // handler carries `headers` besides "Content-Type: text/html; charset=utf-8".
  static Result<std::unique_ptr<CallbackServer>> Start(
      CallbackHandler handler, std::vector<std::pair<std::string, std::string>> headers);
  ~CallbackServer();
  CallbackServer(const CallbackServer&) = delete;
  CallbackServer& operator=(const CallbackServer&) = delete;

  int port() const { return port_; }
  // "http://127.0.0.1:PORT/callback"
  std::string CallbackURL() const;

  struct Impl;

 private:
  explicit CallbackServer(std::unique_ptr<Impl> impl, int port);
  std::unique_ptr<Impl> impl_;
  int port_;
};

// A slot for the first outcome of a sign-in; later offers are dropped.
template <class T>
class OneSlot {
 public:
  void Offer(T v) {
    std::lock_guard l(mu_);
    if (v_) return;
    v_ = std::move(v);
    cv_.notify_all();
  }
  // Waits for the outcome until `timeout` passes or `ctx` ends (nothing then).
  std::optional<T> Wait(const Context& ctx, std::chrono::milliseconds timeout) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    std::unique_lock l(mu_);
    while (!v_) {
      if (ctx.Done()) return std::nullopt;
      auto now = std::chrono::steady_clock::now();
      if (now >= until) return std::nullopt;
      // The context has no way to wake this wait, so look at it often.
      cv_.wait_for(l, std::min<std::chrono::steady_clock::duration>(until - now,
                                                                    std::chrono::milliseconds(50)));
    }
    return v_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<T> v_;
};

}  // namespace ardun::auth
