// Seeding the shared origin: an NFS origin on ganesha (publish, already present, a staging
// directory without identity, a repository in the way, a revision already in place) and a
// path origin; the payload's cases.
#include "cache/seed.hpp"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>

#include "cache/hub_fixture.hpp"
#include "manifest/store.hpp"
#include "support/nfs/nfs_peer.hpp"
#include "support/runtime_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarn::cache {
namespace {

namespace hf = hub_fixture;

struct SeedWorld {
  test::TempDir tmp;
  test::ScopedEnv cache{"TARN_CACHE_HOST_PATH", (tmp / "cache").string()};
  test::ScopedEnv manifest_env{"TARN_MANIFEST_PATH", (tmp / "manifest.json").string()};
  boost::asio::io_context io;
  link::CommandContext ctx;
  int phases = 0;
  int refreshes = 0;
  std::vector<std::string> verified;

  explicit SeedWorld(std::optional<manifest::SharedOrigin> origin) {
    ctx.worker_id = "node-9";
    ctx.manifest_path = tmp / "manifest.json";
    ctx.events = link::EventSender::make_queue(io.get_executor(), 64);
    manifest::Manifest m;
    m.data_root = "/data";
    m.shared_origin = std::move(origin);
    auto written = manifest::write_manifest(m, ctx.manifest_path);
    if (!written) throw std::runtime_error("manifest not written");
  }
  fs::path local_hub() const { return tmp / "cache" / "hub"; }
  SeedHooks hooks() {
    SeedHooks h;
    h.verify_weights = [this](std::string id, WeightsManifest, std::optional<std::string>,
                              fs::path) -> rt::Awaitable<std::expected<void, std::string>> {
      verified.push_back(id);
      co_return std::expected<void, std::string>{};
    };
    h.send_phase_activity = [this](const std::string&) { ++phases; };
    h.refresh_inventory = [this](CacheRoots) -> rt::Awaitable<void> {
      ++refreshes;
      co_return;
    };
    return h;
  }
  link::HandlerResult seed(const std::string& payload) {
    return test::run(
        seed_model_to_origin(ctx, link::RawPayload(*json::parse(payload), payload), hooks()));
  }
  // The activity events queued so far.
  std::vector<json::Value> activities() {
    std::vector<json::Value> out;
    for (bool got = true; got;) {
      got = false;
      ctx.events.queue()->try_receive([&](boost::system::error_code, link::WsMessage m) {
        got = true;
        if (m.type == "worker:activity") out.push_back(std::move(m.payload));
      });
    }
    return out;
  }
};

const hf::Files kFiles = {{"config.json", "{}"}, {"w/model.safetensors", "weights"}};

class SeedOnGanesha : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peer().running()) GTEST_SKIP() << "no NFS server (ganesha) here";
    sub_ = peer().make_subdir(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  static test::NfsPeer& peer() { return test::NfsPeer::shared(); }
  fs::path origin_dir() const { return peer().export_dir() / sub_; }
  manifest::SharedOrigin origin() const { return manifest::SharedOrigin{peer().origin(sub_)}; }
  std::string sub_;
};

