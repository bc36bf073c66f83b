// Two nodes staging one revision into the shared origin, which both write: each stages into
// staging directories of its own, so neither resumes, resets or publishes the other's bytes.
// Whichever order and speed, every success leaves the published tree equal to the source; the
// one that finishes second places its own checked copy or trusts the first one's tree once it
// passes the existing-copy check. A node that succeeds leaves none of its staging directories
// there, and the published tree keeps a final record, also when the second writer fails. A
// restarted node resumes its own partial file there, never another writer's.
#include <gtest/gtest.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <future>
#include <map>
#include <mutex>

#include "cache/claim.hpp"
#include "cache/ownership.hpp"
#include "cache/roots.hpp"
#include "cache/writer_names.hpp"
#include "staging/download_support.hpp"
#include "staging/operation.hpp"
#include "staging/plan.hpp"
#include "staging/shared_origin.hpp"
#include "staging/stage_model.hpp"
#include "staging/stage_node.hpp"
#include "support/eventually.hpp"
#include "support/file_server/file_server.hpp"
#include "support/same_content.hpp"
#include "support/temp_dir.hpp"
#include "support/watched_byte_moves.hpp"

namespace tarn::staging {
namespace shared_writers {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace stage_test;

constexpr std::string_view kFirstNode = "node-1";
constexpr std::string_view kSecondNode = "node-2";

// A one-time gate a held step waits at until the test lets it go (or the bound on a hang).
class Gate {
 public:
  // True for the caller that reached it first; that caller then waits.
  bool enter_once() {
    if (entered_.exchange(true)) return false;
    (void)let_go_.wait_for(kHangBound);
    return true;
  }
  bool entered() const { return entered_.load(); }
  void let_go() {
    if (!let_go_called_.exchange(true)) promise_.set_value();
  }

 private:
  static constexpr auto kHangBound = std::chrono::minutes(5);
  std::atomic<bool> entered_{false};
  std::atomic<bool> let_go_called_{false};
  std::promise<void> promise_;
  std::shared_future<void> let_go_ = promise_.get_future().share();
};

// The plan's test hook for as long as the test runs.
struct FileFetchedHook {
  explicit FileFetchedHook(std::function<void(const fs::path&, const std::string&)> f) {
    set_plan_file_fetched_hook_for_testing(std::move(f));
  }
  ~FileFetchedHook() { set_plan_file_fetched_hook_for_testing({}); }
};

// The parent of every writer's per-file staging directory of the repository.
fs::path per_file_staging(const StgNode& node) {
  return node.origin / "hub" / ".staging-tmp" / "models--org--m";
}

// What every end of a staging into the shared origin must satisfy: a success leaves the
// published snapshot equal to the source, file by file; a failure names the refused name, or
// the check that failed on what it added beside the other node's folder.
void expect_sound_end(const Staged& staged, const fs::path& repo,
                      const std::map<std::string, fs::path>& source_files) {
  if (!staged) {
    const std::string text = staged.error().to_string();
    EXPECT_TRUE(text.find(cache::kNotOwnedText) != std::string::npos ||
                text.find("failed manifest verification after staging") != std::string::npos)
        << text;
    return;
  }
  EXPECT_EQ(cache::read_repo_revision(repo), kStgRevision);
  for (const auto& [rel, source] : source_files) {
    const fs::path published = repo / "snapshots" / kStgRevision / rel;
    EXPECT_TRUE(test::same_content(published, source))
        << rel << " differs from the source in a tree reported staged";
    EXPECT_EQ(download_support::sha256sum_of(published), download_support::sha256sum_of(source))
        << rel;
  }
}

// The staging directories writer `node` has in the shared origin: its per-file ones of any
// revision and its link sibling.
std::vector<fs::path> staging_dirs_of(const StgNode& node, std::string_view writer) {
  const std::string suffix = std::string(cache::kWriterNameSeparator) + std::string(writer);
  std::vector<fs::path> found;
  const auto look_in = [&](const fs::path& dir, bool siblings) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
      const std::string name = it->path().filename().string();
      if (siblings && !name.starts_with("models--org--m.staging-tmp")) continue;
      if (name.ends_with(suffix)) found.push_back(it->path());
    }
  };
  look_in(per_file_staging(node), false);
  look_in(node.origin / "hub", true);
  return found;
}

// The record beside a published tree is a final one, never a claim's.
void expect_final_record(const fs::path& repo) {
  ASSERT_TRUE(cache::has_repo_lock(repo));
  const std::string record = test::read_text(cache::repo_lock_path(repo));
  EXPECT_FALSE(cache::is_unfinished_claim_record(record)) << record;
}

// The weights hash's open of each file named `name` waits at the gate, the first one only.
struct OpenHeld {
  OpenHeld(Gate& gate, std::string name) {
    cache::set_weight_open_hook_for_testing([&gate, name](const fs::path& p) {
      if (p.filename() == name) (void)gate.enter_once();
    });
  }
  ~OpenHeld() { cache::set_weight_open_hook_for_testing({}); }
};

// A plan of two files: a large one, fetched in ranged parts, and a small one, from `prefix`
// on the server.
struct PlanSources {
  test::TempDir www;
  std::map<std::string, fs::path> files;
  explicit PlanSources(std::uint64_t large = (65u << 20) + 12345,
                       std::uint64_t small = (1u << 20) + 7) {
    download_support::write_pattern_file(www / "w1.bin", large);
    download_support::write_pattern_file(www / "w2.bin", small);
    fs::create_directories(www / "slow");
    for (const char* name : {"w1.bin", "w2.bin"}) {
      fs::create_hard_link(www / name, www / "slow" / name);
      files[name] = www / name;
    }
  }
  engine::ModelSourcePlan plan(const test::FileServer& server, const std::string& prefix) const {
    engine::ModelSourcePlan p;
    for (const auto& [rel, path] : files) {
      p.files.push_back(
          {rel,
           static_cast<std::uint64_t>(fs::file_size(path)),
           {engine::ModelFileIntegrity::Algorithm::Sha256, download_support::sha256sum_of(path)},
           {{engine::ModelSourceRef::Kind::Upstream, {}, {}, {}, server.url(prefix + "/" + rel)}}});
    }
    return p;
  }
};

// Two nodes stage one revision without a weights manifest (so nothing but the fetch checks
// the bytes), the first fast, the second slow. The first's large file is complete when the
// second is sent (or both are sent at once); the first publishes only once the second is
// fetching that file. Both end sound, and the first places its own bytes.
TEST(SharedOriginWriters, TwoPlanStagingsOfOneRevisionEachPublishOnlyCheckedBytes) {
  struct Case {
    std::string_view name;
    bool second_sent_at_once;
  };
  for (const Case& c : {Case{"second sent once the first's large file is complete", false},
                        Case{"both sent at once", true}}) {
    SCOPED_TRACE(c.name);
    StgNode node;
    node.with_origin();
    PlanSources sources;
    test::FileServer server(sources.www.path());
    // The second node's source: a few seconds for the large file.
    server.script("/slow/w1.bin", {.chunk_size = 256 * 1024, .pause_between_chunks = 50ms});
    server.script("/slow/w2.bin", {.chunk_size = 256 * 1024, .pause_between_chunks = 50ms});
    engine::ModelRef r = node.model(true, false);
    r.revision = kStgRevision;
    Gate first_large_file;
    const FileFetchedHook hook([&](const fs::path&, const std::string& rel) {
      if (rel == "w1.bin") (void)first_large_file.enter_once();
    });
    rt::Runtime runtime(4, 8);
    auto first =
        spawn_shared_staging(runtime, node.context(), kFirstNode, r, sources.plan(server, ""));
    std::optional<rt::Task<Staged>> second;
    if (c.second_sent_at_once) {
      second = spawn_shared_staging(runtime, node.context(), kSecondNode, r,
                                    sources.plan(server, "/slow"));
    }
    ASSERT_TRUE(test::eventually([&] { return first_large_file.entered(); }, 120s))
        << "the first staging never fetched its large file";
    if (!second) {
      second = spawn_shared_staging(runtime, node.context(), kSecondNode, r,
                                    sources.plan(server, "/slow"));
    }
    ASSERT_TRUE(test::eventually([&] { return server.requests("/slow/w1.bin") > 0; }, 120s))
        << "the second staging never began the large file";
    first_large_file.let_go();

    const Staged a = joined(runtime, first);
    ASSERT_TRUE(a) << stg_error(a);
    expect_sound_end(a, shared_repo(node), sources.files);
    const Staged b = joined(runtime, *second);
    expect_sound_end(b, shared_repo(node), sources.files);
    expect_final_record(shared_repo(node));
    EXPECT_EQ(staging_dirs_of(node, kFirstNode), std::vector<fs::path>{});
    if (b) {
      EXPECT_EQ(staging_dirs_of(node, kSecondNode), std::vector<fs::path>{});
    }
  }
}

