#include <gtest/gtest.h>

#include <utility>

#include "modules/discovery_relay/watch.hpp"
#include "support/runtime_fixture.hpp"

namespace tarn::modules::discovery_relay {
namespace {

// A relay that publishes its status and then ends must not have that status reported as
// "loop stopped": the last value is examined before the closed channel.
TEST(Watch, AValueSentJustBeforeTheSenderGoesIsStillSeen) {
  auto made = Watch<int>::make(0);
  auto rx = std::move(made.second);
  EXPECT_EQ(rx.borrow_and_update(), 0);
  {
    auto tx = std::move(made.first);
    tx.send(5);
  }
  auto first = rx.changed();
  EXPECT_TRUE(test::run(std::move(first)));
  EXPECT_EQ(rx.borrow_and_update(), 5);
  auto second = rx.changed();
  EXPECT_FALSE(test::run(std::move(second)));
}

TEST(Watch, ChangedWaitsForTheNextValueAndSeesTheInitialOneAsUnseen) {
  auto [tx, rx] = Watch<int>::make(1);
  auto initial = rx.changed();
  EXPECT_TRUE(test::run(std::move(initial)));
  EXPECT_EQ(rx.borrow_and_update(), 1);
  auto late = tx.subscribe();
  tx.send(2);
  tx.send(3);
  auto next = late.changed();
  EXPECT_TRUE(test::run(std::move(next)));
  // Only the newest value is kept.
  EXPECT_EQ(late.borrow_and_update(), 3);
}

}  // namespace
}  // namespace tarn::modules::discovery_relay
