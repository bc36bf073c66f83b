// Seeding the shared origin: an NFS origin on ganesha (publish, already present, a staging
// directory without identity, a repository in the way, a revision already in place) and a
// path origin; the payload's cases.
#include "cache/seed.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <thread>

#include "cache/claim.hpp"
#include "cache/copy.hpp"
#include "cache/origin/inventory.hpp"
#include "cache/ownership.hpp"
#include "cache/publish.hpp"
#include "cache/roots.hpp"
#include "core/util.hpp"
#include "link/module.hpp"
#include "manifest/store.hpp"
#include "support/crash_child.hpp"
#include "support/fifo_deadline.hpp"
#include "support/hub_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/nfs/nfs_peer.hpp"
#include "support/nfs/rpc_proxy.hpp"
#include "support/pending_hold.hpp"
#include "support/queued_events.hpp"
#include "support/replaced_staging.hpp"
#include "support/repo_read_fault.hpp"
#include "support/runtime_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"
#include "support/tree_print.hpp"
#include "support/watched_byte_moves.hpp"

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

  explicit SeedWorld(std::optional<manifest::SharedOrigin> origin, std::uint32_t mibps = 0) {
    ctx.worker_id = "node-9";
    ctx.manifest_path = tmp / "manifest.json";
    ctx.events = link::EventSender::make_queue(io.get_executor(), 64);
    manifest::Manifest m;
    m.data_root = "/data";
    m.shared_origin = std::move(origin);
    m.peer_serve.aggregate_mibps = mibps;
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
  // The payload read as the staging module reads it, then seeded; `node` names another node
  // seeding from the same files, `adjust` changes the hooks.
  health::CommandResult seed(const std::string& payload,
                             const std::function<void(SeedHooks&)>& adjust = {},
                             std::optional<std::string> node = std::nullopt) {
    auto request = read_seed_request(payload);
    if (!request) return std::unexpected(std::move(request.error()));
    SeedHooks h = hooks();
    if (adjust) adjust(h);
    core::EventTarget target = ctx.event_target();
    if (node) target.node_id = *node;
    return test::run(
        seed_model_to_origin(std::move(target), ctx.manifest_path, std::move(*request), h));
  }
  // The activity events queued so far.
  std::vector<json::Value> activities() {
    return test::take_queued_payloads(ctx.events, "worker:activity");
  }
};

const hf::Files kFiles = {{"config.json", "{}"}, {"w/model.safetensors", "weights"}};

// The name of the staging directory of node-9's seed of a/b at `rev` in an origin's hub.
std::string own_seed_staging(const std::string& rev) {
  return "models--a--b.staging-tmp-" + rev + ".writer-node-9";
}
const SeedRecord kAnyRecord{"{}", "models--a--b.tarn.lock.pending.t.0123456789abcdef", {}};

// The pending records of models--a--b in a hub, of any seed and either form.
std::vector<std::string> pending_records(const fs::path& hub) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(hub, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with("models--a--b.tarn.lock.pending")) out.push_back(name);
  }
  std::sort(out.begin(), out.end());
  return out;
}

using test::PendingHold;

// A path origin's file operations whose rename of a staged tree into `dest` fails.
class FailingTreeRename : public FsOps {
 public:
  explicit FailingTreeRename(fs::path dest) : dest_(std::move(dest)) {}
  int rename(const fs::path& from, const fs::path& to) override {
    return to == dest_ ? EIO : FsOps::rename(from, to);
  }

 private:
  fs::path dest_;
};

// A tree of a/b in place without its record, beside the pending records seeds left: the
// single name of earlier builds and another node's, both of the tree's revision, a third of
// another revision, another repository's, and a folder under a pending record's name. A seed
// finding the tree puts one of its revision into place and removes the other; the listing
// of the origin sees one repository; the repository's deletion takes the rest of its own.
void expect_pending_records_adopted_then_deleted(SeedWorld& w, const manifest::SharedOrigin& origin,
                                                 const fs::path& hub) {
  const std::string rev = hf::revision_of(16);
  hf::make_repo(w.local_hub(), "a/b", rev, kFiles);
  hf::make_repo(hub, "a/b", rev, kFiles);
  const std::string other_revision = "models--a--b.tarn.lock.pending.node-3.00000000000000aa";
  const std::string other_repo = "models--a--bc.tarn.lock.pending.node-6.00000000000000cc";
  const std::string folder = "models--a--b.tarn.lock.pending.node-7.00000000000000dd";
  test::write_text(hub / other_revision,
                   lock_record_json("a/b", hf::revision_of(17), "node-3", "seed"));
  test::write_text(hub / "models--a--b.tarn.lock.pending",
                   lock_record_json("a/b", rev, "node-4", "seed"));
  test::write_text(hub / "models--a--b.tarn.lock.pending.node-5.00000000000000bb",
                   lock_record_json("a/b", rev, "node-5", "seed"));
  test::write_text(hub / other_repo, lock_record_json("a/bc", rev, "node-6", "seed"));
  fs::create_directories(hub / folder);
  auto r = w.seed(R"({"hfRepo":"a/b"})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->at("seeded"), json::Value(false));
  auto record = json::parse(test::read_text(hub / "models--a--b.tarn.lock"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->at("node_id"), json::Value("node-4"));
  EXPECT_EQ(pending_records(hub), (std::vector<std::string>{other_revision, folder}));
  EXPECT_TRUE(fs::exists(hub / other_repo));

  auto listed = test::run(scan_origin_models(origin, 100));
  ASSERT_TRUE(listed) << listed.error().text;
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].hf_repo, "a/b");

  auto removed = test::run(remove_origin_pending_records(origin, "a/b"));
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_EQ(pending_records(hub), std::vector<std::string>{folder});
  EXPECT_TRUE(fs::exists(hub / other_repo));
  EXPECT_TRUE(fs::exists(hub / "models--a--b.tarn.lock"));
}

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
  EXPECT_FALSE(fs::exists(origin_dir() / "hub" / own_seed_staging(rev)));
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
  const fs::path staging = origin_dir() / "hub" / own_seed_staging(rev);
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