// Two nodes stage one revision by plan, the second's publication held until the first has
// written refs/main: the second then finds the first's tree under the name, or, in a folder
// both publish into, the first's files in place. Each writer that succeeds leaves none of its
// staging directories; one that fails keeps its own checked files for its resume, and the
// published tree keeps a final record.
TEST(SharedOriginWriters, AWriterThatSucceedsLeavesNoStagingDirectoryOfItsOwn) {
  struct Case {
    std::string_view name;
    // A folder of the repository, owned, with one planned file already in place.
    bool folder_before;
    // The second's weights manifest disagrees with the revision's files.
    bool second_fails;
  };
  for (const Case& c :
       {Case{"the second trusts the first's tree", false, false},
        Case{"the second's manifest fails on the first's tree", false, true},
        Case{"both publish into a folder that holds one planned file", true, false}}) {
    SCOPED_TRACE(c.name);
    StgNode node;
    node.with_origin();
    PlanSources sources((2u << 20) + 3, 4099);
    test::FileServer server(sources.www.path());
    const fs::path repo = shared_repo(node);
    engine::ModelRef r = node.model(true, false);
    r.revision = kStgRevision;
    engine::ModelRef second_model = r;
    if (c.second_fails) {
      second_model.manifest =
          cache::to_json(stg_manifest_of_files({{"w1.bin", "1"}, {"w2.bin", "2"}}));
    }
    if (c.folder_before) {
      fs::create_directories(repo / "snapshots" / kStgRevision);
      fs::copy_file(sources.files.at("w2.bin"), repo / "snapshots" / kStgRevision / "w2.bin");
      test::write_text(cache::repo_lock_path(repo),
                       cache::lock_record_json("org/m", std::nullopt, kFirstNode, "upstream"));
    }
    // The first publishes once the second is fetching; the second once refs/main is written.
    const auto second_began = [&] { return server.requests("/slow/w1.bin") > 0; };
    const auto first_published = [&] { return fs::exists(repo / "refs/main"); };
    const FileFetchedHook hook([&](const fs::path& staging_dir, const std::string&) {
      const std::string name = staging_dir.filename().string();
      if (name.ends_with(kFirstNode)) (void)test::eventually(second_began, 120s);
      if (name.ends_with(kSecondNode)) (void)test::eventually(first_published, 120s);
    });
    rt::Runtime runtime(4, 8);
    auto first =
        spawn_shared_staging(runtime, node.context(), kFirstNode, r, sources.plan(server, ""));
    auto second = spawn_shared_staging(runtime, node.context(), kSecondNode, second_model,
                                       sources.plan(server, "/slow"));
    const Staged a = joined(runtime, first);
    const Staged b = joined(runtime, second);
    ASSERT_TRUE(a) << stg_error(a);
    expect_sound_end(a, repo, sources.files);
    EXPECT_EQ(staging_dirs_of(node, kFirstNode), std::vector<fs::path>{});
    if (c.second_fails) {
      ASSERT_FALSE(b) << "a manifest that disagrees trusted the tree";
      expect_sound_end(b, repo, sources.files);
      const fs::path own = per_file_staging(node) / (kStgRevision + ".writer-node-2");
      for (const auto& [rel, source] : sources.files)
        EXPECT_TRUE(test::same_content(own / rel, source)) << rel << " is not kept to resume";
    } else {
      ASSERT_TRUE(b) << stg_error(b);
      expect_sound_end(b, repo, sources.files);
      EXPECT_EQ(staging_dirs_of(node, kSecondNode), std::vector<fs::path>{});
    }
    expect_final_record(repo);
    EXPECT_TRUE(fs::is_directory(per_file_staging(node))) << "the writers' shared parent went";
  }
}

// Byte copies only (as between two filesystems), and the first byte move of blob "1" read
// from under each node's cache disk waits at that node's gate.
// The path of the file an open descriptor names, as the kernel tells it.
std::string path_of_open(int fd) {
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : std::string();
}

// The context of a second node: the same origin, and `disk` as the cache disk of its own.
StageContext second_node_context(StgNode& node, const fs::path& disk) {
  manifest::Manifest second = node.m;
  second.cache_disks.back().host_path = disk.string();
  const fs::path second_manifest = node.tmp / "etc/manifest-b.json";
  EXPECT_TRUE(manifest::write_manifest(second, second_manifest));
  StageContext context = node.context();
  context.manifest_path = second_manifest;
  return context;
}

class HeldByteCopies {
 public:
  explicit HeldByteCopies(const std::vector<fs::path>& disks) : gates_(disks.size()) {
    // As the kernel names the open files.
    for (const fs::path& d : disks) disks_.push_back(fs::canonical(d));
  }
  Gate& gate(std::size_t node) { return gates_[node]; }
  std::shared_ptr<cache::FsOps> ops() {
    return std::make_shared<test::WatchedByteMoves>([this](int in) { hold(in); }, true);
  }

 private:
  void hold(int in) {
    const std::string from = path_of_open(in);
    if (!from.ends_with("/blobs/1")) return;
    for (std::size_t i = 0; i < disks_.size(); ++i) {
      if (from.starts_with(disks_[i].string() + "/")) (void)gates_[i].enter_once();
    }
  }

  std::vector<fs::path> disks_;
  std::deque<Gate> gates_;
};

// Two nodes link one model from their own read-only cache disks into the shared origin by
// byte copies. The first is held in its second file, the second is sent and held there too;
// then the first goes on and publishes, then the second, whose weights manifest may name a
// file the model lacks: its check before placing then fails it, and the first's tree keeps
// the first's final record.
TEST(SharedOriginWriters, TwoLinkStagingsOfOneModelEachPlaceOnlyTheirOwnTree) {
  struct Case {
    std::string_view name;
    bool second_fails;
  };
  for (const Case& c : {Case{"both manifests agree with the model", false},
                        Case{"the second's manifest names a file the model lacks", true}}) {
    SCOPED_TRACE(c.name);
    StgNode node;
    node.with_origin();
    node.with_extra_disk();
    const std::vector<std::pair<std::string, std::string>> files = {
        {"a.bin", std::string(3u << 20, 'a')},
        {"b.bin", std::string((3u << 20) + 5, 'b')},
        {"c.bin", std::string((2u << 20) + 9, 'c')}};
    const fs::path extra_b = node.tmp / "extra-b";
    const fs::path repo_a = hubf::make_repo(node.extra / "hub", "org/m", kStgRevision, files);
    hubf::make_repo(extra_b / "hub", "org/m", kStgRevision, files);
    const StageContext second_context = second_node_context(node, extra_b);
    engine::ModelRef r = node.model(false, false);
    r.manifest = cache::to_json(stg_manifest_of_files(files));
    engine::ModelRef second_model = r;
    if (c.second_fails) {
      auto more = files;
      more.emplace_back("d.bin", "d");
      second_model.manifest = cache::to_json(stg_manifest_of_files(more));
    }
    std::map<std::string, fs::path> source_files;
    for (const auto& [rel, content] : files)
      source_files[rel] = repo_a / "snapshots" / kStgRevision / rel;

    auto ops = std::make_shared<HeldByteCopies>(std::vector<fs::path>{node.extra, extra_b});
    const InstalledFsOps installed(ops->ops());
    std::string first_record;
    {
      rt::Runtime runtime(4, 8);
      const std::unique_ptr<HeldByteCopies, void (*)(HeldByteCopies*)> let_go_at_end(
          ops.get(), [](HeldByteCopies* h) {
            h->gate(0).let_go();
            h->gate(1).let_go();
          });
      auto first = spawn_shared_staging(runtime, node.context(), kFirstNode, r, std::nullopt);
      ASSERT_TRUE(test::eventually([&] { return ops->gate(0).entered(); }, 120s));
      auto other =
          spawn_shared_staging(runtime, second_context, kSecondNode, second_model, std::nullopt);
      ASSERT_TRUE(test::eventually([&] { return ops->gate(1).entered(); }, 120s));

      ops->gate(0).let_go();
      const Staged a = joined(runtime, first);
      ASSERT_TRUE(a) << stg_error(a);
      expect_sound_end(a, shared_repo(node), source_files);
      first_record = test::read_text(cache::repo_lock_path(shared_repo(node)));
      ops->gate(1).let_go();
      const Staged b = joined(runtime, other);
      EXPECT_EQ(b.has_value(), !c.second_fails) << stg_error(b);
      if (c.second_fails) {
        EXPECT_NE(stg_error(b).find("failed manifest verification after staging: missing file "
                                    "\"d.bin\""),
                  std::string::npos)
            << stg_error(b);
      } else {
        expect_sound_end(b, shared_repo(node), source_files);
      }
    }
    expect_final_record(shared_repo(node));
    if (c.second_fails) {
      EXPECT_EQ(test::read_text(cache::repo_lock_path(shared_repo(node))), first_record)
          << "the failed writer's claim took the published tree's record";
    }
    // Neither node's staging sibling is left behind.
    for (const auto& e : fs::directory_iterator(node.origin / "hub")) {
      EXPECT_FALSE(cache::is_staging_dir_name(e.path().filename().string())) << e.path();
    }
  }
}

