/*
 * Builds the handover errors that carry more than a message and turns each kind into one line of
 * text. A factory fills only the fields that its kind's branch in to_string reads, so the others
 * keep their defaults.
 */
#include "selfupdate/handover/error.hpp"

#include <fmt/format.h>

namespace tarn::selfupdate {

HandoverError HandoverError::timeout(std::string generation, std::chrono::milliseconds limit,
                                     std::string operation, std::string remediation,
                                     HandoverState last_state) {
  HandoverError e(Kind::Timeout, {});
  e.generation_ = std::move(generation);
  e.limit_ = limit;
  e.operation_ = std::move(operation);
  // to_string puts this after the semicolon, as the advice that ends the message.
  e.source_ = std::move(remediation);
  e.last_state_ = last_state;
  return e;
}

HandoverError HandoverError::record_io(std::string context, core::IoError source) {
  HandoverError e(Kind::RecordIo, std::move(context));
  e.io_ = std::move(source);
  return e;
}

HandoverError HandoverError::record_encoding(std::string context, std::string source) {
  HandoverError e(Kind::RecordEncoding, std::move(context));
  e.source_ = std::move(source);
  return e;
}

HandoverError HandoverError::systemd_io(std::string context, core::IoError source) {
  HandoverError e(Kind::SystemdIo, std::move(context));
  e.io_ = std::move(source);
  return e;
}

std::string HandoverError::to_string() const {
  switch (kind_) {
    case Kind::State:
    case Kind::Storage:
    case Kind::Systemd:
      return text_;
    case Kind::OperatorAborted:
      return "worker handover was aborted by the operator";
    case Kind::Timeout:
      return fmt::format(
          "timed out after {} waiting for {} in handover generation {} (last state: {}); {}",
          duration_text(limit_), operation_, generation_, handover_state_text(last_state_),
          source_);
    case Kind::RecordIo:
    case Kind::SystemdIo:
      return fmt::format("{}: {}", text_, io_.to_string());
    case Kind::RecordEncoding:
      return fmt::format("{}: {}", text_, source_);
  }
  // Follows a switch without a default, so a value outside the listed kinds still gives its text.
  return text_;
}

std::string duration_text(std::chrono::milliseconds d) {
  const auto ms = d.count();
  // Zero takes this branch too and gives "0s", not "0ms".
  if (ms % 1000 == 0) return fmt::format("{}s", ms / 1000);
  if (ms < 1000) return fmt::format("{}ms", ms);
  // 1500 leaves "500", trimmed to "5" for "1.5s"; 1050 leaves "050", which gives "1.05s". The
  // remainder is not zero here, so the trimming stops at a digit before the string is empty.
  std::string frac = fmt::format("{:03}", ms % 1000);
  while (frac.back() == '0') frac.pop_back();
  return fmt::format("{}.{}s", ms / 1000, frac);
}

}  // namespace tarn::selfupdate
