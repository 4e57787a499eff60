/*
 * Fetches an update manifest, verifies it and downloads the installer it names. Both requests go
 * through `Get`, which runs one libcurl transfer and hands the response to a `Sink`: the head
 * first, then the body in chunks. An error from the sink stops the transfer and takes precedence
 * over libcurl's own code. `Download` writes to a temporary name while hashing, and the file gets
 * its final name only after the digest matches the manifest.
 */
#include "update/checker.h"

#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>
#include <mutex>
#include <optional>

#include "base/encoding.h"
#include "base/text.h"
#include "store/files.h"

namespace ardun::update {
namespace {

constexpr size_t kManifestLimit = 1u << 20;
// Used when the manifest gives no size: 1 GiB.
constexpr int64_t kDefaultDownloadLimit = int64_t{1} << 30;
constexpr long kChunk = 256 * 1024;
constexpr long kRequestLimitSec = 30 * 60;
constexpr long kConnectSec = 15;
constexpr long kMaxRedirects = 5;

// What the caller sees of one GET: the final response's head once, before any
// of its body, then the body in chunks. An error from either stops the transfer
// and is returned by Get unchanged.
struct Sink {
  std::function<Status(int status, int64_t length, std::string_view url)> head;
  std::function<Status(std::string_view chunk)> body;
};

// The state libcurl's callbacks share with `Get`. It lives on the stack of `Get`, and the
// callbacks reach it through the `self` pointer.
struct Transfer {
  const Context* ctx;
  Sink* sink;
  CURL* easy;
  bool headed = false;
  // Holds the sink's error, because a callback can only tell libcurl to stop, not why.
  std::optional<Error> err;

  // Sets `headed` before calling the sink, so the head is reported once even if the sink refuses
  // it. The length stays -1 when the server does not give one.
  Status Head() {
    headed = true;
    long status = 0;
    char* url = nullptr;
    curl_off_t length = -1;
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
    curl_easy_getinfo(easy, CURLINFO_EFFECTIVE_URL, &url);
    curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &length);
    return sink->head(static_cast<int>(status), static_cast<int64_t>(length),
                      url != nullptr ? url : "");
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* self) {
    auto* t = static_cast<Transfer*>(self);
    const size_t len = size * n;
    if (!t->headed) {
      if (Status st = t->Head(); !st) {
        t->err = st.error();
        // Taking fewer bytes than offered makes libcurl abort the transfer.
        return 0;
      }
    }
    if (Status st = t->sink->body(std::string_view(data, len)); !st) {
      t->err = st.error();
      return 0;
    }
    return len;
  }

  // libcurl calls this regularly, also while no data arrives, so a cancelled context ends a
  // stalled transfer too. A non-zero result aborts.
  static int OnProgress(void* self, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
    return static_cast<Transfer*>(self)->ctx->Done() ? 1 : 0;
  }
};

std::string HostOf(std::string_view url) {
  size_t start = url.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t end = url.find_first_of("/?#", start);
  return std::string(url.substr(start, end == std::string_view::npos ? url.npos : end - start));
}

// Transport failures keep the markers the friendly texts look for.
Error TransportError(CURLcode rc, std::string_view url, const char* detail) {
  const std::string host = HostOf(url);
  // libcurl's detailed message is preferred; the general text for the code fills in when the
  // buffer is empty.
  const std::string why = detail != nullptr && *detail != '\0' ? detail : curl_easy_strerror(rc);
  switch (rc) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return Error("dial tcp: lookup " + host + ": no such host");
    case CURLE_COULDNT_CONNECT:
      return Error("dial tcp " + host + ": connection refused");
    case CURLE_OPERATION_TIMEDOUT:
      return Error("timeout: " + why);
    case CURLE_PARTIAL_FILE:
    case CURLE_RECV_ERROR:
      return Error("unexpected EOF");
    case CURLE_UNSUPPORTED_PROTOCOL:
      // The first address is http(s) by construction, so this is a redirect
      // to some other scheme.
      return Error("update download must be https");
    default:
      return Error(why);
  }
}