TEST_F(SeedOnGanesha, PublishesOnceThenFindsItPresent) {
  SeedWorld w(origin());
  const std::string rev = hf::revision_of(5);
  hf::make_repo(w.local_hub(), "a/b", rev, kFiles);
  auto r = w.seed(R"({"hfRepo":" a/b "})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(json::write(*r), R"({"seeded":true,"hfRepo":"a/b","revision":")" + rev +
                                 R"(","originPath":"nfs://127.0.0.1/export/)" + sub_ + R"("})");
  const fs::path repo = origin_dir() / "hub" / "models--a--b";
  EXPECT_EQ(test::read_text(repo / "refs" / "main"), rev + "\n");
  EXPECT_EQ(test::read_text(repo / "blobs" / "1"), "weights");
  EXPECT_EQ(fs::read_symlink(repo / "snapshots" / rev / "w" / "model.safetensors"),
            "../../../blobs/1");
  auto record = json::parse(test::read_text(origin_dir() / "hub" / "models--a--b.tarn.lock"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->at("source"), json::Value("seed"));
  EXPECT_EQ(record->at("node_id"), json::Value("node-9"));
  EXPECT_FALSE(fs::exists(origin_dir() / "hub" / ("models--a--b.staging-tmp-" + rev)));
  EXPECT_FALSE(fs::exists(origin_dir() / ".tarn-write-probe"));
  EXPECT_EQ(w.phases, 1);
  EXPECT_EQ(w.refreshes, 1);
  auto activities = w.activities();
  ASSERT_EQ(activities.size(), 1u);  // one clear
  EXPECT_TRUE(activities[0].at("activity").is_null());

  auto again = w.seed(R"({"hfRepo":"a/b"})");
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(json::write(*again),
            R"({"seeded":false,"reason":"already present in the shared origin","hfRepo":"a/b"})");
  EXPECT_EQ(w.phases, 1);
}

TEST_F(SeedOnGanesha, AnotherCompleteRevisionCountsAsPresent) {
  SeedWorld w(origin());
  hf::make_repo(w.local_hub(), "a/b", hf::revision_of(1), kFiles);
  hf::make_repo(origin_dir() / "hub", "a/b", hf::revision_of(2), kFiles);
  auto r = w.seed(R"({"hfRepo":"a/b"})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->at("seeded"), json::Value(false));
}

TEST_F(SeedOnGanesha, AStagingDirectoryWithoutIdentityIsDiscarded) {
  SeedWorld w(origin());
  const std::string rev = hf::revision_of(3);
  hf::make_repo(w.local_hub(), "a/b", rev, kFiles);
  const fs::path staging = origin_dir() / "hub" / ("models--a--b.staging-tmp-" + rev);
  test::write_text(staging / "left-over", "junk");
  auto r = w.seed(R"({"hfRepo":"a/b"})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(fs::exists(origin_dir() / "hub" / "models--a--b" / "left-over"));
  EXPECT_TRUE(fs::exists(origin_dir() / "hub" / "models--a--b" / "blobs" / "0"));
}

TEST_F(SeedOnGanesha, ARepositoryWithoutRevisionInTheWayFailsEveryRun) {
  SeedWorld w(origin());
  hf::make_repo(w.local_hub(), "a/b", hf::revision_of(4), kFiles);
  test::write_text(origin_dir() / "hub" / "models--a--b" / "stray", "x");
  auto r = w.seed(R"({"hfRepo":"a/b"})");
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().to_string().starts_with("nfs origin: seed failed after 3 attempts: "
                                        "nfs origin rename "))
      << r.error().to_string();
  EXPECT_EQ(w.activities().size(), 1u);  // the clear, once
}

TEST_F(SeedOnGanesha, ARevisionAlreadyInPlaceEndsTheRunWithoutWriting) {
  SeedWorld w(origin());
  const std::string rev = hf::revision_of(6);
  const fs::path local = hf::make_repo(w.local_hub(), "a/b", rev, kFiles);
  hf::make_repo(origin_dir() / "hub", "a/b", rev, kFiles);
  auto r = test::run(seed_nfs_attempt(peer().origin(sub_), local, "a/b", "{}", nullptr));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(fs::exists(origin_dir() / "hub" / "models--a--b.tarn.lock"));
}

TEST(SeedToPath, PublishesThroughItsStagingSibling) {
  test::TempDir origin;
  SeedWorld w(manifest::SharedOrigin{manifest::SharedOrigin::Path{origin.path().string()}});
  const std::string rev = hf::revision_of(7);
  hf::make_repo(w.local_hub(), "a/b", rev, kFiles);
  auto r = w.seed(R"(["a/b",")" + rev + R"("])");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->at("originPath"), json::Value(origin.path().string()));
  EXPECT_EQ(test::read_text(origin / "hub" / "models--a--b" / "blobs" / "1"), "weights");
  EXPECT_TRUE(fs::exists(origin / "hub" / "models--a--b.tarn.lock"));
  EXPECT_FALSE(fs::exists(origin / "hub" / ("models--a--b.staging-tmp-" + rev)));
}

TEST(SeedPayload, RefusalsAndTheManifestPath) {
  test::TempDir origin;
  SeedWorld w(manifest::SharedOrigin{manifest::SharedOrigin::Path{origin.path().string()}});
  hf::make_repo(w.local_hub(), "a/b", hf::revision_of(8), kFiles);
  struct Case {
    std::string payload;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"hfRepo":"   "})", "bad payload: hfRepo is required"},
      {R"({"hfRepo":"a/b","hfRepo":"a/b"})", "bad payload: duplicate field `hfRepo`"},
      {R"({"revision":"x"})", "bad payload: missing field `hfRepo`"},
      {R"({"hfRepo":"a/b","revision":"abc"})",
       "Refusing to publish \"a/b\": this node holds revision " + hf::revision_of(8) +
           " but abc was requested."},
      {R"({"hfRepo":"c/d"})", "This node does not hold a complete copy of \"c/d\"."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    auto r = w.seed(c.payload);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // With a manifest the revision is not compared: the verification decides.
  const std::string manifest =
      R"({"version":1,"files":[],"total_size":0,"root_sha256":")" + std::string(64, '0') + R"("})";
  auto r = w.seed(R"({"hfRepo":"a/b","revision":"abc","manifest":)" + manifest + "}");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(w.verified, std::vector<std::string>{"a/b"});
}

TEST(SeedPayload, NoOriginAndAnUnreachableOne) {
  SeedWorld none(std::nullopt);
  auto r = none.seed(R"({"hfRepo":"a/b"})");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with(
      "This node has no shared cache origin distinct from its own cache, so \"a/b\""));
  manifest::SharedOrigin::Nfs nfs;
  nfs.host = "127.0.0.1";
  nfs.export_path = "/export";
  nfs.nfs_port = 1;
  nfs.mount_port = 1;
  SeedWorld far(manifest::SharedOrigin{nfs});
  r = far.seed(R"({"hfRepo":"a/b"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "The shared cache origin \"nfs://127.0.0.1/export\" is not writable by this node.");
}

}  // namespace
}  // namespace tarn::cache
