/*
 * Turns release records into signed bytes and feed JSON, reads them back, and orders version
 * texts. A signature covers the text Payload rebuilds from the fields, not the feed's own JSON, so
 * key order and letter case in the feed don't affect it. A record is signed before EncodeManifest
 * writes it, and a reader calls Verify after DecodeManifest, because decoding checks only JSON
 * types. Nothing is kept between calls.
 */
#include "update/manifest.h"

#include <openssl/evp.h>

#include <charconv>
#include <memory>
#include <sstream>

#include "base/crypto.h"
#include "base/encoding.h"
#include "base/json.h"
#include "base/text.h"

namespace ardun::update {
namespace {

constexpr std::string_view kPayloadPrefix = "ardun-release-v1\n";

// "https" as the scheme of an absolute address with a host.
bool IsHTTPS(std::string_view url) {
  size_t colon = url.find(':');
  if (colon == std::string_view::npos || colon == 0) return false;
  if (text::AsciiLower(url.substr(0, colon)) != "https") return false;
  std::string_view rest = url.substr(colon + 1);
  if (!rest.starts_with("//")) return false;
  rest.remove_prefix(2);
  size_t end = rest.find_first_of("/?#");
  std::string_view authority = rest.substr(0, end);
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  return !authority.empty() && authority.front() != ':';
}

// A whole number of 0..9999 written with decimal digits only.
std::optional<int> Part(std::string_view s) {
  if (s.empty() || s.size() > 4) return std::nullopt;
  int v = 0;
  // from_chars would accept a minus sign, but parse has already cut the text at the first "-". The
  // end pointer check refuses trailing characters such as "2x".
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

// Names, order and prefix are all part of what is signed, so changing one of them makes earlier
// signatures fail. Signature itself is left out because it is computed from this text.
std::string Manifest::Payload() const {
  Json j = Json::object();
  j["Version"] = Version;
  j["Channel"] = Channel;
  j["Published"] = Published;
  j["Notes"] = Notes;
  j["URL"] = URL;
  j["SHA256"] = SHA256;
  j["Size"] = Size;
  j["Mandatory"] = Mandatory;
  return std::string(kPayloadPrefix) + json::DumpEscaped(j);
}

Status Manifest::Sign(std::string_view private_key) {
  if (private_key.size() != 64) return Error("ed25519: bad private key length");
  // OpenSSL takes the 32-byte seed alone and derives the public half from it; the last 32 bytes of
  // the key are not read.
  std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(
      EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                   reinterpret_cast<const unsigned char*>(private_key.data()), 32),
      &EVP_PKEY_free);
  if (!key) return Error("ed25519: bad private key");
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  const std::string msg = Payload();
  unsigned char sig[64];
  size_t sig_len = sizeof sig;
  // Ed25519 does its own hashing, so no digest is named and the whole message goes through the
  // one-shot call.
  if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
      EVP_DigestSign(md.get(), sig, &sig_len, reinterpret_cast<const unsigned char*>(msg.data()),
                     msg.size()) != 1 ||
      sig_len != 64) {
    return Error("ed25519: signing failed");
  }
  Signature = encoding::Base64Encode(std::string_view(reinterpret_cast<char*>(sig), sig_len));
  return Ok();
}

Status Manifest::Verify(std::string_view public_key) const {
  auto sig = encoding::Base64Decode(Signature);
  if (Signature.empty() || !sig || sig->size() != 64) {
    return Error("update manifest is not signed");
  }
  if (public_key.size() != 32 || !crypto::VerifyEd25519(public_key, Payload(), *sig)) {
    return Error("update manifest signature is invalid");
  }
  // From here on the fields are known to be what the key holder signed, so these errors point to a
  // badly made release, not to a changed feed.
  if (!IsHTTPS(URL)) return Error("update download must be https");
  auto sum = encoding::HexDecode(SHA256);
  if (!sum || sum->size() != 32) return Error("bad checksum in manifest");
  if (!parse(Version)) return Error("bad version in manifest");
  return Ok();
}

std::string EncodeManifest(const Manifest& m) {
  Json j = Json::object();
  j["version"] = m.Version;
  j["channel"] = m.Channel;
  j["published"] = m.Published;
  j["notes"] = m.Notes;
  j["url"] = m.URL;
  j["sha256"] = m.SHA256;
  j["size"] = m.Size;
  if (m.Mandatory) j["mandatory"] = true;
  if (!m.Signature.empty()) j["signature"] = m.Signature;
  return json::DumpEscaped(j);
}

Result<Manifest> DecodeManifest(std::string_view text) {
  const Error unreadable("update manifest is unreadable");
  Json j;
  try {
    // The stream operator reads the first JSON value and leaves what follows.
    std::istringstream in{std::string(text)};
    in >> j;
  } catch (const std::exception&) {
    return unreadable;
  }
  if (!j.is_object()) return unreadable;
  Manifest m;
  // Keys that differ only in case land in the same field, and the one visited last wins. A null
  // value leaves the field's default.
  for (const auto& [key, value] : j.items()) {
    if (value.is_null()) continue;
    const std::string k = text::AsciiLower(key);
    std::string* field = k == "version"     ? &m.Version
                         : k == "channel"   ? &m.Channel
                         : k == "published" ? &m.Published
                         : k == "notes"     ? &m.Notes
                         : k == "url"       ? &m.URL
                         : k == "sha256"    ? &m.SHA256
                         : k == "signature" ? &m.Signature
                                            : nullptr;
    if (field != nullptr) {
      if (!value.is_string()) return unreadable;
      *field = value.get<std::string>();
    } else if (k == "size") {
      if (value.is_number_integer()) {
        m.Size = value.get<int64_t>();
      } else if (value.is_number_unsigned() &&
                 value.get<uint64_t>() <= static_cast<uint64_t>(INT64_MAX)) {
        m.Size = static_cast<int64_t>(value.get<uint64_t>());
      } else {
        return unreadable;
      }
    } else if (k == "mandatory") {
      if (!value.is_boolean()) return unreadable;
      m.Mandatory = value.get<bool>();
    }
  }
  return m;
}

std::optional<std::array<int, 3>> parse(std::string_view version) {
  std::string_view v = text::TrimSpace(version);
  if (v.starts_with('v')) v.remove_prefix(1);
  if (size_t cut = v.find_first_of("-+"); cut != std::string_view::npos) v = v.substr(0, cut);
  std::array<int, 3> out{0, 0, 0};
  size_t n = 0;
  while (true) {
    if (n == 3) return std::nullopt;
    size_t dot = v.find('.');
    auto part = Part(v.substr(0, dot));
    if (!part) return std::nullopt;
    out[n++] = *part;
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  if (n < 2) return std::nullopt;
  return out;
}

bool Newer(std::string_view a, std::string_view b) {
  auto x = parse(a);
  auto y = parse(b);
  if (!x || !y) return false;
  // Arrays compare from the left as numbers, so 1.10.0 is later than 1.9.9. Suffixes are gone by
  // now, which makes 1.3.0-beta and 1.3.0 equal.
  return *x > *y;
}

std::string sanitize(std::string_view version) {
  std::string out;
  for (char c : version) {
    if ((c >= '0' && c <= '9') || c == '.') out.push_back(c);
  }
  return out;
}

}  // namespace ardun::update
