/*
 * Seals named values into table `secrets` and opens them again, under one AES key that comes from
 * the file vault.key. `Open` creates the table, then `Load` makes, unseals or takes over the key
 * file and hands the result to the vault as its state. `Set`, `Get` and the status calls lock
 * `mu_`, let `RetryLocked` reload a state that was locked, and only then look at the key; an empty
 * key means the vault cannot be used now. `Has`, `Delete` and `Names` need neither the key nor the
 * lock.
 */
#include "secrets/vault.h"

#include <fcntl.h>
#include <openssl/crypto.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include "base/crypto.h"
#include "store/files.h"

namespace ardun::secrets {
namespace {

namespace fs = std::filesystem;

// Tells a raw key file from a sealed one: a raw file is these 13 bytes plus the 32-byte key, 45 in
// all. Content without this prefix goes to the protector as a sealed blob, so a changed marker
// would make existing raw files count as sealed.
constexpr std::string_view kMarker = "NBTYAGXSDLQ3:";
constexpr size_t kKeyLen = 32;
// Stored rows begin with this many nonce bytes, and `Get` splits them there; another length would
// make existing rows impossible to open.
constexpr size_t kNonceLen = 12;
constexpr size_t kMaxValue = 16384;

constexpr std::string_view kNoticeUnreadable =
    "Saved API keys could not be decrypted in this session. They are kept, and the vault stays "
    "locked until its key can be unsealed again.";
constexpr std::string_view kNoticeFileOnly =
    "The system key store (Secret Service) is unavailable in this session, so the vault key is "
    "protected by file permissions only.";
constexpr std::string_view kNoticeLocked =
    "The system keyring is locked. Saved API keys are kept, but they cannot be used and new ones "
    "cannot be saved until you unlock it.";
// Goes with a key that works: `SealRawKey` leaves `locked` false here, so the move is tried again
// at the next `Open`, not by `RetryLocked`.
constexpr std::string_view kNoticeFileLocked =
    "The system keyring is locked, so the vault key is still protected by file permissions only. "
    "It will be moved into the keyring at a start when the keyring is unlocked.";
constexpr std::string_view kUnavailable =
    "vault: the vault key could not be unsealed in this session, so secrets cannot be saved";
constexpr std::string_view kLockedRefusal =
    "vault: the system keyring is locked, so secrets cannot be saved until it is unlocked";

// Counts bytes and compares plain ASCII ranges, so the locale has no influence: 80 bytes pass, 81
// do not. Only `Set` checks names; lookups bind whatever they are given as a query parameter.
bool ValidName(std::string_view name) {
  if (name.empty() || name.size() > 80) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '.' || c == ':' || c == '-';
  });
}

// The file's bytes; a missing file is "not found". Refuses to follow a link.
Result<std::string> ReadKeyFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // Only a missing file may count as "not found", because `Load` answers that with a new key at
    // once. A link or a permission error must stay a different error, so that the rows are counted
    // first.
    if (errno == ENOENT) return Error::NotFound();
    return Error("read " + path + ": " + std::strerror(errno));
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved before `close`, which may overwrite errno.
      int err = errno;
      ::close(fd);
      return Error("read " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked after each append, so memory use stays within 1 MiB plus one 4096-byte buffer.
    if (out.size() > (1u << 20)) {
      ::close(fd);
      return Error("read " + path + ": the file is too large to be a key file");
    }
  }
  ::close(fd);
  return out;
}

// Carries the same fields as `Vault::KeyState`, which is private to the vault and cannot be named
// by these free functions; `Load` converts it.
struct LoadedKey {
  std::string key;  // empty when unavailable
  std::string protection;
  std::string notice;
  bool locked = false;
};

// Makes and writes a fresh key file, sealed by `protector` when it can.
// While the keyring is locked nothing is written: a raw key now would stay
// raw on disk although a keyring exists.
Result<LoadedKey> NewKey(const std::string& dir, const std::string& path, KeyProtector* protector,
                         std::string_view entropy) {
  TRY(store::MakeDirs(dir, 0700));
  LoadedKey out{crypto::RandomBytes(kKeyLen), "os", ""};
  std::string content;
  KeyStoreResult<std::string> sealed = protector != nullptr
                                           ? protector->Protect(out.key, entropy)
                                           : KeyStoreResult<std::string>(KeyStoreError{});
  if (sealed) {
    content = std::move(*sealed);
  } else if (sealed.error().kind == KeyStoreFailure::kLocked) {
    // This key was never stored, so it is dropped. The `locked` flag makes `RetryLocked` run the
    // load again later, which draws a new key.
    OPENSSL_cleanse(out.key.data(), out.key.size());
    return LoadedKey{"", "os", std::string(kNoticeLocked), true};
  } else {
    content = std::string(kMarker) + out.key;
    out.protection = "file";
    out.notice = kNoticeFileOnly;
  }
  Status written = store::WriteToDisk(path, content);
  // The keyring item is useless without its blob on disk. The blob was moved into `content`, so
  // this has to come before the wipe below.
  if (!written && sealed) (void)protector->Forget(content);
  OPENSSL_cleanse(content.data(), content.size());
  if (!written) {
    OPENSSL_cleanse(out.key.data(), out.key.size());
    return written.error();
  }
  return out;
}

