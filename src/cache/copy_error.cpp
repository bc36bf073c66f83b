/*
 * Builds the error values that carry an I/O error or a nested failure, and turns any value into
 * its display text, its failure domain and the command's error. Text and domain both follow from
 * the kind alone, so a new kind needs a case in both switches.
 */
#include "cache/copy_error.hpp"

#include <fmt/format.h>

namespace tarn::cache {

using health::ErrorReportKind;

CacheCopyError CacheCopyError::io(core::IoError e) {
  CacheCopyError c{Kind::Io, {}};
  c.io_ = std::move(e);
  return c;
}

CacheCopyError CacheCopyError::io_context(std::string context, core::IoError e) {
  CacheCopyError c{Kind::IoContext, std::move(context)};
  c.io_ = std::move(e);
  return c;
}

CacheCopyError CacheCopyError::retries_exhausted(std::uint32_t attempts, CacheCopyError last) {
  CacheCopyError c{Kind::RetriesExhausted, {}};
  c.attempts_ = attempts;
  // Held by pointer because a class cannot contain itself by value; copies of the error share this
  // one immutable failure.
  c.last_ = std::make_shared<const CacheCopyError>(std::move(last));
  return c;
}

std::string CacheCopyError::to_string() const {
  switch (kind_) {
    case Kind::Failed:
      return fmt::format("copy failed: {}", text_);
    case Kind::Io:
      return fmt::format("copy failed: {}", io_.to_string());
    case Kind::IoContext:
      return fmt::format("{}: {}", text_, io_.to_string());
    case Kind::RevisionConflict:
      return fmt::format("publish conflict: destination already holds revision {}", text_);
    case Kind::Canceled:
      return fmt::format("copy failed: {}", kTransferCanceledText);
    case Kind::Panicked:
      return fmt::format("copy task panicked: {}", text_);
    case Kind::RetriesExhausted:
      // Recurses into the wrapped failure: 3 attempts ending in failed("disk full") give "nfs
      // origin: seed failed after 3 attempts: copy failed: disk full".
      return fmt::format("nfs origin: seed failed after {} attempts: {}", attempts_,
                         last_->to_string());
    case Kind::Message:
    case Kind::Origin:
    case Kind::Local:
    case Kind::Transfer:
    case Kind::Conflict:
      return text_;
  }
  return text_;
}

std::optional<ErrorReportKind> CacheCopyError::io_kind() const {
  // The loop ends because retries_exhausted, which sets this kind, also sets last_.
  const CacheCopyError* e = this;
  while (e->kind_ == Kind::RetriesExhausted) e = e->last_.get();
  switch (e->kind_) {
    case Kind::Failed:
    case Kind::Io:
    case Kind::IoContext:
    case Kind::Origin:
      return ErrorReportKind::StorageOrigin;
    case Kind::Panicked:
      return ErrorReportKind::Unhandled;
    case Kind::Local:
      return ErrorReportKind::StorageDisk;
    case Kind::Transfer:
      return ErrorReportKind::ModelTransfer;
    case Kind::RevisionConflict:
    case Kind::Message:
    case Kind::Canceled:
    case Kind::Conflict:
    // Unwrapped by the loop above; listed so that the switch names every kind.
    case Kind::RetriesExhausted:
      return std::nullopt;
  }
  return std::nullopt;
}

health::CommandError CacheCopyError::into_io_error() const {
  // The text keeps the outer wrapping while the domain comes from the innermost failure: a Local
  // error after retries reads "nfs origin: seed failed..." but reports StorageDisk.
  if (auto domain = io_kind()) return health::CommandError::message(to_string(), *domain);
  return health::CommandError::message(to_string());
}

}  // namespace tarn::cache
