// A staging of a new repository claims its name before the folder exists, and that record
// never turns a user's folder into the worker's: a cancelled staging leaves none, a folder
// another tool makes meanwhile is refused and kept, a killed staging's leftover record goes
// before it can claim anything, and a purge cut off with its session never takes the record
// of the staging sent after it.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <atomic>
#include <cstdio>
#include <future>
#include <iterator>

#include <boost/asio/post.hpp>

#include "cache/claim.hpp"
#include "cache/generations.hpp"
#include "cache/ownership.hpp"
#include "health/health_endpoint.hpp"
#include "modules/staging/staging_module.hpp"
#include "staging/audit.hpp"
#include "staging/cancel.hpp"
#include "staging/download_support.hpp"
#include "staging/module_node.hpp"
#include "staging/nfs_fetch.hpp"
#include "staging/operation.hpp"
#include "staging/stage_model.hpp"
#include "staging/stage_node.hpp"
#include "support/crash_child.hpp"
#include "support/eventually.hpp"
#include "support/file_server/file_server.hpp"
#include "support/killed_staging.hpp"
#include "support/nfs/nfs_peer.hpp"
#include "support/scoped_env.hpp"
#include "support/scripted_http.hpp"
#include "support/session_commands.hpp"
#include "support/temp_dir.hpp"

namespace tarn::staging {
namespace claim_tests {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

const std::string kClaimRevision(40, 'c');
const std::string kClaimWeights(64 * 1024, 'w');
constexpr std::string_view kRefusal =
    "Model \"org/m\" immutable source plan failed: refusing to write into a model cache not "
    "owned by Tarnwell";

// A node whose commands go through the staging module, as the controller's do, on a runtime
// that outlives each call so a staging can run while the test acts.
struct CommandNode {
  test::TempDir tmp;
  test::ScopedEnv cache{"TARN_CACHE_HOST_PATH", (tmp / "cache").string()};
  test::ScopedEnv manifest{"TARN_MANIFEST_PATH", (tmp / "manifest.json").string()};
  test::ScopedEnv shared{"TARN_MODELS_SHARED_PATH", std::nullopt};
  // The host-process runtime's census: no engine runs here.
  test::ScopedEnv engine_runtime{"TARN_ENGINE_RUNTIME", "process"};
  link::CommandContext ctx;
  modules::staging::StagingModule module;
  test::SessionCommands session;

  CommandNode() {
    reset_stage_operations_for_testing();
    fs::create_directories(hub());
    ctx.manifest_path = tmp / "manifest.json";
    ctx.worker_id = "node-7";
    test::write_text(tmp / "source.bin", kClaimWeights);
  }
  ~CommandNode() { reset_stage_operations_for_testing(); }

  fs::path hub() const { return tmp / "cache" / "hub"; }
  fs::path repo() const { return hub() / "models--org--m"; }

  link::HandlerResult command(std::string_view type, std::string payload) {
    return join(start(type, std::move(payload)));
  }
  rt::Task<link::HandlerResult> start(std::string_view type, std::string payload) {
    return session.start(module, ctx, type, std::move(payload));
  }
  link::HandlerResult join(const rt::Task<link::HandlerResult>& task) {
    auto joined = session.join(task);
    if (!joined) return std::unexpected(health::CommandError::message("the command was aborted"));
    return std::move(*joined);
  }

  // cmd:stage_resources of org/m at one revision, its one file fetched from `url`.
  std::string stage_payload(const std::string& url) const {
    return fmt::format(
        R"({{"model":{{"hfRepo":"org/m","source":"hub","downloadable":true,"revision":"{}"}},)"
        R"("targetStorage":"primary","operationId":"op1","sourcePlan":{{"files":[{{)"
        R"("relPath":"w.bin","sizeBytes":{},"integrity":{{"algorithm":"sha256","digest":"{}"}},)"
        R"("sources":[{{"kind":"upstream","url":"{}"}}]}}]}}}})",
        kClaimRevision, kClaimWeights.size(), download_support::sha256sum_of(tmp / "source.bin"),
        url);
  }

