// cmd:seed_model_to_origin in a real session against the test controller, publishing into
// an NFS origin served by ganesha on loopback.
#include <gtest/gtest.h>

#include "link/session.hpp"
#include "link/session_support.hpp"
#include "manifest/store.hpp"
#include "modules/staging/staging_module.hpp"
#include "support/nfs/nfs_peer.hpp"
#include "support/runtime_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarn::modules::staging {
namespace {

using namespace std::chrono_literals;

// Seeds the same repository twice in one session. The first command copies it into the origin, and
// the second must recognise the copy and publish nothing.
TEST(SeedInSession, PublishesThenReportsItPresent) {
  auto& peer = test::NfsPeer::shared();
  if (!peer.running()) GTEST_SKIP() << "no NFS server (ganesha) here";
  const std::string sub = peer.make_subdir("seed-session");
  test::TempDir tmp;
  // Both variables point into the temporary directory, so the seed reads the cache laid out below
  // and not one belonging to the host.
  test::ScopedEnv cache("TARN_CACHE_HOST_PATH", (tmp / "cache").string());
  test::ScopedEnv manifest_env("TARN_MANIFEST_PATH", (tmp / "manifest.json").string());
  manifest::Manifest m;
  m.data_root = "/data";
  m.shared_origin = manifest::SharedOrigin{peer.origin(sub)};
  ASSERT_TRUE(manifest::write_manifest(m, tmp / "manifest.json"));
  // Forty hexadecimal digits, the shape of a Git commit id.
  const std::string rev(40, 'e');
  const auto repo = tmp / "cache" / "hub" / "models--a--b";
  test::write_text(repo / "refs" / "main", rev);
  test::write_text(repo / "blobs" / "b0", "weights");
  std::filesystem::create_directories(repo / "snapshots" / rev);
  // Follows the Hugging Face cache layout: refs/main names the revision, and the snapshot holds a
  // link to the blob. The link is relative to its own directory, so two steps up from
  // snapshots/<rev> reach the repository.
  std::filesystem::create_symlink("../../blobs/b0", repo / "snapshots" / rev / "w.bin");

  test::TestController ctl;
  link::session_test::SessionWorld world;
  auto id = world.enroll(ctl);
  auto cfg = world.config();
  cfg->manifest_path = tmp / "manifest.json";
  // The session gets a registry with the staging module alone, which is all this command needs.
  cfg->build_registry = [](const link::RegistryInputs&) {
    auto r = std::make_shared<link::ModuleRegistry>();
    r->push_back(std::make_shared<StagingModule>());
    return link::SharedRegistry(std::move(r));
  };
  auto responses = [&] {
    return link::session_test::payloads_of_type(ctl.frames(), "worker:command_response");
  };
  auto r = link::session_test::run_driven_session(ctl, id, cfg, [&] {
    for (std::size_t i = 0; i < 2; ++i) {
      // The spaces around the name are deliberate: both replies must give it trimmed, as a/b.
      ctl.send_message("cmd:seed_model_to_origin", R"({"hfRepo":" a/b "})",
                       "seed-" + std::to_string(i));
      // Waits for reply i before sending the next command; the second seed has to start after the
      // first has finished publishing.
      link::session_test::wait_until([&] { return responses().size() > i; }, 600);
    }
  });
  EXPECT_TRUE(r) << r.error().to_string();
  auto replies = link::session_test::payloads_of_type(ctl.frames(0), "worker:command_response");
  ASSERT_EQ(replies.size(), 2u);
  // Stops here on a refusal and prints the whole reply, since the checks below read its data.
  ASSERT_EQ(replies[0].at("success"), json::Value(true)) << json::write(replies[0]);
  EXPECT_EQ(json::write(replies[0].at("data")),
            R"({"seeded":true,"hfRepo":"a/b","revision":")" + rev +
                R"(","originPath":"nfs://127.0.0.1/export/)" + sub + R"("})");
  EXPECT_EQ(json::write(replies[1].at("data")),
            R"({"seeded":false,"reason":"already present in the shared origin","hfRepo":"a/b"})");
  // Looks at the directory the server exports, so the file is checked on the far side of NFS and
  // not through the client that wrote it.
  const auto origin_hub = peer.export_dir() / sub / "hub";
  EXPECT_EQ(test::read_text(origin_hub / "models--a--b" / "blobs" / "b0"), "weights");
  // The record lies beside the repository directory, not inside it, and tells how the copy came
  // there and from which worker.
  auto record = json::parse(test::read_text(origin_hub / "models--a--b.tarn.lock"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->at("source"), json::Value("seed"));
  EXPECT_EQ(record->at("node_id"), json::Value(id.meta.worker_id));
  // The phase activity, then one clear.
  auto activities = link::session_test::payloads_of_type(ctl.frames(0), "worker:activity");
  // Collects the activities of both commands. The exact list below therefore also shows that the
  // second seed, with nothing to publish, reported no phase.
  std::vector<std::string> seen;
  for (const auto& a : activities) {
    seen.push_back(a.at("activity").is_null()
                       ? std::string("null")
                       : std::string(a.at("activity").at("detail").as_string()));
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"publishing to shared cache", "null"}));
}

// The repository's deletion from a path origin takes the pending records that seeds left
// beside it, of either form; another repository's stays.
TEST(DeleteOriginModel, ThePendingRecordsOfSeedsGoWithTheRepository) {
  test::TempDir tmp;
  test::ScopedEnv cache("TARN_CACHE_HOST_PATH", (tmp / "cache").string());
  test::ScopedEnv manifest_env("TARN_MANIFEST_PATH", (tmp / "manifest.json").string());
  manifest::Manifest m;
  m.data_root = "/data";
  m.shared_origin = manifest::SharedOrigin{manifest::SharedOrigin::Path{(tmp / "origin").string()}};
  ASSERT_TRUE(manifest::write_manifest(m, tmp / "manifest.json"));
  const auto hub = tmp / "origin" / "hub";
  test::write_text(hub / "models--a--b" / "refs" / "main", std::string(40, 'e'));
  test::write_text(hub / "models--a--b.tarn.lock", "{}");
  test::write_text(hub / "models--a--b.tarn.lock.pending", "{}");
  test::write_text(hub / "models--a--b.tarn.lock.pending.node-3.00000000000000aa", "{}");
  // The name a/bc begins with a/b, so matching on the bare repository name would wrongly take this
  // record. The match has to include what follows the name.
  test::write_text(hub / "models--a--bc.tarn.lock.pending.node-3.00000000000000aa", "{}");
  StagingModule module;
  link::CommandContext ctx;
  ctx.manifest_path = tmp / "manifest.json";
  // Differs from the node-3 in the pending names: a deletion also takes records that another node
  // left.
  ctx.worker_id = "node-7";
  auto r = test::run(
      module.handle_raw("cmd:delete_origin_model", *json::parse(R"({"repoId":"a/b"})"), ctx));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->at("deleted"), json::Value(true));
  // Comparing the full listing proves that the repository, its record and both pending forms are
  // gone, and that nothing new was left behind.
  std::vector<std::string> left;
  for (const auto& e : std::filesystem::directory_iterator(hub)) {
    left.push_back(e.path().filename().string());
  }
  EXPECT_EQ(left,
            std::vector<std::string>{"models--a--bc.tarn.lock.pending.node-3.00000000000000aa"});
}

}  // namespace
}  // namespace tarn::modules::staging