// A node whose staging finds the revision complete and verified in the shared origin takes
// away what it staged of that revision before (its per-file directory and its link sibling,
// left by an earlier staging that failed), and leaves every other writer's and its own of
// other revisions. During a handover its other generation stages under the same names: then
// it takes nothing.
TEST(SharedOriginWriters, ASuccessAtTheExistingCopyCheckTakesOnlyThisWritersLeftovers) {
  struct Case {
    std::string_view name;
    bool plan;
    cache::OtherGeneration other;
  };
  for (const Case& c :
       {Case{"with a plan", true, cache::OtherGeneration::None},
        Case{"without a plan", false, cache::OtherGeneration::None},
        Case{"during a handover, in the replacement", true, cache::OtherGeneration::Previous},
        Case{"during a handover, in the old generation", true,
             cache::OtherGeneration::Replacement}}) {
    SCOPED_TRACE(c.name);
    StgNode node;
    node.with_origin();
    const fs::path repo = node.repo_in(node.origin);
    const std::string record =
        cache::lock_record_json("org/m", kStgRevision, kSecondNode, "upstream");
    test::write_text(cache::repo_lock_path(repo), record);
    const std::string part = kStgWeights.substr(0, 1000);
    const fs::path own = per_file_staging(node) / (kStgRevision + ".writer-node-1");
    const fs::path others = per_file_staging(node) / (kStgRevision + ".writer-node-2");
    const fs::path own_other_revision =
        per_file_staging(node) / (hubf::revision_of(8) + ".writer-node-1");
    for (const fs::path& dir : {own, others, own_other_revision})
      test::write_text(dir / "w.safetensors", part);
    // A sibling with its identity file: one the entry's look keeps.
    const fs::path own_sibling = node.origin / "hub" / "models--org--m.staging-tmp.writer-node-1";
    test::write_text(own_sibling / cache::kStagingIdentityFile, kStgRevision);
    test::write_text(own_sibling / "refs/main", kStgRevision);
    engine::ModelRef r = node.model(true);
    r.revision = kStgRevision;
    std::optional<engine::ModelSourcePlan> plan;
    if (c.plan) {
      plan = stg_one_file_plan(
          repo / "snapshots" / kStgRevision / "w.safetensors",
          {engine::ModelSourceRef::Kind::Upstream, {}, {}, {}, "http://127.0.0.1:9/unused"});
    }
    {
      OtherGenerationStages handover(c.other);
      auto staged = node.stage(r, plan, nullptr, std::nullopt, false, TargetStorage::Shared);
      ASSERT_TRUE(staged) << stg_error(staged);
    }
    const bool alone = c.other == cache::OtherGeneration::None;
    EXPECT_EQ(fs::exists(own), !alone);
    EXPECT_EQ(fs::exists(own_sibling), !alone);
    EXPECT_EQ(test::read_text(others / "w.safetensors"), part) << "another writer's went";
    EXPECT_EQ(test::read_text(own_other_revision / "w.safetensors"), part)
        << "another revision's went";
    EXPECT_EQ(test::read_text(repo / "snapshots" / kStgRevision / "w.safetensors"), kStgWeights);
    EXPECT_EQ(test::read_text(cache::repo_lock_path(repo)), record);
  }
}

// Another node's tree in the shared origin, which this node's staging examines at its
// existing-copy check, where one read of the published file fails (EIO, as a soft mount or a
// failing disk gives) or its stat does (ESTALE): the staging fails with that error, and the
// tree, its refs/main and the other node's record stay as they were. Nothing is fetched in
// their place, whether the plan's source answers or not.
TEST(SharedOriginWriters, AReadErrorAtTheExistingCopyCheckLeavesAnotherNodesTreeAlone) {
  struct Case {
    std::string_view name;
    cache::WeightsRead where;
    int error;
    bool source_up;
  };
  for (const Case& c :
       {Case{"a read fails, the source answers", cache::WeightsRead::Block, EIO, true},
        Case{"a read fails, the source is down", cache::WeightsRead::Block, EIO, false},
        Case{"a stat fails, the source answers", cache::WeightsRead::Stat, ESTALE, true},
        Case{"a stat fails, the source is down", cache::WeightsRead::Stat, ESTALE, false}}) {
    SCOPED_TRACE(c.name);
    StgNode node;
    node.with_origin();
    const fs::path repo = node.repo_in(node.origin);
    const std::string theirs =
        cache::lock_record_json("org/m", kStgRevision, kSecondNode, "upstream");
    test::write_text(cache::repo_lock_path(repo), theirs);
    const fs::path source =
        node.repo_in(node.tmp / "source") / "snapshots" / kStgRevision / "w.safetensors";
    test::FileServer server(source.parent_path());
    engine::ModelRef r = node.model(true);
    r.revision = kStgRevision;
    const auto plan = stg_one_file_plan(
        source, {engine::ModelSourceRef::Kind::Upstream,
                 {},
                 {},
                 {},
                 c.source_up ? server.url("/w.safetensors") : "http://127.0.0.1:9/w.safetensors"});
    const auto before = tree_print(repo);

    const OneReadFails fails("w.safetensors", c.where, c.error);
    auto staged = node.stage(r, plan, nullptr, std::nullopt, false, TargetStorage::Shared);
    EXPECT_TRUE(fails.fired());
    EXPECT_FALSE(staged) << "a check that could not read the tree passed";
    if (!staged) {
      EXPECT_EQ(staged.error().to_string(),
                fmt::format("Model \"org/m\" failed manifest verification: {}",
                            fails.text(repo / "snapshots" / kStgRevision / "w.safetensors")));
      EXPECT_EQ(staged.error().domain(), health::ErrorReportKind::StorageDisk);
    }
    EXPECT_EQ(tree_print(repo), before);
    EXPECT_EQ(test::read_text(repo / "refs/main"), kStgRevision + "\n");
    EXPECT_EQ(test::read_text(cache::repo_lock_path(repo)), theirs);
    EXPECT_EQ(server.requests("/w.safetensors"), 0u);
  }
}

// Another node's repository in the shared origin holds two revisions; this node links the
// model from its own cache disk, and one read at its existing-copy check fails: both revisions
// keep every file as it was.
TEST(SharedOriginWriters, AReadErrorAtTheExistingCopyCheckKeepsEveryRevisionOfTheRepository) {
  StgNode node;
  node.with_origin();
  node.with_extra_disk();
  const fs::path repo = node.repo_in(node.origin);
  const std::string older = hubf::revision_of(8);
  test::write_text(repo / "blobs/older", "the weights of an older revision");
  fs::create_directories(repo / "snapshots" / older);
  fs::create_symlink("../../blobs/older", repo / "snapshots" / older / "w.safetensors");
  const std::string theirs =
      cache::lock_record_json("org/m", kStgRevision, kSecondNode, "upstream");
  test::write_text(cache::repo_lock_path(repo), theirs);
  node.repo_in(node.extra);
  const auto before = tree_print(repo);

  const OneReadFails fails("w.safetensors", cache::WeightsRead::Block, EIO);
  auto staged =
      node.stage(node.model(), std::nullopt, nullptr, std::nullopt, false, TargetStorage::Shared);
  ASSERT_FALSE(staged) << "a check that could not read the tree passed";
  EXPECT_EQ(staged.error().to_string(),
            fmt::format("Model \"org/m\" failed manifest verification: {}",
                        fails.text(repo / "snapshots" / kStgRevision / "w.safetensors")));
  EXPECT_EQ(tree_print(repo), before);
  EXPECT_EQ(test::read_text(cache::repo_lock_path(repo)), theirs);
  // Nothing of the link is left beside it either.
  for (const auto& e : fs::directory_iterator(node.origin / "hub")) {
    EXPECT_FALSE(cache::is_staging_dir_name(e.path().filename().string())) << e.path();
  }
}

// The first node publishes a revision and begins its own check of it, which takes long on a
// large model. Meanwhile the second node checks the same tree, trusts it, writes its final
// record and answers success. The first node's check then fails, by a read error or by its
// own manifest, which disagrees with the files: the tree the second node answered for stays
// whole, with the second node's record. The same holds where the first node published the
// revision into a folder that stood before.
TEST(SharedOriginWriters, AFailedCheckNeverTakesATreeAnotherNodeTrustedMeanwhile) {
  struct Case {
    std::string_view name;
    // The first node's manifest disagrees with the files; else one of its reads fails.
    bool first_manifest_disagrees;
    // A folder of the repository stands before, with another revision and a final record.
    bool folder_before;
  };
  for (const Case& c :
       {Case{"a read fails in the first node's check", false, false},
        Case{"the first node's manifest disagrees", true, false},
        Case{"a read fails, in a folder that stood before", false, true},
        Case{"the first node's manifest disagrees, in a folder that stood before", true, true}}) {
    SCOPED_TRACE(c.name);
    StgNode node;
    node.with_origin();
    PlanSources sources((2u << 20) + 3, 4099);
    test::FileServer server(sources.www.path());
    const fs::path repo = shared_repo(node);
    std::string older_record;
    if (c.folder_before) {
      hubf::make_repo(node.origin / "hub", "org/m", hubf::revision_of(8),
                      {{"old.bin", "older weights"}});
      older_record = cache::lock_record_json("org/m", hubf::revision_of(8), "node-3", "upstream");
      test::write_text(cache::repo_lock_path(repo), older_record);
    }
    std::vector<std::pair<std::string, std::string>> contents;
    std::vector<std::pair<std::string, std::string>> other_bytes;
    for (const auto& [rel, path] : sources.files) {
      contents.emplace_back(rel, test::read_text(path));
      other_bytes.emplace_back(rel, std::string(fs::file_size(path), 'x'));
    }
    engine::ModelRef second_model = node.model(true, false);
    second_model.revision = kStgRevision;
    second_model.manifest = cache::to_json(stg_manifest_of_files(contents));
    engine::ModelRef first_model = second_model;
    if (c.first_manifest_disagrees)
      first_model.manifest = cache::to_json(stg_manifest_of_files(other_bytes));

    // The first hash of w1.bin is the first node's check of its own publication.
    Gate first_check;
    const OpenHeld held(first_check, "w1.bin");
    OneReadFails fails("w1.bin", cache::WeightsRead::Block, EIO, false);
    rt::Runtime runtime(4, 8);
    const std::unique_ptr<Gate, void (*)(Gate*)> let_go_at_end(&first_check,
                                                               [](Gate* g) { g->let_go(); });
    auto first = spawn_shared_staging(runtime, node.context(), kFirstNode, first_model,
                                      sources.plan(server, ""));
    ASSERT_TRUE(test::eventually([&] { return first_check.entered(); }, 120s))
        << "the first node never checked its publication";
    auto second = spawn_shared_staging(runtime, node.context(), kSecondNode, second_model,
                                       sources.plan(server, ""));
    const Staged b = joined(runtime, second);
    ASSERT_TRUE(b) << stg_error(b);
    expect_sound_end(b, repo, sources.files);
    const std::string second_record = test::read_text(cache::repo_lock_path(repo));
    if (!c.folder_before) {
      expect_final_record(repo);
      EXPECT_NE(second_record.find(kSecondNode), std::string::npos) << second_record;
    }
    const auto trusted = tree_print(repo);

    if (!c.first_manifest_disagrees) fails.arm();
    first_check.let_go();
    const Staged a = joined(runtime, first);
    const std::string failed_check = "Model \"org/m\" failed manifest verification after staging: ";
    const fs::path w1 = repo / "snapshots" / kStgRevision / "w1.bin";
    EXPECT_EQ(stg_error(a),
              failed_check + (c.first_manifest_disagrees
                                  ? "file \"w1.bin\" content does not match its sha256"
                                  : fails.text(w1)));
    EXPECT_EQ(tree_print(repo), trusted) << "the tree the second node answered for changed";
    expect_sound_end(b, repo, sources.files);
    EXPECT_EQ(test::read_text(cache::repo_lock_path(repo)), second_record);
    EXPECT_EQ(cache::read_repo_revision(repo), kStgRevision);
  }
}