  // What another tool makes under the name with a plain mkdir.
  void user_folder() { test::write_text(repo() / "snapshots/userrev/user.bin", "mine"); }
  bool user_file_intact() const {
    return fs::exists(repo() / "snapshots/userrev/user.bin") &&
           test::read_text(repo() / "snapshots/userrev/user.bin") == "mine";
  }
  bool listed_as_unowned() {
    auto listed = command("cmd:list_unowned_models", "{}");
    return listed && json::write(*listed).find(repo().string()) != std::string::npos;
  }
};

std::string text_of(const link::HandlerResult& r) {
  return r ? json::write(*r) : "error: " + r.error().to_string();
}

TEST(StagingClaim, ACancelledFreshStagingLeavesNoRecordToClaimTheUsersLaterFolder) {
  struct Case {
    bool purge;
    std::string_view cleanup;
  };
  for (const Case& c : {Case{true, "purged"}, Case{false, "not_requested"}}) {
    SCOPED_TRACE(c.purge ? "purge" : "no purge");
    CommandNode node;
    test::FileServer server(node.tmp.path());
    // Headers, then nothing until the client hangs up.
    server.script("/source.bin", {.pause_before_body = 10min});
    const auto staging =
        node.start("cmd:stage_resources", node.stage_payload(server.url("/source.bin")));
    ASSERT_TRUE(test::eventually([&] { return server.requests("/source.bin") > 0; }))
        << "the staging never started its download";
    // The claim's record is written before the folder exists.
    EXPECT_TRUE(cache::has_repo_lock(node.repo()));
    EXPECT_FALSE(fs::exists(node.repo()));

    auto cancelled = node.command(
        "cmd:cancel_stage_resources",
        fmt::format(
            R"({{"operationId":"op1","targetStorage":"primary","purge":{},"repoId":"org/m"}})",
            c.purge));
    EXPECT_EQ(text_of(cancelled),
              fmt::format(R"({{"acknowledged":true,"stopped":true,"found":true,"cleanup":"{}"}})",
                          c.cleanup));
    EXPECT_EQ(text_of(node.join(staging)), "error: Model transfer canceled by the operator");
    EXPECT_FALSE(cache::has_repo_lock(node.repo()));
    EXPECT_FALSE(fs::exists(node.repo()));

    // The user's own download under the name stays theirs.
    node.user_folder();
    EXPECT_TRUE(node.listed_as_unowned());
    auto deleted = node.command("cmd:delete_cached_model", R"({"repoId":"org/m"})");
    EXPECT_EQ(text_of(deleted),
              "error: cached_model_unowned: model has no .tarn.lock marker; use the unowned-model "
              "audit");
    EXPECT_TRUE(node.user_file_intact());
  }
}

TEST(StagingClaim, AFolderAnotherToolMakesDuringTheDownloadIsRefusedAndKept) {
  CommandNode node;
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  test::ScriptedHttpServer server([&](const test::ScriptedRequest&) {
    opened.wait();
    return test::ScriptedHttpServer::response(200, kClaimWeights);
  });
  const auto staging = node.start("cmd:stage_resources", node.stage_payload(server.url("/w.bin")));
  ASSERT_TRUE(test::eventually([&] { return !server.requests().empty(); }))
      << "the staging never started its download";
  node.user_folder();
  gate.set_value();

  EXPECT_EQ(text_of(node.join(staging)), "error: " + std::string(kRefusal));
  EXPECT_TRUE(node.user_file_intact());
  EXPECT_FALSE(fs::exists(node.repo() / "snapshots" / kClaimRevision)) << "written into";
  EXPECT_FALSE(cache::has_repo_lock(node.repo()));
  EXPECT_TRUE(node.listed_as_unowned());
  auto deleted = node.command("cmd:delete_cached_model", R"({"repoId":"org/m"})");
  EXPECT_FALSE(deleted);
  EXPECT_TRUE(node.user_file_intact());
}

// The link and origin-copy paths put a finished tree under the name; a folder made just
// before that step is refused, not replaced. The child makes it at the step itself.
// With `cancel`, that operation is cancelled at the same step.
class MakeFolderAtPublication : public cache::FsOps {
 public:
  explicit MakeFolderAtPublication(fs::path dest,
                                   const std::shared_ptr<StageOperation>& cancel = nullptr)
      : dest_(std::move(dest)), cancel_(cancel) {}
  int rename_noreplace(const fs::path& from, const fs::path& to) override {
    if (to == dest_) {
      test::write_text(dest_ / "snapshots/userrev/user.bin", "mine");
      if (auto op = cancel_.lock()) op->cancel();
    }
    return FsOps::rename_noreplace(from, to);
  }

