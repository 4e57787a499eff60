// The release record of the update feed and everything that can be said about
// it without the network: the exact bytes a release signature covers, the
// signature and field checks, and version numbers. Pure functions and plain
// records; safe from any thread.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace ardun::update {

// One release as the feed publishes it. Decoded with keys matched without
// regard to case; keys of no field are ignored.
struct Manifest {
  std::string Version;     // "version": read by parse (1.3.0, v1.3, 1.3.0-beta)
  std::string Channel;     // "channel": carried and signed, never compared
  std::string Published;   // "published": RFC 3339 release date
  std::string Notes;       // "notes": plain text with line breaks
  std::string URL;         // "url": the installer; https only
  std::string SHA256;      // "sha256": 64 hex digits, either case
  int64_t Size = 0;        // "size": installer bytes; <= 0: not stated
  bool Mandatory = false;  // "mandatory": cannot be skipped; left out when false
  std::string Signature;   // "signature": Base64 Ed25519 signature of Payload()

  // The signed bytes: "ardun-release-v1\n" then the compact JSON object of the
  // first eight fields under their capitalised names, in field order, with
  // <, >, &, U+2028 and U+2029 escaped and invalid UTF-8 replaced by U+FFFD.
  std::string Payload() const;
  // Signs Payload with a 64-byte Ed25519 private key (seed then public key)
  // and stores the Base64 signature. Only release tooling and tests call it.
  Status Sign(std::string_view private_key);
  // Checks, in order, stopping at the first failure: "update manifest is not
  // signed", "update manifest signature is invalid", "update download must be
  // https", "bad checksum in manifest", "bad version in manifest".
  Status Verify(std::string_view public_key) const;

  bool operator==(const Manifest&) const = default;
};

// The feed's JSON for `m` (lower-case keys, mandatory and signature left out
// when empty), as release tooling writes it.
std::string EncodeManifest(const Manifest& m);
// Decodes the first JSON value of `text` into a manifest; "update manifest is
// unreadable" when it is not one.
Result<Manifest> DecodeManifest(std::string_view text);

// Major, minor and patch of a version text: surrounding space and one leading
// "v" removed, cut at the first "-" or "+", two or three points-separated
// whole numbers of 0..9999 (a missing patch is 0). Nothing when it is no version.
std::optional<std::array<int, 3>> parse(std::string_view version);
// True when both parse and `a` is the later version.
bool Newer(std::string_view a, std::string_view b);
// Only the digits and points of `version`, in order ("v1.3.0-beta" → "1.3.0").
std::string sanitize(std::string_view version);

}  // namespace ardun::update
