// The shared HTTP layer of every call to a model service (and of web search,
// speech, messaging, MCP over HTTP and Google storage): one process-wide client
// with fixed time limits and a strict redirect policy, `Do` for one request whose
// body is read as it arrives, `DoJSON` for replies that are one JSON document,
// and `ReadSSE` for server-sent-event streams.
//
// Client policy: proxy from the environment, TLS 1.2 or later, HTTP/2 where
// offered, 15 s to connect, 120 s for the response headers, no overall time
// limit (a request ends with its `Context`), at most 2 redirects and never from
// https to another scheme. Only harmless headers (Accept, Content-Type,
// User-Agent, ...) follow a redirect that leaves the original scheme, host and
// port; any other may carry a credential. Transport failures keep the markers "no such
// host", "dial tcp", "connection refused", "timeout" and "unexpected EOF" in
// their texts, which are passed through secret redaction.
//
// A response whose reader stops before the end of the body (a stream's end
// marker read, a handler error) is finished on destruction: up to 64 KiB more
// within 1 s are read and dropped, so the connection goes back to the pool
// instead of being closed (unless the request's Context has ended).
//
// All functions are safe to call from any thread; a `Response` belongs to the
// thread that reads it.
#pragma once

#include <cstddef>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace ardun::providers {

// Request headers: name to value. Names are sent as given.
using Headers = std::map<std::string, std::string>;

// A source of bytes read in order.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // Reads up to `n` bytes into `buf`, blocking until at least one byte is
  // available. Returns 0 at the end of the stream.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  // The next bytes, empty at the end of the stream: a view of the reader's
  // own buffer where it has one (no copy), else of `scratch` (`n` bytes),
  // which Read fills. Valid until the next call on the reader.
  virtual Result<std::string_view> ReadView(char* scratch, size_t n);
};

// What a request sends: nothing, raw bytes, a byte stream (sent while it is read;
// cannot be sent again, so a redirect that keeps the body fails), or a JSON
// value.
class RequestBody {
 public:
  enum class Kind { kNone, kRaw, kStream };

  RequestBody() = default;  // no body
  static RequestBody Raw(std::string bytes);
  static RequestBody JSON(const nlohmann::ordered_json& value);
  static RequestBody Stream(std::shared_ptr<ByteReader> reader);

  Kind kind() const { return kind_; }
  bool empty() const { return kind_ == Kind::kNone; }
  const std::string& bytes() const { return bytes_; }
  const std::shared_ptr<ByteReader>& stream() const { return stream_; }

 private:
  Kind kind_ = Kind::kNone;
  std::string bytes_;
  std::shared_ptr<ByteReader> stream_;
};

// A reply (from `Do`, one whose status is 200 to 299), with its body open. Reading pulls the body
// from the network as it arrives (no buffering delay). Destroying the response
// closes the connection's transfer.
class Response : public ByteReader {
 public:
  ~Response() override;
  int status() const;
  // The value of the header `name` (case-insensitive), "" when absent.
  std::string Header(std::string_view name) const;
  // The final URL after redirects.
  const std::string& url() const;
  Result<size_t> Read(char* buf, size_t n) override;
  Result<std::string_view> ReadView(char* scratch, size_t n) override;
  // The request Context's Err() (cancelled, or past its deadline), read without
  // taking the context's lock: cheap enough to check once per streamed event.
  Status CtxErr() const;
  // Reads the rest of the body, at most `limit` bytes (the rest is left unread).
  Result<std::string> ReadAll(size_t limit);

  // The transfer state is private to the HTTP layer; only `Do` makes one.
  struct Transfer;
  explicit Response(std::unique_ptr<Transfer> t);

 private:
  std::unique_ptr<Transfer> t_;
};

