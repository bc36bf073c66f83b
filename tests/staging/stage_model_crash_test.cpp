// Model staging killed at its steps: a forked child stages and dies by SIGKILL where its hook
// says, then the next staging runs on the same caches. Also two revisions of one model staged
// in turn, each verified copy surviving the other's staging.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cache/claim.hpp"
#include "cache/roots.hpp"
#include "cache/weights.hpp"
#include "staging/stage_node.hpp"
#include "support/crash_child.hpp"
#include "support/eventually.hpp"
#include "support/file_server/file_server.hpp"

namespace tarn::staging {
namespace {

namespace fs = std::filesystem;
using namespace stage_test;

// A plan of the one file w.safetensors, fetched from the shared origin.
engine::ModelSourcePlan crash_origin_plan(const fs::path& origin_file, std::uint64_t) {
  return stg_one_file_plan(origin_file, {engine::ModelSourceRef::Kind::Origin, {}, {}, {}, {}});
}

bool under(const fs::path& p, const fs::path& dir) {
  return p.native().starts_with(dir.native() + "/");
}

struct CrashMoment {
  std::string_view name;
  // Arms the child's kill; the repository directory it stages into.
  std::function<void(const fs::path&)> arm;
};

TEST(StageModelCrash, AFirstStagingKilledAtEachStepIsFinishedByTheNext) {
  const std::vector<CrashMoment> moments = {
      {"before the file enters the snapshot",
       [](const fs::path& dest) {
         test::die_at_rename([dest](auto&, const fs::path& to) { return under(to, dest); }, false);
       }},
      {"after the file entered the snapshot",
       [](const fs::path& dest) {
         test::die_at_rename(
             [dest](auto&, const fs::path& to) { return under(to, dest / "snapshots"); }, true);
       }},
      {"after refs/main was published",
       [](const fs::path& dest) {
         test::die_at_rename([dest](auto&, const fs::path& to) { return to == dest / "refs/main"; },
                             true);
       }},
      {"during the verification",
       [](const fs::path&) {
         cache::set_weight_open_hook_for_testing([](const fs::path&) { test::die_by_sigkill(); });
       }},
  };
  for (const CrashMoment& moment : moments) {
    SCOPED_TRACE(moment.name);
    StgNode node;
    node.with_origin();
    const fs::path origin_repo = node.repo_in(node.origin);
    engine::ModelRef r = node.model(true);
    r.revision = kStgRevision;
    const auto plan = crash_origin_plan(origin_repo / "snapshots" / kStgRevision / "w.safetensors",
                                        kStgWeights.size());
    ASSERT_NO_FATAL_FAILURE(test::expect_killed_in_child([&] {
      moment.arm(node.dest());
      (void)node.stage(r, plan);
    }));
    // Whatever the kill left is recognisably the worker's.
    ASSERT_TRUE(fs::is_directory(node.dest()));
    EXPECT_TRUE(cache::has_repo_lock(node.dest()));

    auto staged = node.stage(r, plan);
    ASSERT_TRUE(staged) << stg_error(staged);
    EXPECT_EQ(cache::read_repo_revision(node.dest()), kStgRevision);
    EXPECT_EQ(test::read_text(node.dest() / "snapshots" / kStgRevision / "w.safetensors"),
              kStgWeights);
    EXPECT_TRUE(cache::has_repo_lock(node.dest()));
    // And it stays staged.
    auto again = node.stage(r, plan);
    EXPECT_TRUE(again) << stg_error(again);
  }
}

// Killed while its download runs: the claim's record stands without a folder. The start-up
// pass drops it, and so does the next staging of the repository, which then finishes.
TEST(StageModelCrash, AStagingKilledBeforeItMadeItsFolderLeavesARecordThatClaimsNothing) {
  StgNode node;
  node.with_origin();
  const fs::path origin_repo = node.repo_in(node.origin);
  const fs::path source = origin_repo / "snapshots" / kStgRevision / "w.safetensors";
  test::FileServer server(source.parent_path());
  server.script("/w.safetensors", {.pause_before_body = std::chrono::minutes(10)});
  engine::ModelRef r = node.model(true);
  r.revision = kStgRevision;
  const auto plan = stg_one_file_plan(
      source, {engine::ModelSourceRef::Kind::Upstream, {}, {}, {}, server.url("/w.safetensors")});
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    (void)node.stage(r, plan);
    ::_exit(3);
  }
  const bool downloading = test::eventually([&] { return server.requests("/w.safetensors") > 0; });
  ::kill(child, SIGKILL);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(downloading) << "the staging never started its download";
  ASSERT_TRUE(cache::has_repo_lock(node.dest()));
  ASSERT_FALSE(fs::exists(node.dest()));

  // The start-up pass drops it before anything could take it for the worker's.
  EXPECT_EQ(drop_unfinished_claims(node.primary / "hub"), 1u);
  EXPECT_FALSE(cache::has_repo_lock(node.dest()));