// A raw key file's key, sealed into the keyring when one answers now. A
// failure to seal or to write leaves the raw file as it was.
LoadedKey SealRawKey(const std::string& path, std::string key, KeyProtector* protector,
                     std::string_view entropy) {
  if (protector == nullptr) return {std::move(key), "file", ""};
  KeyStoreResult<std::string> sealed = protector->Protect(key, entropy);
  if (!sealed) {
    bool locked = sealed.error().kind == KeyStoreFailure::kLocked;
    return {std::move(key), "file", locked ? std::string(kNoticeFileLocked) : ""};
  }
  // When the write fails, the new item is forgotten and the raw file's key stays in use.
  if (!store::WriteToDisk(path, *sealed)) {
    (void)protector->Forget(*sealed);
    return {std::move(key), "file", ""};
  }
  return {std::move(key), "os", ""};
}

}  // namespace

// `last_try_` starts at now because `Open` has just tried the keyring, so the first retry also
// waits the full interval.
Vault::Vault(store::DB& db, std::string dir, KeyProtector* protector, VaultOptions options,
             KeyState state)
    : db_(db),
      dir_(std::move(dir)),
      protector_(protector),
      options_(std::move(options)),
      state_(std::move(state)),
      last_try_(std::chrono::steady_clock::now()) {}

Vault::~Vault() { OPENSSL_cleanse(state_.key.data(), state_.key.size()); }

// Static because `Open` needs it before a vault exists; `RetryLocked` reuses it. It fails only
// when a new key cannot be made; a key that is locked or unreadable is a normal result with an
// empty `key`.
Result<Vault::KeyState> Vault::Load(store::DB& db, const std::string& dir, KeyProtector* protector,
                                    const VaultOptions& options) {
  std::string path = (fs::path(dir) / "vault.key").string();
  auto as_state = [](LoadedKey k) {
    return KeyState{std::move(k.key), std::move(k.protection), std::move(k.notice), k.locked};
  };

  auto content = ReadKeyFile(path);
  if (!content && IsNotFound(content.error())) {
    auto made = NewKey(dir, path, protector, options.entropy);
    if (!made) return made.error().Wrap("vault: %w");
    return as_state(std::move(*made));
  }
  // Wipes the file's bytes on every return below. It is declared after `content`, so it is
  // destroyed first, while the bytes still exist.
  struct Wipe {
    std::string* bytes;  // a raw file holds the key itself
    ~Wipe() {
      if (bytes != nullptr) OPENSSL_cleanse(bytes->data(), bytes->size());
    }
  } wipe{content ? &*content : nullptr};
  bool sealed_form = content && !content->starts_with(kMarker);
  bool forget = false;          // the keyring holds an item only this file could use
  bool keyring_answers = true;  // false: do not wait for it again in this load
  // A marked file of any size other than 45 bytes is damaged and falls through to the row count
  // below.
  if (content && !sealed_form && content->size() == kMarker.size() + kKeyLen) {
    std::string key = content->substr(kMarker.size());
    return as_state(SealRawKey(path, std::move(key), protector, options.entropy));
  }
  if (content && sealed_form && protector != nullptr) {
    KeyStoreResult<std::string> key = protector->Unprotect(*content, options.entropy);
    if (key && key->size() == kKeyLen) {
      return KeyState{std::move(*key), "os", ""};
    }
    if (key) OPENSSL_cleanse(key->data(), key->size());
    // Returns before the rows are counted, so a locked keyring never leads to the file being set
    // aside.
    if (!key && key.error().kind == KeyStoreFailure::kLocked) {
      return KeyState{"", "os", std::string(kNoticeLocked), true};
    }
    // A key of the wrong length counts like a rejected blob: the keyring did answer. After any
    // other failure both flags are false, and `NewKey` below gets no protector rather than waiting
    // out a second timeout.
    forget = key || key.error().kind == KeyStoreFailure::kRejected;
    keyring_answers = forget;
  }

  // The key file exists but cannot be used (damaged, unreadable, rejected by
  // the keyring, or no keyring answers). While rows exist they may become
  // readable again (the keyring was replaced, the bus was down), so keep both.
  // With no rows nothing sealed by that key remains: start over.
  auto rows = db.QueryRow("SELECT COUNT(*) FROM secrets");
  // A failed count is not zero rows, so the file then stays in place.
  bool empty = rows && rows->Int(0) == 0;
  if (empty) {
    std::string aside = path + ".unreadable-" +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
    // ENOENT means the file has gone meanwhile, which leaves the path just as free. Any other
    // rename failure ends in the unavailable state below.
    if (::rename(path.c_str(), aside.c_str()) == 0 || errno == ENOENT) {
      // The file set aside can never open again; its keyring item would only
      // be left behind.
      if (forget) (void)protector->Forget(*content);
      auto made = NewKey(dir, path, keyring_answers ? protector : nullptr, options.entropy);
      if (!made) return made.error().Wrap("vault: %w");
      return as_state(std::move(*made));
    }
  }
  // `locked` stays false, so `RetryLocked` does nothing and this state lasts until the vault is
  // opened again.
  return KeyState{"", sealed_form ? "os" : "file", std::string(kNoticeUnreadable)};
}

