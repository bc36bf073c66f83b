// Errors as values: the I/O error every area shares and the program-wide WorkerError.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <system_error>
#include <variant>

namespace tarn::core {

// An operating-system I/O failure. Displays as "{message} (os error {n})" when it carries
// an error number, as the bare message otherwise.
class IoError {
 public:
  IoError() = default;
  explicit IoError(std::string message) : message_(std::move(message)) {}
  IoError(int os_error, std::string message) : os_error_(os_error), message_(std::move(message)) {}
  // From errno (or any OS error number): message is strerror's description.
  static IoError from_errno(int os_error);
  static IoError from_error_code(const std::error_code& ec);

  int os_error() const { return os_error_; }
  const std::string& message() const { return message_; }
  std::string to_string() const;

 private:
  int os_error_ = 0;
  std::string message_;
};

// The last OS error (errno) as an IoError.
IoError last_io_error();

struct JsonError {
  std::string message;
};

// Error of the start-up path, the command line, enrollment, identity, TLS and the link.
class WorkerError {
 public:
  enum class Kind {
    Io,
    Json,
    Tls,
    PinVerification,
    EnrollmentTokenMalformed,
    EnrollHttp,
    TokenlessEnrollmentRefused,
    CertificateGeneration,
    IdentityStore,
    NotEnrolled,
    WebSocket,
    Config,
    NodeLockHeld,
    NodeLockFailed,
  };

  static WorkerError io(IoError e);
  static WorkerError json(std::string message);
  static WorkerError tls(std::string text) { return {Kind::Tls, std::move(text)}; }
  static WorkerError pin_verification(std::string text) {
    return {Kind::PinVerification, std::move(text)};
  }
  static WorkerError enrollment_token_malformed(std::string text) {
    return {Kind::EnrollmentTokenMalformed, std::move(text)};
  }
  static WorkerError enroll_http(std::uint16_t status, std::string body);
  static WorkerError tokenless_enrollment_refused(std::string text) {
    return {Kind::TokenlessEnrollmentRefused, std::move(text)};
  }
  static WorkerError certificate_generation(std::string text) {
    return {Kind::CertificateGeneration, std::move(text)};
  }
  static WorkerError identity_store(std::string text) {
    return {Kind::IdentityStore, std::move(text)};
  }
  static WorkerError not_enrolled() { return {Kind::NotEnrolled, {}}; }
  static WorkerError websocket(std::string text) { return {Kind::WebSocket, std::move(text)}; }
  static WorkerError config(std::string text) { return {Kind::Config, std::move(text)}; }
  static WorkerError node_lock_held(std::string path) {
    return {Kind::NodeLockHeld, std::move(path)};
  }
  static WorkerError node_lock_failed(std::string path, IoError e);

  Kind kind() const { return kind_; }
  // The payload text (for EnrollHttp the body, for the node-lock variants the path).
  const std::string& text() const { return text_; }
  std::uint16_t http_status() const { return status_; }
  const IoError& io_error() const { return io_; }

  std::string to_string() const;
  // Exit status the command line maps this error to.
  int exit_status() const { return kind_ == Kind::NodeLockHeld ? 75 : 1; }

 private:
  WorkerError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::uint16_t status_ = 0;
  IoError io_;
};

// The fixed prefix every enrollment token starts with.
inline constexpr std::string_view kEnrollmentTokenPrefix = "tarnenr1__";

template <class T>
using Result = std::expected<T, WorkerError>;
using Status = std::expected<void, WorkerError>;

inline std::unexpected<WorkerError> fail(WorkerError e) {
  return std::unexpected(std::move(e));
}

}  // namespace tarn::core
