// Sealing of the vault key by the user's session key store, so the key file on
// disk is useless without the user's login keyring.
#pragma once

#include <chrono>
#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace ardun::secrets {

// Why a key store call did not succeed. Callers must tell these apart: a
// locked keyring holds the key and will give it once unlocked, so nothing may
// be replaced or written raw because of it.
enum class KeyStoreFailure {
  kUnreachable,  // no key store, no answer in time, a bus failure: may work at a later try
  kLocked,       // the keyring is locked; nothing was asked of the user
  kRejected,     // the key store answered and cannot open this blob (its sealing key is
                 // gone, another account's blob, another entropy, changed bytes)
};

struct KeyStoreError {
  KeyStoreFailure kind = KeyStoreFailure::kUnreachable;
  std::string message;  // "key store: ..." for logs and reports
};

template <class T>
class [[nodiscard]] KeyStoreResult : public std::expected<T, KeyStoreError> {
 public:
  using std::expected<T, KeyStoreError>::expected;
  KeyStoreResult(KeyStoreError e)  // NOLINT: `return KeyStoreError{...}` reads best
      : std::expected<T, KeyStoreError>(std::unexpect, std::move(e)) {}
};

// Seals and unseals small byte strings for the current user. Implementations
// are safe to call from any thread and never ask the user anything (no unlock
// prompt): a locked keyring answers kLocked.
class KeyProtector {
 public:
  virtual ~KeyProtector() = default;
  // A sealed blob of `data`; `entropy` must be given again to unseal it.
  virtual KeyStoreResult<std::string> Protect(std::string_view data, std::string_view entropy) = 0;
  // The data sealed in `blob`, or why not.
  virtual KeyStoreResult<std::string> Unprotect(std::string_view blob,
                                                std::string_view entropy) = 0;
  // Removes whatever the key store keeps for `blob`, once the blob itself is
  // given up. A blob with nothing stored, or not made by this protector, is no
  // failure.
  virtual KeyStoreResult<void> Forget(std::string_view blob) = 0;
};

// A protector over the desktop session's Secret Service (the login keyring), or
// nullptr when no session bus is configured or the service does not answer
// within `timeout`. Every later call returns within the same timeout, whatever
// the service does (stops answering, is frozen, its bus goes away).
std::unique_ptr<KeyProtector> NewSecretServiceProtector(
    std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

}  // namespace ardun::secrets