 private:
  fs::path dest_;
  std::weak_ptr<StageOperation> cancel_;
};

TEST(StagingClaim, ATreeIsNeverPublishedOverAFolderThatAppearedAfterTheClaim) {
  using namespace stage_test;
  struct Case {
    std::string_view path;
    std::function<void(StgNode&)> source;
  };
  for (const Case& c : std::initializer_list<Case>{{"link from an extra disk",
                                                    [](StgNode& n) {
                                                      n.with_extra_disk();
                                                      n.repo_in(n.extra);
                                                    }},
                                                   {"copy from a path origin", [](StgNode& n) {
                                                      n.with_origin();
                                                      n.repo_in(n.origin);
                                                    }}}) {
    SCOPED_TRACE(c.path);
    StgNode node;
    c.source(node);
    const fs::path answer = node.tmp / "answer";
    // The child reports what the staging answered, then dies as the crash helper expects.
    ASSERT_NO_FATAL_FAILURE(test::expect_killed_in_child([&] {
      cache::FsOps::install_for_testing(std::make_shared<MakeFolderAtPublication>(node.dest()));
      test::write_text(answer, stg_error(node.stage(node.model())));
      test::die_by_sigkill();
    }));
    EXPECT_EQ(test::read_text(answer), cache::kNotOwnedText);
    EXPECT_EQ(test::read_text(node.dest() / "snapshots/userrev/user.bin"), "mine");
    EXPECT_FALSE(fs::exists(node.dest() / "snapshots" / kStgRevision)) << "published into";
    EXPECT_FALSE(cache::has_repo_lock(node.dest()));
  }
}

// The hub's staging siblings of the repository ("{dir}.staging-tmp", "{dir}.staging-tmp-{rev}").
std::vector<std::string> staged_siblings(const fs::path& hub, const fs::path& repo) {
  std::vector<std::string> found;
  const std::string prefix = repo.filename().string() + ".staging-tmp";
  for (const auto& e : fs::directory_iterator(hub)) {
    if (e.path().filename().string().starts_with(prefix)) found.push_back(e.path().filename());
  }
  return found;
}

// A tree refused at publication was staged for that name alone and can no longer be resumed
// (its identity file went before the publication): it goes with the refusal, also when the
// operation is cancelled at that moment, and the other tool's folder stays as it was.
TEST(StagingClaim, ATreeRefusedAtPublicationLeavesNothingOfItsOwnBehind) {
  using namespace stage_test;
  struct Case {
    std::string_view path;
    // False when the source cannot be had here.
    std::function<bool(StgNode&)> source;
    bool cancel_at_publication;
  };
  const auto link = [](StgNode& n) {
    n.with_extra_disk();
    n.repo_in(n.extra);
    return true;
  };
  const auto path_origin = [](StgNode& n) {
    n.with_origin();
    n.repo_in(n.origin);
    return true;
  };
  const auto nfs_origin = [](StgNode& n) {
    auto& peer = test::NfsPeer::shared();
    if (!peer.running()) return false;
    const std::string sub = peer.make_subdir("claim-refused");
    n.m.shared_origin = manifest::SharedOrigin{peer.origin(sub)};
    n.write();
    n.repo_in(peer.export_dir() / sub);
    return true;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"link from an extra disk", link, false},
           {"copy from a path origin", path_origin, false},
           {"copy from a path origin, cancelled at publication", path_origin, true},
           {"fetch from an NFS origin", nfs_origin, false}}) {
    SCOPED_TRACE(c.path);
    StgNode node;
    if (!c.source(node)) {
      std::fprintf(stderr, "no NFS server (ganesha) here: case \"%s\" skipped\n", c.path.data());
      continue;
    }
    const fs::path answer = node.tmp / "answer";
    ASSERT_NO_FATAL_FAILURE(test::expect_killed_in_child([&] {
      std::shared_ptr<StageOperation> op;
      if (c.cancel_at_publication)
        op = StageOperation::make(ModelTarget{"org/m", TargetStorage::Primary}, {}, {});
      cache::FsOps::install_for_testing(std::make_shared<MakeFolderAtPublication>(node.dest(), op));
      const std::optional<std::string> op_id =
          op ? std::optional<std::string>("op1") : std::nullopt;
      auto staged = node.stage(node.model(), std::nullopt, op, op_id);
      // The operation keeps the claim until it ends; here it ends with the call.
      op.reset();
      test::write_text(answer, stg_error(staged));
      test::die_by_sigkill();
    }));
    const std::string answered = test::read_text(answer);
    if (c.cancel_at_publication) {
      EXPECT_TRUE(answered == cache::kNotOwnedText ||
                  answered == "copy failed: Model transfer canceled by the operator")
          << answered;
    } else {
      EXPECT_EQ(answered, cache::kNotOwnedText);
    }
    EXPECT_EQ(staged_siblings(node.primary / "hub", node.dest()), std::vector<std::string>{})
        << "the refused tree is left behind";
    EXPECT_EQ(test::read_text(node.dest() / "snapshots/userrev/user.bin"), "mine");
    EXPECT_EQ(std::distance(fs::recursive_directory_iterator(node.dest()),
                            fs::recursive_directory_iterator()),
              3)
        << "the other tool's folder holds more than its own file";
    EXPECT_FALSE(cache::has_repo_lock(node.dest()));
  }
}

