// Source plan staging: validation before anything is created, files already in the snapshot
// left alone, each pending file from its first working source, published into the snapshot,
// the label of the kind that served most bytes, and the text of a failed file.
#include "staging/plan.hpp"

#include <gtest/gtest.h>

#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>

#include "cache/activity.hpp"
#include "cache/ownership.hpp"
#include "core/disk.hpp"
#include "staging/download_support.hpp"
#include "support/file_server/file_server.hpp"
#include "support/replaced_staging.hpp"
#include "support/temp_dir.hpp"

namespace tarn::staging {
namespace {

using download_support::sha256sum_of;
using download_support::write_pattern_file;
using Kind = engine::ModelSourceRef::Kind;

const std::string kPlanRevision(40, 'd');

struct PlanBed {
  test::TempDir dir;
  test::FileServer server{dir / "www"};
  fs::path hub = dir / "cache" / "hub";
  fs::path origin_root = dir / "origin";
  SourcePlanStaging in;

  PlanBed() {
    in.target = {"node-a", nullptr};
    in.model.hf_repo = "org/model";
    in.model.revision = kPlanRevision;
    in.hub = hub;
    in.repo_dir = hub / "models--org--model";
  }
  // A file served at /{name} and kept in the origin's snapshot too; its plan record.
  engine::ModelSourcePlanFile file(const std::string& name, std::uint64_t size,
                                   std::vector<engine::ModelSourceRef> sources) {
    write_pattern_file(dir / "www" / name, size);
    const fs::path snap = origin_root / "hub" / "models--org--model" / "snapshots" / kPlanRevision;
    fs::create_directories(snap);
    fs::copy_file(dir / "www" / name, snap / name, fs::copy_options::overwrite_existing);
    return {name,
            size,
            {engine::ModelFileIntegrity::Algorithm::Sha256, sha256sum_of(dir / "www" / name)},
            std::move(sources)};
  }
  engine::ModelSourceRef upstream(const std::string& name) {
    return {Kind::Upstream, {}, {}, {}, server.url("/" + name)};
  }
  std::expected<std::string, health::CommandError> stage() {
    return test::run(stage_source_plan(in), 4);
  }
  fs::path snapshot() const { return in.repo_dir / "snapshots" / kPlanRevision; }
};

// A staging that has written part of its reservation holds only the rest: a second staging
// on the same filesystem whose bytes fit beside the first is admitted, where counting the
// landed bytes twice (in the reservation and as used space) would refuse it. On a tmpfs of
// known size in a mount namespace of a child process, so that no other writer on the disk
// moves the free space meanwhile; 0 when admitted, 1 when refused, 77 when no tmpfs could be
// mounted, 2 when the accounting was wrong.
int stage_twice_on_a_small_filesystem(const fs::path& dir) {
  constexpr std::uint64_t kMiB = 1024 * 1024;
  if (::unshare(CLONE_NEWNS) != 0) return 77;
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return 77;
  if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=256m") != 0) return 77;
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return 2;
  const auto free = core::free_space_bytes(dir);
  if (!free) return 2;
  // The first staging leaves 16 MiB beside it, writes 64 MiB; the second needs 8 MiB.
  auto first = core::reserve_disk_space(dir, *free - core::kDiskReserveMargin - 16 * kMiB);
  if (!first) return 2;
  auto reservation = std::make_shared<core::DiskReservation>(std::move(*first));
  const std::uint64_t granted = reservation->remaining();
  cache::TransferProgress::Options po;
  po.files = {{"w.bin", granted}};
  po.on_bytes_written = consume_into(reservation);
  const cache::TransferProgress progress(std::move(po));
  {
    std::ofstream out(dir / "w.bin", std::ios::binary);
    const std::string block(kMiB, 'w');
    for (int i = 0; i < 64; ++i) {
      out.write(block.data(), static_cast<std::streamsize>(block.size()));
      progress.add_received("w.bin", "upstream", block.size());
    }
  }
  if (reservation->remaining() != granted - 64 * kMiB) return 2;
  if (core::reserved_bytes_on(st.st_dev) != granted - 64 * kMiB) return 2;
  const bool admitted = core::reserve_disk_space(dir, 8 * kMiB).has_value();
  reservation.reset();
  if (core::reserved_bytes_on(st.st_dev) != 0) return 2;
  return admitted ? 0 : 1;
}

TEST(SourcePlan, AReservationShrinksAsItsBytesLand) {
  test::TempDir t;
  fs::create_directories(t / "small");
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) ::_exit(stage_twice_on_a_small_filesystem(t / "small"));
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status));
  if (WEXITSTATUS(status) == 77) GTEST_SKIP() << "no tmpfs can be mounted here";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "1: the second staging was refused; 2: wrong accounting";
}

TEST(SourcePlan, RefusesABadPlanBeforeCreatingAnything) {
  struct Case {
    std::string name;
    std::string revision;
    std::vector<std::string> paths;
    std::string digest;
    std::string why;
  };
  const std::string sha(64, 'a');
  const std::vector<Case> cases{
      {"39 characters",
       std::string(39, 'a'),
       {"a.bin"},
       sha,
       "source plan revision must be a 40- or 64-character hexadecimal value"},
      {"41 characters",
       std::string(41, 'a'),
       {"a.bin"},
       sha,
       "source plan revision must be a 40- or 64-character hexadecimal value"},
      {"a g",
       std::string(39, 'a') + "g",
       {"a.bin"},
       sha,
       "source plan revision must be a 40- or 64-character hexadecimal value"},
      {"repeated", kPlanRevision, {"a.bin", "a.bin"}, sha, "source plan repeats file a.bin"},
      {"dot dot",
       kPlanRevision,
       {"x/../a.bin"},
       sha,
       "invalid source plan file path: expected a canonical relative path"},
      {"short sha256",
       kPlanRevision,
       {"a.bin"},
       std::string(40, 'a'),
       "source plan file a.bin has an invalid sha256 digest"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PlanBed b;
    b.in.model.revision = c.revision;
    for (const auto& p : c.paths) {
      b.in.plan.files.push_back({p,
                                 3,
                                 {engine::ModelFileIntegrity::Algorithm::Sha256, c.digest},
                                 {{Kind::Origin, {}, {}, {}, {}}}});
    }
    auto got = b.stage();
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().to_string(),
              "Model \"org/model\" immutable source plan failed: " + c.why);
    EXPECT_FALSE(fs::exists(b.hub));
  }
}