// Each removal of `target` waits at the gate, the first one only.
class RemovalHeld final : public cache::FsOps {
 public:
  RemovalHeld(Gate& gate, fs::path target) : gate_(gate), target_(std::move(target)) {}
  std::expected<void, core::IoError> remove_entry(const fs::path& root,
                                                  const fs::path& target) override {
    if (target == target_) (void)gate_.enter_once();
    return FsOps::remove_entry(root, target);
  }

 private:
  Gate& gate_;
  const fs::path target_;
};

// R stands in the shared origin under another node's final record with a wrong file of the
// right size, and two nodes are sent R by plan. The first node's existing-copy check of R
// fails; it is held there (at a removal of R, or at its first fetch) while the second node
// stages R, checks it and answers staged. What the second node answered for stays in place
// while the first goes on, and both end staged on the manifest's bytes.
TEST(SharedOriginWriters, AFailedCopyFoundInPlaceStaysForTheNodeThatAnswersOnItMeanwhile) {
  StgNode node;
  node.with_origin();
  PlanSources sources((2u << 20) + 3, 4099);
  test::FileServer server(sources.www.path());
  const fs::path repo = shared_repo(node);
  std::vector<std::pair<std::string, std::string>> contents;
  hubf::Files found;
  for (const auto& [rel, path] : sources.files) {
    contents.emplace_back(rel, test::read_text(path));
    found.emplace_back(
        rel, rel == "w1.bin" ? std::string(fs::file_size(path), 'x') : test::read_text(path));
  }
  hubf::make_repo(node.origin / "hub", "org/m", kStgRevision, found);
  test::write_text(cache::repo_lock_path(repo),
                   cache::lock_record_json("org/m", kStgRevision, "node-3", "upstream"));
  engine::ModelRef model = node.model(true, false);
  model.revision = kStgRevision;
  model.manifest = cache::to_json(stg_manifest_of_files(contents));

  Gate removal;
  Gate first_fetch;
  const InstalledFsOps installed(
      std::make_shared<RemovalHeld>(removal, repo / "snapshots" / kStgRevision));
  const FileFetchedHook hook([&](const fs::path& staging, const std::string&) {
    if (staging.string().ends_with(kFirstNode)) (void)first_fetch.enter_once();
  });
  Staged first_answer;
  {
    rt::Runtime runtime(4, 8);
    const auto let_go_all = [](Gate* g) { g->let_go(); };
    using LetGo = std::unique_ptr<Gate, decltype(let_go_all)>;
    const LetGo a(&removal, let_go_all);
    const LetGo b(&first_fetch, let_go_all);
    auto first =
        spawn_shared_staging(runtime, node.context(), kFirstNode, model, sources.plan(server, ""));
    ASSERT_TRUE(test::eventually([&] { return removal.entered() || first_fetch.entered(); }, 120s))
        << "the first node never went on from its check of R";
    auto second =
        spawn_shared_staging(runtime, node.context(), kSecondNode, model, sources.plan(server, ""));
    const Staged answered = joined(runtime, second);
    ASSERT_TRUE(answered) << stg_error(answered);
    expect_sound_end(answered, repo, sources.files);
    const auto trusted = tree_print(repo / "snapshots" / kStgRevision);
    removal.let_go();
    ASSERT_TRUE(test::eventually([&] { return first_fetch.entered(); }, 120s))
        << "the first node never fetched";
    EXPECT_EQ(tree_print(repo / "snapshots" / kStgRevision), trusted)
        << "the revision the second node answered for changed";
    expect_sound_end(answered, repo, sources.files);
    first_fetch.let_go();
    first_answer = joined(runtime, first);
  }
  ASSERT_TRUE(first_answer) << stg_error(first_answer);
  expect_sound_end(first_answer, repo, sources.files);
  expect_final_record(repo);
}

// A staging whose operation is cancelled trusts no other writer's tree, not even one that
// passes its check (here, without a weights manifest, any complete tree would).
TEST(SharedOriginWriters, ACancelledStagingTrustsNoOtherTree) {
  StgNode node;
  node.with_origin();
  const fs::path source_repo = node.repo_in(node.tmp / "source");
  const fs::path source = source_repo / "snapshots" / kStgRevision / "w.safetensors";
  test::FileServer server(source.parent_path());
  engine::ModelRef r = node.model(true, false);
  r.revision = kStgRevision;
  const auto plan = stg_one_file_plan(
      source, {engine::ModelSourceRef::Kind::Upstream, {}, {}, {}, server.url("/w.safetensors")});
  auto op = StageOperation::make(ModelTarget{"org/m", TargetStorage::Shared}, {}, {});
  const std::string theirs =
      cache::lock_record_json("org/m", kStgRevision, kSecondNode, "upstream");
  // Once the file is fetched another node publishes the revision, and the operator cancels.
  const FileFetchedHook hook([&](const fs::path&, const std::string&) {
    node.repo_in(node.origin);
    test::write_text(cache::repo_lock_path(shared_repo(node)), theirs);
    op->cancel();
  });
  auto staged = node.stage(r, plan, op, "op1", false, TargetStorage::Shared);
  EXPECT_FALSE(staged) << "a cancelled staging answered success";
  EXPECT_EQ(test::read_text(cache::repo_lock_path(shared_repo(node))), theirs);
  EXPECT_TRUE(cache::has_current_snapshot(shared_repo(node)));
}

// A node's own partial file in the shared origin is resumed from where it stopped; another
// writer's partial file of the same revision is neither resumed nor touched.
TEST(SharedOriginWriters, ARestartedNodeResumesItsOwnPartialFileOnly) {
  StgNode node;
  node.with_origin();
  const fs::path origin_repo = node.repo_in(node.origin / "src");
  const fs::path source = origin_repo / "snapshots" / kStgRevision / "w.safetensors";
  test::FileServer server(source.parent_path());
  const fs::path per_file = node.origin / "hub" / ".staging-tmp" / "models--org--m";
  const std::string own_part = kStgWeights.substr(0, 2000);
  const std::string other_part(3000, 'z');
  test::write_text(per_file / (kStgRevision + ".writer-node-1") / "w.safetensors", own_part);
  test::write_text(per_file / (kStgRevision + ".writer-node-2") / "w.safetensors", other_part);
  engine::ModelRef r = node.model(true, false);
  r.revision = kStgRevision;
  const auto plan = stg_one_file_plan(
      source, {engine::ModelSourceRef::Kind::Upstream, {}, {}, {}, server.url("/w.safetensors")});

  auto staged = node.stage(r, plan, nullptr, std::nullopt, false, TargetStorage::Shared);
  ASSERT_TRUE(staged) << stg_error(staged);
  EXPECT_EQ(server.ranges_seen("/w.safetensors"), std::vector<std::string>{"bytes=2000-"});
  EXPECT_TRUE(
      test::same_content(shared_repo(node) / "snapshots" / kStgRevision / "w.safetensors", source));
  EXPECT_EQ(test::read_text(per_file / (kStgRevision + ".writer-node-2") / "w.safetensors"),
            other_part);
  expect_final_record(shared_repo(node));
}