TEST(StagingClaim, AStagingWithoutAnOperationReleasesItsClaimWhenDropped) {
  using namespace stage_test;
  StgNode node;
  node.with_origin();
  const fs::path origin_repo = node.repo_in(node.origin);
  test::FileServer server(origin_repo / "snapshots" / kStgRevision);
  server.script("/w.safetensors", {.pause_before_body = 10min});
  engine::ModelRef r = node.model(true);
  r.revision = kStgRevision;
  const engine::ModelSourcePlan plan = stg_one_file_plan(
      origin_repo / "snapshots" / kStgRevision / "w.safetensors",
      {engine::ModelSourceRef::Kind::Upstream, {}, {}, {}, server.url("/w.safetensors")});
  rt::Runtime runtime(2, 8);
  auto spawn = [&]() -> rt::Awaitable<rt::Task<std::expected<StagedModel, health::CommandError>>> {
    co_return rt::spawn(stage_model(node.context(), r, std::nullopt, std::nullopt, plan, nullptr,
                                    false, TargetStorage::Primary));
  };
  const auto launch_staging = runtime.block_on(spawn());
  ASSERT_TRUE(test::eventually([&] { return server.requests("/w.safetensors") > 0; }));
  EXPECT_TRUE(cache::has_repo_lock(node.dest()));
  launch_staging.abort();
  (void)runtime.block_on(launch_staging.join());
  EXPECT_FALSE(cache::has_repo_lock(node.dest()));
  EXPECT_FALSE(fs::exists(node.dest()));
}

// Holds the first sync of the tree about to take the repository's name until the test lets
// it go: a sync that lasts as long as a cross-disk copy's can.
class HoldPublishSync : public cache::FsOps {
 public:
  explicit HoldPublishSync(fs::path staging) : staging_(std::move(staging)) {}
  int sync(const fs::path& p) override {
    const bool in_tree = p == staging_ || p.native().starts_with(staging_.native() + "/");
    if (in_tree && !entered_.exchange(true)) let_go_.wait();
    return FsOps::sync(p);
  }
  bool entered() const { return entered_.load(); }
  void let_go() {
    if (!let_go_called_.exchange(true)) gate_.set_value();
  }

 private:
  fs::path staging_;
  std::atomic<bool> entered_{false};
  std::atomic<bool> let_go_called_{false};
  std::promise<void> gate_;
  std::shared_future<void> let_go_ = gate_.get_future().share();
};

