/*
 * Stores, lists, fetches and deletes files in the Google Drive folder reserved for the app's own
 * data. Each operation first checks the name or id it was given, if any, then gets a token from
 * `Auth`, and only then builds its request on the configured API address. Upload takes two
 * requests, the second going to an address the server names, which must lie on the API's own
 * origin. HTTP failures are mostly reworded to a short text with the status, while other errors
 * pass through unchanged.
 */
#include "auth/drive.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "providers/http.h"

namespace ardun::auth {

void to_json(Json& j, const CloudFile& f) {
  j = Json::object();
  j["id"] = f.ID;
  j["name"] = f.Name;
  j["size"] = f.Size;
  j["modifiedTime"] = f.Modified;
}

// Tolerant on purpose of type as well as presence: a member that is missing or not a string
// becomes "", so a partial reply still gives a usable value. Drive sends `size` as a string, which
// is why it is read like the others.
void from_json(const Json& j, CloudFile& f) {
  auto str = [&](const char* k) {
    auto it = j.find(k);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  f.ID = str("id");
  f.Name = str("name");
  f.Size = str("size");
  f.Modified = str("modifiedTime");
}

namespace {

// The length 3 is needed because the set ends in a NUL character; built from the bare literal, the
// view would stop before it and names containing NUL would pass.
Status ValidName(std::string_view name) {
  if (name.empty() || name.size() > 200 ||
      name.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    return Error("invalid file name");
  }
  return Ok();
}

// Ids are pasted into the request path without escaping, so only letters, digits, "-" and "_" are
// let through. A "/" or "?" would change which address is called.
Status ValidID(std::string_view id) {
  if (id.empty() || id.size() > 200) return Error("invalid file id");
  for (unsigned char c : id) {
    if (!std::isalnum(c) && c != '-' && c != '_') return Error("invalid file id");
  }
  return Ok();
}

// "scheme://host[:port]" of an address, lower-cased scheme and host; "" when
// it has none.
std::string Origin(std::string_view url) {
  auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos) return "";
  auto rest = url.substr(scheme_end + 3);
  auto host_end = rest.find_first_of("/?#");
  std::string origin(url.substr(0, scheme_end + 3 + std::min(host_end, rest.size())));
  for (auto& c : origin) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return origin;
}

int StatusOf(const Error& e) { return e.Is(ErrorKind::kHTTP) ? e.status() : 0; }

}  // namespace

bool UploadLocationOK(std::string_view api, std::string_view location) {
  std::string origin = Origin(api);
  if (origin.empty()) return false;
  if (!origin.starts_with("https://") && !origin.starts_with("http://127.0.0.1:")) return false;
  // The origin must end where the location's host ends ("/" follows), so
  // "https://www.googleapis.com.evil" or a userinfo trick cannot pass.
  if (location.size() <= origin.size()) return false;
  // The origin is already lower-cased, so the same length of the location is folded too before
  // comparing. The length check above keeps the index on the return line in range.
  std::string head(location.substr(0, origin.size()));
  for (auto& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return head == origin && location[origin.size()] == '/';
}

Result<CloudFile> CloudStorage::Upload(const Context& ctx, std::string_view name,
                                       std::string_view data) {
  TRY(ValidName(name));
  std::string token = TRY(Auth.Token(ctx));
  const std::string api = providers::TrimSlash(Auth.Endpoints().api);
  // The parent puts the file in the app data space, the same space List asks for; the two must
  // stay in step or uploads would not show up in the list.
  Json meta = {{"name", std::string(name)}, {"parents", Json::array({"appDataFolder"})}};
  auto init = providers::Do(
      ctx, "POST",
      api + "/upload/drive/v3/files?uploadType=resumable&fields=id,name,size,modifiedTime",
      {{"Content-Type", "application/json; charset=UTF-8"},
       {"X-Upload-Content-Type", "application/octet-stream"},
       {"Authorization", "Bearer " + token}},
      providers::RequestBody::Raw(meta.dump()));
  std::string location;
  if (!init) {
    // An error without an HTTP status is returned as it is, so its kind stays visible to the
    // caller.
    if (!init.error().Is(ErrorKind::kHTTP)) return init.error();
    return Error("Drive upload init failed: HTTP " + std::to_string(StatusOf(init.error())));
  }
  location = (*init)->Header("Location");
  const int init_status = (*init)->status();
  // The first reply is released before the second request starts, which is why its header and
  // status are copied out above.
  init->reset();
  // A success status without a Location header is also a failure, as there is then nowhere to send
  // the data.
  if (init_status >= 300 || location.empty()) {
    return Error("Drive upload init failed: HTTP " + std::to_string(init_status));
  }
  // This must come before the PUT, which sends the file's contents to that address.
  if (!UploadLocationOK(api, location)) return Error("unexpected upload location");
  // The session address carries the upload's authority; no bearer travels with it.
  auto put = providers::Do(ctx, "PUT", location,
                           {{"Content-Type", "application/octet-stream"},
                            {"Content-Length", std::to_string(data.size())}},
                           providers::RequestBody::Raw(std::string(data)));
  if (!put) {
    if (!put.error().Is(ErrorKind::kHTTP)) return put.error();
    return Error("Drive upload failed: HTTP " + std::to_string(StatusOf(put.error())));
  }
  CloudFile f;
  // At most 1 MiB of the reply is asked for. A failed read is treated like an undecodable reply:
  // the upload still counts as done and `f` stays empty.
  if (auto body = (*put)->ReadAll(1 << 20); body) {
    try {
      f = Json::parse(*body).get<CloudFile>();
    } catch (const std::exception&) {
      // The file is stored; a reply that does not decode leaves the fields empty.
    }
  }
  return f;
}

Result<std::vector<CloudFile>> CloudStorage::List(const Context& ctx) {
  std::string token = TRY(Auth.Token(ctx));
  const std::string api = providers::TrimSlash(Auth.Endpoints().api);
  Json out;
  // This is a single request for one page of up to 100 files, most recently modified first.
  TRY(providers::DoJSON(ctx, "GET",
                        api + "/drive/v3/files?spaces=appDataFolder&pageSize=100&orderBy="
                              "modifiedTime%20desc&fields=files(id,name,size,modifiedTime)",
                        {{"Authorization", "Bearer " + token}}, {}, &out));
  std::vector<CloudFile> files;
  // A reply of another shape yields an empty list and no error, and array elements that are not
  // objects are skipped.
  if (out.is_object()) {
    if (auto it = out.find("files"); it != out.end() && it->is_array()) {
      for (const auto& f : *it) {
        if (f.is_object()) files.push_back(f.get<CloudFile>());
      }
    }
  }
  return files;
}

Status CloudStorage::Download(const Context& ctx, std::string_view id, const std::string& dest) {
  TRY(ValidID(id));
  std::string token = TRY(Auth.Token(ctx));
  const std::string api = providers::TrimSlash(Auth.Endpoints().api);
  auto resp = providers::Do(ctx, "GET", api + "/drive/v3/files/" + std::string(id) + "?alt=media",
                            {{"Authorization", "Bearer " + token}}, {});
  if (!resp) {
    if (!resp.error().Is(ErrorKind::kHTTP)) return resp.error();
    return Error("Drive download failed: HTTP " + std::to_string(StatusOf(resp.error())));
  }
  // The file is opened only after the server has answered, so a refused request leaves an existing
  // `dest` untouched. A link at `dest` is not followed, and mode 0600 applies only when the file
  // is created here.
  int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error("create " + dest + ": " + std::strerror(errno));
  // Used for failures while the file is open, so that no partial download stays behind. The error
  // is built before the lambda runs, so errno is read before close and unlink can change it.
  auto fail = [&](Error e) -> Status {
    ::close(fd);
    ::unlink(dest.c_str());
    return e;
  };
  uint64_t total = 0;
  char buf[65536];
  for (;;) {
    auto n = (*resp)->Read(buf, sizeof(buf));
    if (!n) return fail(n.error());
    if (*n == 0) break;
    total += *n;
    // The limit is tested before the block is written; exactly MaxDownload bytes still pass.
    if (total > MaxDownload) return fail(Error("Drive download failed: file too large"));
    // write may take less than it was given: if 40000 of 65536 bytes go out, the next turn starts
    // at 40000 with 25536 left. An interrupted call is repeated from the same offset.
    for (size_t off = 0; off < *n;) {
      ssize_t w = ::write(fd, buf + off, *n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return fail(Error("write " + dest + ": " + std::strerror(errno)));
      }
      off += static_cast<size_t>(w);
    }
  }
  // Some file systems report a write error only at close, so success is not returned before this.
  // `fail` is not used here, as it would close the descriptor a second time.
  if (::close(fd) != 0) {
    ::unlink(dest.c_str());
    return Error("write " + dest + ": " + std::strerror(errno));
  }
  return Ok();
}

Status CloudStorage::Delete(const Context& ctx, std::string_view id) {
  TRY(ValidID(id));
  std::string token = TRY(Auth.Token(ctx));
  const std::string api = providers::TrimSlash(Auth.Endpoints().api);
  // Only the outcome matters; the body of a successful reply is not read.
  auto resp = providers::Do(ctx, "DELETE", api + "/drive/v3/files/" + std::string(id),
                            {{"Authorization", "Bearer " + token}}, {});
  if (!resp) {
    if (!resp.error().Is(ErrorKind::kHTTP)) return resp.error();
    return Error("Drive delete failed: HTTP " + std::to_string(StatusOf(resp.error())));
  }
  return Ok();
}

}  // namespace ardun::auth
