// The sealed form of a backup archive: a password-protected envelope of our
// own ("ARDUNBK1", salt, nonce, AES-256-GCM of the whole archive, tag). The
// envelope has no version or parameter fields; a sealed file is always
// kEnvelopeOverhead bytes longer than the archive it holds. Pure functions;
// thread-safe.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ardun::backup {

// The first 8 bytes of every sealed backup; also the GCM additional data, so
// the header authenticates itself.
inline constexpr std::string_view kMagic = "ARDUNBK1";
inline constexpr size_t kSaltLen = 16;
inline constexpr size_t kNonceLen = 12;
inline constexpr size_t kTagLen = 16;
inline constexpr size_t kHeaderLen = 8 + kSaltLen + kNonceLen;     // 36
inline constexpr size_t kEnvelopeOverhead = kHeaderLen + kTagLen;  // 52

// The 32-byte key: scrypt (N = 32768, r = 8, p = 1) over the password's bytes,
// unchanged, and `salt`. The derivation's own error on failure.
Result<std::string> deriveKey(std::string_view password, std::string_view salt);

// Seals `archive` under `password` with a fresh random salt and nonce, so two
// sealings of the same archive differ.
Result<std::string> encrypt(std::string_view archive, std::string_view password);

// Opens an envelope. "not an encrypted Ardun backup" for fewer than 36 bytes
// or a wrong magic; "wrong password or corrupted backup" for every
// authentication failure (a wrong password and changed bytes look the same).
Result<std::string> decrypt(std::string_view envelope, std::string_view password);

}  // namespace ardun::backup
