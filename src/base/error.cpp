/*
 * Builds errors of each kind and wraps them in more context. The factories fill the private
 * payload fields that the constructor does not take.
 */
#include "base/error.h"

namespace ardun {

Error Error::NotFound() { return Error("not found", ErrorKind::kNotFound); }

Error Error::NotFound(std::string message) {
  return Error(std::move(message), ErrorKind::kNotFound);
}

Error Error::Security(std::string code, std::string reason) {
  // The text is built before `code` and `reason` are moved into their fields; the other way round
  // it would read moved-from strings.
  Error e("security: " + code + ": " + reason, ErrorKind::kSecurity);
  e.code_ = std::move(code);
  e.reason_ = std::move(reason);
  return e;
}

Error Error::HTTP(int status, std::string body, std::string_view message) {
  Error e("HTTP " + std::to_string(status) + ": " + std::string(message), ErrorKind::kHTTP);
  e.status_ = status;
  e.body_ = std::move(body);
  return e;
}

Error Error::Refusal(int status, std::string text) {
  Error e(std::move(text), ErrorKind::kHTTP);
  e.status_ = status;
  return e;
}

Error Error::Canceled() { return Error("context canceled", ErrorKind::kCanceled); }

Error Error::DeadlineExceeded() {
  return Error("context deadline exceeded", ErrorKind::kDeadlineExceeded);
}

Error Error::Wrap(std::string_view format) const {
  // Copying the whole error first carries kind and payload along, so only the text changes: "load"
  // around "not found" gives "load: not found".
  Error out = *this;
  size_t at = format.find("%w");
  if (at == std::string_view::npos) {
    out.message_ = std::string(format) + ": " + message_;
  } else {
    out.message_ = std::string(format.substr(0, at)) + message_ + std::string(format.substr(at + 2));
  }
  return out;
}

}  // namespace ardun