Result<std::unique_ptr<Vault>> Vault::Open(store::DB& db, std::string_view data_dir,
                                           KeyProtector* protector, const VaultOptions& options) {
  // Has to come before `Load`, whose row count would fail without the table and keep an unusable
  // key file in place.
  TRY(db.ExecAll(
      {"CREATE TABLE IF NOT EXISTS secrets (name TEXT PRIMARY KEY, blob BLOB NOT NULL)"}));
  // Made absolute so that a later retry finds the same folder even if the working directory has
  // changed.
  std::string dir = fs::absolute(fs::path(data_dir)).lexically_normal().string();
  store::RemoveStaleTemps(dir);  // a crash mid-write may have left the raw key in one
  KeyState state = TRY(Load(db, dir, protector, options));
  return std::unique_ptr<Vault>(
      new Vault(db, std::move(dir), protector, options, std::move(state)));
}

// With the default 10 s, a call 4 s after the last try returns at once, while one after 12 s loads
// again. The time is taken after `Load`, so a slow try does not use up the wait. A failed load
// keeps the locked state for another try; no old key needs wiping, since a locked state holds
// none.
void Vault::RetryLocked() const {
  if (!state_.locked || protector_ == nullptr) return;
  if (std::chrono::steady_clock::now() - last_try_ < options_.locked_retry) return;
  auto loaded = Load(db_, dir_, protector_, options_);
  last_try_ = std::chrono::steady_clock::now();
  if (loaded) state_ = std::move(*loaded);
}

std::string Vault::Protection() const {
  std::lock_guard lock(mu_);
  RetryLocked();
  return state_.protection;
}

std::string Vault::Notice() const {
  std::lock_guard lock(mu_);
  RetryLocked();
  return state_.notice;
}

bool Vault::Available() const {
  std::lock_guard lock(mu_);
  RetryLocked();
  return !state_.key.empty();
}

Status Vault::Set(std::string_view name, std::string_view value) {
  if (!ValidName(name)) return Error("invalid secret name");
  // Deletes before the key is looked at, so clearing a secret works while the vault is
  // unavailable.
  if (value.empty()) return Delete(name);
  if (value.size() > kMaxValue) return Error("secret too long");
  std::lock_guard lock(mu_);
  RetryLocked();
  if (state_.key.empty()) {
    return Error(std::string(state_.locked ? kLockedRefusal : kUnavailable));
  }
  // Drawn anew for each write, also when a name is replaced: AES-GCM must not use a nonce twice
  // under one key.
  std::string nonce = crypto::RandomBytes(kNonceLen);
  // The name goes into the sealing, and `Get` passes it again when opening.
  std::string sealed = TRY(crypto::SealAESGCM(state_.key, nonce, value, name));
  TRY(
      db_.Exec("INSERT INTO secrets(name,blob) VALUES(?,?) ON CONFLICT(name) DO UPDATE SET "
               "blob=excluded.blob",
               {std::string(name), store::Value::Blob{nonce + sealed}}));
  return Ok();
}

// Every failure gives "", so a caller that must tell a missing secret from an unreadable one asks
// `Has` as well.
std::string Vault::Get(std::string_view name) const {
  std::lock_guard lock(mu_);
  RetryLocked();
  if (state_.key.empty()) return "";
  auto row = db_.QueryRow("SELECT blob FROM secrets WHERE name=?", {std::string(name)});
  if (!row) return "";
  std::string blob = row->Text(0);
  // `substr` would throw on a blob shorter than the nonce.
  if (blob.size() < kNonceLen) return "";
  auto value = crypto::OpenAESGCM(state_.key, std::string_view(blob).substr(0, kNonceLen),
                                  std::string_view(blob).substr(kNonceLen), name);
  return value ? std::move(*value) : std::string();
}

bool Vault::Has(std::string_view name) const {
  auto row = db_.QueryRow("SELECT COUNT(*) FROM secrets WHERE name=?", {std::string(name)});
  return row && row->Int(0) > 0;
}

Status Vault::Delete(std::string_view name) {
  TRY(db_.Exec("DELETE FROM secrets WHERE name=?", {std::string(name)}));
  return Ok();
}

// Needs no key, so the names can be listed while the keyring is locked.
std::vector<std::string> Vault::Names() const {
  std::vector<std::string> names;
  auto rows = db_.Query("SELECT name FROM secrets");
  if (!rows) return names;
  for (const store::Row& r : *rows) {
    // SQLite allows NULL in a TEXT primary key that is not declared NOT NULL.
    if (r.IsNull(0)) continue;
    names.push_back(r.Text(0));
  }
  // Byte order puts capitals first: "B" comes before "a".
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace ardun::secrets
