// Keeps the named secrets (API keys, account tokens, client secrets) sealed
// row by row with AES-256-GCM in table `secrets`, under a 32-byte key kept in
// the file vault.key of the data folder. The key file is sealed by the
// session's key store when one answers, else written raw behind a marker and
// protected by owner-only file rights only; `Protection` and `Notice` say which.
//
// A key file that exists but cannot be read or unsealed never costs the stored
// secrets: the vault then reports itself unavailable, keeps every row and the
// file, and refuses to store new values until a later start can unseal it.
// A locked keyring is not a missing one: the key is never written raw because
// of it; the vault stays unavailable and tries the keyring again (at most once
// per `VaultOptions::locked_retry`, from `Get`, `Set` and the three status
// calls) until it is unlocked.
// A raw key file is sealed into the keyring at the first start one answers.
//
// Thread safety: safe to use from any thread. The key never leaves memory but
// for the key file.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "secrets/key_protector.h"
#include "store/db.h"

namespace ardun::secrets {

struct VaultOptions {
  // Associated data bound into the key store's sealing of the key file. Key
  // files sealed with one value unseal only with the same value.
  std::string entropy = "Qm7Lx.pernod.K2z";
  // While the keyring is locked, how long the vault waits between two
  // tries to unseal the key (each try is one short round trip to the keyring).
  std::chrono::milliseconds locked_retry = std::chrono::seconds(10);
};

class Vault {
 public:
  // Creates table `secrets` and loads (or, when absent, makes) the key file
  // `data_dir`/vault.key. `protector` may be null (no key store in this
  // session). Fails with "vault: %w" when a new key cannot be written, or with
  // the table's creation failure.
  // REQUIRES: `db` and `protector` outlive the vault.
  static Result<std::unique_ptr<Vault>> Open(store::DB& db, std::string_view data_dir,
                                             KeyProtector* protector,
                                             const VaultOptions& options = {});
  ~Vault();
  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;

  // Stores or replaces a secret; an empty value deletes it. Refusals:
  // "invalid secret name" (names are 1–80 of A–Z a–z 0–9 _ . : -),
  // "secret too long" (more than 16,384 bytes), the unavailable-vault or
  // locked-keyring message.
  Status Set(std::string_view name, std::string_view value);
  // The secret, or "" when it is missing or cannot be opened. Never fails.
  std::string Get(std::string_view name) const;
  // Whether a row exists under `name` (a read failure counts as false).
  bool Has(std::string_view name) const;
  // Removes the secret; a missing name is no error. Works while unavailable.
  Status Delete(std::string_view name);
  // Every stored name, ascending byte order; empty on a read failure.
  std::vector<std::string> Names() const;

  // "os" (sealed by the session key store) or "file" (owner-only file rights).
  std::string Protection() const;
  // A sentence for the user about the key file, or "".
  std::string Notice() const;
  // False while the key cannot be used (the key file could not be unsealed, or
  // the keyring is locked).
  bool Available() const;

 private:
  // What a load of the key file gave.
  struct KeyState {
    std::string key;  // 32 bytes; empty while unavailable
    std::string protection;
    std::string notice;
    bool locked = false;  // unavailable only because the keyring is locked
  };

  Vault(store::DB& db, std::string dir, KeyProtector* protector, VaultOptions options,
        KeyState state);
  // Reads, unseals or makes the key file `dir`/vault.key; sets aside a key
  // file that can never open again once no row needs it.
  static Result<KeyState> Load(store::DB& db, const std::string& dir, KeyProtector* protector,
                               const VaultOptions& options);
  // While locked, tries the keyring again when `locked_retry` has passed.
  // REQUIRES: mu_ held.
  void RetryLocked() const;

  store::DB& db_;
  const std::string dir_;  // absolute data folder
  KeyProtector* const protector_;
  const VaultOptions options_;
  mutable std::mutex mu_;  // serialises Set and Get (one nonce draw and write, or read and
                           // open) and guards state_ and last_try_
  mutable KeyState state_;
  mutable std::chrono::steady_clock::time_point last_try_;
};

}  // namespace ardun::secrets