// The publications of two revisions into one folder, each held where the test says: the
// second node's of revision A after its first file (renamed or linked into place) and again before
// its refs/main, the first node's of revision B once its refs/main names B.
class HeldPublications final : public cache::FsOps {
 public:
  HeldPublications(fs::path repo, std::string a, std::string b)
      : repo_(std::move(repo)), a_(std::move(a)), b_(std::move(b)) {}
  int rename(const fs::path& from, const fs::path& to) override {
    if (to == repo_ / "refs" / "main") {
      const std::string text = test::read_text(from);
      if (text == a_) (void)a_before_ref.enter_once();
      const int r = FsOps::rename(from, to);
      if (text == b_) (void)b_ref_written.enter_once();
      return r;
    }
    const int r = FsOps::rename(from, to);
    if (to.parent_path() == repo_ / "snapshots" / a_) (void)a_first_file.enter_once();
    return r;
  }
  // A file placed where nothing stands.
  int link(const fs::path& from, const fs::path& to) override {
    const int r = FsOps::link(from, to);
    if (to.parent_path() == repo_ / "snapshots" / a_) (void)a_first_file.enter_once();
    return r;
  }
  Gate a_first_file;
  Gate a_before_ref;
  Gate b_ref_written;

 private:
  fs::path repo_;
  std::string a_;
  std::string b_;
};

// The second node publishes revision A into a folder of its own claim, held after its first
// file. Meanwhile the first node adds revision B beside it, by a plan whose bytes the weights
// manifest disagrees with; B's refs/main is written, then the second node places its other
// file and comes to its own refs/main before the first node checks B. The first node checks B
// (not whatever refs/main names), fails, and takes back only the refs/main its own rename put
// there: B's files passed the plan's digest and stay, the second node's files stay, its
// refs/main goes in, and its staging succeeds.
TEST(SharedOriginWriters, AFailedRevisionBesideAnotherWritersPublicationTakesBackOnlyItsOwn) {
  StgNode node;
  node.with_origin();
  const fs::path repo = shared_repo(node);
  const std::string a = kStgRevision;
  const std::string b = hubf::revision_of(9);
  test::TempDir www;
  const std::vector<std::pair<std::string, std::string>> contents = {
      {"w1.bin", std::string(4099, 'a')}, {"w2.bin", std::string(3001, 'c')}};
  for (const auto& [rel, text] : contents) {
    test::write_text(www / "a" / rel, text);
    test::write_text(www / "b" / rel, std::string(text.size(), 'x'));
  }
  test::FileServer server(www.path());
  const auto plan_of = [&](const std::string& dir) {
    engine::ModelSourcePlan p;
    for (const auto& [rel, text] : contents) {
      const fs::path f = www / dir / rel;
      p.files.push_back(
          {rel,
           text.size(),
           {engine::ModelFileIntegrity::Algorithm::Sha256, download_support::sha256sum_of(f)},
           {{engine::ModelSourceRef::Kind::Upstream,
             {},
             {},
             {},
             server.url("/" + dir + "/" + rel)}}});
    }
    return p;
  };
  engine::ModelRef model_a = node.model(true, false);
  model_a.manifest = cache::to_json(stg_manifest_of_files(contents));
  model_a.revision = a;
  engine::ModelRef model_b = model_a;
  model_b.revision = b;

  auto ops = std::make_shared<HeldPublications>(repo, a, b);
  const InstalledFsOps installed(ops);
  const auto let_all_go = [](HeldPublications* o) {
    o->a_first_file.let_go();
    o->a_before_ref.let_go();
    o->b_ref_written.let_go();
  };
  {
    rt::Runtime runtime(4, 8);
    const std::unique_ptr<HeldPublications, decltype(let_all_go)> at_end(ops.get(), let_all_go);
    auto second = spawn_shared_staging(runtime, node.context(), kSecondNode, model_a, plan_of("a"));
    ASSERT_TRUE(test::eventually([&] { return ops->a_first_file.entered(); }, 120s))
        << "the second node never published its first file";
    auto first = spawn_shared_staging(runtime, node.context(), kFirstNode, model_b, plan_of("b"));
    ASSERT_TRUE(test::eventually([&] { return ops->b_ref_written.entered(); }, 120s))
        << "the first node never wrote its refs/main";
    ops->a_first_file.let_go();
    ASSERT_TRUE(test::eventually([&] { return ops->a_before_ref.entered(); }, 120s))
        << "the second node never came to its refs/main";
    ops->b_ref_written.let_go();
    const Staged first_end = joined(runtime, first);
    ASSERT_FALSE(first_end) << "B passed a manifest that disagrees with it";
    EXPECT_NE(stg_error(first_end).find("failed manifest verification after staging"),
              std::string::npos)
        << stg_error(first_end);
    for (const auto& [rel, text] : contents) {
      EXPECT_EQ(test::read_text(repo / "snapshots" / b / rel), std::string(text.size(), 'x'))
          << rel << " of B, checked against the plan's digest, was taken back";
    }
    EXPECT_NE(cache::read_repo_revision(repo), b) << "B's refs/main stayed";
    for (const auto& [rel, text] : contents)
      EXPECT_EQ(test::read_text(repo / "snapshots" / a / rel), text) << rel << " of A went";
    ops->a_before_ref.let_go();
    const Staged second_end = joined(runtime, second);
    ASSERT_TRUE(second_end) << stg_error(second_end);
  }
  EXPECT_EQ(cache::read_repo_revision(repo), a);
  for (const auto& [rel, text] : contents)
    EXPECT_EQ(test::read_text(repo / "snapshots" / a / rel), text) << rel;
  expect_final_record(repo);
}

// The first node's publication, held at one step until the test lets it go, where it then fails
// with EIO without acting: the rename of its refs/main, or the placement of its weights file.
class FirstPublicationFails final : public cache::FsOps {
 public:
  FirstPublicationFails(fs::path repo, bool at_ref) : repo_(std::move(repo)), at_ref_(at_ref) {}
  int rename(const fs::path& from, const fs::path& to) override {
    if (at_ref_ && to == repo_ / "refs" / "main" && !failed_.exchange(true)) {
      (void)held.enter_once();
      return EIO;
    }
    return FsOps::rename(from, to);
  }
  int link(const fs::path& from, const fs::path& to) override {
    if (!at_ref_ && to.filename() == "w.bin" &&
        from.string().find(std::string(kFirstNode)) != std::string::npos) {
      (void)held.enter_once();
      return EIO;
    }
    return FsOps::link(from, to);
  }
  Gate held;

 private:
  const fs::path repo_;
  const bool at_ref_;
  std::atomic<bool> failed_{false};
};

// Two nodes sent one revision by plan at once. The first places what it fetched and is held at
// a failing step: its refs/main (whose write fails without acting), or its weights file after
// its config. Meanwhile the second keeps the first's files where they stand at the plan's
// size, places what is missing and answers staged; the first's failure then lands after that
// answer, or while the second checks. Every file of the second's answer stands with the plan's
// bytes once both have answered, and refs/main names the revision: what the first placed was
// checked against the plan's digest, and the refs/main that stands is not the file it wrote.
TEST(SharedOriginWriters, AFailingPublicationLeavesEveryFileOfAnotherNodesAnswer) {
  struct Case {
    std::string_view name;
    bool at_ref;
    bool manifest;
    bool while_checked;
  };
  for (const Case& c : {Case{"at refs/main, without a manifest", true, false, false},
                        Case{"at the weights file, with a manifest", false, true, false},
                        Case{"at the weights file, while the second checks", false, true, true}}) {
    SCOPED_TRACE(c.name);
    StgNode node;
    node.with_origin();
    const fs::path repo = shared_repo(node);
    test::TempDir www;
    const std::vector<std::pair<std::string, std::string>> contents = {
        {"config.json", R"({"model_type":"test"})"}, {"w.bin", std::string(8191, 'w')}};
    engine::ModelSourcePlan plan;
    test::FileServer server(www.path());
    for (const auto& [rel, text] : contents) {
      test::write_text(www / rel, text);
      plan.files.push_back(
          {rel,
           text.size(),
           {engine::ModelFileIntegrity::Algorithm::Sha256,
            download_support::sha256sum_of(www / rel)},
           {{engine::ModelSourceRef::Kind::Upstream, {}, {}, {}, server.url("/" + rel)}}});
    }
    engine::ModelRef model = node.model(true, false);
    model.revision = kStgRevision;
    if (c.manifest) model.manifest = cache::to_json(stg_manifest_of_files({contents[1]}));

    auto ops = std::make_shared<FirstPublicationFails>(repo, c.at_ref);
    const InstalledFsOps installed(ops);
    Gate second_checks;
    const OpenHeld check_held(second_checks, c.while_checked ? "w.bin" : "none");
    {
      rt::Runtime runtime(4, 8);
      const auto let_all_go = [&second_checks](FirstPublicationFails* o) {
        o->held.let_go();
        second_checks.let_go();
      };
      const std::unique_ptr<FirstPublicationFails, decltype(let_all_go)> at_end(ops.get(),
                                                                                let_all_go);
      auto first = spawn_shared_staging(runtime, node.context(), kFirstNode, model, plan);
      ASSERT_TRUE(test::eventually([&] { return ops->held.entered(); }, 120s))
          << "the first node never came to its failing step";
      auto second = spawn_shared_staging(runtime, node.context(), kSecondNode, model, plan);
      Staged first_end;
      Staged second_end;
      if (c.while_checked) {
        ASSERT_TRUE(test::eventually([&] { return second_checks.entered(); }, 120s))
            << "the second node never checked";
        ops->held.let_go();
        first_end = joined(runtime, first);
        second_checks.let_go();
        second_end = joined(runtime, second);
      } else {
        second_end = joined(runtime, second);
        ops->held.let_go();
        first_end = joined(runtime, first);
      }
      ASSERT_TRUE(second_end) << stg_error(second_end);
      ASSERT_FALSE(first_end) << "the failed step passed";
    }
    EXPECT_EQ(cache::read_repo_revision(repo), kStgRevision) << "refs/main of the answer went";
    for (const auto& [rel, text] : contents) {
      const fs::path answered = repo / "snapshots" / kStgRevision / rel;
      if (!fs::exists(answered)) {
        ADD_FAILURE() << rel << " of the second node's answer went";
        continue;
      }
      EXPECT_EQ(test::read_text(answered), text) << rel;
    }
  }
}