TEST(StagingClaim, ALaunchDroppedWhileItsTreeIsSyncedLeavesTheRuntimeFree) {
  using namespace stage_test;
  StgNode node;
  node.with_extra_disk();
  node.repo_in(node.extra);
  auto hold = std::make_shared<HoldPublishSync>(nfs_repo_staging_dir(node.dest()));
  const InstalledFsOps installed(hold);
  {
    // One runtime thread: whatever holds it up holds up every connection on it.
    rt::Runtime runtime(1, 4);
    // On every way out: the runtime's end waits for the held sync.
    const std::unique_ptr<HoldPublishSync, void (*)(HoldPublishSync*)> let_go_at_end(
        hold.get(), [](HoldPublishSync* h) { h->let_go(); });
    auto spawn =
        [&]() -> rt::Awaitable<rt::Task<std::expected<StagedModel, health::CommandError>>> {
      co_return rt::spawn(stage_model(node.context(), node.model(), std::nullopt, std::nullopt,
                                      std::nullopt, nullptr, false, TargetStorage::Primary));
    };
    const auto launch_staging = runtime.block_on(spawn());
    ASSERT_TRUE(test::eventually([&] { return hold->entered(); }))
        << "the linked tree never reached its sync";
    EXPECT_TRUE(cache::has_repo_lock(node.dest()));
    EXPECT_FALSE(fs::exists(node.dest()));
    launch_staging.abort();

    // Trivial work posted one after another, each once the one before ran, until the drop
    // has long reached the claim's release: all of it runs while the sync is still held.
    int ran = 0;
    for (; ran < 20; ++ran) {
      auto done = std::make_shared<std::atomic<bool>>(false);
      boost::asio::post(runtime.executor(), [done] { done->store(true); });
      if (!test::eventually([&] { return done->load(); })) break;
    }
    // The dropped staging ends only once its claim is released, which waits for the tree
    // being put in place: its caller's target lock stays until then.
    const bool ended_early = launch_staging.is_finished();
    hold->let_go();
    EXPECT_EQ(ran, 20) << "the runtime's thread waited for the sync of a dropped staging";
    EXPECT_FALSE(ended_early) << "the staging ended before its claim was released";
    const auto joined = runtime.block_on(launch_staging.join());
    ASSERT_FALSE(joined);
    EXPECT_EQ(joined.error().kind, rt::TaskEnd::Aborted);
  }
  // The tree was put in place before the claim ended: it stays the staging's own, and the
  // next staging finishes it.
  ASSERT_TRUE(cache::has_current_snapshot(node.dest()));
  const std::string record = test::read_text(cache::repo_lock_path(node.dest()));
  EXPECT_TRUE(cache::is_unfinished_claim_record(record)) << record;
  auto staged = node.stage(node.model());
  ASSERT_TRUE(staged) << stg_error(staged);
  EXPECT_TRUE(cache::has_repo_lock(node.dest()));
}

TEST(StagingClaim, AKilledStagingsRecordGoesOnlyUnderAFreeTargetLock) {
  test::TempDir tmp;
  const fs::path hub = tmp / "hub";
  const auto leftover = [&](std::string_view name) {
    const fs::path repo = hub / fmt::format("models--org--{}", name);
    test::write_text(cache::repo_lock_path(repo),
                     cache::lock_record_json(fmt::format("org/{}", name), std::nullopt, "n",
                                             cache::kUnfinishedSource));
    return repo;
  };
  const fs::path free_repo = leftover("free");
  const fs::path locked_repo = leftover("locked");
  const fs::path staging_repo = leftover("staging");
  const fs::path user_repo = leftover("user");
  test::write_text(user_repo / "snapshots/userrev/user.bin", "mine");
  const fs::path imported = hub / "models--org--imported";
  test::write_text(cache::repo_lock_path(imported),
                   cache::lock_record_json("org/imported", std::nullopt, "n", "import"));

  reset_stage_operations_for_testing();
  auto lock = cache::model_target_lock(cache::TargetKind::Primary, "org/locked");
  ASSERT_TRUE(lock);
  auto held = lock->try_lock();
  ASSERT_TRUE(held);
  auto op = StageOperation::make(ModelTarget{"org/staging", TargetStorage::Primary}, {}, {});
  ASSERT_TRUE(register_stage_operation("op1", op));

  EXPECT_EQ(drop_unfinished_claims(hub), 1u);
  EXPECT_FALSE(cache::has_repo_lock(free_repo));
  EXPECT_TRUE(cache::has_repo_lock(locked_repo)) << "its lock is held";
  EXPECT_TRUE(cache::has_repo_lock(staging_repo)) << "a staging of it is registered";
  EXPECT_TRUE(cache::has_repo_lock(user_repo)) << "a folder stands under its name";
  EXPECT_TRUE(cache::has_repo_lock(imported)) << "an import's record is its own to recover";
  reset_stage_operations_for_testing();
}

