// OpenSSL wrappers for the few primitives the program uses. Byte strings are
// carried in std::string / std::string_view. All functions are thread-safe.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ardun::crypto {

// `n` bytes from the operating system's secure random source. The source does
// not fail on Linux; if it ever did, the program must not go on with weak bytes,
// so this aborts.
std::string RandomBytes(size_t n);
// `n` random bytes as 2n lower-case hex digits.
std::string RandomHex(size_t n);

using Digest = std::array<uint8_t, 32>;
Digest SHA256(std::string_view data);
std::string SHA256Hex(std::string_view data);

// HMAC-SHA-256 of `data` under `key`.
Digest HMACSHA256(std::string_view key, std::string_view data);

// The most bytes handed to OpenSSL in one call; longer inputs go in pieces.
inline constexpr size_t kMaxGCMChunk = size_t{1} << 30;

// AES-256-GCM with a 12-byte nonce and a 16-byte tag appended to the ciphertext.
// `key` must be 32 bytes, `nonce` 12 bytes. Any length GCM allows is accepted;
// `chunk` (1 to kMaxGCMChunk) is the piece size and never changes the result:
// tests lower it to exercise the pieces without gigabytes of data.
Result<std::string> SealAESGCM(std::string_view key, std::string_view nonce,
                               std::string_view plaintext, std::string_view aad = {},
                               size_t chunk = kMaxGCMChunk);
// Fails with "cipher: message authentication failed" when the tag does not match.
Result<std::string> OpenAESGCM(std::string_view key, std::string_view nonce,
                               std::string_view sealed, std::string_view aad = {},
                               size_t chunk = kMaxGCMChunk);

// scrypt (RFC 7914). `max_mem` bounds the memory OpenSSL may use; parameters
// needing more fail instead of exhausting the machine.
Result<std::string> Scrypt(std::string_view password, std::string_view salt, uint64_t n,
                           uint64_t r, uint64_t p, size_t key_len,
                           uint64_t max_mem = 256ull << 20);

// True when `sig` (64 bytes) is a valid Ed25519 signature of `msg` by `pub` (32 bytes).
bool VerifyEd25519(std::string_view pub, std::string_view msg, std::string_view sig);

}  // namespace ardun::crypto
