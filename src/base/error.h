// The error model shared by every package: failures are values.
//
// An `Error` carries one short, user-readable English sentence and, where callers
// must tell failures apart, a kind with its payload (a security refusal's code and
// reason, an HTTP failure's status and body). Wrapping builds a new sentence around
// the inner one and keeps the inner kind and payload, so `IsNotFound(e)` still holds
// after "load settings: %w".
//
// `Result<T>` and `Status` are [[nodiscard]] std::expected types; `TRY(expr)`
// returns early with the error of a failed `Result`/`Status` and otherwise yields
// its value.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

namespace ardun {

enum class ErrorKind {
  kGeneric,
  kNotFound,          // a missing record or row ("not found")
  kSecurity,          // a refusal of the security guards: code() and reason()
  kHTTP,              // a non-2xx answer: status() and body()
  kCanceled,          // the caller's Context was cancelled
  kDeadlineExceeded,  // the caller's Context ran past its deadline
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kGeneric)
      : message_(std::move(message)), kind_(kind) {}

  // "not found"
  static Error NotFound();
  static Error NotFound(std::string message);
  // Text "security: CODE: REASON".
  static Error Security(std::string code, std::string reason);
  // Text "HTTP %d: %s" with `message` (the service's own message, or the body).
  static Error HTTP(int status, std::string body, std::string_view message);
  // A refusal of a remote service whose text is `text` alone: kind kHTTP with
  // the status (the body stays empty).
  static Error Refusal(int status, std::string text);
  // "context canceled"
  static Error Canceled();
  // "context deadline exceeded"
  static Error DeadlineExceeded();

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  bool Is(ErrorKind kind) const { return kind_ == kind; }

  // Payload of kSecurity errors (empty otherwise).
  const std::string& code() const { return code_; }
  const std::string& reason() const { return reason_; }
  // Payload of kHTTP errors (0 and empty otherwise).
  int status() const { return status_; }
  const std::string& body() const { return body_; }

  // Returns a copy whose text is `format` with its first "%w" replaced by this
  // error's text (or `format` followed by ": " and the text when it holds no
  // "%w"). Kind and payload are kept.
  Error Wrap(std::string_view format) const;

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::kGeneric;
  std::string code_;
  std::string reason_;
  int status_ = 0;
  std::string body_;
};

inline bool IsNotFound(const Error& e) { return e.Is(ErrorKind::kNotFound); }
inline bool IsCanceled(const Error& e) { return e.Is(ErrorKind::kCanceled); }
inline bool IsDeadlineExceeded(const Error& e) { return e.Is(ErrorKind::kDeadlineExceeded); }

template <class T>
class [[nodiscard]] Result : public std::expected<T, Error> {
 public:
  using std::expected<T, Error>::expected;
  // Allows `return Error("...")` from a function returning a Result.
  Result(Error e) : std::expected<T, Error>(std::unexpect, std::move(e)) {}  // NOLINT
  Result(const std::expected<T, Error>& other) : std::expected<T, Error>(other) {}  // NOLINT
  Result(std::expected<T, Error>&& other)  // NOLINT
      : std::expected<T, Error>(std::move(other)) {}
};

using Status = Result<void>;

// A successful Status.
inline Status Ok() { return {}; }

}  // namespace ardun

// Evaluates `expr` (a Result or Status); on failure returns its error from the
// enclosing function, otherwise yields the value (void for a Status).
#define TRY(expr)                                                  \
  ({                                                               \
    auto ardun_try_result_ = (expr);                               \
    if (!ardun_try_result_) return std::move(ardun_try_result_).error(); \
    std::move(ardun_try_result_).value();                          \
  })