TEST(StagingClaim, APurgeDropsALeftoverRecordAndKeepsAFolderTheWorkerDoesNotOwn) {
  test::TempDir tmp;
  const fs::path hub = tmp / "hub";
  const fs::path repo = hub / "models--org--m";
  test::write_text(cache::repo_lock_path(repo),
                   cache::lock_record_json("org/m", std::nullopt, "n", cache::kUnfinishedSource));
  auto purged = purge_staged_repo(tmp.path(), "org/m");
  ASSERT_TRUE(purged) << purged.error().to_string();
  EXPECT_TRUE(purged->repo_dir_removed) << "the record counts as the repository";
  EXPECT_FALSE(cache::has_repo_lock(repo));

  // Another tool's download in progress: incomplete, without the worker's record.
  test::write_text(repo / "snapshots/userrev/user.bin", "mine");
  purged = purge_staged_repo(tmp.path(), "org/m");
  ASSERT_TRUE(purged) << purged.error().to_string();
  EXPECT_FALSE(purged->repo_dir_removed);
  EXPECT_EQ(test::read_text(repo / "snapshots/userrev/user.bin"), "mine");
}

// A purge whose command is aborted with its session while it removes a leftover keeps the
// repository's target lock until its removal has ended: the staging that the controller
// sends again after reconnecting waits for it, then claims the repository, finishes, and its
// record stays.
TEST(StagingClaim, AStagingSentAgainWaitsForTheAbortedPurgeAndKeepsItsRecord) {
  CommandNode node;
  test::FileServer server(node.tmp.path());
  // What a killed linked copy left: the purge's first removal.
  test::write_text(node.hub() / "models--org--m.staging-tmp/a", "x");
  test_node::HeldRemoval removal;
  auto lock = cache::model_target_lock(cache::TargetKind::Primary, "org/m");
  ASSERT_TRUE(lock);

  const auto overlap = node.session.abort_then_send_again(
      {node.module, node.ctx, "cmd:cancel_stage_resources",
       R"({"operationId":"op0","targetStorage":"primary","purge":true,"repoId":"org/m"})"},
      {node.module, node.ctx, "cmd:stage_resources", node.stage_payload(server.url("/source.bin"))},
      removal.hold, [&] { return !lock->try_lock(); },
      [&] { return cache::has_repo_lock(node.repo()) || server.requests("/source.bin") > 0; });
  EXPECT_EQ(text_of(node.join(overlap.again)), R"({"staged":true})");
  EXPECT_FALSE(fs::exists(node.hub() / "models--org--m.staging-tmp"));
  EXPECT_EQ(test::read_text(node.repo() / "snapshots" / kClaimRevision / "w.bin"), kClaimWeights);
  ASSERT_TRUE(cache::has_repo_lock(node.repo())) << "the staging's record went";
  EXPECT_FALSE(
      cache::is_unfinished_claim_record(test::read_text(cache::repo_lock_path(node.repo()))));
}

