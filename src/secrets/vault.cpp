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

constexpr std::string_view kMarker = "NBTYAGXSDLQ3:";
constexpr size_t kKeyLen = 32;
constexpr size_t kNonceLen = 12;
constexpr size_t kMaxValue = 16384;

constexpr std::string_view kNoticeUnreadable =
    "Saved API keys could not be decrypted in this session. They are kept, and the vault stays "
    "locked until its key can be unsealed again.";
constexpr std::string_view kNoticeFileOnly =
    "The system key store (Secret Service) is unavailable in this session, so the vault key is "
    "protected by file permissions only.";
constexpr std::string_view kUnavailable =
    "vault: the vault key could not be unsealed in this session, so secrets cannot be saved";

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
    if (errno == ENOENT) return Error::NotFound();
    return Error("read " + path + ": " + std::strerror(errno));
  }
  std::string out;
  char buf[4096];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int err = errno;
      ::close(fd);
      return Error("read " + path + ": " + std::strerror(err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > (1u << 20)) {
      ::close(fd);
      return Error("read " + path + ": the file is too large to be a key file");
    }
  }
  ::close(fd);
  return out;
}

struct LoadedKey {
  std::string key;  // empty when unavailable
  std::string protection;
  std::string notice;
};

// The key from `content`, or a failure when it cannot be used.
Result<LoadedKey> KeyFromFile(std::string_view content, KeyProtector* protector,
                              std::string_view entropy) {
  if (content.starts_with(kMarker)) {
    if (content.size() != kMarker.size() + kKeyLen) {
      return Error("the key file has a damaged length");
    }
    return LoadedKey{std::string(content.substr(kMarker.size())), "file", ""};
  }
  if (protector == nullptr) return Error("no key store answers in this session");
  std::string key = TRY(protector->Unprotect(content, entropy));
  if (key.size() != kKeyLen) {
    OPENSSL_cleanse(key.data(), key.size());
    return Error("the unsealed key has a wrong length");
  }
  return LoadedKey{std::move(key), "os", ""};
}

// Writes a fresh key file. `notice` is kept when already set.
Result<LoadedKey> NewKey(const std::string& dir, const std::string& path, KeyProtector* protector,
                         std::string_view entropy, std::string notice) {
  TRY(store::MakeDirs(dir, 0700));
  LoadedKey out{crypto::RandomBytes(kKeyLen), "os", std::move(notice)};
  std::string content;
  Result<std::string> sealed = protector != nullptr ? protector->Protect(out.key, entropy)
                                                    : Result<std::string>(Error("no key store"));
  if (sealed) {
    content = std::move(*sealed);
  } else {
    content = std::string(kMarker) + out.key;
    out.protection = "file";
    if (out.notice.empty()) out.notice = kNoticeFileOnly;
  }
  Status written = store::WriteToDisk(path, content);
  OPENSSL_cleanse(content.data(), content.size());
  if (!written) {
    OPENSSL_cleanse(out.key.data(), out.key.size());
    return written.error();
  }
  return out;
}

}  // namespace

Vault::Vault(store::DB& db, std::string key, std::string protection, std::string notice,
             bool available)
    : db_(db),
      key_(std::move(key)),
      protection_(std::move(protection)),
      notice_(std::move(notice)),
      available_(available) {}

Vault::~Vault() { OPENSSL_cleanse(key_.data(), key_.size()); }

Result<std::unique_ptr<Vault>> Vault::Open(store::DB& db, std::string_view data_dir,
                                           KeyProtector* protector, const VaultOptions& options) {
  TRY(db.ExecAll(
      {"CREATE TABLE IF NOT EXISTS secrets (name TEXT PRIMARY KEY, blob BLOB NOT NULL)"}));
  std::string dir = fs::absolute(fs::path(data_dir)).lexically_normal().string();
  std::string path = (fs::path(dir) / "vault.key").string();
  store::RemoveStaleTemps(dir);  // a crash mid-write may have left the raw key in one

  auto content = ReadKeyFile(path);
  if (!content && IsNotFound(content.error())) {
    auto made = NewKey(dir, path, protector, options.entropy, "");
    if (!made) return made.error().Wrap("vault: %w");
    return std::unique_ptr<Vault>(
        new Vault(db, std::move(made->key), made->protection, made->notice, true));
  }
  Result<LoadedKey> loaded =
      content ? KeyFromFile(*content, protector, options.entropy) : content.error();
  if (content) OPENSSL_cleanse(content->data(), content->size());
  if (loaded) {
    return std::unique_ptr<Vault>(
        new Vault(db, std::move(loaded->key), loaded->protection, loaded->notice, true));
  }

  // The key file exists but cannot be used. While rows exist they may become
  // readable again (the keyring was locked, the session bus was down), so keep
  // both. With no rows nothing sealed by that key remains: start over.
  auto rows = db.QueryRow("SELECT COUNT(*) FROM secrets");
  bool empty = rows && rows->Int(0) == 0;
  bool sealed_form = content && !content->starts_with(kMarker);
  if (empty) {
    std::string aside = path + ".unreadable-" +
                        std::to_string(std::chrono::duration_cast<std::chrono::seconds>(
                                           std::chrono::system_clock::now().time_since_epoch())
                                           .count());
    if (::rename(path.c_str(), aside.c_str()) == 0 || errno == ENOENT) {
      auto made = NewKey(dir, path, protector, options.entropy, "");
      if (!made) return made.error().Wrap("vault: %w");
      return std::unique_ptr<Vault>(
          new Vault(db, std::move(made->key), made->protection, made->notice, true));
    }
  }
  return std::unique_ptr<Vault>(
      new Vault(db, "", sealed_form ? "os" : "file", std::string(kNoticeUnreadable), false));
}

Status Vault::Set(std::string_view name, std::string_view value) {
  if (!ValidName(name)) return Error("invalid secret name");
  if (value.empty()) return Delete(name);
  if (value.size() > kMaxValue) return Error("secret too long");
  std::lock_guard lock(mu_);
  if (!available_) return Error(std::string(kUnavailable));
  std::string nonce = crypto::RandomBytes(kNonceLen);
  std::string sealed = TRY(crypto::SealAESGCM(key_, nonce, value, name));
  TRY(
      db_.Exec("INSERT INTO secrets(name,blob) VALUES(?,?) ON CONFLICT(name) DO UPDATE SET "
               "blob=excluded.blob",
               {std::string(name), store::Value::Blob{nonce + sealed}}));
  return Ok();
}

std::string Vault::Get(std::string_view name) const {
  std::lock_guard lock(mu_);
  if (!available_) return "";
  auto row = db_.QueryRow("SELECT blob FROM secrets WHERE name=?", {std::string(name)});
  if (!row) return "";
  std::string blob = row->Text(0);
  if (blob.size() < kNonceLen) return "";
  auto value = crypto::OpenAESGCM(key_, std::string_view(blob).substr(0, kNonceLen),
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

std::vector<std::string> Vault::Names() const {
  std::vector<std::string> names;
  auto rows = db_.Query("SELECT name FROM secrets");
  if (!rows) return names;
  for (const store::Row& r : *rows) {
    if (r.IsNull(0)) continue;
    names.push_back(r.Text(0));
  }
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace ardun::secrets
