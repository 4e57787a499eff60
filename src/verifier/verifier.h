// Pure checks that judge a piece of data and return a Report instead of
// failing: the output of a tool run, a memory entry before it is stored, and
// the security posture of the installation. They never change what they look
// at and touch neither the database nor the network; safe from any thread.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json.h"
#include "memory/entry.h"
#include "tools/tool.h"

namespace ardun::verifier {

// Issues make a report not ok; warnings leave it ok. JSON {ok, issues,
// warnings} with null for an empty list.
struct Report {
  bool ok = true;
  std::vector<std::string> issues;    // in the order found
  std::vector<std::string> warnings;  // in the order found

  // Appends to issues and clears ok.
  void Issue(std::string text);
  // Appends to warnings.
  void Warn(std::string text);
};
void to_json(Json& j, const Report& r);
void from_json(const Json& j, Report& r);

// What the security report looks at.
struct SecurityPosture {
  std::string mode;                        // the configured agent mode
  std::vector<std::string> allowed_roots;  // folders the file tools may use
  bool vault_encrypted = false;            // the vault encrypts its values
  bool key_protected = false;              // the vault key is sealed by the Secret Service
  std::string notice;                      // the vault's notice for the user, "" for none
  bool app_lock_on = false;                // PIN lock on and a PIN set
  bool shell_enabled = false;              // the shell tool is available
  bool webhook_exposed = false;            // the webhook server listens beyond loopback
  bool telemetry_off = false;              // no usage data nor crash reports shared
};

// Judges one tool run: `failure` is the run's error, if any (then nothing else
// is examined). Warnings cover secrets in the output, very large or empty
// output and a shell command that exited non-zero. Images are not examined.
Report VerifyToolResult(std::string_view tool, const std::optional<Error>& failure,
                        const tools::Result& result);

// Judges a memory before it is stored: kind, content (not empty, at most
// 20,000 bytes, no secret) and importance (0..1). Only those fields are read.
Report VerifyMemoryEntry(const memory::Entry& entry);

// Judges the installation's security settings.
Report VerifySecurity(const SecurityPosture& posture);

}  // namespace ardun::verifier
