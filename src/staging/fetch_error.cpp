/*
 * Builds the fetch errors whose text or data needs more than a plain string, and maps each error
 * to the domain it is reported under. A combined error keeps its per-source failures, and the
 * mapping goes through them recursively to find a common domain.
 */
#include "staging/fetch_error.hpp"

#include <fmt/format.h>

#include "staging/operation.hpp"

namespace tarn::staging {

using health::ErrorReportKind;

ModelFetchError ModelFetchError::peer_client(std::string why) {
  return {Kind::PeerClient, fmt::format("build peer transfer client: {}", why)};
}

ModelFetchError ModelFetchError::origin_copy(const cache::CacheCopyError& e) {
  ModelFetchError out{Kind::OriginCopy, e.to_string()};
  // Kept because the text alone cannot tell a local disk fault from one of the origin;
  // fetch_error_report_kind returns this value.
  out.copy_kind_ = e.io_kind();
  return out;
}

ModelFetchError ModelFetchError::canceled() {
  return {Kind::Canceled, std::string(kCanceledByOperator)};
}

ModelFetchError ModelFetchError::hash_task(std::string why) {
  return {Kind::HashTask, fmt::format("hash task failed: {}", why)};
}

ModelFetchError ModelFetchError::all_sources_failed(std::string_view rel_path,
                                                    std::vector<SourceFailure> failures) {
  std::string causes;
  // Gives, for example, "origin: X; peer integrity check: Y", in the order the sources were tried.
  for (const SourceFailure& f : failures) {
    if (!causes.empty()) causes += "; ";
    causes += f.label;
    if (f.integrity) causes += " integrity check";
    causes += ": ";
    causes += f.error->text();
  }
  ModelFetchError out{Kind::AllSourcesFailed,
                      fmt::format("all assigned sources failed for {} ({})", rel_path, causes)};
  // Moved only now, after the loop above has read the entries.
  out.failures_ = std::move(failures);
  return out;
}

std::optional<ErrorReportKind> fetch_error_report_kind(const ModelFetchError& e) {
  using K = ModelFetchError::Kind;
  switch (e.kind()) {
    case K::InvalidPeerSource:
    case K::StepRefused:
    case K::Canceled:
      return std::nullopt;
    case K::LocalIo:
      return ErrorReportKind::StorageDisk;
    case K::PeerClient:
    case K::Download:
    case K::Verification:
      return ErrorReportKind::ModelTransfer;
    case K::OriginCopy:
      return e.copy_kind();
    case K::OriginUnavailable:
      return ErrorReportKind::StorageOrigin;
    case K::GrantRejected:
      return ErrorReportKind::WorkerLink;
    case K::HashTask:
      return ErrorReportKind::Unhandled;
    case K::AllSourcesFailed:
      break;
  }
  std::optional<ErrorReportKind> found;
  // Failures without a domain are passed over: LocalIo with Canceled gives StorageDisk, but
  // LocalIo with GrantRejected disagrees and gives ModelTransfer.
  for (const SourceFailure& f : e.failures()) {
    auto k = fetch_error_report_kind(*f.error);
    if (!k) continue;
    if (found && *found != *k) return ErrorReportKind::ModelTransfer;
    found = k;
  }
  return found.value_or(ErrorReportKind::ModelTransfer);
}

}  // namespace tarn::staging