TEST_F(SeedOnGanesha, ALocalRepoWithoutRevisionIsALocalDiskFailure) {
  test::TempDir local;
  test::write_text(local / "models--a--b" / "blobs" / "0", "x");
  auto r = test::run(
      seed_nfs_attempt(peer().origin(sub_), local / "models--a--b", "a/b", kAnyRecord, nullptr));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "nfs origin: local repo has no valid revision");
  EXPECT_EQ(r.error().io_kind(), health::ErrorReportKind::StorageDisk);
  EXPECT_EQ(r.error().into_io_error().domain(), health::ErrorReportKind::StorageDisk);
}

TEST_F(SeedOnGanesha, ARevisionAlreadyInPlaceEndsTheRunWithoutWriting) {
  SeedWorld w(origin());
  const std::string rev = hf::revision_of(6);
  const fs::path local = hf::make_repo(w.local_hub(), "a/b", rev, kFiles);
  hf::make_repo(origin_dir() / "hub", "a/b", rev, kFiles);
  auto r = test::run(seed_nfs_attempt(peer().origin(sub_), local, "a/b", kAnyRecord, nullptr));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(fs::exists(origin_dir() / "hub" / "models--a--b.tarn.lock"));
}

constexpr std::uint32_t kNfsProgram = 100003;
constexpr std::uint32_t kNfsRename = 14;
constexpr std::uint32_t kNfsFsstat = 18;

TEST_F(SeedOnGanesha, AnUploadCutShortIsResumedByTheNextAttempt) {
  constexpr std::size_t kBlob = 8u << 20;
  std::atomic<bool> cut{false};
  test::RpcProxy proxy(peer().state().nfs_port, [&](const test::RpcProxyCall& call) {
    const bool now = call.connection_bytes > (3u << 20) && !cut.exchange(true);
    return now ? test::RpcProxy::Verdict::Cut : test::RpcProxy::Verdict::Forward;
  });
  manifest::SharedOrigin::Nfs nfs = peer().origin(sub_);
  nfs.nfs_port = proxy.port();
  SeedWorld w(manifest::SharedOrigin{nfs}, 1000);
  std::string blob(kBlob, '\0');
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 131 + 7);
  const std::string rev = hf::revision_of(9);
  hf::make_repo(w.local_hub(), "a/b", rev, {{"model.bin", blob}});
  test::TempDir logs;
  test::LogCapture capture(logs);
  auto r = w.seed(R"({"hfRepo":"a/b"})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(proxy.cuts(), 1u);
  EXPECT_EQ(capture.count("nfs origin: seed interrupted; resuming from the remote staging dir"),
            1u);
  EXPECT_TRUE(capture.contains(R"("attempt":2)"));
  EXPECT_EQ(test::read_text(origin_dir() / "hub" / "models--a--b" / "blobs" / "0"), blob);
  // The second attempt continued the partial file instead of sending it again.
  EXPECT_LT(proxy.client_bytes(), kBlob + (4u << 20));
}

// Another writer's tree of the revision (its weights still zeros) renamed in under the
// seed's staging name just before the seed renames that name into place: the attempt fails
// and places none of it, and the next attempt, which finds a tree without the identity of a
// staging, starts afresh and places the seed's own bytes.
TEST_F(SeedOnGanesha, AStagingTreeReplacedBeforeItsRenameIsNeverPlaced) {
  SeedWorld w(origin());
  const std::string rev = hf::revision_of(16);
  hf::make_repo(w.local_hub(), "a/b", rev, kFiles);
  const fs::path hub = origin_dir() / "hub";
  const fs::path staging = hub / own_seed_staging(rev);
  const fs::path foreign =
      hf::make_repo(hub / "other-writer", "a/b", rev,
                    {{"config.json", "{}"}, {"w/model.safetensors", "0000000"}});
  std::atomic<bool> replaced{false};
  test::TempDir logs;
  test::LogCapture capture(logs);
  auto r = w.seed(R"({"hfRepo":"a/b"})", [&](SeedHooks& h) {
    h.pending_written = [&] {
      if (replaced.exchange(true)) return;
      fs::rename(staging, hub / "aside");
      fs::rename(foreign, staging);
    };
  });
  ASSERT_TRUE(replaced.load());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(capture.contains(
      fmt::format("nfs origin: staging directory {} was replaced before its publication",
                  staging.filename().string())));
  EXPECT_EQ(test::read_text(hub / "models--a--b" / "blobs" / "1"), "weights");
}

