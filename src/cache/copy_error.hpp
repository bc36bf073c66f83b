// The error of cache copies, origin seeding, the origin upload and the origin tree removal:
// each value has a fixed display text and belongs to a failure domain (or none).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "core/error.hpp"
#include "health/command_error.hpp"
#include "health/error_reports.hpp"

namespace tarn::cache {

class CacheCopyError {
 public:
  enum class Kind {
    Failed,            // "copy failed: {text}"
    Io,                // "copy failed: {error}"
    IoContext,         // "{context}: {error}"
    RevisionConflict,  // "publish conflict: destination already holds revision {}"
    Message,           // the text
    Canceled,          // "copy failed: Model transfer canceled by the operator"
    Panicked,          // "copy task panicked: {}"
    Origin,            // the text
    Local,             // the text
    Transfer,          // the text
    Conflict,          // the text
    RetriesExhausted,  // "nfs origin: seed failed after {} attempts: {last}"
  };

  static CacheCopyError failed(std::string text) { return {Kind::Failed, std::move(text)}; }
  static CacheCopyError io(core::IoError e);
  static CacheCopyError io_context(std::string context, core::IoError e);
  static CacheCopyError revision_conflict(std::string revision) {
    return {Kind::RevisionConflict, std::move(revision)};
  }
  static CacheCopyError message(std::string text) { return {Kind::Message, std::move(text)}; }
  static CacheCopyError canceled() { return {Kind::Canceled, {}}; }
  static CacheCopyError panicked(std::string text) { return {Kind::Panicked, std::move(text)}; }
  static CacheCopyError origin(std::string text) { return {Kind::Origin, std::move(text)}; }
  static CacheCopyError local(std::string text) { return {Kind::Local, std::move(text)}; }
  static CacheCopyError transfer(std::string text) { return {Kind::Transfer, std::move(text)}; }
  static CacheCopyError conflict(std::string text) { return {Kind::Conflict, std::move(text)}; }
  static CacheCopyError retries_exhausted(std::uint32_t attempts, CacheCopyError last);

  Kind kind() const { return kind_; }
  // The fixed text, revision, context or message the value carries.
  const std::string& text() const { return text_; }
  const core::IoError& io_error() const { return io_; }
  std::uint32_t attempts() const { return attempts_; }
  // The last failure of RetriesExhausted; null otherwise.
  const CacheCopyError* last_failure() const { return last_.get(); }

  std::string to_string() const;
  // The failure domain; RetriesExhausted takes that of its innermost failure.
  std::optional<health::ErrorReportKind> io_kind() const;
  // The command's error: the display text, carrying the domain when there is one.
  health::CommandError into_io_error() const;

 private:
  CacheCopyError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  core::IoError io_;
  std::uint32_t attempts_ = 0;
  std::shared_ptr<const CacheCopyError> last_;
};

inline constexpr std::string_view kTransferCanceledText = "Model transfer canceled by the operator";

}  // namespace tarn::cache
