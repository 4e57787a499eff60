/*
 * Serves a page's files out of the GResource data linked into or registered with the process, and
 * reads the content security policy a page declares for itself. Opening an asset checks the name,
 * looks it up under the prefix, and returns a view of the bytes with their MIME type and a handle
 * that keeps them alive. The MIME type comes from the extension alone, never from the content.
 */
#include <gio/gio.h>

#include <algorithm>
#include <array>
#include <utility>

#include "webview/webview.h"

namespace ardun::webview {
namespace {

// Extensions are in lower case because MimeType lowers the name's extension before comparing.
constexpr std::array<std::pair<std::string_view, std::string_view>, 27> kMimeTypes = {{
    {"html", "text/html; charset=utf-8"},
    {"htm", "text/html; charset=utf-8"},
    // Module scripts are refused unless served with a JavaScript type.
    {"js", "text/javascript; charset=utf-8"},
    {"mjs", "text/javascript; charset=utf-8"},
    {"css", "text/css; charset=utf-8"},
    {"json", "application/json"},
    {"map", "application/json"},
    {"txt", "text/plain; charset=utf-8"},
    {"wasm", "application/wasm"},
    {"svg", "image/svg+xml"},
    {"png", "image/png"},
    {"jpg", "image/jpeg"},
    {"jpeg", "image/jpeg"},
    {"gif", "image/gif"},
    {"webp", "image/webp"},
    {"ico", "image/x-icon"},
    {"woff", "font/woff"},
    {"woff2", "font/woff2"},
    {"ttf", "font/ttf"},
    {"otf", "font/otf"},
    {"mp3", "audio/mpeg"},
    {"wav", "audio/wav"},
    {"ogg", "audio/ogg"},
    {"mp4", "video/mp4"},
    {"webm", "video/webm"},
    {"tflite", "application/octet-stream"},
    {"binarypb", "application/octet-stream"},
}};

// Relative names only: no leading "/", no "." or ".." segment, no NUL, no
// backslash, no empty segment.
bool CleanName(std::string_view name) {
  if (name.empty() || name.front() == '/' || name.back() == '/') return false;
  // The lookup takes a C string, so a NUL would cut the path short and a different name would be
  // looked up than the one checked.
  if (name.find('\0') != std::string_view::npos || name.find('\\') != std::string_view::npos)
    return false;
  size_t start = 0;
  while (start <= name.size()) {
    size_t end = name.find('/', start);
    if (end == std::string_view::npos) end = name.size();
    std::string_view seg = name.substr(start, end - start);
    // For "a/../b" the segments are "a", then "..", which refuses the whole name.
    if (seg.empty() || seg == "." || seg == "..") return false;
    start = end + 1;
  }
  return true;
}

class GResourceFS final : public AssetFS {
 public:
  // Open adds the separating slash itself, so trailing ones are dropped; the prefix "/" becomes
  // empty and paths still start with one slash.
  explicit GResourceFS(std::string prefix) : prefix_(std::move(prefix)) {
    while (!prefix_.empty() && prefix_.back() == '/') prefix_.pop_back();
  }

  Result<Asset> Open(std::string_view name) const override {
    if (!CleanName(name)) return Error::NotFound();
    std::string path = prefix_ + "/" + std::string(name);
    GBytes* bytes = g_resources_lookup_data(path.c_str(), G_RESOURCE_LOOKUP_FLAGS_NONE, nullptr);
    if (!bytes) return Error::NotFound();
    gsize size = 0;
    const void* data = g_bytes_get_data(bytes, &size);
    Asset a;
    a.data = std::string_view(static_cast<const char*>(data), size);
    a.mime = MimeType(name);
    // The lookup returned a reference that is now owned here. `data` points into these bytes
    // without copying them, so it is valid only while some copy of `keep` lives; the last one
    // releases the reference.
    a.keep = std::shared_ptr<const void>(
        bytes, [](const void* b) { g_bytes_unref(static_cast<GBytes*>(const_cast<void*>(b))); });
    return a;
  }

 private:
  std::string prefix_;
};

}  // namespace

// Returns the content of the first meta tag that carries a policy, or an empty string when there
// is none or the tag is cut off. Matching runs on a lowered copy; only ASCII letters change, so
// offsets in the copy fit the original too.
std::string PagePolicy(std::string_view html) {
  std::string lower(html);
  std::ranges::transform(lower, lower.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  for (size_t at = lower.find("<meta"); at != std::string::npos; at = lower.find("<meta", at + 5)) {
    size_t end = lower.find('>', at);
    if (end == std::string::npos) return "";
    std::string_view tag = std::string_view(lower).substr(at, end - at);
    if (tag.find("http-equiv=\"content-security-policy\"") == std::string_view::npos) continue;
    size_t c = tag.find("content=\"");
    if (c == std::string_view::npos) return "";
    // 9 is the length of content=" including the quote.
    size_t from = at + c + 9;
    size_t to = lower.find('"', from);
    // A closing quote beyond the tag's end belongs to later markup.
    if (to == std::string::npos || to > end) return "";
    // Cut from the original, since paths and nonces in a policy are case-sensitive.
    return std::string(html.substr(from, to - from));
  }
  return "";
}

std::string MimeType(std::string_view name) {
  // Only the last path segment counts, so "v1.2/readme" has no extension and gets the default
  // type.
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  std::string ext(base.substr(dot + 1));
  std::ranges::transform(ext, ext.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
  });
  for (const auto& [e, mime] : kMimeTypes)
    if (e == ext) return std::string(mime);
  return "application/octet-stream";
}

std::shared_ptr<const AssetFS> ResourceFS(std::string prefix) {
  return std::make_shared<GResourceFS>(std::move(prefix));
}

}  // namespace ardun::webview