// A node without a cache disk of its own: the same origin, another manifest.
fs::path manifest_without_cache_disk(const StgNode& node) {
  manifest::Manifest m = node.m;
  m.cache_disks.pop_back();
  const fs::path path = node.tmp / "etc/manifest-no-disk.json";
  EXPECT_TRUE(manifest::write_manifest(m, path));
  return path;
}

// A plan of kStgRevision's one file, with the given bytes, from a server of its own.
struct ServedRevision {
  test::TempDir www;
  test::FileServer server;
  engine::ModelRef model;
  engine::ModelSourcePlan plan;
  ServedRevision(const StgNode& node, const std::string& revision, const std::string& bytes)
      : server((test::write_text(www / "w.safetensors", bytes), www.path())),
        model(node.model(true)) {
    model.revision = revision;
    plan = stg_one_file_plan(
        www / "w.safetensors",
        {engine::ModelSourceRef::Kind::Upstream, {}, {}, {}, server.url("/w.safetensors")});
  }
};

// The link copy of a referenced cache disk waits at the gate at its first hard link.
class HeldLink final : public cache::FsOps {
 public:
  int link_at(int from_dir, const char* name, int to_dir) override {
    (void)gate.enter_once();
    return FsOps::link_at(from_dir, name, to_dir);
  }
  Gate gate;
};

