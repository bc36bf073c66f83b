// Why one planned model file could not be fetched, with the error-report domain each failure
// belongs to. Every variant displays a fixed text or the text of the failure it wraps.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cache/copy_error.hpp"
#include "health/error_reports.hpp"

namespace tarn::staging {

inline constexpr std::string_view kGrantRejectedText = "peer transfer grant rejected";
inline constexpr std::string_view kOriginUnavailableText = "shared origin is unavailable";

class ModelFetchError;

// One source's failure; integrity: the transfer worked and the size or digest check failed.
struct SourceFailure {
  std::string label;  // "origin", "peer" or "upstream"
  std::shared_ptr<const ModelFetchError> error;
  bool integrity = false;
};

class ModelFetchError {
 public:
  enum class Kind {
    InvalidPeerSource,
    LocalIo,
    PeerClient,
    OriginCopy,
    OriginUnavailable,
    Download,
    Verification,
    GrantRejected,
    StepRefused,
    Canceled,
    HashTask,
    AllSourcesFailed,
  };

  static ModelFetchError invalid_peer_source(std::string text) {
    return {Kind::InvalidPeerSource, std::move(text)};
  }
  static ModelFetchError local_io(std::string text) { return {Kind::LocalIo, std::move(text)}; }
  static ModelFetchError peer_client(std::string why);
  static ModelFetchError origin_copy(const cache::CacheCopyError& e);
  static ModelFetchError origin_unavailable() {
    return {Kind::OriginUnavailable, std::string(kOriginUnavailableText)};
  }
  static ModelFetchError download(std::string text) { return {Kind::Download, std::move(text)}; }
  static ModelFetchError verification(std::string text) {
    return {Kind::Verification, std::move(text)};
  }
  // A failed grant refresh (the controller's refusal included) or a refused renewed grant.
  static ModelFetchError grant_rejected(std::string text = std::string(kGrantRejectedText)) {
    return {Kind::GrantRejected, std::move(text)};
  }
  static ModelFetchError step_refused(std::string text) {
    return {Kind::StepRefused, std::move(text)};
  }
  static ModelFetchError canceled();
  static ModelFetchError hash_task(std::string why);
  static ModelFetchError all_sources_failed(std::string_view rel_path,
                                            std::vector<SourceFailure> failures);

  Kind kind() const { return kind_; }
  const std::string& text() const { return text_; }
  std::string to_string() const { return text_; }
  const std::vector<SourceFailure>& failures() const { return failures_; }
  // The origin copy's own domain (OriginCopy only).
  std::optional<health::ErrorReportKind> copy_kind() const { return copy_kind_; }

 private:
  ModelFetchError(Kind k, std::string text) : kind_(k), text_(std::move(text)) {}
  Kind kind_;
  std::string text_;
  std::optional<health::ErrorReportKind> copy_kind_;
  std::vector<SourceFailure> failures_;
};

// The domain an error report of this failure carries; none for refusals and cancellations.
// All sources failed: the first domain among the failures when every failure that has one
// agrees, else (or when none has one) model.transfer.
std::optional<health::ErrorReportKind> fetch_error_report_kind(const ModelFetchError& e);

}  // namespace tarn::staging
