// Sealing of the vault key by the user's session key store, so the key file on
// disk is useless without the user's login keyring.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ardun::secrets {

// Seals and unseals small byte strings for the current user. Implementations
// are safe to call from any thread.
class KeyProtector {
 public:
  virtual ~KeyProtector() = default;
  // A sealed blob of `data`; `entropy` must be given again to unseal it.
  virtual Result<std::string> Protect(std::string_view data, std::string_view entropy) = 0;
  // The data sealed in `blob`, or a failure (key store unreachable, blob from
  // another account, wrong entropy, changed bytes).
  virtual Result<std::string> Unprotect(std::string_view blob, std::string_view entropy) = 0;
};

// A protector over the desktop session's Secret Service (the login keyring), or
// nullptr when no session bus is configured or the service does not answer
// within `timeout`. Each later call is bounded by the same timeout, so a
// keyring that stops answering (or asks the user to unlock it and nobody does)
// never hangs the caller.
std::unique_ptr<KeyProtector> NewSecretServiceProtector(
    std::chrono::milliseconds timeout = std::chrono::milliseconds(3000));

}  // namespace ardun::secrets
