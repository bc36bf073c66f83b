// A source plan whose peer is a second node's real model-transfer listener on loopback: one
// file from a host-directory origin, two from the listener under a grant it refuses until the
// renewal hands out a valid one (one renewal for both), one from the upstream over HTTP, all
// published in the snapshot; and the causes of a file no source has.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "core/sha256.hpp"
#include "gateway/peer_world.hpp"
#include "gateway/transfer_listener.hpp"
#include "staging/download_support.hpp"
#include "staging/plan.hpp"
#include "support/file_server/file_server.hpp"
#include "support/loopback_http.hpp"
#include "support/temp_dir.hpp"

namespace tarn::staging::plan_peer_listener_tests {

using namespace std::chrono_literals;
using download_support::sha256sum_of;
using download_support::write_pattern_file;
using SourceKind = engine::ModelSourceRef::Kind;
using Refresh = std::expected<std::string, std::string>;

// The serving node: its hub (test::PeerWorld), its identity and token, and its listener.
// The runtime is the test's only one: tasks spawned without an executor go to the newest
// runtime, so a second one would take the listener's connections with it when it ends.
class ServingNode {
 public:
  ServingNode() {
    test::write_node_identity(id_dir(), ca_, test::kPeerNode);
    test::write_text(id_dir() / "model_transfer_token", std::string(test::kPeerToken) + "\n");
    gateway::ModelTransferConfig c;
    c.identity_dir = id_dir();
    c.manifest_path = peers_.manifest_path();
    c.port = port_;
    c.limits =
        std::make_shared<gateway::ListenerLimits>(8, std::make_shared<gateway::ListenerStats>());
    c.token_poll = 20ms;
    c.identity_retry = 50ms;
    c.bind_retry = 50ms;
    task_ = rt::spawn(runtime_.executor(), gateway::run_model_transfer_listener(std::move(c)));
  }
  ~ServingNode() { runtime_.block_on(task_.abort_and_join()); }

  bool ready() const {
    for (int i = 0; i < 2000; ++i) {
      // The status is the process's: it must be this listener's port that is ready.
      const auto status = *gateway::model_transfer_status().lock();
      if (status.state == gateway::kStateReady && status.bound_port == port_) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  template <class T>
  T run(rt::Awaitable<T> aw) {
    return runtime_.block_on(std::move(aw));
  }
  std::string base_url() const {
    return "http://127.0.0.1:" + std::to_string(port_) + "/files/models/models--org--model";
  }

 private:
  std::filesystem::path id_dir() const { return peers_.dir().path() / "identity"; }
  test::PeerWorld peers_;
  test::TestCa ca_;
  std::uint16_t port_ = test::free_port();
  rt::Runtime runtime_{4, 4};
  rt::Task<void> task_;
};

struct ListenerPlanBed {
  test::TempDir dir;
  test::FileServer upstream{dir / "www"};
  fs::path origin_root = dir / "origin";
  SourcePlanStaging in;
  std::shared_ptr<std::atomic<int>> renewals = std::make_shared<std::atomic<int>>(0);

  ListenerPlanBed() {
    in.target = {"node-dest", nullptr};
    in.model.hf_repo = std::string(test::kPeerRepo);
    in.model.revision = std::string(test::kPeerRevision);
    in.hub = dir / "cache" / "hub";
    in.repo_dir = in.hub / "models--org--model";
    in.refresh = [n = renewals](GrantSubject) -> rt::Awaitable<Refresh> {
      ++*n;
      co_return test::grant_for({});
    };
  }
  fs::path snapshot() const { return in.repo_dir / "snapshots" / std::string(test::kPeerRevision); }
  std::expected<std::string, health::CommandError> stage(ServingNode& node) {
    return node.run(stage_source_plan(in));
  }
};

engine::ModelFileIntegrity sha256_of_text(std::string_view bytes) {
  return {engine::ModelFileIntegrity::Algorithm::Sha256, core::sha256_hex(bytes)};
}

TEST(SourcePlanWithListenerPeer, EachFileComesFromItsFirstWorkingSourceAndIsPublished) {
  ServingNode node;
  ASSERT_TRUE(node.ready());
  ListenerPlanBed b;
  const fs::path origin_snap =
      b.origin_root / "hub" / "models--org--model" / "snapshots" / std::string(test::kPeerRevision);
  write_pattern_file(origin_snap / "a.bin", 200000);
  write_pattern_file(b.dir / "www" / "c.bin", 100000);
  b.in.origin = manifest::SharedOrigin{manifest::SharedOrigin::Path{b.origin_root.string()}};
  // Signed with another key: the listener refuses it until the renewal replaces it.
  const std::string stale = test::grant_for({}, "another-token");
  const engine::ModelSourceRef peer{
      SourceKind::Peer, node.base_url(), stale, std::string(test::kPeerNode), {}};
  const engine::ModelSourceRef origin{SourceKind::Origin, {}, {}, {}, {}};
  b.in.plan.files = {
      {"a.bin",
       200000,
       {engine::ModelFileIntegrity::Algorithm::Sha256, sha256sum_of(origin_snap / "a.bin")},
       {origin, peer}},
      {"ten.bin", 10, sha256_of_text(test::kTenBytes), {peer}},
      {"sub/nested.bin", 10, sha256_of_text(test::kTenBytes), {origin, peer}},
      {"c.bin",
       100000,
       {engine::ModelFileIntegrity::Algorithm::Sha256, sha256sum_of(b.dir / "www" / "c.bin")},
       {{SourceKind::Upstream, {}, {}, {}, b.upstream.url("/c.bin")}}},
  };

  auto got = b.stage(node);
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(*got, "origin");
  EXPECT_EQ(b.renewals->load(), 1);
  EXPECT_EQ(sha256sum_of(b.snapshot() / "a.bin"), sha256sum_of(origin_snap / "a.bin"));
  EXPECT_EQ(test::read_text(b.snapshot() / "ten.bin"), test::kTenBytes);
  EXPECT_EQ(test::read_text(b.snapshot() / "sub" / "nested.bin"), test::kTenBytes);
  EXPECT_EQ(sha256sum_of(b.snapshot() / "c.bin"), sha256sum_of(b.dir / "www" / "c.bin"));
}

TEST(SourcePlanWithListenerPeer, AFileNoSourceHasNamesEveryCause) {
  ServingNode node;
  ASSERT_TRUE(node.ready());
  ListenerPlanBed b;
  const engine::ModelSourceRef peer{
      SourceKind::Peer, node.base_url(), test::grant_for({}), std::string(test::kPeerNode), {}};
  b.in.plan.files = {
      {"x.bin", 10, sha256_of_text(test::kTenBytes), {{SourceKind::Origin, {}, {}, {}, {}}, peer}}};

  auto got = b.stage(node);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(),
            "Model \"org/model\" immutable source plan failed: all assigned sources failed for "
            "x.bin (origin: shared origin is unavailable; peer: source returned HTTP 404)");
  EXPECT_EQ(b.renewals->load(), 0);
}

}  // namespace tarn::staging::plan_peer_listener_tests