// Global setup must happen before the first handle is made, and `call_once` keeps concurrent first
// requests from running it twice.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

Status Get(const Context& ctx, const std::string& url, const std::vector<std::string>& headers,
           const std::string& ca_file, Sink& sink) {
  if (Status st = ctx.Err(); !st) return st;
  GlobalInit();
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> easy(curl_easy_init(), &curl_easy_cleanup);
  if (!easy) return Error("http: cannot make a request");
  curl_slist* list = nullptr;
  for (const auto& h : headers) list = curl_slist_append(list, h.c_str());
  // libcurl keeps the pointer to the header list rather than a copy, so the list must live until
  // the transfer has ended.
  std::unique_ptr<curl_slist, decltype(&curl_slist_free_all)> hold(list, &curl_slist_free_all);

  Transfer t{&ctx, &sink, easy.get(), false, std::nullopt};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* e = easy.get();
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(e, CURLOPT_MAXREDIRS, kMaxRedirects);
  // An installer must never arrive over plain http, not even half-way.
  curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(e, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
  if (!ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, ca_file.c_str());
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT, kConnectSec);
  curl_easy_setopt(e, CURLOPT_TIMEOUT, kRequestLimitSec);
  // Keeps libcurl from using signals for its timeouts, which does not suit a program with several
  // threads.
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_BUFFERSIZE, kChunk);
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, list);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Transfer::OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &t);
  // The progress callback runs only when this option is off, and cancellation depends on it.
  curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, &Transfer::OnProgress);
  curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t);

  CURLcode rc = curl_easy_perform(e);
  // Checked before `rc`, which would only say that writing the body failed.
  if (t.err) return *t.err;
  // The progress callback stopped the transfer, so the context holds the real reason.
  if (rc == CURLE_ABORTED_BY_CALLBACK) {
    if (Status st = ctx.Err(); !st) return st;
  }
  if (rc != CURLE_OK) return TransportError(rc, url, errbuf);
  // With no body `OnBody` may never run, so the head is reported here and the sink still sees the
  // status.
  if (!t.headed) return t.Head();  // an empty body
  return Ok();
}

std::string UserAgent(std::string_view current) {
  return "User-Agent: ArdunAI/" + std::string(current);
}

// The running SHA-256 of a download.
class Hasher {
 public:
  Hasher() : md_(EVP_MD_CTX_new(), &EVP_MD_CTX_free) {
    EVP_DigestInit_ex(md_.get(), EVP_sha256(), nullptr);
  }
  void Add(std::string_view b) { EVP_DigestUpdate(md_.get(), b.data(), b.size()); }
  // Finishes the digest, so call it once, after the last `Add`. The 32 bytes become 64 hex digits.
  std::string Hex() {
    unsigned char out[32];
    unsigned int n = 0;
    EVP_DigestFinal_ex(md_.get(), out, &n);
    return encoding::HexEncode(std::string_view(reinterpret_cast<char*>(out), n));
  }

 private:
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md_;
};

// Loops because `write` may take only part of the data, and tries again when a signal interrupts
// it.
Status WriteAll(int fd, std::string_view b) {
  while (!b.empty()) {
    ssize_t n = ::write(fd, b.data(), b.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("write: ") + std::strerror(errno));
    }
    b.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

}  // namespace

Checker New(std::string current, std::string base, std::string pub) {
  Checker c;
  c.Current = std::move(current);
  c.Base = std::move(base);
  c.Pub = std::move(pub);
  return c;
}