TEST_F(SeedOnGanesha, ARunFailingAtTheRecordIsFollowedByOneFindingTheRevisionInPlace) {
  // The connection is lost when the first run renames the ownership record into place.
  std::atomic<bool> cut{false};
  test::RpcProxy proxy(peer().state().nfs_port, [&](const test::RpcProxyCall& call) {
    const bool record = call.program == kNfsProgram && call.procedure == kNfsRename &&
                        call.record.find("models--a--b.tarn.lock") != std::string_view::npos;
    return record && !cut.exchange(true) ? test::RpcProxy::Verdict::Cut
                                         : test::RpcProxy::Verdict::Forward;
  });
  manifest::SharedOrigin::Nfs nfs = peer().origin(sub_);
  nfs.nfs_port = proxy.port();
  SeedWorld w(manifest::SharedOrigin{nfs});
  const std::string rev = hf::revision_of(10);
  hf::make_repo(w.local_hub(), "a/b", rev, kFiles);
  test::TempDir logs;
  test::LogCapture capture(logs);
  auto r = w.seed(R"({"hfRepo":"a/b"})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->at("seeded"), json::Value(true));
  EXPECT_EQ(proxy.cuts(), 1u);
  EXPECT_EQ(capture.count("nfs origin: seed interrupted; resuming from the remote staging dir"),
            1u);
  EXPECT_TRUE(capture.contains(R"("attempt":2)"));
  // The first run had moved the tree into place; the second found it there and put the
  // first run's pending record into place.
  EXPECT_EQ(test::read_text(origin_dir() / "hub" / "models--a--b" / "refs" / "main"), rev + "\n");
  auto record = json::parse(test::read_text(origin_dir() / "hub" / "models--a--b.tarn.lock"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->at("source"), json::Value("seed"));
  EXPECT_EQ(pending_records(origin_dir() / "hub"), std::vector<std::string>{});
  EXPECT_FALSE(fs::exists(origin_dir() / "hub" / own_seed_staging(rev)));
  EXPECT_EQ(w.activities().size(), 1u);  // the clear, once
}

TEST_F(SeedOnGanesha, ASeedKilledOnceItsTreeIsInPlaceLeavesItsRecordToTheNext) {
  SeedWorld w(origin());
  const std::string rev = hf::revision_of(11);
  hf::make_repo(w.local_hub(), "a/b", rev, kFiles);
  ASSERT_NO_FATAL_FAILURE(test::expect_killed_in_child([&] {
    set_seed_publish_hook_for_testing([] { test::die_by_sigkill(); });
    (void)w.seed(R"({"hfRepo":"a/b"})");
  }));
  const fs::path hub = origin_dir() / "hub";
  ASSERT_EQ(test::read_text(hub / "models--a--b" / "refs" / "main"), rev + "\n");
  ASSERT_FALSE(fs::exists(hub / "models--a--b.tarn.lock"));
  auto r = w.seed(R"({"hfRepo":"a/b"})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->at("seeded"), json::Value(false));
  auto record = json::parse(test::read_text(hub / "models--a--b.tarn.lock"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->at("revision"), json::Value(rev));
  EXPECT_EQ(pending_records(hub), std::vector<std::string>{});
}

// Seed A is held once its pending record is written; seed B, of another node, writes its
// own and fails before its tree takes the name (a stray folder in the way). B takes only its
// own record away; A then puts its tree and its own record into place.
TEST_F(SeedOnGanesha, TwoSeedsInterleavedAtThePendingWriteLeaveTheTreeWithItsRecord) {
  SeedWorld w(origin());
  const std::string rev = hf::revision_of(14);
  hf::make_repo(w.local_hub(), "a/b", rev, kFiles);
  const fs::path hub = origin_dir() / "hub";
  PendingHold hold;
  health::CommandResult a;
  std::thread seed_a([&] {
    a = w.seed(R"({"hfRepo":"a/b"})", [&](SeedHooks& h) { h.pending_written = hold.hook(); });
  });
  ASSERT_TRUE(hold.wait_reached());
  const std::vector<std::string> a_pending = pending_records(hub);
  ASSERT_EQ(a_pending.size(), 1u);
  EXPECT_TRUE(a_pending[0].starts_with("models--a--b.tarn.lock.pending.node-9."));
  test::write_text(hub / "models--a--b" / "stray", "x");
  auto b = w.seed(R"({"hfRepo":"a/b"})", {}, "node-2");
  ASSERT_FALSE(b);
  EXPECT_TRUE(
      b.error().to_string().starts_with("nfs origin: seed failed after 3 attempts: "
                                        "nfs origin rename "))
      << b.error().to_string();
  // A's record is untouched: B neither replaced nor removed it, and left none of its own.
  EXPECT_EQ(pending_records(hub), a_pending);
  auto waiting = json::parse(test::read_text(hub / a_pending[0]));
  ASSERT_TRUE(waiting);
  EXPECT_EQ(waiting->at("node_id"), json::Value("node-9"));
  fs::remove_all(hub / "models--a--b");
  hold.release();
  seed_a.join();
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->at("seeded"), json::Value(true));
  EXPECT_EQ(test::read_text(hub / "models--a--b" / "refs" / "main"), rev + "\n");
  auto record = json::parse(test::read_text(hub / "models--a--b.tarn.lock"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->at("node_id"), json::Value("node-9"));
  EXPECT_EQ(record->at("revision"), json::Value(rev));
  EXPECT_EQ(pending_records(hub), std::vector<std::string>{});
}

TEST_F(SeedOnGanesha, PendingRecordsAreFoundByAListingOfTheHub) {
  SeedWorld w(origin());
  expect_pending_records_adopted_then_deleted(w, origin(), origin_dir() / "hub");
}

// FSSTAT answers rewritten on their way back: failed, or with chosen free bytes.
TEST_F(SeedOnGanesha, TheSpaceCheckPassesAtExactlyTheNeededBytesAndIsSkippedWhenItFails) {
  struct Case {
    std::string name;
    std::optional<std::int64_t> free_minus_needed;  // none: the FSSTAT fails
    bool published;
  };
  const std::vector<Case> cases = {
      {"fails", std::nullopt, true}, {"equal", 0, true}, {"short", -1, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string sub = peer().make_subdir(sub_ + "-" + c.name);
    SeedWorld w(std::nullopt);
    const fs::path local = hf::make_repo(w.local_hub(), "a/b", hf::revision_of(11), kFiles);
    const std::uint64_t needed = core::recursive_dir_size(local);
    std::atomic<unsigned> rewritten{0};
    test::RpcProxy proxy(
        peer().state().nfs_port,
        [](const test::RpcProxyCall&) { return test::RpcProxy::Verdict::Forward; },
        [&](std::uint32_t program, std::uint32_t procedure, std::string& reply) {
          if (program != kNfsProgram || procedure != kNfsFsstat) return;
          const std::size_t body = test::RpcProxy::reply_body_offset(reply);
          if (body == 0 || test::RpcProxy::get32(reply, body) != 0) return;
          ++rewritten;
          if (!c.free_minus_needed) {
            reply.resize(body);
            reply.append(8, '\0');
            test::RpcProxy::put32(reply, body, 10006);  // NFS3ERR_SERVERFAULT, no attributes
            return;
          }
          const bool attributes = test::RpcProxy::get32(reply, body + 4) != 0;
          const std::size_t abytes = body + 8 + (attributes ? 84 : 0) + 16;
          test::RpcProxy::put64(reply, abytes, needed + *c.free_minus_needed);
        });
    manifest::SharedOrigin::Nfs nfs = peer().origin(sub);
    nfs.nfs_port = proxy.port();
    manifest::Manifest m = *manifest::read_manifest(w.ctx.manifest_path);
    m.shared_origin = manifest::SharedOrigin{nfs};
    ASSERT_TRUE(manifest::write_manifest(m, w.ctx.manifest_path));
    auto r = w.seed(R"({"hfRepo":"a/b"})");
    EXPECT_GE(rewritten.load(), 1u);
    if (c.published) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->at("seeded"), json::Value(true));
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(),
                fmt::format("The shared origin \"nfs://127.0.0.1/export/{}\" has {} bytes free "
                            "but \"a/b\" needs {}.",
                            sub, needed - 1, needed));
      EXPECT_FALSE(fs::exists(peer().export_dir() / sub / "hub" / "models--a--b"));
      EXPECT_EQ(w.activities().size(), 1u);  // the clear, once
    }
  }
}

TEST(SeedToPath, PublishesThroughItsStagingSibling) {
  test::TempDir origin;
  SeedWorld w(manifest::SharedOrigin{manifest::SharedOrigin::Path{origin.path().string()}});
  const std::string rev = hf::revision_of(7);
  hf::make_repo(w.local_hub(), "a/b", rev, kFiles);
  // Unicode white space around the id goes, not only ASCII.
  auto r = w.seed(R"(["\u3000a/b\u00a0\u2003",")" + rev + R"("])");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->at("hfRepo"), json::Value("a/b"));
  EXPECT_EQ(r->at("originPath"), json::Value(origin.path().string()));
  EXPECT_EQ(test::read_text(origin / "hub" / "models--a--b" / "blobs" / "1"), "weights");
  EXPECT_TRUE(fs::exists(origin / "hub" / "models--a--b.tarn.lock"));
  EXPECT_FALSE(fs::exists(origin / "hub" / own_seed_staging(rev)));
}

// The local repository holds a FIFO: the copy into the origin leaves it out with a warning
// instead of waiting in its open for a writer, and the seed ends well.
TEST(SeedToPath, AFifoInTheModelFolderIsLeftOut) {
  test::TempDir origin;
  SeedWorld w(manifest::SharedOrigin{manifest::SharedOrigin::Path{origin.path().string()}});
  const std::string rev = hf::revision_of(7);
  const fs::path fifo = hf::make_repo(w.local_hub(), "a/b", rev, kFiles) / "blobs" / "stray";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const test::LogCapture logs(w.tmp);
  auto r = [&] {
    const test::FifoDeadline deadline(fifo);
    auto seeded = w.seed(R"({"hfRepo":"a/b"})");
    EXPECT_FALSE(deadline.fired()) << "the seed waited in the FIFO's open";
    return seeded;
  }();
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->at("seeded"), json::Value(true));
  const fs::path published = origin / "hub" / "models--a--b";
  EXPECT_EQ(test::read_text(published / "blobs" / "1"), "weights");
  struct stat st {};
  EXPECT_NE(::lstat((published / "blobs" / "stray").c_str(), &st), 0) << "the FIFO was copied";
  EXPECT_TRUE(logs.contains("tree copy: skipping an entry that is not a directory, link or file"));
  EXPECT_TRUE(logs.contains(fifo.string()));
}

