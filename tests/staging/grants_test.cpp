// Peer grant records: concurrent refusals of one grant lead to one request, a grant another
// fetch already replaced is returned without asking, and a failed refresh leaves the grant.
#include "staging/grants.hpp"

#include <gtest/gtest.h>

#include <atomic>

#include "support/race.hpp"
#include "support/runtime_fixture.hpp"

namespace tarn::staging {
namespace {

using namespace std::chrono_literals;

// The fields stand in the order source node, kind, repository and revision; the revision is 40
// characters long, as a full commit hash would be.
GrantSubject models_subject() {
  return {"node-b", "models", "org/m", std::string(40, 'a')};
}

// Three refreshes present the same refused grant, "old". The first one holds the refresh lock
// through the request's sleep, so the other two get the lock after the record already holds "new".
// They must see that their grant was replaced and return the stored one, which keeps the count at
// 1.
TEST(PeerGrants, ConcurrentRefusalsOfOneGrantSendOneRequest) {
  PeerGrantRecord record(models_subject(), "old");
  std::atomic<int> requests{0};
  GrantRefreshFn request =
      [&](GrantSubject s) -> rt::Awaitable<std::expected<std::string, std::string>> {
    EXPECT_EQ(s.source_node_id, "node-b");
    ++requests;
    co_await rt::sleep(50ms);  // the other two queue on the refresh lock meanwhile
    co_return "new";
  };
  // A failed refresh becomes the text "failed", so the comparisons with "new" below also catch an
  // error.
  auto one = [&]() -> rt::Awaitable<std::string> {
    auto got = co_await refresh_peer_grant(request, record, "old");
    co_return got.value_or("failed");
  };
  std::optional<std::string> a, b, c;
  test::run([&]() -> rt::Awaitable<void> {
    auto first = test::store_in(a, one());
    auto others = test::both(test::store_in(b, one()), test::store_in(c, one()));
    co_await test::both(std::move(first), std::move(others));
  }());
  EXPECT_EQ(requests.load(), 1);
  EXPECT_EQ(a, "new");
  EXPECT_EQ(b, "new");
  EXPECT_EQ(c, "new");
  EXPECT_EQ(test::run(current_peer_grant(record)), "new");
}

// The caller's refused grant is "old" but the record holds "newer", so the difference alone
// settles the answer. The request function would give "unused", which must not show up in the
// result.
TEST(PeerGrants, AGrantAlreadyReplacedIsReturnedWithoutAsking) {
  PeerGrantRecord record(models_subject(), "newer");
  int requests = 0;
  GrantRefreshFn request =
      [&](GrantSubject) -> rt::Awaitable<std::expected<std::string, std::string>> {
    ++requests;
    co_return "unused";
  };
  auto got = test::run(refresh_peer_grant(request, record, "old"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "newer");
  EXPECT_EQ(requests, 0);
}

// The request's own error text passes through unchanged, while the kind becomes GrantRejected,
// which is reported as a WorkerLink error. The record still holds "old" afterwards.
TEST(PeerGrants, AFailedRefreshIsGrantRejectedAndKeepsTheGrant) {
  PeerGrantRecord record(models_subject(), "old");
  GrantRefreshFn request =
      [](GrantSubject) -> rt::Awaitable<std::expected<std::string, std::string>> {
    co_return std::unexpected(std::string("grant denied by policy"));
  };
  auto got = test::run(refresh_peer_grant(request, record, "old"));
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().kind(), ModelFetchError::Kind::GrantRejected);
  EXPECT_EQ(got.error().to_string(), "grant denied by policy");
  EXPECT_EQ(fetch_error_report_kind(got.error()), health::ErrorReportKind::WorkerLink);
  EXPECT_EQ(test::run(current_peer_grant(record)), "old");
}

// Whole serialized strings are compared, so a change in key order fails here too.
TEST(PeerGrants, RequestKeysInOrderAndImagePullsLeaveModelKeysOut) {
  EXPECT_EQ(boost::json::serialize(grant_refresh_request_json("n-grant-1-1", models_subject())),
            R"({"requestId":"n-grant-1-1","sourceNodeId":"node-b","kind":"models",)"
            R"("hfRepo":"org/m","revision":")" +
                std::string(40, 'a') + R"("})");
  // A registry subject has an empty repository and revision; both keys are left out instead of
  // being sent as null.
  EXPECT_EQ(boost::json::serialize(
                grant_refresh_request_json("n-grant-1-2", {"node-c", "registry", {}, {}})),
            R"({"requestId":"n-grant-1-2","sourceNodeId":"node-c","kind":"registry"})");
}

}  // namespace
}  // namespace tarn::staging