Result<CheckResult> Checker::Check(const Context& ctx, std::string_view channel) const {
  std::string url = Base;
  while (!url.empty() && url.back() == '/') url.pop_back();
  // Any channel name other than "beta" gets the normal manifest.
  url += channel == "beta" ? "/latest-beta.json" : "/latest.json";

  int status = 0;
  std::string body;
  // Tells an oversized manifest from a network failure, since `Get` returns an error for both.
  bool cut = false;
  Sink sink;
  sink.head = [&](int st, int64_t, std::string_view) {
    status = st;
    return Ok();
  };
  sink.body = [&](std::string_view chunk) -> Status {
    // The body of an error page is ignored, so it cannot hit the size limit and hide the status.
    if (status != 200) return Ok();  // drained with the connection
    // `body` never grows past the limit, so this cannot go below zero. Exactly 1 MiB is accepted;
    // one more byte sets `cut`.
    size_t room = kManifestLimit - body.size();
    if (chunk.size() > room) {
      body.append(chunk.substr(0, room));
      cut = true;
      return Error("update manifest is unreadable");
    }
    body.append(chunk);
    return Ok();
  };
  Status got = Get(ctx, url, {"Cache-Control: no-cache", UserAgent(Current)}, CAFile, sink);
  if (!got && !cut) return got.error().Wrap("can't reach the update server: %w");
  // A missing manifest is an empty result, not an error.
  if (status == 404) return CheckResult{};
  if (status != 200) return Error("update server returned " + std::to_string(status));
  if (cut) return Error("update manifest is unreadable");
  auto m = DecodeManifest(body);
  if (!m) return m.error();
  // Runs before the version is compared, so a manifest that fails it is never reported as an
  // update.
  TRY(m->Verify(Pub));
  return CheckResult{*m, Newer(m->Version, Current)};
}

Result<std::string> Checker::Download(const Context& ctx, const std::string& dir,
                                      const ProgressFunc& progress, const Manifest& m) const {
  // Checked again here because the caller supplies the manifest, and its address, size and digest
  // steer everything below.
  TRY(m.Verify(Pub));
  TRY(store::MakeDirs(dir, 0700));
  const std::string final_path = dir + "/ArdunAI-Setup-" + sanitize(m.Version) + ".exe";
  const std::string part = final_path + ".part";
  // A size of zero or below means unknown.
  const int64_t limit = m.Size > 0 ? m.Size : kDefaultDownloadLimit;

  int fd = -1;
  int64_t total = 0;
  Hasher hash;
  Sink sink;
  sink.head = [&](int status, int64_t length, std::string_view url) -> Status {
    // Looks at the address after redirects, and lowers its case because a scheme may be written in
    // capitals.
    if (!text::AsciiLower(url).starts_with("https:")) return Error("update download must be https");
    if (status != 200) return Error("download returned " + std::to_string(status));
    // Catches a wrong size before any data is written; an unknown length passes and is left to the
    // checks on the body.
    if (m.Size > 0 && length > 0 && length != m.Size) {
      return Error("download size does not match the manifest");
    }
    // Opened only once the head is accepted, so a refused response leaves `fd` at -1 and touches
    // no file. An old partial file is emptied, not resumed, and a symbolic link at that name makes
    // the open fail.
    fd = ::open(part.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return Error("open " + part + ": " + std::strerror(errno));
    return Ok();
  };
  sink.body = [&](std::string_view chunk) -> Status {
    total += static_cast<int64_t>(chunk.size());
    // Tested before writing: with a size of 1000, a chunk that brings the total to 1001 is not
    // stored. A short file is left to the checksum.
    if (total > limit) return Error("download is larger than expected");
    hash.Add(chunk);
    TRY(WriteAll(fd, chunk));
    if (progress) progress(total, m.Size);
    return Ok();
  };
  Status got = Get(ctx, m.URL, {UserAgent(Current)}, CAFile, sink);
  if (fd >= 0) ::close(fd);
  auto drop = [&] {
    // Removes the partial file only if this call opened it.
    if (fd >= 0) ::unlink(part.c_str());
  };
  if (!got) {
    drop();
    return got.error();
  }
  // Ignores case, since hex digits in the manifest may be capitals.
  if (!text::EqualFold(hash.Hex(), m.SHA256)) {
    drop();
    return Error("downloaded file failed the checksum — not installed");
  }
  // Both names are in the same directory, so the rename replaces an earlier download of this
  // version in one step.
  if (::rename(part.c_str(), final_path.c_str()) != 0) {
    return Error("rename " + part + ": " + std::strerror(errno));
  }
  return final_path;
}

}  // namespace ardun::update
