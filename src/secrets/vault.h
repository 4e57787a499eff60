// Keeps the named secrets (API keys, account tokens, client secrets) sealed
// row by row with AES-256-GCM in table `secrets`, under a 32-byte key kept in
// the file vault.key of the data folder. The key file is sealed by the
// session's key store when one answers, else written raw behind a marker and
// protected by owner-only file rights only; `Protection` and `Notice` say which.
//
// A key file that exists but cannot be read or unsealed never costs the stored
// secrets: the vault then reports itself unavailable, keeps every row and the
// file, and refuses to store new values until a later start can unseal it.
//
// Thread safety: safe to use from any thread. The key never leaves memory but
// for the key file.
#pragma once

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
};

class Vault {
 public:
  // Creates table `secrets` and loads (or, when absent, makes) the key file
  // `data_dir`/vault.key. `protector` may be null (no key store in this
  // session); it must outlive the call only. Fails with "vault: %w" when a new
  // key cannot be written, or with the table's creation failure.
  // REQUIRES: `db` outlives the vault.
  static Result<std::unique_ptr<Vault>> Open(store::DB& db, std::string_view data_dir,
                                             KeyProtector* protector,
                                             const VaultOptions& options = {});
  ~Vault();
  Vault(const Vault&) = delete;
  Vault& operator=(const Vault&) = delete;

  // Stores or replaces a secret; an empty value deletes it. Refusals:
  // "invalid secret name" (names are 1–80 of A–Z a–z 0–9 _ . : -),
  // "secret too long" (more than 16,384 bytes), the unavailable-vault message.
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
  const std::string& Protection() const { return protection_; }
  // A sentence for the user about the key file, or "".
  const std::string& Notice() const { return notice_; }
  // False when the key file could not be unsealed in this run.
  bool Available() const { return available_; }

 private:
  Vault(store::DB& db, std::string key, std::string protection, std::string notice, bool available);

  store::DB& db_;
  mutable std::mutex mu_;  // serialises Set and Get (one nonce draw and write, or read and open)
  std::string key_;        // 32 bytes; empty while unavailable
  const std::string protection_;
  const std::string notice_;
  const bool available_;
};

}  // namespace ardun::secrets
