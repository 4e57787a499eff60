/*
 * Seals and opens password-protected archives: encrypt and decrypt both derive the key from the
 * password and the stored salt, so salt and nonce travel unencrypted ahead of the ciphertext, and
 * both pass the magic as additional data, without which authentication would fail.
 */
#include "backup/envelope.h"

#include "base/crypto.h"

namespace ardun::backup {

namespace {
constexpr uint64_t kScryptN = 32768;
constexpr uint64_t kScryptR = 8;
constexpr uint64_t kScryptP = 1;
constexpr size_t kKeyLen = 32;
}  // namespace

Result<std::string> deriveKey(std::string_view password, std::string_view salt) {
  return crypto::Scrypt(password, salt, kScryptN, kScryptR, kScryptP, kKeyLen);
}

Result<std::string> encrypt(std::string_view archive, std::string_view password) {
  const std::string salt = crypto::RandomBytes(kSaltLen);
  const std::string nonce = crypto::RandomBytes(kNonceLen);
  const std::string key = TRY(deriveKey(password, salt));
  const std::string sealed = TRY(crypto::SealAESGCM(key, nonce, archive, kMagic));
  std::string out;
  out.reserve(kHeaderLen + sealed.size());
  out.append(kMagic).append(salt).append(nonce).append(sealed);
  return out;
}

Result<std::string> decrypt(std::string_view envelope, std::string_view password) {
  if (envelope.size() < kHeaderLen || !envelope.starts_with(kMagic)) {
    return Error("not an encrypted Ardun backup");
  }
  // The offsets mirror the append order in encrypt: the salt is bytes 8 to 23, the nonce bytes 24
  // to 35 and the sealed data starts at 36.
  const std::string key = TRY(deriveKey(password, envelope.substr(8, kSaltLen)));
  auto plain = crypto::OpenAESGCM(key, envelope.substr(8 + kSaltLen, kNonceLen),
                                  envelope.substr(kHeaderLen), kMagic);
  if (!plain) return Error("wrong password or corrupted backup");
  return plain;
}

}  // namespace ardun::backup