  // Left again, the next staging of the repository drops it, even one that fails before it
  // claims anything, and a later one finishes.
  test::write_text(
      cache::repo_lock_path(node.dest()),
      cache::lock_record_json("org/m", kStgRevision, "node-1", cache::kUnfinishedSource));
  auto refused = node.stage(node.model(true), std::nullopt, nullptr, std::nullopt, true);
  EXPECT_EQ(stg_error(refused), "Model \"org/m\" requires an immutable controller source plan");
  EXPECT_FALSE(cache::has_repo_lock(node.dest()));
  server.script("/w.safetensors", {});
  auto staged = node.stage(r, plan);
  ASSERT_TRUE(staged) << stg_error(staged);
  EXPECT_EQ(test::read_text(node.dest() / "snapshots" / kStgRevision / "w.safetensors"),
            kStgWeights);
  auto record = json::parse(test::read_text(cache::repo_lock_path(node.dest())));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->at("source"), "upstream");
}

TEST(StageModelCrash, AnOriginCopyKilledOnceItsTreeIsInPlaceStaysTheWorkers) {
  StgNode node;
  node.with_origin();
  node.repo_in(node.origin);
  ASSERT_NO_FATAL_FAILURE(test::expect_killed_in_child([&] {
    test::die_at_rename([dest = node.dest()](auto&, const fs::path& to) { return to == dest; },
                        true);
    (void)node.stage(node.model());
  }));
  ASSERT_TRUE(cache::has_current_snapshot(node.dest()));
  EXPECT_TRUE(cache::has_repo_lock(node.dest()));
  auto staged = node.stage(node.model());
  ASSERT_TRUE(staged) << stg_error(staged);
  EXPECT_TRUE(cache::has_repo_lock(node.dest()));
}

TEST(StageModelCrash, AFolderTheWorkerDidNotCreateIsNeverClaimed) {
  StgNode node;
  node.with_origin();
  const fs::path origin_repo = node.repo_in(node.origin);
  // Someone else's partial repository, without the worker's record.
  fs::create_directories(node.dest() / "snapshots" / kStgRevision);
  engine::ModelRef r = node.model(true);
  r.revision = kStgRevision;
  auto staged =
      node.stage(r, crash_origin_plan(origin_repo / "snapshots" / kStgRevision / "w.safetensors",
                                      kStgWeights.size()));
  ASSERT_FALSE(staged);
  EXPECT_NE(stg_error(staged).find("refusing to write into a model cache not owned by Tarnwell"),
            std::string::npos)
      << stg_error(staged);
  EXPECT_FALSE(cache::has_repo_lock(node.dest()));
  EXPECT_TRUE(fs::is_empty(node.dest() / "snapshots" / kStgRevision));
}

TEST(StageModelCrash, AnOldTreeLeftByAKillAfterTheExchangeGoesAtTheNextStaging) {
  StgNode node;
  node.with_extra_disk();
  node.repo_in(node.extra);
  // An owned repository without refs/main: the link replaces it by exchange.
  fs::create_directories(node.dest() / "snapshots" / kStgRevision);
  test::write_text(cache::repo_lock_path(node.dest()), "{}");
  const fs::path leftover = fs::path(node.dest().native() + ".staging-tmp");
  ASSERT_NO_FATAL_FAILURE(test::expect_killed_in_child([&] {
    test::die_at_rename([dest = node.dest()](auto&, const fs::path& to) { return to == dest; },
                        true);
    (void)node.stage(node.model());
  }));
  ASSERT_TRUE(cache::has_current_snapshot(node.dest()));
  ASSERT_TRUE(fs::is_directory(leftover / "snapshots" / kStgRevision));

  auto staged = node.stage(node.model());
  ASSERT_TRUE(staged) << stg_error(staged);
  EXPECT_FALSE(fs::exists(leftover));
  EXPECT_EQ(test::read_text(node.dest() / "snapshots" / kStgRevision / "w.safetensors"),
            kStgWeights);
}

TEST(StageModel, TwoRevisionsStagedInTurnBothSurviveAndTheLastIsNamed) {
  StgNode node;
  node.with_origin();
  const fs::path origin_repo = node.repo_in(node.origin);
  const std::string next = hubf::revision_of(8);
  const std::string v2(3000, 'v');
  test::write_text(origin_repo / "snapshots" / next / "w.safetensors", v2);
  struct Revision {
    std::string id;
    std::string content;
  };
  const std::vector<Revision> revisions = {{kStgRevision, kStgWeights}, {next, v2}};
  for (int round = 0; round < 2; ++round) {
    for (std::size_t i = 0; i < revisions.size(); ++i) {
      const Revision& wanted = revisions[i];
      SCOPED_TRACE(fmt::format("round {}, revision {}", round, wanted.id));
      engine::ModelRef r = node.model(true);
      r.revision = wanted.id;
      r.manifest = cache::to_json(stg_manifest_of(wanted.content));
      auto staged =
          node.stage(r, crash_origin_plan(origin_repo / "snapshots" / wanted.id / "w.safetensors",
                                          wanted.content.size()));
      ASSERT_TRUE(staged) << stg_error(staged);
      EXPECT_EQ(cache::read_repo_revision(node.dest()), wanted.id);
      // Every revision staged so far is still there, whole.
      for (std::size_t j = 0; j < revisions.size() && (round > 0 || j <= i); ++j) {
        const Revision& other = revisions[j];
        EXPECT_EQ(test::read_text(node.dest() / "snapshots" / other.id / "w.safetensors"),
                  other.content)
            << other.id;
      }
    }
  }
}

}  // namespace
}  // namespace tarn::staging
