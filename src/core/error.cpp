/*
 * Builds the shared error values and turns them into the text a user sees. System failures become
 * an IoError that keeps the error number beside its description, and a WorkerError can carry such
 * an IoError, a text and an HTTP status. Its kind decides which of these to_string prints.
 */
#include "core/error.hpp"

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tarn::core {

IoError IoError::from_errno(int os_error) {
  // strerror_r (GNU form) returns the text, which may or may not live in the buffer.
  char buf[256];
  const char* text = strerror_r(os_error, buf, sizeof buf);
  return IoError(os_error, text);
}

IoError IoError::from_error_code(const std::error_code& ec) {
  // Only these two categories hold errno numbers here. An error of another category keeps its
  // message alone, with number 0, so its value is never shown as an OS error.
  if (ec.category() == std::system_category() || ec.category() == std::generic_category()) {
    return from_errno(ec.value());
  }
  return IoError(ec.message());
}

std::string IoError::to_string() const {
  // 0 stands for "no number". ENOENT, for example, prints as "No such file or directory (os error
  // 2)".
  if (os_error_ != 0) return fmt::format("{} (os error {})", message_, os_error_);
  return message_;
}

// Must run straight after the failed call, before anything else can change errno.
IoError last_io_error() {
  return IoError::from_errno(errno);
}

WorkerError WorkerError::io(IoError e) {
  // The constructor takes only a kind and a text, so the wrapped error is set afterwards.
  WorkerError w(Kind::Io, {});
  w.io_ = std::move(e);
  return w;
}

WorkerError WorkerError::json(std::string message) {
  return {Kind::Json, std::move(message)};
}

WorkerError WorkerError::enroll_http(std::uint16_t status, std::string body) {
  // The body goes into text_: status 403 with body "denied" prints as "enroll HTTP 403: denied".
  WorkerError w(Kind::EnrollHttp, std::move(body));
  w.status_ = status;
  return w;
}

WorkerError WorkerError::node_lock_failed(std::string path, IoError e) {
  WorkerError w(Kind::NodeLockFailed, std::move(path));
  w.io_ = std::move(e);
  return w;
}

std::string WorkerError::to_string() const {
  // Without a default label, a compiler with switch warnings on can point out a new Kind that has
  // no text here.
  switch (kind_) {
    case Kind::Io:
      return fmt::format("io: {}", io_.to_string());
    case Kind::Json:
      return fmt::format("json: {}", text_);
    case Kind::Tls:
      return fmt::format("tls: {}", text_);
    case Kind::PinVerification:
      return fmt::format("pin verification failed: {}", text_);
    case Kind::EnrollmentTokenMalformed:
      return fmt::format("enrollment token malformed: {}", text_);
    case Kind::EnrollHttp:
      return fmt::format("enroll HTTP {}: {}", status_, text_);
    case Kind::TokenlessEnrollmentRefused:
      return fmt::format(
          "tokenless enrollment refused; an explicit enrollment token is required: {}", text_);
    case Kind::CertificateGeneration:
      return fmt::format("certificate/key generation: {}", text_);
    case Kind::IdentityStore:
      return fmt::format("identity store: {}", text_);
    case Kind::NotEnrolled:
      return fmt::format(
          "not enrolled: run `tarnwell-worker enroll --controller <wss-url> --token <{}...>` first",
          kEnrollmentTokenPrefix);
    case Kind::WebSocket:
      return fmt::format("websocket: {}", text_);
    case Kind::Config:
      return fmt::format("config: {}", text_);
    case Kind::NodeLockHeld:
      return fmt::format("another tarnwell-worker process is already running (node lock: {})",
                         text_);
    case Kind::NodeLockFailed:
      return fmt::format("cannot acquire the tarnwell-worker node lock at {}: {}", text_,
                         io_.to_string());
  }
  return {};
}

}  // namespace tarn::core
