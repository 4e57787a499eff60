// The client of the update feed: fetches the signed manifest of a channel and
// downloads its installer, checking size and SHA-256 while it streams.
//
// The feed is "latest.json" (stable) or "latest-beta.json" (beta) under one
// base address. A `Checker` is never changed after `New`, keeps no state
// between calls, and may be used by any number of threads at once. It has its
// own HTTP client: an overall limit of 30 minutes per request, proxies from the
// environment, TLS 1.2 or later, and redirects only to https addresses.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "update/manifest.h"

namespace ardun::update {

// Called after every chunk with the bytes received so far and the manifest's Size.
using ProgressFunc = std::function<void(int64_t received, int64_t total)>;

// What one check found.
struct CheckResult {
  Manifest manifest;   // empty when nothing is published (404)
  bool newer = false;  // manifest.Version is later than the running version
};

class Checker {
 public:
  std::string Base;     // the feed's base address (…/updates)
  std::string Pub;      // the 32-byte Ed25519 public key of release signatures
  std::string Current;  // the running program's version
  // A PEM file of extra certificate authorities to trust instead of the
  // system's; empty in the program (tests point it at their own authority).
  std::string CAFile;

  // GETs the channel's file: 404 is an empty result; otherwise "can't reach
  // the update server: %w", "update server returned %d", "update manifest is
  // unreadable" (body over 1 MiB or no manifest), or Verify's error.
  Result<CheckResult> Check(const Context& ctx, std::string_view channel) const;

  // Verifies `m` again, then streams its installer into `dir` (created 0700)
  // as "ArdunAI-Setup-" + sanitize(Version) + ".exe" through a ".part" file
  // (0600), and returns the final path. Errors: Verify's, "update download
  // must be https" (also after a redirect), "download returned %d",
  // "download size does not match the manifest", "download is larger than
  // expected" (past Size, or 1 GiB when Size is not stated), "downloaded file
  // failed the checksum — not installed", transport and file errors. No file
  // stays under the final name after a failure, nor a ".part" file unless
  // the final move failed.
  Result<std::string> Download(const Context& ctx, const std::string& dir,
                               const ProgressFunc& progress, const Manifest& m) const;
};

// A checker for the running version `current`, the feed at `base` and the
// public key `pub` (raw 32 bytes).
Checker New(std::string current, std::string base, std::string pub);

}  // namespace ardun::update