// The first node links revision R beside another node's folder, with the weights manifest,
// from its cache disk, whose one file is rotten (bytes of the right size) or cut short (half its
// size), and is held in its link. R stands in the folder already (as snapshot links to good
// blobs, with no refs/main) or not at all. The second node meanwhile stages R by plan (placing
// and checking it, or checking the links found in place) and answers staged; or no second node
// stages it. The first goes on: its check before placing fails it, clearly, and it places
// nothing: every entry of R keeps what stood or what the second node placed, with the
// manifest's bytes.
TEST(SharedOriginWriters, ALinkBesideNeverPlacesOverAnotherWritersCheckedFiles) {
  struct Case {
    std::string_view name;
    std::string copy;  // the first node's bytes of the one file
    bool r_as_links;   // R stands as snapshot links to good blobs
    bool second;       // the second node stages R meanwhile
  };
  const std::string rotten(kStgWeights.size(), 'v');
  const std::string cut = kStgWeights.substr(0, kStgWeights.size() / 2);
  const std::vector<Case> cases = {
      {"rotten bytes, while another node places R", rotten, false, true},
      {"a copy cut short, while another node places R", cut, false, true},
      {"rotten bytes, R as links, while another node trusts them", rotten, true, true},
      {"rotten bytes, R as links, alone", rotten, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    StgNode node;
    node.with_origin();
    node.with_extra_disk();
    node.repo_in(node.extra, c.copy);
    const std::string older = hubf::revision_of(8);
    const fs::path repo =
        hubf::make_repo(node.origin / "hub", "org/m", older, {{"w.safetensors", "older weights"}});
    // No refs/main: nothing whole stands for the first node's look at a copy in place.
    fs::remove(repo / "refs/main");
    if (c.r_as_links) {
      test::write_text(repo / "blobs/good", kStgWeights);
      fs::create_directories(repo / "snapshots" / kStgRevision);
      fs::create_symlink("../../blobs/good", repo / "snapshots" / kStgRevision / "w.safetensors");
    }
    test::write_text(cache::repo_lock_path(repo),
                     cache::lock_record_json("org/m", older, "node-3", "upstream"));
    const ServedRevision served(node, kStgRevision, kStgWeights);
    StageContext second_context = node.context();
    second_context.manifest_path = manifest_without_cache_disk(node);
    const fs::path snapshot = repo / "snapshots" / kStgRevision;

    auto ops = std::make_shared<HeldLink>();
    const InstalledFsOps installed(ops);
    std::map<std::string, std::string> standing = tree_print(snapshot);
    {
      rt::Runtime runtime(4, 8);
      const std::unique_ptr<HeldLink, void (*)(HeldLink*)> let_go_at_end(
          ops.get(), [](HeldLink* h) { h->gate.let_go(); });
      auto first =
          spawn_shared_staging(runtime, node.context(), kFirstNode, served.model, std::nullopt);
      ASSERT_TRUE(test::eventually([&] { return ops->gate.entered(); }, 120s))
          << "the first node never linked";
      if (c.second) {
        auto second =
            spawn_shared_staging(runtime, second_context, kSecondNode, served.model, served.plan);
        const Staged b = joined(runtime, second);
        ASSERT_TRUE(b) << stg_error(b);
        standing = tree_print(snapshot);
      }
      ops->gate.let_go();
      const Staged a = joined(runtime, first);
      ASSERT_FALSE(a) << "the first node answered staged on its own bad copy";
      EXPECT_NE(stg_error(a).find("failed manifest verification after staging: file "
                                  "\"w.safetensors\""),
                std::string::npos)
          << stg_error(a);
    }
    EXPECT_EQ(tree_print(snapshot), standing) << "the link placed something";
    EXPECT_EQ(test::read_text(snapshot / "w.safetensors"), kStgWeights);
    EXPECT_EQ(fs::is_symlink(snapshot / "w.safetensors"), c.r_as_links);
    if (c.second) {
      EXPECT_EQ(cache::read_repo_revision(repo), kStgRevision);
    } else {
      EXPECT_FALSE(fs::exists(repo / "refs/main"));
    }
  }
}

// Another node's folder holds revision R whole but for `config.json`, which the weights
// manifest does not name: it stands at half the plan's size, as a regular file or as a link to
// a blob of the folder. A plan of R with the manifest answers staged with the plan's bytes of
// `config.json` in place (the blob the link named keeps its bytes), and a second plan, from
// another node, finds R complete and changes nothing.
TEST(SharedOriginWriters, APlanWithAManifestReplacesAFileItDoesNotNameOfAnotherSize) {
  const std::string config = R"({"architectures":["M"],"hidden_size":64})";
  const std::string cut = config.substr(0, config.size() / 2);
  // Another node reads the link out of the repository as whatever its own path holds.
  const std::string elsewhere(config.size(), 'x');
  enum class Stands { File, LinkToBlob, LinkOutAtItsSize };
  for (const Stands stands : {Stands::File, Stands::LinkToBlob, Stands::LinkOutAtItsSize}) {
    SCOPED_TRACE(stands == Stands::File ? "a regular file of another size"
                 : stands == Stands::LinkToBlob
                     ? "a link to a blob of another size"
                     : "a link out of the repository at the plan's size");
    StgNode node;
    node.with_origin();
    const fs::path repo = hubf::make_repo(node.origin / "hub", "org/m", kStgRevision,
                                          {{"w.safetensors", kStgWeights}, {"config.json", cut}});
    test::write_text(cache::repo_lock_path(repo),
                     cache::lock_record_json("org/m", kStgRevision, "node-3", "upstream"));
    const fs::path standing = repo / "snapshots" / kStgRevision / "config.json";
    test::TempDir outside;
    const fs::path out_file = outside / "config.json";
    if (stands == Stands::File) {
      fs::remove(standing);
      test::write_text(standing, cut);
    } else if (stands == Stands::LinkOutAtItsSize) {
      test::write_text(out_file, elsewhere);
      fs::remove(standing);
      fs::create_symlink(out_file, standing);
    }
    test::TempDir www;
    test::write_text(www / "w.safetensors", kStgWeights);
    test::write_text(www / "config.json", config);
    const test::FileServer server(www.path());
    engine::ModelSourcePlan plan;
    for (const std::string name : {"w.safetensors", "config.json"}) {
      const fs::path file = www / name;
      plan.files.push_back(
          {name,
           static_cast<std::uint64_t>(fs::file_size(file)),
           {engine::ModelFileIntegrity::Algorithm::Sha256, download_support::sha256sum_of(file)},
           {{engine::ModelSourceRef::Kind::Upstream, {}, {}, {}, server.url("/" + name)}}});
    }
    engine::ModelRef r = node.model(true);
    r.revision = kStgRevision;

    auto first = node.stage(r, plan, nullptr, std::nullopt, false, TargetStorage::Shared);
    ASSERT_TRUE(first) << stg_error(first);
    EXPECT_EQ(test::read_text(standing), config);
    EXPECT_FALSE(fs::is_symlink(standing));
    if (stands == Stands::LinkToBlob) {
      EXPECT_EQ(test::read_text(repo / "blobs" / "1"), cut);
    }
    if (stands == Stands::LinkOutAtItsSize) {
      EXPECT_EQ(test::read_text(out_file), elsewhere) << "the plan wrote through the link";
    }
    EXPECT_EQ(cache::read_repo_revision(repo), kStgRevision);

    const auto placed = tree_print(repo);
    node.ctx.worker_id = std::string(kSecondNode);
    auto second = node.stage(r, plan, nullptr, std::nullopt, false, TargetStorage::Shared);
    ASSERT_TRUE(second) << stg_error(second);
    EXPECT_EQ(tree_print(repo), placed) << "the second plan changed the folder";
    EXPECT_EQ(test::read_text(standing), config);
  }
}

// A cache disk whose copy of the model has its `blobs` folder as a link to a folder elsewhere
// (a user's folder): a link of it into the shared origin, where the model has no folder yet or
// stands under another node's record, fails before anything is placed, naming `blobs`; nothing
// comes into the origin and the folder the link names keeps every file.
TEST(SharedOriginWriters, NoLinkToAFolderOutsideTheCopyEntersTheOrigin) {
  for (const bool beside : {false, true}) {
    SCOPED_TRACE(beside ? "beside another node's folder" : "into a new folder");
    StgNode node;
    node.with_origin();
    node.with_extra_disk();
    const fs::path theirs = node.repo_in(node.extra);
    const fs::path users = node.tmp / "users-folder";
    fs::rename(theirs / "blobs", users);
    fs::create_symlink(users, theirs / "blobs");
    const auto kept = tree_print(users);
    const fs::path repo = shared_repo(node);
    if (beside) {
      hubf::make_repo(node.origin / "hub", "org/m", hubf::revision_of(8),
                      {{"w.safetensors", "older weights"}});
      fs::remove(repo / "refs/main");
      test::write_text(
          cache::repo_lock_path(repo),
          cache::lock_record_json("org/m", hubf::revision_of(8), "node-3", "upstream"));
    }
    const auto before = tree_print(repo);

    auto staged =
        node.stage(node.model(), std::nullopt, nullptr, std::nullopt, false, TargetStorage::Shared);
    ASSERT_FALSE(staged) << "a link to a folder outside the copy came in";
    EXPECT_NE(stg_error(staged).find("linked entry blobs of the referenced copy"),
              std::string::npos)
        << stg_error(staged);
    EXPECT_EQ(tree_print(repo), before) << "something came into the origin";
    if (!beside) {
      EXPECT_FALSE(fs::exists(repo));
    }
    EXPECT_FALSE(fs::exists(node.origin / "hub" / "models--org--m.staging-tmp.writer-node-1"))
        << "the failed link left its sibling";
    EXPECT_EQ(tree_print(users), kept);
  }
}

// The first node claims the folder and publishes revision B by a plan whose bytes the weights
// manifest disagrees with; it is held at its check's open of B's file. The second node links
// the model (revision R) beside it from its own cache disk and answers staged, its final record
// in place of the claim. The first node's check then fails: refs/main names R, and what the
// claimant placed stays: its file passed the plan's digest, which is not the manifest's, and a
// file checked against a digest is never taken back (which of the two is wrong, the node cannot
// tell; another node may have answered on it).
TEST(SharedOriginWriters, AClaimantThatFailsUnderAnotherNodesRecordLeavesItsCheckedFile) {
  StgNode node;
  node.with_origin();
  node.with_extra_disk();
  node.repo_in(node.extra);
  const std::string b = hubf::revision_of(9);
  const ServedRevision bad(node, b, std::string(kStgWeights.size(), 'x'));
  // The second node has a plan too, so that it links without checking B as a copy found in
  // place; its copy wins over the plan.
  const ServedRevision good(node, kStgRevision, kStgWeights);
  StageContext first_context = node.context();
  first_context.manifest_path = manifest_without_cache_disk(node);
  const fs::path repo = shared_repo(node);
  const fs::path placed = repo / "snapshots" / b / "w.safetensors";

  Gate gate;
  struct OpenOfPlacedHeld {
    OpenOfPlacedHeld(Gate& gate, fs::path placed) {
      cache::set_weight_open_hook_for_testing([&gate, placed](const fs::path& p) {
        if (p == placed) (void)gate.enter_once();
      });
    }
    ~OpenOfPlacedHeld() { cache::set_weight_open_hook_for_testing({}); }
  } const held(gate, placed);
  {
    rt::Runtime runtime(4, 8);
    const std::unique_ptr<Gate, void (*)(Gate*)> let_go_at_end(&gate, [](Gate* g) { g->let_go(); });
    auto first = spawn_shared_staging(runtime, first_context, kFirstNode, bad.model, bad.plan);
    ASSERT_TRUE(test::eventually([&] { return gate.entered(); }, 120s))
        << "the claimant never checked its revision";
    auto second = spawn_shared_staging(runtime, node.context(), kSecondNode, good.model, good.plan);
    const Staged linked = joined(runtime, second);
    ASSERT_TRUE(linked) << stg_error(linked);
    EXPECT_EQ(good.server.requests("/w.safetensors"), 0u) << "the plan was taken over the link";
    gate.let_go();
    const Staged claimed = joined(runtime, first);
    ASSERT_FALSE(claimed) << "B passed a manifest that disagrees with it";
    EXPECT_NE(stg_error(claimed).find("failed manifest verification after staging"),
              std::string::npos)
        << stg_error(claimed);
  }
  EXPECT_EQ(cache::read_repo_revision(repo), kStgRevision);
  EXPECT_EQ(test::read_text(placed), std::string(kStgWeights.size(), 'x'))
      << "the claimant's checked file was taken back";
  EXPECT_EQ(download_support::sha256sum_of(repo / "snapshots" / kStgRevision / "w.safetensors"),
            stg_manifest_of(kStgWeights).files[0].sha256);
  expect_final_record(repo);
}

// The making of the repository folder by one staging, and the first placement of the other
// node's files, each held until the test lets it go.
class FolderAndPlacementHeld final : public cache::FsOps {
 public:
  FolderAndPlacementHeld(Gate& folder, fs::path repo, Gate& placement, std::string placer)
      : folder_(folder),
        repo_(std::move(repo)),
        placement_(placement),
        placer_(std::move(placer)) {}
  int make_directory(const fs::path& p) override {
    if (p == repo_) (void)folder_.enter_once();
    return FsOps::make_directory(p);
  }
  int link(const fs::path& from, const fs::path& to) override {
    if (from.string().find(placer_) != std::string::npos) (void)placement_.enter_once();
    return FsOps::link(from, to);
  }

 private:
  Gate& folder_;
  const fs::path repo_;
  Gate& placement_;
  const std::string placer_;
};

// Two nodes sent one model at once, each by plan into an empty origin: the one whose claim
// loses the folder's making to the other's claim (held at its mkdir while the other makes the
// folder, and let go before the other places a file) adds its revision beside, as a writer
// that found the folder would, and both answer staged with the plan's bytes in place under a
// final record.
TEST(SharedOriginWriters, APlanThatLosesTheFolderToAnotherNodesClaimAddsBeside) {
  StgNode node;
  node.with_origin();
  PlanSources sources(200 * 1024 + 3, 4096 + 5);
  test::FileServer server(sources.www.path());
  engine::ModelRef r = node.model(true, false);
  r.revision = kStgRevision;
  const fs::path repo = shared_repo(node);
  Gate first_fetch;
  Gate second_fetch;
  Gate first_folder;
  Gate second_placement;
  const FileFetchedHook hook([&](const fs::path& staging, const std::string&) {
    const std::string dir = staging.string();
    if (dir.ends_with(kFirstNode)) (void)first_fetch.enter_once();
    if (dir.ends_with(kSecondNode)) (void)second_fetch.enter_once();
  });
  const InstalledFsOps installed(std::make_shared<FolderAndPlacementHeld>(
      first_folder, repo, second_placement, std::string(kSecondNode)));
  const auto record_names = [&](std::string_view writer) {
    const auto text = cache::read_repo_record(repo);
    return text && cache::record_node_id(*text) == writer;
  };
  Staged first_answer;
  Staged second_answer;
  {
    rt::Runtime runtime(4, 8);
    const auto let_go_all = [](Gate* g) { g->let_go(); };
    using LetGo = std::unique_ptr<Gate, decltype(let_go_all)>;
    const LetGo a(&first_fetch, let_go_all);
    const LetGo b(&second_fetch, let_go_all);
    const LetGo c(&first_folder, let_go_all);
    const LetGo d(&second_placement, let_go_all);
    auto first =
        spawn_shared_staging(runtime, node.context(), kFirstNode, r, sources.plan(server, ""));
    ASSERT_TRUE(test::eventually([&] { return first_fetch.entered(); }, 120s))
        << "the first staging never fetched a file";
    // The second node's claim goes in over the first's, and the first then finds it as it
    // makes the folder.
    auto second =
        spawn_shared_staging(runtime, node.context(), kSecondNode, r, sources.plan(server, ""));
    ASSERT_TRUE(test::eventually([&] { return second_fetch.entered(); }, 120s))
        << "the second staging never fetched a file";
    ASSERT_TRUE(record_names(kSecondNode));
    first_fetch.let_go();
    ASSERT_TRUE(test::eventually([&] { return first_folder.entered(); }, 120s))
        << "the first staging never made the folder";
    second_fetch.let_go();
    ASSERT_TRUE(test::eventually([&] { return second_placement.entered(); }, 120s))
        << "the second staging never placed a file";
    ASSERT_TRUE(fs::is_directory(repo)) << "the second staging placed without a folder";
    // The folder is the second node's, and none of its files is in place yet.
    first_folder.let_go();
    first_answer = joined(runtime, first);
    second_placement.let_go();
    second_answer = joined(runtime, second);
  }
  ASSERT_TRUE(first_answer) << "the plan that lost the folder's making: "
                            << stg_error(first_answer);
  ASSERT_TRUE(second_answer) << stg_error(second_answer);
  expect_sound_end(first_answer, repo, sources.files);
  expect_final_record(repo);
  EXPECT_EQ(staging_dirs_of(node, kFirstNode), std::vector<fs::path>{});
  EXPECT_EQ(staging_dirs_of(node, kSecondNode), std::vector<fs::path>{});
}

// The first node's copy of the model held at its first byte copy, and the second node's tree
// held where it first moves to take the repository's name (the record it writes for it, or the
// tree itself), each until the test lets it go.
class ReplacementHeld final : public test::WatchedByteMoves {
 public:
  ReplacementHeld(const fs::path& first_disk, Gate& first_copy, fs::path repo, Gate& placement)
      : test::WatchedByteMoves(
            [this](int in) {
              const std::string from = path_of_open(in);
              if (from.starts_with(first_disk_ + "/") && from.ends_with("/blobs/1"))
                (void)first_copy_.enter_once();
            },
            true),
        first_disk_(fs::canonical(first_disk).string()),
        first_copy_(first_copy),
        repo_(std::move(repo)),
        placement_(placement) {}
  int link(const fs::path& from, const fs::path& to) override {
    if (to == cache::repo_lock_path(repo_)) {
      const auto record = cache::record_node_id(test::read_text(from));
      if (record == kSecondNode) (void)placement_.enter_once();
    }
    return FsOps::link(from, to);
  }
  int exchange(const fs::path& a, const fs::path& b) override {
    if (b == repo_ && a.filename().string().ends_with(kSecondNode)) (void)placement_.enter_once();
    return FsOps::exchange(a, b);
  }

 private:
  const std::string first_disk_;
  Gate& first_copy_;
  const fs::path repo_;
  Gate& placement_;
};

// Two nodes link one model into a folder of the shared origin that stands without a record
// (an incomplete copy), both having looked at it before either placed anything. Only one may
// replace it: the second's placement is held until the first has answered staged, and the
// first's answered tree then keeps its files and its record, whatever the second's copy holds
// (a rotten one without the weights manifest would put bytes nobody checked under the first's
// answer). The second refuses, or answers on the first's tree, and changes nothing.
TEST(SharedOriginWriters, OnlyOneLinkReplacesAFolderWithoutARecord) {
  struct Case {
    std::string_view name;
    bool second_rotten;
  };
  for (const Case& c : {Case{"the second's copy is good and checked", false},
                        Case{"the second's copy is rotten and unchecked", true}}) {
    SCOPED_TRACE(c.name);
    StgNode node;
    node.with_origin();
    node.with_extra_disk();
    const std::vector<std::pair<std::string, std::string>> files = {
        {"a.bin", std::string(4096 + 3, 'a')}, {"b.bin", std::string(4096 + 5, 'b')}};
    hubf::make_repo(node.extra / "hub", "org/m", kStgRevision, files);
    auto second_files = files;
    if (c.second_rotten) second_files[1].second.assign(second_files[1].second.size(), 'r');
    const fs::path extra_b = node.tmp / "extra-b";
    hubf::make_repo(extra_b / "hub", "org/m", kStgRevision, second_files);
    const StageContext second_context = second_node_context(node, extra_b);
    engine::ModelRef r = node.model(false, false);
    r.manifest = cache::to_json(stg_manifest_of_files(files));
    engine::ModelRef second_model = r;
    if (c.second_rotten) second_model.manifest.reset();
    // The folder without a record: somebody's copy, cut short.
    const fs::path repo = shared_repo(node);
    test::write_text(repo / "snapshots" / kStgRevision / "a.bin", "aaa");

    Gate first_copy;
    Gate placement;
    const InstalledFsOps installed(
        std::make_shared<ReplacementHeld>(node.extra, first_copy, repo, placement));
    std::map<std::string, std::string> answered_tree;
    std::string answered_record;
    {
      rt::Runtime runtime(4, 8);
      const auto let_go_all = [](Gate* g) { g->let_go(); };
      using LetGo = std::unique_ptr<Gate, decltype(let_go_all)>;
      const LetGo a(&first_copy, let_go_all);
      const LetGo b(&placement, let_go_all);
      auto first = spawn_shared_staging(runtime, node.context(), kFirstNode, r, std::nullopt);
      ASSERT_TRUE(test::eventually([&] { return first_copy.entered(); }, 120s))
          << "the first staging never copied a file";
      auto other =
          spawn_shared_staging(runtime, second_context, kSecondNode, second_model, std::nullopt);
      ASSERT_TRUE(test::eventually([&] { return placement.entered(); }, 120s))
          << "the second staging never placed its tree";
      first_copy.let_go();
      const Staged staged = joined(runtime, first);
      ASSERT_TRUE(staged) << stg_error(staged);
      answered_tree = files_with_inodes(repo);
      answered_record = test::read_text(cache::repo_lock_path(repo));
      EXPECT_EQ(cache::record_node_id(answered_record), kFirstNode);
      placement.let_go();
      const Staged then = joined(runtime, other);
      if (!then) {
        EXPECT_NE(stg_error(then).find(cache::kNotOwnedText), std::string::npos) << stg_error(then);
      }
    }
    EXPECT_EQ(files_with_inodes(repo), answered_tree)
        << "the second link replaced the tree the first answered staged on";
    EXPECT_EQ(test::read_text(cache::repo_lock_path(repo)), answered_record);
    for (const auto& [rel, bytes] : files)
      EXPECT_EQ(test::read_text(repo / "snapshots" / kStgRevision / rel), bytes) << rel;
    EXPECT_EQ(staging_dirs_of(node, kFirstNode), std::vector<fs::path>{});
    EXPECT_EQ(staging_dirs_of(node, kSecondNode), std::vector<fs::path>{});
  }
}

// The swap of a tree into the repository's name held once, until the test lets it go.
class ExchangeHeld final : public cache::FsOps {
 public:
  ExchangeHeld(fs::path repo, Gate& gate) : repo_(std::move(repo)), gate_(gate) {}
  int exchange(const fs::path& a, const fs::path& b) override {
    if (b == repo_) (void)gate_.enter_once();
    return FsOps::exchange(a, b);
  }

 private:
  const fs::path repo_;
  Gate& gate_;
};

// A link replaces a folder of the shared origin that stands without a record, and is held
// just as its tree is about to take the name. A plan of another node finds the folder under
// the link's claim record, adds its revision beside, checks it and answers staged. The link's
// tree then takes the name for a moment only: the plan's final record stands in place of the
// link's claim, so the folder the plan answered on is swapped back, and the link refuses (or
// answers on that folder once it checks) with the plan's tree and record as they were.
TEST(SharedOriginWriters, AFolderAnotherNodeAnsweredOnIsSwappedBackUnderALinkThatReplacedIt) {
  StgNode node;
  node.with_origin();
  node.with_extra_disk();
  node.repo_in(node.extra);
  const ServedRevision served(node, kStgRevision, kStgWeights);
  StageContext plan_context = node.context();
  plan_context.manifest_path = manifest_without_cache_disk(node);
  const fs::path repo = shared_repo(node);
  test::write_text(repo / "snapshots" / kStgRevision / "w.safetensors", "cut short");

  Gate exchange;
  const InstalledFsOps installed(std::make_shared<ExchangeHeld>(repo, exchange));
  std::map<std::string, std::string> answered_tree;
  std::string answered_record;
  {
    rt::Runtime runtime(4, 8);
    const std::unique_ptr<Gate, void (*)(Gate*)> let_go_at_end(&exchange,
                                                               [](Gate* g) { g->let_go(); });
    auto link =
        spawn_shared_staging(runtime, node.context(), kFirstNode, node.model(), std::nullopt);
    ASSERT_TRUE(test::eventually([&] { return exchange.entered(); }, 120s))
        << "the link never placed its tree";
    const auto record = cache::read_repo_record(repo);
    ASSERT_TRUE(record && cache::is_unfinished_claim_record(*record, kFirstNode))
        << "the link moves its tree without its claim's record";
    auto plan = spawn_shared_staging(runtime, plan_context, kSecondNode, served.model, served.plan);
    const Staged planned = joined(runtime, plan);
    ASSERT_TRUE(planned) << stg_error(planned);
    answered_tree = files_with_inodes(repo);
    answered_record = test::read_text(cache::repo_lock_path(repo));
    EXPECT_EQ(cache::record_node_id(answered_record), kSecondNode);
    exchange.let_go();
    const Staged linked = joined(runtime, link);
    if (!linked) {
      EXPECT_NE(stg_error(linked).find(cache::kNotOwnedText), std::string::npos)
          << stg_error(linked);
    }
  }
  EXPECT_EQ(files_with_inodes(repo), answered_tree)
      << "the link's tree replaced the folder the plan answered staged on";
  EXPECT_EQ(test::read_text(cache::repo_lock_path(repo)), answered_record);
  EXPECT_EQ(download_support::sha256sum_of(repo / "snapshots" / kStgRevision / "w.safetensors"),
            stg_manifest_of(kStgWeights).files[0].sha256);
  EXPECT_EQ(staging_dirs_of(node, kFirstNode), std::vector<fs::path>{});
  EXPECT_EQ(staging_dirs_of(node, kSecondNode), std::vector<fs::path>{});
}

}  // namespace shared_writers
}  // namespace tarn::staging
