#include "secrets/key_protector.h"

#include <libsecret/secret.h>

#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "base/crypto.h"
#include "base/encoding.h"

namespace ardun::secrets {
namespace {

// A blob is "ss1:" + handle (32 hex digits) + ":" + nonce (12 bytes) + the
// AES-256-GCM sealing of the data under a wrapping key that only the keyring
// holds, looked up by the handle. The entropy is the associated data.
constexpr std::string_view kBlobPrefix = "ss1:";
constexpr size_t kHandleHex = 32;
constexpr size_t kNonce = 12;

const SecretSchema* Schema() {
  static const SecretSchema schema = {
      "org.ardun.ArdunAI.VaultKey",
      SECRET_SCHEMA_NONE,
      {{"handle", SECRET_SCHEMA_ATTRIBUTE_STRING}, {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
      0,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr,
      nullptr};
  return &schema;
}

// Cancels `cancellable` when the scope is not left within `timeout`.
class Watchdog {
 public:
  Watchdog(GCancellable* cancellable, std::chrono::milliseconds timeout)
      : thread_([this, cancellable, timeout] {
          std::unique_lock lock(mu_);
          if (!cv_.wait_for(lock, timeout, [this] { return done_; })) {
            g_cancellable_cancel(cancellable);
          }
        }) {}
  ~Watchdog() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
    }
    cv_.notify_all();
  }

 private:
  std::mutex mu_;  // guards done_
  std::condition_variable cv_;
  bool done_ = false;
  std::jthread thread_;  // declared last: joins before the members above go away
};

// Runs `call` with a cancellable that a watchdog fires after `timeout`; turns a
// GError into an Error.
template <class F>
auto Bounded(std::chrono::milliseconds timeout, F&& call) {
  GCancellable* cancellable = g_cancellable_new();
  GError* error = nullptr;
  auto value = [&] {
    Watchdog dog(cancellable, timeout);
    return call(cancellable, &error);
  }();
  g_object_unref(cancellable);
  std::string message;
  if (error != nullptr) {
    message = std::string("key store: ") + error->message;
    g_error_free(error);
  }
  return std::make_pair(value, message);
}

class SecretServiceProtector final : public KeyProtector {
 public:
  explicit SecretServiceProtector(std::chrono::milliseconds timeout) : timeout_(timeout) {}

  Result<std::string> Protect(std::string_view data, std::string_view entropy) override {
    std::string handle = crypto::RandomHex(kHandleHex / 2);
    std::string wrap = crypto::RandomBytes(32);
    std::string wrap_hex = encoding::HexEncode(wrap);
    auto [stored, err] = Bounded(timeout_, [&](GCancellable* c, GError** e) {
      return secret_password_store_sync(Schema(), SECRET_COLLECTION_DEFAULT, "Ardun AI vault key",
                                        wrap_hex.c_str(), c, e, "handle", handle.c_str(), nullptr);
    });
    if (!stored) return Error(err.empty() ? "key store: the key could not be stored" : err);
    std::string nonce = crypto::RandomBytes(kNonce);
    std::string sealed = TRY(crypto::SealAESGCM(wrap, nonce, data, entropy));
    return std::string(kBlobPrefix) + handle + ":" + nonce + sealed;
  }

  Result<std::string> Unprotect(std::string_view blob, std::string_view entropy) override {
    size_t head = kBlobPrefix.size() + kHandleHex + 1;
    if (blob.size() < head + kNonce || !blob.starts_with(kBlobPrefix) || blob[head - 1] != ':') {
      return Error("key store: the key file is not sealed by this key store");
    }
    std::string handle(blob.substr(kBlobPrefix.size(), kHandleHex));
    auto [secret, err] = Bounded(timeout_, [&](GCancellable* c, GError** e) {
      return secret_password_lookup_sync(Schema(), c, e, "handle", handle.c_str(), nullptr);
    });
    if (secret == nullptr) {
      return Error(err.empty() ? "key store: the sealing key is not in this keyring" : err);
    }
    std::string wrap_hex(secret);
    secret_password_free(secret);
    auto wrap = encoding::HexDecode(wrap_hex);
    if (!wrap || wrap->size() != 32) return Error("key store: the sealing key is damaged");
    return crypto::OpenAESGCM(*wrap, blob.substr(head, kNonce), blob.substr(head + kNonce),
                              entropy);
  }

 private:
  const std::chrono::milliseconds timeout_;
};

}  // namespace

std::unique_ptr<KeyProtector> NewSecretServiceProtector(std::chrono::milliseconds timeout) {
  // Without a configured session bus GLib would try to autolaunch one; a
  // desktop session always exports the address, so its absence means "none".
  const char* bus = std::getenv("DBUS_SESSION_BUS_ADDRESS");
  if (bus == nullptr || *bus == '\0') return nullptr;
  // Opening a session is a real round trip to the service; only getting the
  // proxy would succeed on any bus, keyring or not.
  auto [service, err] = Bounded(timeout, [](GCancellable* c, GError** e) {
    return secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, c, e);
  });
  if (service == nullptr) return nullptr;
  g_object_unref(service);
  return std::make_unique<SecretServiceProtector>(timeout);
}

}  // namespace ardun::secrets
