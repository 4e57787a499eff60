// Drive app-data storage: whole files in the private application-data folder
// of the signed-in user's Drive (Drive v3), with the access token of Google
// sign-in. Uploads are resumable uploads in two requests; downloads stream to
// a file under a size cap. Only the "appDataFolder" space is used.
//
// Stateless beyond `Auth`; calls may run from several threads at once.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "auth/google.h"
#include "base/context.h"
#include "base/error.h"
#include "base/json.h"

namespace ardun::auth {

// One Drive file; fields Drive leaves out stay empty.
struct CloudFile {
  std::string ID;        // "id"
  std::string Name;      // "name"
  std::string Size;      // "size": bytes as decimal text, as Drive reports it
  std::string Modified;  // "modifiedTime": RFC 3339, as Drive reports it
};
void to_json(Json& j, const CloudFile& f);
void from_json(const Json& j, CloudFile& f);

// Whether an upload session address may receive the file's bytes: it must lie
// on the API's own origin (`api`: scheme, host and port) and be https unless
// the API itself is configured as plain http (only tests do that, on loopback).
bool UploadLocationOK(std::string_view api, std::string_view location);

class CloudStorage {
 public:
  explicit CloudStorage(AuthService& auth) : Auth(auth) {}
  AuthService& Auth;

  // The largest file Download writes.
  uint64_t MaxDownload = 4ull << 30;

  // Stores one file under `name` (1–200 bytes, no "/", "\" or NUL: else
  // "invalid file name").
  Result<CloudFile> Upload(const Context& ctx, std::string_view name, std::string_view data);
  // The newest 100 files, newest change first (empty, never failing to be a
  // list, also with an error).
  Result<std::vector<CloudFile>> List(const Context& ctx);
  // Streams the file `id` into `dest` (created owner-only; removed again on a
  // failure). "invalid file id" for an id that is not 1–200 of A–Z a–z 0–9 - _;
  // "Drive download failed: file too large" past MaxDownload.
  Status Download(const Context& ctx, std::string_view id, const std::string& dest);
  Status Delete(const Context& ctx, std::string_view id);
};

}  // namespace ardun::auth