TEST(SourcePlan, FetchesPendingFilesAndPublishesThem) {
  PlanBed b;
  b.in.origin = manifest::SharedOrigin{manifest::SharedOrigin::Path{b.origin_root.string()}};
  b.in.plan.files.push_back(
      b.file("a.bin", 200000, {{Kind::Origin, {}, {}, {}, {}}, b.upstream("a.bin")}));
  b.in.plan.files.push_back(b.file("b.bin", 100000, {b.upstream("b.bin")}));
  auto got = b.stage();
  ASSERT_TRUE(got.has_value()) << got.error().to_string();
  EXPECT_EQ(*got, "origin");
  EXPECT_EQ(b.server.requests("/a.bin"), 0u);
  for (const char* name : {"a.bin", "b.bin"}) {
    EXPECT_EQ(sha256sum_of(b.snapshot() / name), sha256sum_of(b.dir / "www" / name)) << name;
  }

  // Published already: nothing is pending, nothing fetched, and the label is "upstream".
  // Model staging holds the repository's lock file while it runs.
  std::ofstream(cache::repo_lock_path(b.in.repo_dir)).put('\n');
  auto again = b.stage();
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  EXPECT_EQ(*again, "upstream");
  EXPECT_EQ(b.server.requests("/b.bin"), 1u);
}

TEST(SourcePlan, AFailedFileEndsThePlanWithItsCauses) {
  PlanBed b;
  b.in.plan.files.push_back(
      b.file("x.bin", 1000,
             {{Kind::Origin, {}, {}, {}, {}}, {Kind::Peer, b.server.url("/peer"), "g", {}, {}}}));
  auto got = b.stage();
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().to_string(),
            "Model \"org/model\" immutable source plan failed: all assigned sources failed for "
            "x.bin (origin: shared origin is unavailable; peer: source returned HTTP 404)");
  EXPECT_EQ(got.error().domain(), health::ErrorReportKind::ModelTransfer);
}

// The file operations every caller gets, for one test's stagings (each runs and ends its own
// runtime), the plain ones again afterwards.
struct InstalledOps {
  explicit InstalledOps(std::shared_ptr<cache::FsOps> ops) {
    cache::FsOps::install_for_testing(std::move(ops));
  }
  ~InstalledOps() { cache::FsOps::install_for_testing(nullptr); }
};

// Another writer's file of the planned size (zeros, as a writer starting afresh makes it) put
// under a staged name after its digest was checked, just before its publication: the staging
// fails, and those bytes never reach the snapshot. Whichever way the digest was taken: over a
// file copied from the origin, hashed afterwards, or over the stream as it was written.
TEST(SourcePlan, AStagedFileReplacedAfterItsCheckFailsTheStaging) {
  for (const std::string replaced : {"a.bin", "b.bin"}) {
    SCOPED_TRACE(replaced);
    PlanBed b;
    b.in.origin = manifest::SharedOrigin{manifest::SharedOrigin::Path{b.origin_root.string()}};
    b.in.plan.files.push_back(b.file("a.bin", 200000, {{Kind::Origin, {}, {}, {}, {}}}));
    b.in.plan.files.push_back(b.file("b.bin", 100000, {b.upstream("b.bin")}));
    const std::uint64_t size = replaced == "a.bin" ? 200000 : 100000;
    const fs::path staged =
        b.hub / ".staging-tmp" / "models--org--model" / kPlanRevision / replaced;
    test::write_text(b.dir / "foreign", std::string(size, '\0'));
    auto ops = std::make_shared<test::ReplaceWhenSynced>(staged, b.dir / "foreign");
    std::expected<std::string, health::CommandError> got;
    {
      const InstalledOps installed(ops);
      got = b.stage();
    }
    ASSERT_TRUE(ops->replaced()) << "the publication never synced the staged file";
    ASSERT_FALSE(got.has_value()) << "the other writer's bytes were reported staged";
    EXPECT_EQ(got.error().to_string(),
              "Model \"org/model\" immutable source plan failed: staged file " + replaced +
                  " was replaced before its publication");
    EXPECT_FALSE(fs::exists(b.snapshot() / replaced)) << "the other writer's bytes were placed";
    EXPECT_FALSE(fs::exists(b.in.repo_dir / "refs" / "main"));
  }
}

TEST(SourcePlan, TheLabelIsTheLargestKindWithLaterKindsWinningTies) {
  struct Case {
    SourceTally tally;
    std::string_view label;
  };
  for (const Case& c : std::initializer_list<Case>{{{0, 0, 0}, "upstream"},
                                                   {{5, 5, 0}, "origin"},
                                                   {{5, 0, 5}, "upstream"},
                                                   {{6, 5, 5}, "peer"},
                                                   {{1, 2, 1}, "origin"}}) {
    EXPECT_EQ(c.tally.label(), c.label);
  }
}

}  // namespace
}  // namespace tarn::staging