// One request. Sets "Content-Type: application/json" when there is a body and
// `headers` has no non-empty "Content-Type", and "User-Agent: ArdunAI/1.0";
// then every entry of `headers`, replacing those defaults. Returns the open
// response for a status of 200 to 299; an `Error::HTTP` (status, first 8192
// bytes of the body, the service's own message) for any other status; a
// transport error otherwise (kind kCanceled / kDeadlineExceeded when `ctx`
// ended it).
Result<std::unique_ptr<Response>> Do(const Context& ctx, std::string_view method,
                                     std::string_view url, const Headers& headers,
                                     RequestBody body);

// As `Do`, but every final status (after redirects) is returned as an open
// response, so that a caller can read the headers of an error answer too.
Result<std::unique_ptr<Response>> DoAnyStatus(const Context& ctx, std::string_view method,
                                              std::string_view url, const Headers& headers,
                                              RequestBody body);

// One request whose reply is read whole (at most 32 MiB) and, when `out` is
// given, decoded as JSON into it ("decode response: ..." on failure).
Status DoJSON(const Context& ctx, std::string_view method, std::string_view url,
              const Headers& headers, RequestBody body, nlohmann::ordered_json* out);

// Handles one server-sent event (event name, data lines joined by "\n"). An
// error stops the reading and is returned by ReadSSE unchanged.
using SSEHandler = std::function<Status(std::string_view event, std::string_view data)>;

// Receives a line outside the event-stream syntax (see ReadSSE).
using SSELineHandler = std::function<Status(std::string_view line)>;

// Reads a server-sent-events stream to its end, calling `handler` once per
// event in stream order. Lines may be up to 4 MiB long. Some servers that fail
// after the reply headers went out write their error as a bare JSON line
// (no "data:"); when `on_json_line` is given, a line that begins with "{" goes
// to it instead of being read as a field.
Status ReadSSE(ByteReader& body, const SSEHandler& handler,
               const SSELineHandler& on_json_line = nullptr);

// Calls `handler` once per line (line feed removed, a carriage return before it
// dropped), the last line also when it has no line feed. Lines may be up to
// `max_line` bytes long. The handler's error stops the reading.
Status ReadLines(ByteReader& body, const std::function<Status(std::string_view)>& handler,
                 size_t max_line = 4 << 20);

// The text of an HTTP failure: the service's message (the "error" member's
// "message", or the "error" string, else the whole body), cut to 400 bytes plus
// "…", redacted, as "HTTP %d: %s".
Error HTTPError(int status, std::string body);

// The failure a service reported inside an answered (200) stream, as the
// `HTTPError` the status would have given, so that the error classes treat it
// alike; nothing when `event` is not an error. `event` is the decoded event
// (`raw` its text, kept as the body): an object with an "error" member that
// is an object or a non-empty string, or an array whose first element is one.
// The status comes from the object's numeric "code"/"status", else from its
// code, status or type names ("invalid_request_error" 400,
// "authentication_error" 401, "NOT_FOUND" 404, "rate_limit_exceeded" 429,
// "overloaded_error" 529, "UNAVAILABLE" 503, ...), else from its message
// ("... not found" 404, ...), else 500; the message is the object's
// "message" (or the "error" text).
std::optional<Error> InStreamError(const nlohmann::ordered_json& event, std::string_view raw);

// Media type and data of a "data:<type>;base64,<data>" URL; ok false otherwise.
struct DataURL {
  std::string MediaType;
  std::string Data;
  bool ok = false;
};
DataURL SplitDataURL(std::string_view text);

// Without empty strings and repeats, sorted ascending byte-wise.
std::vector<std::string> SortedUnique(std::vector<std::string> list);

// Parses JSON whose shape the program does not control, refusing nesting deeper
// than 256 levels (checked while parsing). A lone UTF-16 surrogate escape (some
// servers cut strings by UTF-16 units) reads as U+FFFD instead of failing.
Result<nlohmann::ordered_json> ParseJSON(std::string_view text);

// The URL with every trailing "/" removed.
std::string TrimSlash(std::string_view url);

}  // namespace ardun::providers
