/*
 * Thin wrappers over OpenSSL for random bytes, digests, AES-256-GCM, scrypt and Ed25519
 * verification. Sealing and opening share the key and nonce size check and the piecewise feeding
 * loop, and agree on one layout: ciphertext followed by a 16-byte tag. The caller supplies the
 * nonce and associated data again when opening, since neither is stored in the output.
 */
#include "base/crypto.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cstdlib>
#include <memory>

#include "base/encoding.h"

namespace ardun::crypto {

namespace {

const unsigned char* U(std::string_view s) {
  return reinterpret_cast<const unsigned char*>(s.data());
}

// Lets the early returns in sealing and opening release the cipher context.
struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* c) const { EVP_CIPHER_CTX_free(c); }
};
using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree>;

constexpr size_t kTagLen = 16;

Status CheckKeyNonce(std::string_view key, std::string_view nonce) {
  if (key.size() != 32) return Error("crypto: AES-256 key must be 32 bytes");
  if (nonce.size() != 12) return Error("crypto: GCM nonce must be 12 bytes");
  return Ok();
}

using UpdateFunc = int (*)(EVP_CIPHER_CTX*, unsigned char*, int*, const unsigned char*, int);

// Feeds `in` to the cipher in pieces of at most `chunk` bytes: OpenSSL takes
// lengths as int, and a backup may be larger than that. GCM is a stream mode,
// so the output does not depend on where the pieces end. `out` is nullptr for
// associated data; else the output goes there and `*done` counts it.
bool UpdateInPieces(EVP_CIPHER_CTX* ctx, UpdateFunc update, unsigned char* out, std::string_view in,
                    size_t chunk, size_t* done) {
  // The lower bound keeps the loop advancing when chunk is 0; the upper bound limits the length
  // cast to int below. Ten bytes with a chunk of 4 go in as 4, 4 and 2.
  chunk = std::clamp<size_t>(chunk, 1, kMaxGCMChunk);
  while (!in.empty()) {
    const size_t n = std::min(in.size(), chunk);
    unsigned char* to = out == nullptr ? nullptr : out + *done;
    int len = 0;
    if (update(ctx, to, &len, U(in), static_cast<int>(n)) != 1 || len < 0) return false;
    if (out != nullptr) *done += static_cast<size_t>(len);
    in.remove_prefix(n);
  }
  return true;
}

}  // namespace

// A failed generator aborts the process, so a caller never receives the zero-filled buffer as if
// it were random. Zero bytes yields an empty string without calling OpenSSL.
std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (n > 0 && RAND_bytes(reinterpret_cast<unsigned char*>(out.data()), static_cast<int>(n)) != 1)
    std::abort();
  return out;
}

// n counts the bytes drawn, not the hex characters returned.
std::string RandomHex(size_t n) { return encoding::HexEncode(RandomBytes(n)); }

Digest SHA256(std::string_view data) {
  Digest d{};
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), d.data(), &len, EVP_sha256(), nullptr);
  return d;
}

std::string SHA256Hex(std::string_view data) {
  Digest d = SHA256(data);
  return encoding::HexEncode(std::string_view(reinterpret_cast<const char*>(d.data()), d.size()));
}

Digest HMACSHA256(std::string_view key, std::string_view data) {
  Digest d{};
  unsigned int len = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), U(data), data.size(), d.data(),
       &len);
  return d;
}

