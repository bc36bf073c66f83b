// How one controller command fails, and what it answers when it succeeds. A plain record:
// the areas that carry out commands return it, the link turns it into the reply envelope.
#pragma once

#include <expected>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "health/error_reports.hpp"

namespace tarn::health {

class CommandError {
 public:
  enum class Kind { Unavailable, BadPayload, Failed, Message };
  static CommandError unavailable(std::string m) { return {Kind::Unavailable, std::move(m)}; }
  // An unavailable capability that also names its failure domain.
  static CommandError unavailable(std::string m, ErrorReportKind domain) {
    CommandError e{Kind::Unavailable, std::move(m)};
    e.domain_ = domain;
    return e;
  }
  static CommandError bad_payload(std::string m) { return {Kind::BadPayload, std::move(m)}; }
  static CommandError failed(std::string m) { return {Kind::Failed, std::move(m)}; }
  static CommandError message(std::string m) { return {Kind::Message, std::move(m)}; }
  // A message that also names the failure domain it belongs to; shown as the text alone.
  static CommandError message(std::string m, ErrorReportKind domain) {
    CommandError e{Kind::Message, std::move(m)};
    e.domain_ = domain;
    return e;
  }

  Kind kind() const { return kind_; }
  const std::optional<ErrorReportKind>& domain() const { return domain_; }
  const std::string& detail() const { return message_; }
  // "capability unavailable: {}", "bad payload: {}", or the message unchanged.
  std::string to_string() const;

 private:
  CommandError(Kind k, std::string m) : kind_(k), message_(std::move(m)) {}
  Kind kind_;
  std::string message_;
  std::optional<ErrorReportKind> domain_;
};

using CommandResult = std::expected<json::Value, CommandError>;

}  // namespace tarn::health
