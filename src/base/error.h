#pragma once
// Errors are values: an operation that can fail returns Result<T> (or Status), never throws
// across a module boundary. An Error keeps the error it was made from as its cause, so that
// "did this stem from cancellation?" is a walk down the causes.
#include <expected>
#include <memory>
#include <string>
#include <utility>

namespace zephyn {

enum class ErrorKind {
  Generic,
  Cancelled,            // the run's or request's cancellation signal fired
  DeadlineExceeded,     // a time limit of the caller's own ran out
  EndOfStream,          // a body ended; not a failure for every reader
  CertificateRejected,  // the peer's certificate could not be verified: no retry changes that
  MalformedReply,       // a reply whose framing cannot be trusted (a bad chunk or Content-Length)
  ReplyCut,             // a reply body that ended before the length its framing announced
  ConnectionLost,       // the connection broke (a reset, an empty reply) before a reply came
};

class Error {
 public:
  Error() = default;
  explicit Error(std::string message, ErrorKind kind = ErrorKind::Generic)
      : message_(std::move(message)), kind_(kind) {}

  // A new error whose message already embeds the cause's text, keeping the cause.
  static Error wrapping(std::string message, const Error& cause) {
    Error e(std::move(message));
    e.cause_ = std::make_shared<const Error>(cause);
    return e;
  }
  static Error cancelled() { return Error("context canceled", ErrorKind::Cancelled); }
  static Error deadlineExceeded() {
    return Error("context deadline exceeded", ErrorKind::DeadlineExceeded);
  }

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  const Error* cause() const { return cause_.get(); }

  // True when this error or one of its causes has the given kind.
  bool is(ErrorKind kind) const {
    for (const Error* e = this; e != nullptr; e = e->cause()) {
      if (e->kind_ == kind) return true;
    }
    return false;
  }
  bool isCancellation() const { return is(ErrorKind::Cancelled); }

 private:
  std::string message_;
  ErrorKind kind_ = ErrorKind::Generic;
  std::shared_ptr<const Error> cause_;
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> failure(std::string message) {
  return std::unexpected<Error>(Error(std::move(message)));
}
inline std::unexpected<Error> failure(Error error) {
  return std::unexpected<Error>(std::move(error));
}

}  // namespace zephyn
