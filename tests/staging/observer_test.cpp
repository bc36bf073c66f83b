/*
 * Exercises the two adapters that feed transfer progress: the observer handed to a download and
 * the sink handed to a copy from the shared origin. Both write into one progress table for the
 * file w.bin, where a byte count stands beside a split by source. The tests drive an adapter, then
 * read that table back. The observer is also tied to a stage operation, whose cancel flag it
 * reports.
 */
#include "staging/observer.hpp"

#include <gtest/gtest.h>

namespace tarn::staging {
namespace observer_tests {

std::shared_ptr<cache::TransferProgress> one_file(std::uint64_t size) {
  return std::make_shared<cache::TransferProgress>(
      cache::TransferProgress::Options{.node_id = "node-1",
                                       .name = "org/m",
                                       .planned_total_bytes = size,
                                       .planned_file_count = 1,
                                       .files = {{"w.bin", size}}});
}

// Returned by value, so the map is copied before the temporary from lock() goes away at the end of
// the statement.
std::map<std::string, std::uint64_t> sources_of(const cache::TransferProgress& p) {
  return p.table_for_testing().lock()->files.at("w.bin").bytes_by_source;
}

std::uint64_t received_of(const cache::TransferProgress& p) {
  return p.table_for_testing().lock()->files.at("w.bin").received_bytes;
}

TEST(TransferObserver, CountsUnderItsSourceAndFollowsTheOperationsCancelFlag) {
  auto progress = one_file(1000);
  auto op = StageOperation::make(ModelTarget{"org/m", TargetStorage::Primary}, std::nullopt, 4);
  auto observer = new_transfer_observer(progress, op, "w.bin", "LAN peer");
  // Resumed bytes count towards the total but keep their own key: 300 + 200 = 500 received, with
  // 200 under the observer's label.
  observer->set_resumed(300);
  observer->add_received(200);
  EXPECT_EQ(received_of(*progress), 500u);
  EXPECT_EQ(sources_of(*progress),
            (std::map<std::string, std::uint64_t>{{"LAN peer", 200}, {"resumed", 300}}));
  EXPECT_FALSE(observer->is_canceled());
  {
    // The scope drops the step before the cancel below.
    auto step = observer->check_canceled();
    ASSERT_TRUE(step);
    EXPECT_TRUE(step->has_value());
  }
  op->cancel();
  EXPECT_TRUE(observer->is_canceled());
  auto refused = observer->check_canceled();
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error(), "Model transfer canceled by the operator");
}

TEST(TransferObserver, WithoutProgressOrOperationNothingCountsAndNothingIsCanceled) {
  auto observer = new_transfer_observer(nullptr, nullptr, "w.bin", "upstream");
  observer->add_received(10);
  observer->set_resumed(10);
  observer->mark_verifying();
  observer->mark_verifying_now();
  EXPECT_FALSE(observer->is_canceled());
  auto step = observer->check_canceled();
  ASSERT_TRUE(step);
  // The check succeeds but carries no value, unlike the check with an operation above.
  EXPECT_FALSE(step->has_value());
}

TEST(TransferObserver, OriginCopiesReportUnderSharedWithEveryKindMapped) {
  auto progress = one_file(1000);
  auto sink = origin_progress_sink(progress, "w.bin");
  sink(cache::CopyProgressKind::AlreadyPresent, 100);
  sink(cache::CopyProgressKind::Added, 50);
  EXPECT_EQ(sources_of(*progress),
            (std::map<std::string, std::uint64_t>{{"resumed", 100}, {"shared", 50}}));
  // 100 + 50 - 120 leaves 30. The retraction uses up the resumed 100 and takes 20 from the shared
  // 50, and the emptied key disappears instead of staying at 0.
  sink(cache::CopyProgressKind::Retracted, 120);
  EXPECT_EQ(received_of(*progress), 30u);
  EXPECT_EQ(sources_of(*progress), (std::map<std::string, std::uint64_t>{{"shared", 30}}));
  sink(cache::CopyProgressKind::Reset, 0);
  EXPECT_EQ(received_of(*progress), 0u);
  EXPECT_TRUE(sources_of(*progress).empty());
}

}  // namespace observer_tests
}  // namespace tarn::staging