// During a handover a claim's record is all this process can see of the other generation's
// staging: neither a staging, nor a purge, nor a delete of the repository takes it away, on
// either side; this node's record in the shared origin likewise.
TEST(StagingClaim, DuringAHandoverAClaimsRecordIsTheOtherGenerationsAndStays) {
  using namespace stage_test;
  struct Case {
    cache::OtherGeneration other;
    std::string_view generation;
  };
  for (const Case& c : {Case{cache::OtherGeneration::Previous, "previous"},
                        Case{cache::OtherGeneration::Replacement, "replacement"}}) {
    SCOPED_TRACE(c.generation);
    StgNode node;
    node.with_origin();
    const fs::path origin_repo = node.repo_in(node.origin);
    const fs::path shared_dest = node.origin / "hub" / "models--org--n";
    engine::ModelRef r = node.model(true);
    r.revision = kStgRevision;
    const auto plan = stg_one_file_plan(origin_repo / "snapshots" / kStgRevision / "w.safetensors",
                                        {engine::ModelSourceRef::Kind::Origin, {}, {}, {}, {}});
    const std::string record =
        cache::lock_record_json("org/m", kStgRevision, "node-1", cache::kUnfinishedSource);
    test::write_text(cache::repo_lock_path(node.dest()), record);
    test::write_text(
        cache::repo_lock_path(shared_dest),
        cache::lock_record_json("org/n", kStgRevision, "node-1", cache::kUnfinishedSource));
    {
      OtherGenerationStages handover(c.other);
      EXPECT_EQ(stg_error(node.stage(r, plan)), staged_elsewhere(c.generation));
      engine::ModelRef shared = node.model(true, false);
      shared.hf_repo = "org/n";
      EXPECT_EQ(stg_error(node.stage(shared, std::nullopt, nullptr, std::nullopt, false,
                                     TargetStorage::Shared)),
                staged_elsewhere(c.generation, "org/n"));
      auto purged = purge_staged_repo(node.primary, "org/m");
      ASSERT_TRUE(purged) << purged.error().to_string();
      EXPECT_TRUE(purged->held_by_other_generation);
      EXPECT_FALSE(purged->any());
      auto deleted =
          delete_cached_repo(node.primary / "hub", "org/m", [](std::string_view) { return false; });
      EXPECT_TRUE(deleted) << deleted.error();
      EXPECT_EQ(test::read_text(cache::repo_lock_path(node.dest())), record);
      EXPECT_TRUE(cache::has_repo_lock(shared_dest));
    }
    // Alone again, the record is a killed staging's: the next staging drops it and finishes.
    auto staged = node.stage(r, plan);
    ASSERT_TRUE(staged) << stg_error(staged);
    EXPECT_FALSE(
        cache::is_unfinished_claim_record(test::read_text(cache::repo_lock_path(node.dest()))));
  }
}

// In the shared origin, which other nodes write too, only a claim this node's staging wrote
// can be its other generation's: during a handover a purge there leaves the repository to
// such a claim and goes on past another node's, as the staging's own check does.
TEST(StagingClaim, DuringAHandoverOnlyThisNodesClaimInTheSharedOriginHoldsThePurge) {
  for (const cache::OtherGeneration other :
       {cache::OtherGeneration::Previous, cache::OtherGeneration::Replacement}) {
    for (const bool this_nodes : {true, false}) {
      SCOPED_TRACE(
          fmt::format("{} generation, {} claim",
                      other == cache::OtherGeneration::Previous ? "previous" : "replacement",
                      this_nodes ? "this node's" : "another node's"));
      CommandNode node;
      const fs::path origin = node.tmp / "origin";
      fs::create_directories(origin / "hub");
      test::ScopedEnv origin_env{"TARN_MODELS_SHARED_PATH", origin.string()};
      const std::string writer = this_nodes ? node.ctx.event_target().node_id : "node-2";
      ASSERT_NO_FATAL_FAILURE(
          test::stage_into_origin_killed_before_publication(origin, "org/m", writer));
      const fs::path repo = origin / "hub" / "models--org--m";
      const std::string record = test::read_text(cache::repo_lock_path(repo));

      stage_test::OtherGenerationStages handover(other);
      auto purged = node.command(
          "cmd:cancel_stage_resources",
          R"({"operationId":"op1","targetStorage":"shared","purge":true,"repoId":"org/m"})");
      ASSERT_TRUE(purged) << text_of(purged);
      const std::string cleanup = json::write(purged->at("cleanup"));
      if (this_nodes) {
        EXPECT_EQ(cleanup, R"("blocked")");
        EXPECT_FALSE(staged_siblings(origin / "hub", repo).empty())
            << "the other generation's tree was taken away";
      } else {
        EXPECT_NE(cleanup, R"("blocked")") << "another node's record held the purge";
      }
      EXPECT_EQ(test::read_text(cache::repo_lock_path(repo)), record)
          << "a claim's record in the shared origin is never the purge's to take";
    }
  }
}