// The local repository's older revision lost its blob: the blob is a link to a disk that is
// gone, and the older snapshot's file links to it. The seed leaves both links to nothing out
// with a warning naming each, and publishes the current revision whole.
TEST(SeedToPath, ALinkToNothingInAnOlderRevisionIsLeftOut) {
  test::TempDir origin;
  SeedWorld w(manifest::SharedOrigin{manifest::SharedOrigin::Path{origin.path().string()}});
  const std::string rev = hf::revision_of(7);
  const std::string older = hf::revision_of(6);
  const fs::path local = hf::make_repo(w.local_hub(), "a/b", rev, kFiles);
  fs::create_symlink(w.tmp / "gone-disk" / "blobs" / "old", local / "blobs" / "old");
  fs::create_directories(local / "snapshots" / older);
  fs::create_symlink("../../blobs/old", local / "snapshots" / older / "w.bin");
  const test::LogCapture logs(w.tmp);

  auto r = w.seed(R"({"hfRepo":"a/b"})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->at("seeded"), json::Value(true));
  const fs::path published = origin / "hub" / "models--a--b";
  EXPECT_EQ(test::read_text(published / "blobs" / "1"), "weights");
  EXPECT_EQ(read_repo_revision(published), rev);
  for (const std::string& entry : {std::string("blobs/old"), "snapshots/" + older + "/w.bin"}) {
    SCOPED_TRACE(entry);
    EXPECT_FALSE(fs::exists(fs::symlink_status(published / entry))) << "a link to nothing came in";
    EXPECT_TRUE(logs.contains(fmt::format("\"path\":\"{}\"", entry)));
  }
  EXPECT_TRUE(logs.contains("left out a link to nothing"));
}

TEST(SeedToPath, APaddedIdIsTrimmedBeforeItsCharactersAreChecked) {
  test::TempDir origin;
  SeedWorld w(manifest::SharedOrigin{manifest::SharedOrigin::Path{origin.path().string()}});
  hf::make_repo(w.local_hub(), "org/model", hf::revision_of(7), kFiles);
  auto r = w.seed(R"({"hfRepo":"  org/model\t"})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->at("hfRepo"), json::Value("org/model"));
  EXPECT_TRUE(fs::exists(origin / "hub" / "models--org--model" / "refs" / "main"));
  // Inside the id a control character is still refused.
  auto inner = w.seed(R"({"hfRepo":"  org/\tmodel "})");
  ASSERT_FALSE(inner);
  EXPECT_EQ(inner.error().to_string(), "bad payload: hfRepo must not hold control characters");
}

TEST(SeedToPath, AnEmptyFileIsSeededAsAnEmptyFile) {
  test::TempDir origin;
  SeedWorld w(manifest::SharedOrigin{manifest::SharedOrigin::Path{origin.path().string()}});
  const std::string rev = hf::revision_of(7);
  hf::make_repo(w.local_hub(), "a/b", rev, {{"config.json", "{}"}, {"empty.txt", ""}});
  auto r = w.seed(R"({"hfRepo":"a/b"})");
  ASSERT_TRUE(r) << r.error().to_string();
  const fs::path blob = origin / "hub" / "models--a--b" / "blobs" / "1";
  ASSERT_TRUE(fs::is_regular_file(blob));
  EXPECT_EQ(fs::file_size(blob), 0u);
  EXPECT_TRUE(
      fs::is_regular_file(origin / "hub" / "models--a--b" / "snapshots" / rev / "empty.txt"));
}

TEST(SeedToPath, ALinkPlantedAtTheRecordIsReplacedAndItsTargetUntouched) {
  test::TempDir origin;
  SeedWorld w(manifest::SharedOrigin{manifest::SharedOrigin::Path{origin.path().string()}});
  hf::make_repo(w.local_hub(), "a/b", hf::revision_of(8), kFiles);
  // Another machine that writes the shared hub points the record's name elsewhere.
  test::write_text(w.tmp / "outside", "precious");
  const fs::path record = origin / "hub" / "models--a--b.tarn.lock";
  fs::create_directories(record.parent_path());
  fs::create_symlink(w.tmp / "outside", record);
  auto r = w.seed(R"({"hfRepo":"a/b"})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(test::read_text(w.tmp / "outside"), "precious");
  ASSERT_FALSE(fs::is_symlink(record));
  auto written = json::parse(test::read_text(record));
  ASSERT_TRUE(written && written->is_object());
  EXPECT_EQ(written->as_object().at("repo"), json::Value("a/b"));
}

TEST(SeedToPath, ADiskReservationFailureBelongsToTheOriginDomain) {
  test::TempDir origin;
  SeedWorld w(manifest::SharedOrigin{manifest::SharedOrigin::Path{origin.path().string()}});
  const std::string rev = hf::revision_of(9);
  hf::make_repo(w.local_hub(), "a/b", rev, kFiles);
  // A sparse blob far larger than any free space: the reservation cannot be had.
  const fs::path blob = w.local_hub() / "models--a--b" / "blobs" / "huge";
  test::write_text(blob, "");
  fs::resize_file(blob, std::uint64_t{1} << 43);
  auto r = w.seed(R"({"hfRepo":"a/b"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().domain(), health::ErrorReportKind::StorageOrigin) << r.error().to_string();
  EXPECT_FALSE(fs::exists(origin / "hub" / "models--a--b"));
}

TEST(SeedToPath, ASameRevisionPublishedMeanwhileStillSucceeds) {
  test::TempDir origin;
  // 1 MiB/s: the 3 MiB copy takes long enough for the other publisher to finish first.
  SeedWorld w(manifest::SharedOrigin{manifest::SharedOrigin::Path{origin.path().string()}}, 1);
  const std::string rev = hf::revision_of(12);
  const hf::Files files = {{"config.json", "{}"}, {"model.bin", std::string(3u << 20, 'm')}};
  hf::make_repo(w.local_hub(), "a/b", rev, files);
  const fs::path hub = origin / "hub";
  const fs::path staging = hub / own_seed_staging(rev);
  std::atomic<bool> raced{false};
  std::thread other([&] {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (!fs::exists(staging) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    hf::make_repo(hub, "a/b", rev, files);
    // Still staging: this seed's copy has not moved its tree yet.
    raced = fs::exists(staging);
  });
  auto r = w.seed(R"({"hfRepo":"a/b"})");
  other.join();
  ASSERT_TRUE(raced.load());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->at("seeded"), json::Value(true));
  EXPECT_FALSE(fs::exists(staging));
  EXPECT_EQ(test::read_text(hub / "models--a--b" / "refs" / "main"), rev + "\n");
  EXPECT_TRUE(fs::exists(hub / "models--a--b.tarn.lock"));
}

// Another writer's tree of the revision (its weights still zeros) renamed in under the
// seed's staging name just before that tree takes the repository's name: the seed fails,
// places none of it, leaves no record, and the other writer's tree stays where it was put.
TEST(SeedToPath, AStagingTreeReplacedBeforeItsPublicationFailsTheSeed) {
  test::TempDir origin;
  SeedWorld w(manifest::SharedOrigin{manifest::SharedOrigin::Path{origin.path().string()}});
  const std::string rev = hf::revision_of(13);
  hf::make_repo(w.local_hub(), "a/b", rev, kFiles);
  const fs::path foreign = hf::make_repo(
      w.tmp / "other", "a/b", rev, {{"config.json", "{}"}, {"w/model.safetensors", "0000000"}});
  // Named by its revision, as the other seed's tree is while it is being filled.
  test::write_text(foreign / kStagingIdentityFile, rev);
  const fs::path hub = origin / "hub";
  const fs::path staging = hub / own_seed_staging(rev);
  auto ops = std::make_shared<test::ReplaceWhenSynced>(staging, foreign);
  auto r = w.seed(R"({"hfRepo":"a/b"})", [&](SeedHooks& h) { h.path_ops = ops; });
  ASSERT_TRUE(ops->replaced()) << "the staging tree was never synced for its publication";
  ASSERT_FALSE(r) << "the other writer's tree was reported seeded";
  EXPECT_NE(r.error().to_string().find(fmt::format(
                "staging directory {} was replaced before its publication", staging.string())),
            std::string::npos)
      << r.error().to_string();
  EXPECT_FALSE(fs::exists(hub / "models--a--b")) << "the other writer's tree was placed";
  EXPECT_FALSE(fs::exists(hub / "models--a--b.tarn.lock"));
  EXPECT_EQ(pending_records(hub), std::vector<std::string>{});
  EXPECT_EQ(test::read_text(staging / "blobs" / "1"), "0000000");
}

TEST(SeedToPath, TwoSeedsInterleavedAtThePendingWriteLeaveTheTreeWithItsRecord) {
  test::TempDir origin;
  SeedWorld w(manifest::SharedOrigin{manifest::SharedOrigin::Path{origin.path().string()}});
  const std::string rev = hf::revision_of(14);
  hf::make_repo(w.local_hub(), "a/b", rev, kFiles);
  const fs::path hub = origin / "hub";
  PendingHold hold;
  health::CommandResult a;
  std::thread seed_a([&] {
    a = w.seed(R"({"hfRepo":"a/b"})", [&](SeedHooks& h) { h.pending_written = hold.hook(); });
  });
  ASSERT_TRUE(hold.wait_reached());
  const std::vector<std::string> a_pending = pending_records(hub);
  ASSERT_EQ(a_pending.size(), 1u);
  EXPECT_TRUE(a_pending[0].starts_with("models--a--b.tarn.lock.pending.node-9."));
  // B, another node, writes its own record and its copy fails at its tree's rename.
  auto b = w.seed(
      R"({"hfRepo":"a/b"})",
      [&](SeedHooks& h) { h.path_ops = std::make_shared<FailingTreeRename>(hub / "models--a--b"); },
      "node-2");
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().to_string().starts_with("rename staged dir failed"))
      << b.error().to_string();
  EXPECT_EQ(pending_records(hub), a_pending);
  EXPECT_FALSE(fs::exists(hub / "models--a--b"));
  hold.release();
  seed_a.join();
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->at("seeded"), json::Value(true));
  auto record = json::parse(test::read_text(hub / "models--a--b.tarn.lock"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->at("node_id"), json::Value("node-9"));
  EXPECT_EQ(record->at("revision"), json::Value(rev));
  EXPECT_EQ(pending_records(hub), std::vector<std::string>{});
}

// Two nodes seed one revision into a path origin; the first is held in the middle of its
// copy while the second seeds from start to end. Each copies into a staging directory of its
// own: the second places its tree, the first then finds that complete tree of its revision,
// and neither leaves a staging directory or a broken tree behind.
TEST(SeedToPath, TwoSeedsOfOneRevisionInterleavedInTheirCopiesBothEndWell) {
  test::TempDir origin;
  SeedWorld w(manifest::SharedOrigin{manifest::SharedOrigin::Path{origin.path().string()}}, 1000);
  const std::string rev = hf::revision_of(16);
  std::string weights(5u << 20, '\0');
  for (std::size_t i = 0; i < weights.size(); ++i) weights[i] = static_cast<char>(i * 7 + i / 4096);
  const hf::Files files = {{"config.json", "{}"}, {"model.bin", weights}};
  const fs::path local = hf::make_repo(w.local_hub(), "a/b", rev, files);
  const fs::path hub = origin / "hub";
  PendingHold hold;
  health::CommandResult a;
  std::thread seed_a([&] {
    // Held at its second byte move: in the middle of its copy.
    auto moves = std::make_shared<std::atomic<int>>(0);
    const auto held = [moves, hook = hold.hook()](int) {
      if (++*moves == 2) hook();
    };
    a = w.seed(R"({"hfRepo":"a/b"})",
               [&](SeedHooks& h) { h.path_ops = std::make_shared<test::WatchedByteMoves>(held); });
  });
  ASSERT_TRUE(hold.wait_reached());
  auto b = w.seed(R"({"hfRepo":"a/b"})", {}, "node-2");
  ASSERT_TRUE(b) << b.error().to_string();
  EXPECT_EQ(b->at("seeded"), json::Value(true));
  hold.release();
  seed_a.join();
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->at("seeded"), json::Value(true));
  const fs::path repo = hub / "models--a--b";
  EXPECT_EQ(read_repo_revision(repo), rev);
  for (const auto& [path, content] : files) {
    EXPECT_EQ(test::read_text(repo / "snapshots" / rev / path), content) << path;
  }
  EXPECT_TRUE(has_repo_lock(repo));
  EXPECT_EQ(pending_records(hub), std::vector<std::string>{});
  for (const auto& e : fs::directory_iterator(hub)) {
    EXPECT_FALSE(is_staging_dir_name(e.path().filename().string())) << e.path();
  }
}

// A seed held at its pending record while another seed of its revision takes that record
// into place: it finds its own gone and the record of its revision there, and ends well.
TEST(SeedToPath, ASeedWhoseRecordWasTakenIntoPlaceSucceeds) {
  test::TempDir origin;
  SeedWorld w(manifest::SharedOrigin{manifest::SharedOrigin::Path{origin.path().string()}});
  const std::string rev = hf::revision_of(15);
  hf::make_repo(w.local_hub(), "a/b", rev, kFiles);
  const fs::path hub = origin / "hub";
  PendingHold hold;
  health::CommandResult a;
  std::thread seed_a([&] {
    a = w.seed(R"({"hfRepo":"a/b"})", [&](SeedHooks& h) { h.pending_written = hold.hook(); });
  });
  ASSERT_TRUE(hold.wait_reached());
  const std::vector<std::string> pending = pending_records(hub);
  ASSERT_EQ(pending.size(), 1u);
  fs::rename(hub / pending[0], hub / "models--a--b.tarn.lock");
  hold.release();
  seed_a.join();
  ASSERT_TRUE(a) << a.error().to_string();
  EXPECT_EQ(a->at("seeded"), json::Value(true));
  EXPECT_TRUE(has_current_snapshot(hub / "models--a--b"));
  EXPECT_TRUE(fs::exists(hub / "models--a--b.tarn.lock"));
}

TEST(SeedToPath, PendingRecordsAreFoundByAListingOfTheHub) {
  test::TempDir origin;
  const manifest::SharedOrigin shared{manifest::SharedOrigin::Path{origin.path().string()}};
  SeedWorld w(shared);
  expect_pending_records_adopted_then_deleted(w, shared, origin / "hub");
}

// Another node published the revision this node holds, beside an older one. One read of the
// origin's refs fails as the seed looks whether the model is there: the seed fails with the
// error and publishes nothing, and every file of both revisions and the other node's record
// stay as they were.
TEST(SeedToPath, AReadErrorOnTheOriginsRefsFailsTheSeedAndReplacesNothing) {
  struct Case {
    std::string_view name;
    RepoRead where;
    std::string_view rel;
    std::string_view verb;
  };
  for (const Case& c :
       {Case{"an EIO on refs/main", RepoRead::Ref, "refs/main", "read"},
        Case{"an EIO on the refs listing", RepoRead::RefsListing, "refs", "list"}}) {
    SCOPED_TRACE(c.name);
    test::TempDir origin;
    SeedWorld w(manifest::SharedOrigin{manifest::SharedOrigin::Path{origin.path().string()}});
    const std::string rev = hf::revision_of(7);
    hf::make_repo(w.local_hub(), "a/b", rev, kFiles);
    const fs::path repo = hf::make_repo(origin / "hub", "a/b", rev, kFiles);
    hf::add_snapshot_link(repo, hf::revision_of(8), "config.json", 0);
    const std::string theirs = lock_record_json("a/b", rev, "node-2", "seed");
    test::write_text(repo_lock_path(repo), theirs);
    const auto before = test::tree_print(repo);

    const test::OneRepoReadFails fails(c.where, repo / c.rel, EIO);
    auto r = w.seed(R"({"hfRepo":"a/b"})");
    EXPECT_TRUE(fails.fired());
    ASSERT_FALSE(r) << "a seed that could not read the origin's refs went on";
    EXPECT_EQ(r.error().to_string(), fmt::format("{} {}: {}", c.verb, (repo / c.rel).string(),
                                                 core::IoError::from_errno(EIO).to_string()));
    EXPECT_EQ(r.error().domain(), health::ErrorReportKind::StorageDisk);
    EXPECT_EQ(test::tree_print(repo), before);
    EXPECT_EQ(test::read_text(repo_lock_path(repo)), theirs);
    EXPECT_TRUE(pending_records(origin / "hub").empty());
  }
}

// An incomplete folder of the model stands in the origin (no refs/main) under an ownership
// record. Another node's claim (its publication in progress) or final record keeps it: the
// seed fails naming the folder, the node and the origin delete, and the folder and record
// stay as they were. This node's own record lets the seed replace it, as an incomplete
// earlier copy.
TEST(SeedToPath, AnIncompleteFolderUnderAnotherNodesRecordIsNeverReplaced) {
  struct Case {
    std::string_view name;
    std::string_view owner;
    std::string_view source;
    bool replaced;
  };
  for (const Case& c : {Case{"another node's claim", "node-2", kUnfinishedSource, false},
                        Case{"another node's final record", "node-2", "upstream", false},
                        Case{"this node's own claim", "node-9", kUnfinishedSource, true}}) {
    SCOPED_TRACE(c.name);
    test::TempDir origin;
    SeedWorld w(manifest::SharedOrigin{manifest::SharedOrigin::Path{origin.path().string()}});
    const std::string rev = hf::revision_of(7);
    hf::make_repo(w.local_hub(), "a/b", rev, kFiles);
    const fs::path repo = origin / "hub" / "models--a--b";
    test::write_text(repo / "snapshots" / rev / "config.json", "{}");
    const std::string record = lock_record_json("a/b", rev, c.owner, c.source);
    test::write_text(repo_lock_path(repo), record);
    const auto before = test::tree_print(repo);

    auto r = w.seed(R"({"hfRepo":"a/b"})");
    if (c.replaced) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(test::read_text(repo / "refs" / "main"), rev + "\n");
      continue;
    }
    ASSERT_FALSE(r) << "the seed replaced another node's folder";
    EXPECT_EQ(r.error().to_string(),
              fmt::format("refusing to replace {}: it stands in the shared origin under the "
                          "ownership record of node {}; nothing was changed "
                          "(cmd:delete_origin_model of the model clears it)",
                          repo.string(), c.owner));
    EXPECT_EQ(test::tree_print(repo), before);
    EXPECT_EQ(test::read_text(repo_lock_path(repo)), record);
    EXPECT_TRUE(pending_records(origin / "hub").empty());
  }
}

TEST(SeedToPath, ASeedKilledAtEachPublishingStepLeavesTheTreeWithItsRecord) {
  struct Moment {
    std::string_view name;
    std::function<void(const fs::path& repo)> arm;
    bool tree_published;
  };
  const std::vector<Moment> moments = {
      {"before the tree's rename",
       [](const fs::path& repo) {
         test::die_at_rename([repo](auto&, const fs::path& to) { return to == repo; }, false);
       },
       false},
      {"after the tree's rename",
       [](const fs::path& repo) {
         test::die_at_rename([repo](auto&, const fs::path& to) { return to == repo; }, true);
       },
       true},
      {"before the record's rename",
       [](const fs::path& repo) {
         test::die_at_rename(
             [record = repo_lock_path(repo)](auto&, const fs::path& to) { return to == record; },
             false);
       },
       true},
  };
  for (const Moment& moment : moments) {
    SCOPED_TRACE(moment.name);
    test::TempDir origin;
    SeedWorld w(manifest::SharedOrigin{manifest::SharedOrigin::Path{origin.path().string()}});
    const std::string rev = hf::revision_of(13);
    hf::make_repo(w.local_hub(), "a/b", rev, kFiles);
    const fs::path repo = origin / "hub" / "models--a--b";
    ASSERT_NO_FATAL_FAILURE(test::expect_killed_in_child([&] {
      moment.arm(repo);
      (void)w.seed(R"({"hfRepo":"a/b"})");
    }));
    ASSERT_EQ(has_current_snapshot(repo), moment.tree_published);
    auto r = w.seed(R"({"hfRepo":"a/b"})");
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->at("seeded"), json::Value(!moment.tree_published));
    EXPECT_TRUE(has_current_snapshot(repo));
    auto record = json::parse(test::read_text(repo_lock_path(repo)));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->at("revision"), json::Value(rev));
    EXPECT_EQ(pending_records(origin / "hub"), std::vector<std::string>{});
    // A tree in place with no record of either kind may be an operator's: it stays so.
    fs::remove(repo_lock_path(repo));
    auto present = w.seed(R"({"hfRepo":"a/b"})");
    ASSERT_TRUE(present) << present.error().to_string();
    EXPECT_EQ(present->at("seeded"), json::Value(false));
    EXPECT_FALSE(fs::exists(repo_lock_path(repo)));
  }
}