// The caller must not use a nonce twice with the same key: GCM then loses both secrecy and
// authenticity.
Result<std::string> SealAESGCM(std::string_view key, std::string_view nonce,
                               std::string_view plaintext, std::string_view aad, size_t chunk) {
  TRY(CheckKeyNonce(key, nonce));
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Error("crypto: out of memory");
  // Ciphertext is as long as the plaintext, so 100 bytes seal to 116, with the tag at offset 100.
  std::string out(plaintext.size() + kTagLen, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  size_t done = 0;
  int len = 0;
  // The order is fixed by GCM: key and nonce, then associated data, then plaintext, and the tag
  // can be read only after the final call. The first failing step skips the rest.
  if (EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key), U(nonce)) != 1 ||
      !UpdateInPieces(ctx.get(), EVP_EncryptUpdate, nullptr, aad, chunk, nullptr) ||
      !UpdateInPieces(ctx.get(), EVP_EncryptUpdate, o, plaintext, chunk, &done) ||
      EVP_EncryptFinal_ex(ctx.get(), o + done, &len) != 1 ||
      done + static_cast<size_t>(len) != plaintext.size() ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, kTagLen, o + plaintext.size()) != 1) {
    return Error("crypto: encryption failed");
  }
  return out;
}

Result<std::string> OpenAESGCM(std::string_view key, std::string_view nonce,
                               std::string_view sealed, std::string_view aad, size_t chunk) {
  TRY(CheckKeyNonce(key, nonce));
  // Too short to hold a tag. The message is the same as for a failed tag check, so callers see one
  // error for both. Exactly 16 bytes is accepted as a sealed empty plaintext.
  if (sealed.size() < kTagLen) return Error("cipher: message authentication failed");
  CipherCtx ctx(EVP_CIPHER_CTX_new());
  if (!ctx) return Error("crypto: out of memory");
  const size_t body = sealed.size() - kTagLen;
  std::string out(body, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // Copied because the control call below takes a non-const pointer.
  std::string tag(sealed.substr(body));
  size_t done = 0;
  int len = 0;
  // The expected tag must be set before the final call, which does the comparison. Until that
  // succeeds, out holds unauthenticated plaintext, so it is returned only after the whole chain
  // passes.
  if (EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, U(key), U(nonce)) != 1 ||
      !UpdateInPieces(ctx.get(), EVP_DecryptUpdate, nullptr, aad, chunk, nullptr) ||
      !UpdateInPieces(ctx.get(), EVP_DecryptUpdate, o, sealed.substr(0, body), chunk, &done) ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, kTagLen, tag.data()) != 1 ||
      EVP_DecryptFinal_ex(ctx.get(), o + done, &len) != 1 ||
      done + static_cast<size_t>(len) != body) {
    return Error("cipher: message authentication failed");
  }
  return out;
}

Result<std::string> Scrypt(std::string_view password, std::string_view salt, uint64_t n,
                           uint64_t r, uint64_t p, size_t key_len, uint64_t max_mem) {
  std::string out(key_len, '\0');
  // Working memory grows with about 128 * n * r bytes: n = 32768 and r = 8 need roughly 32 MiB,
  // and max_mem must leave room for that. OpenSSL also refuses an n that is not a power of two.
  if (EVP_PBE_scrypt(password.data(), password.size(), U(salt), salt.size(), n, r, p, max_mem,
                     reinterpret_cast<unsigned char*>(out.data()), key_len) != 1) {
    return Error("scrypt: invalid parameters or memory limit exceeded");
  }
  return out;
}

// Takes the raw key and signature rather than an encoded form. Wrong sizes, OpenSSL failures and a
// bad signature all give false, so the caller cannot tell them apart.
bool VerifyEd25519(std::string_view pub, std::string_view msg, std::string_view sig) {
  if (pub.size() != 32 || sig.size() != 64) return false;
  EVP_PKEY* key = EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, U(pub), pub.size());
  if (!key) return false;
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  // Ed25519 hashes internally, so the digest argument is null and the whole message goes through
  // the one-shot verify call.
  bool ok = md && EVP_DigestVerifyInit(md, nullptr, nullptr, nullptr, key) == 1 &&
            EVP_DigestVerify(md, U(sig), sig.size(), U(msg), msg.size()) == 1;
  // Reached on success and failure alike; md may be null here, which the free function accepts.
  EVP_MD_CTX_free(md);
  EVP_PKEY_free(key);
  return ok;
}

}  // namespace ardun::crypto