// The previous generation stages a repository the replacement is asked for too: its claim's
// record stays while it downloads, it publishes its file and is ended before its final
// record, and once the replacement holds the node the record beside that folder is the
// worker's, so the next staging finishes the repository.
TEST(StagingClaim, AReplacementLeavesThePreviousGenerationsLiveClaimToItUntilTheTakeover) {
  using namespace stage_test;
  StgNode node;
  node.with_origin();
  const fs::path origin_repo = node.repo_in(node.origin);
  const fs::path source = origin_repo / "snapshots" / kStgRevision / "w.safetensors";
  // The first request (the previous generation's) is held until the test lets it go.
  std::promise<void> gate;
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<int> served{0};
  test::ScriptedHttpServer server([&](const test::ScriptedRequest&) {
    if (served.fetch_add(1) == 0) opened.wait();
    return test::ScriptedHttpServer::response(200, kStgWeights);
  });
  engine::ModelRef r = node.model(true);
  r.revision = kStgRevision;
  const auto plan = stg_one_file_plan(
      source, {engine::ModelSourceRef::Kind::Upstream, {}, {}, {}, server.url("/w.safetensors")});
  const pid_t previous = ::fork();
  ASSERT_GE(previous, 0);
  if (previous == 0) {
    // Ended right after its file entered the snapshot, before its final record.
    test::die_at_rename(
        [&](auto&, const fs::path& to) {
          return to.native().starts_with((node.dest() / "snapshots").native() + "/");
        },
        true);
    (void)node.stage(r, plan);
    ::_exit(3);
  }
  const bool downloading = test::eventually([&] { return !server.requests().empty(); });
  OtherGenerationStages handover(cache::OtherGeneration::Previous);
  std::optional<std::expected<StagedModel, health::CommandError>> refused;
  if (downloading) refused = node.stage(r, plan);
  gate.set_value();
  int status = 0;
  ASSERT_EQ(::waitpid(previous, &status, 0), previous);
  ASSERT_TRUE(downloading) << "the previous generation never started its download";
  ASSERT_TRUE(WIFSIGNALED(status)) << "the previous generation was not ended at its step";
  ASSERT_TRUE(refused);
  EXPECT_EQ(stg_error(*refused), staged_elsewhere("previous"));
  EXPECT_EQ(served.load(), 1) << "the replacement downloaded beside the previous generation";
  EXPECT_EQ(test::read_text(node.dest() / "snapshots" / kStgRevision / "w.safetensors"),
            kStgWeights);
  ASSERT_TRUE(cache::has_repo_lock(node.dest())) << "the previous generation's record went";

  // The takeover: what the previous generation left is a killed staging's.
  cache::previous_generation_ended();
  EXPECT_EQ(drop_unfinished_claims(node.primary / "hub"), 0u) << "a record beside its folder";
  auto staged = node.stage(r, plan);
  ASSERT_TRUE(staged) << stg_error(staged);
  EXPECT_EQ(cache::read_repo_revision(node.dest()), kStgRevision);
  EXPECT_TRUE(cache::has_repo_lock(node.dest()));
  EXPECT_EQ(served.load(), 1) << "the published file was downloaded again";
}

// In the shared origin, which other nodes write too, the start-up pass takes only this
// node's records of stagings killed before they made their folder.
TEST(StagingClaim, TheSharedOriginLosesOnlyThisNodesKilledClaims) {
  test::TempDir tmp;
  const fs::path hub = tmp / "hub";
  const auto record = [&](std::string_view name, std::string_view node) {
    const fs::path repo = hub / fmt::format("models--org--{}", name);
    test::write_text(cache::repo_lock_path(repo),
                     cache::lock_record_json(fmt::format("org/{}", name), std::nullopt, node,
                                             cache::kUnfinishedSource));
    return repo;
  };
  const fs::path mine = record("mine", "node-1");
  const fs::path theirs = record("theirs", "node-2");
  const fs::path published = record("published", "node-1");
  test::write_text(published / "snapshots/r/w.bin", "w");
  const fs::path locked = record("locked", "node-1");
  reset_stage_operations_for_testing();
  auto lock = cache::model_target_lock(cache::TargetKind::Shared, "org/locked");
  ASSERT_TRUE(lock);
  auto held = lock->try_lock();
  ASSERT_TRUE(held);

  EXPECT_EQ(drop_unfinished_claims(hub, TargetStorage::Shared, "node-1"), 1u);
  EXPECT_FALSE(cache::has_repo_lock(mine));
  EXPECT_TRUE(cache::has_repo_lock(theirs)) << "another node's staging may be in progress";
  EXPECT_TRUE(cache::has_repo_lock(published)) << "a folder stands under its name";
  EXPECT_TRUE(cache::has_repo_lock(locked)) << "its shared target lock is held";
}

}  // namespace claim_tests
}  // namespace tarn::staging