TEST(SeedPendingRecord, EachSeedHasANameOfItsOwnThatTheHubListingTellsApart) {
  const std::string random = "0123456789abcdef";
  struct NameCase {
    std::string node;
    std::string name;
  };
  const std::vector<NameCase> names = {
      {"node-9", "models--a--b.tarn.lock.pending.node-9.0123456789abcdef"},
      {"Gpu_1", "models--a--b.tarn.lock.pending.Gpu_1.0123456789abcdef"},
      {"", "models--a--b.tarn.lock.pending.n" + core::fnv1a_hex("") + "." + random},
      {"..", "models--a--b.tarn.lock.pending.n" + core::fnv1a_hex("..") + "." + random},
      {"a/../b", "models--a--b.tarn.lock.pending.n" + core::fnv1a_hex("a/../b") + "." + random},
      {"gpu1.lab", "models--a--b.tarn.lock.pending.n" + core::fnv1a_hex("gpu1.lab") + "." + random},
      {"x\n", "models--a--b.tarn.lock.pending.n" + core::fnv1a_hex("x\n") + "." + random},
      {std::string(65, 'k'),
       "models--a--b.tarn.lock.pending.n" + core::fnv1a_hex(std::string(65, 'k')) + "." + random},
  };
  for (const NameCase& c : names) {
    SCOPED_TRACE(c.node);
    const std::string name = seed_pending_record_name("models--a--b", c.node, random);
    EXPECT_EQ(name, c.name);
    EXPECT_TRUE(is_seed_pending_record(name, "models--a--b"));
  }
  const std::string one = new_seed_pending_record_name("models--a--b", "node-9");
  EXPECT_NE(one, new_seed_pending_record_name("models--a--b", "node-9"));
  EXPECT_TRUE(is_seed_pending_record(one, "models--a--b"));

  struct ListedCase {
    std::string name;
    bool pending;
  };
  const std::vector<ListedCase> listed = {
      {"models--a--b.tarn.lock.pending", true},  // the single name of earlier builds
      {"models--a--b.tarn.lock", false},
      {"models--a--b", false},
      {"models--a--bc.tarn.lock.pending", false},
      {"models--a--b.tarn.lock.pendingx", false},
      {"models--a--b.tarn.lock.pending.node-9", false},
      {"models--a--b.tarn.lock.pending.node-9.0123456789ABCDEF", false},
      {"models--a--b.tarn.lock.pending.node-9.0123456789abcde", false},
      {"models--a--b.tarn.lock.pending.no.de.0123456789abcdef", false},
      {"models--a--b.tarn.lock.pending..0123456789abcdef", false},
      // A record of the repository a/b.tarn.lock.pending is not one of a/b.
      {"models--a--b.tarn.lock.pending.tarn.lock.pending.node-9.0123456789abcdef", false},
  };
  for (const ListedCase& c : listed) {
    EXPECT_EQ(is_seed_pending_record(c.name, "models--a--b"), c.pending) << c.name;
  }

  const std::string rev = hf::revision_of(1);
  struct RecordCase {
    std::string text;
    bool names;
  };
  const std::vector<RecordCase> records = {
      {lock_record_json("a/b", rev, "node-2", "seed"), true},
      {lock_record_json("a/b", hf::revision_of(2), "node-2", "seed"), false},
      {lock_record_json("a/c", rev, "node-2", "seed"), false},
      {lock_record_json("a/b", std::nullopt, "node-2", "seed"), false},
      {R"({"repo":"a/b","revision":7})", false},
      {"[\"a/b\"]", false},
      {R"({"repo":"a/b","revision":")" + rev, false},
      {"", false},
  };
  for (const RecordCase& c : records) {
    EXPECT_EQ(record_names_revision(c.text, "a/b", rev), c.names) << c.text;
  }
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
      {R"({"hfRepo":"a/b\u0000c"})", "bad payload: hfRepo must not hold control characters"},
      {R"({"hfRepo":"a/b\u001b"})", "bad payload: hfRepo must not hold control characters"},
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

TEST(SeedPayload, ThePaceFollowsThePeerServingRate) {
  for (std::uint32_t mibps : {0u, 1u, 40u}) {
    SeedWorld w(std::nullopt, mibps);
    EXPECT_EQ(seed_upload_rate(w.ctx.manifest_path), std::max(mibps, 1u) * 1048576ull) << mibps;
  }
  test::TempDir none;
  EXPECT_EQ(seed_upload_rate(none / "no-manifest.json"), 1048576u);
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
