// The failure of a whole planned file: one cause per source, and the report domain that all
// sources agree on, or model.transfer when they disagree or none has one.
#include "staging/fetch_error.hpp"

#include <gtest/gtest.h>

namespace tarn::staging {
namespace {

using health::ErrorReportKind;

// `integrity` marks a source that delivered the file but failed its check; the text then has
// "integrity check" after the label.
SourceFailure failure(std::string label, ModelFetchError e, bool integrity = false) {
  return {std::move(label), std::make_shared<const ModelFetchError>(std::move(e)), integrity};
}

TEST(ModelFetchErrorText, AllSourcesFailedListsEachCause) {
  auto e = ModelFetchError::all_sources_failed(
      "x.bin", {failure("origin", ModelFetchError::origin_unavailable()),
                failure("peer", ModelFetchError::grant_rejected()),
                failure("upstream", ModelFetchError::verification("sha256 mismatch"), true)});
  EXPECT_EQ(e.to_string(),
            "all assigned sources failed for x.bin (origin: shared origin is unavailable; peer: "
            "peer transfer grant rejected; upstream integrity check: sha256 mismatch)");
  // With no sources the parentheses stay, empty.
  EXPECT_EQ(ModelFetchError::all_sources_failed("y.bin", {}).to_string(),
            "all assigned sources failed for y.bin ()");
}

TEST(ModelFetchErrorText, ReportKindOfAllSourcesNeedsAgreement) {
  struct Case {
    std::vector<SourceFailure> failures;
    ErrorReportKind kind;
  };
  // In the first case the invalid peer URL does not disturb the agreement of the two origin
  // failures. In the second a rejected grant does, so the result falls back to ModelTransfer. A
  // list with only a canceled source, or with none, has no domain to agree on and falls back as
  // well.
  const std::vector<Case> cases{
      {{failure("origin", ModelFetchError::origin_unavailable()),
        failure("peer", ModelFetchError::invalid_peer_source("peer model source URL is invalid")),
        failure("origin", ModelFetchError::origin_unavailable())},
       ErrorReportKind::StorageOrigin},
      {{failure("origin", ModelFetchError::origin_unavailable()),
        failure("peer", ModelFetchError::grant_rejected())},
       ErrorReportKind::ModelTransfer},
      {{failure("peer", ModelFetchError::canceled())}, ErrorReportKind::ModelTransfer},
      {{}, ErrorReportKind::ModelTransfer},
  };
  for (const Case& c : cases) {
    auto e = ModelFetchError::all_sources_failed("f", c.failures);
    EXPECT_EQ(fetch_error_report_kind(e), c.kind) << e.to_string();
  }
  // Canceled alone has no report kind at all; only the wrapper around all sources turns that into
  // ModelTransfer.
  EXPECT_EQ(fetch_error_report_kind(ModelFetchError::canceled()), std::nullopt);
  EXPECT_EQ(fetch_error_report_kind(ModelFetchError::local_io("hash read: x")),
            ErrorReportKind::StorageDisk);
}

}  // namespace
}  // namespace tarn::staging
