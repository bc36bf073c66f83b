// The failure type of the whole handover machinery: the record files, the state machine,
// the waits of the old generation and the systemd notifications. Its display text is what
// callers log and what command responses show.
#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "core/error.hpp"
#include "selfupdate/handover/state.hpp"

namespace tarn::selfupdate {

class HandoverError {
 public:
  enum class Kind {
    State,            // the message
    OperatorAborted,  // "worker handover was aborted by the operator"
    Timeout,          // "timed out after {} waiting for {} in handover generation {} ..."
    Storage,          // the message
    RecordIo,         // "{context}: {io error}"
    RecordEncoding,   // "{context}: {json error}"
    Systemd,          // the message
    SystemdIo,        // "{context}: {io error}"
  };

  static HandoverError state(std::string message) { return {Kind::State, std::move(message)}; }
  static HandoverError operator_aborted() { return {Kind::OperatorAborted, {}}; }
  static HandoverError timeout(std::string generation, std::chrono::milliseconds limit,
                               std::string operation, std::string remediation,
                               HandoverState last_state);
  static HandoverError storage(std::string message) { return {Kind::Storage, std::move(message)}; }
  static HandoverError record_io(std::string context, core::IoError source);
  static HandoverError record_encoding(std::string context, std::string source);
  static HandoverError systemd(std::string message) { return {Kind::Systemd, std::move(message)}; }
  static HandoverError systemd_io(std::string context, core::IoError source);

  Kind kind() const { return kind_; }
  // The message, or the context of the Io/Encoding forms.
  const std::string& text() const { return text_; }
  const core::IoError& io_error() const { return io_; }
  std::string to_string() const;

 private:
  HandoverError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  core::IoError io_;
  std::string source_;  // JSON error text; for Timeout the remediation
  std::string generation_;
  std::string operation_;
  std::chrono::milliseconds limit_{0};
  HandoverState last_state_ = HandoverState::Prepared;
};

template <class T = void>
using HandoverResult = std::expected<T, HandoverError>;

inline std::unexpected<HandoverError> handover_fail(HandoverError e) {
  return std::unexpected(std::move(e));
}

// A duration in the short form status texts use: "300s", "250ms", "1.5s".
std::string duration_text(std::chrono::milliseconds d);

}  // namespace tarn::selfupdate
