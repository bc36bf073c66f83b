// Texts and failure domains of cache copy errors, and the command errors they become.
#include <gtest/gtest.h>

#include "cache/copy_error.hpp"

namespace tarn::cache {
namespace {

using health::ErrorReportKind;
using Domain = std::optional<ErrorReportKind>;

// One expected outcome. Rows fill these fields by position, so reordering the fields means
// reordering every row with them.
struct Case {
  CacheCopyError error;
  std::string text;
  // An empty value is itself an expectation: the error must report no failure domain, as the
  // conflict, plain-message and canceled rows require.
  Domain domain;
};

TEST(CacheCopyError, EachVariantHasItsTextAndDomain) {
  // Number and message are both given here, and the rows built from it expect them joined as "No
  // such file or directory (os error 2)".
  const core::IoError enoent(2, "No such file or directory");
  // The retry rows pin that wrapping adds a prefix but keeps the inner error's domain, even when
  // nested: 4 attempts around 2 attempts around a transfer error "x" prints both prefixes,
  // outermost first, and still yields ModelTransfer.
  const std::vector<Case> cases = {
      {CacheCopyError::failed("source repo has no valid revision"),
       "copy failed: source repo has no valid revision", ErrorReportKind::StorageOrigin},
      {CacheCopyError::io(enoent), "copy failed: No such file or directory (os error 2)",
       ErrorReportKind::StorageOrigin},
      {CacheCopyError::io_context("open source file failed", enoent),
       "open source file failed: No such file or directory (os error 2)",
       ErrorReportKind::StorageOrigin},
      {CacheCopyError::revision_conflict("abc"),
       "publish conflict: destination already holds revision abc", std::nullopt},
      {CacheCopyError::message("plain"), "plain", std::nullopt},
      {CacheCopyError::canceled(), "copy failed: Model transfer canceled by the operator",
       std::nullopt},
      {CacheCopyError::panicked("boom"), "copy task panicked: boom", ErrorReportKind::Unhandled},
      {CacheCopyError::origin("o"), "o", ErrorReportKind::StorageOrigin},
      {CacheCopyError::local("l"), "l", ErrorReportKind::StorageDisk},
      {CacheCopyError::transfer("t"), "t", ErrorReportKind::ModelTransfer},
      {CacheCopyError::conflict("c"), "c", std::nullopt},
      {CacheCopyError::retries_exhausted(3, CacheCopyError::local("read local dir: x")),
       "nfs origin: seed failed after 3 attempts: read local dir: x", ErrorReportKind::StorageDisk},
      {CacheCopyError::retries_exhausted(
           2, CacheCopyError::conflict("nfs origin: publish conflict — a now holds revision b")),
       "nfs origin: seed failed after 2 attempts: nfs origin: publish conflict — a now holds "
       "revision b",
       std::nullopt},
      {CacheCopyError::retries_exhausted(
           4, CacheCopyError::retries_exhausted(2, CacheCopyError::transfer("x"))),
       "nfs origin: seed failed after 4 attempts: nfs origin: seed failed after 2 attempts: x",
       ErrorReportKind::ModelTransfer},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.error.to_string(), c.text);
    // The text is streamed because a domain mismatch alone would not tell which row failed.
    EXPECT_EQ(c.error.io_kind(), c.domain) << c.text;
    // The conversion to a command error must lose neither text nor domain, so both are compared
    // again with the same row.
    const health::CommandError m = c.error.into_io_error();
    EXPECT_EQ(m.to_string(), c.text);
    EXPECT_EQ(m.domain(), c.domain) << c.text;
  }
}

}  // namespace
}  // namespace tarn::cache
