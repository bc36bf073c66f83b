// The import engine on real folders: each road from the probe to the outcome, the models
// event after every outcome, and what cancellation and a changed folder leave behind.
#include "import/engine.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <mutex>

#include "cache/ownership.hpp"
#include "cache/roots.hpp"
#include "import/private_import.hpp"
#include "import/source.hpp"
#include "import/staging.hpp"
#include "manifest/store.hpp"
#include "support/crash_child.hpp"
#include "support/hub_fixture.hpp"
#include "support/runtime_fixture.hpp"

namespace tarn::import {
namespace {

namespace fs = std::filesystem;
namespace hf = cache::hub_fixture;

// Every event by type, with the activity's detail (or "null").
class EngineEvents : public core::EventSink {
 public:
  bool is_closed() const override { return false; }
  // Reduces an event to one line that the tests can compare: the type, then the activity's detail
  // or "null", then the reason if it is a string. A models event with the reason "imported"
  // becomes "worker:models_event imported".
  core::Offer offer_event(std::string_view type, json::Value payload) const override {
    std::lock_guard l(m_);
    std::string what(type);
    if (const auto* a = payload.as_object().if_contains("activity")) {
      what += a->is_null() ? " null" : " " + std::string(a->at("detail").as_string());
    }
    if (const auto* r = payload.as_object().if_contains("reason"); r && r->is_string()) {
      what += " " + std::string(r->as_string());
    }
    seen_.push_back(std::move(what));
    return core::Offer::Queued;
  }
  // Goes through the virtual offer_event, so both ways of offering are recorded and a subclass
  // that overrides only offer_event sees both.
  core::Offer try_offer_event(std::string_view type, json::Value payload) const override {
    return offer_event(type, std::move(payload));
  }
  // Reports success without recording anything, so terminal events never show up in seen().
  rt::Awaitable<bool> send_terminal_event(std::string, json::Value) const override {
    co_return true;
  }
  // Returns a copy made under the lock, which lets callers walk or move from the list while events
  // still arrive.
  std::vector<std::string> seen() const {
    std::lock_guard l(m_);
    return seen_;
  }
  bool saw(std::string_view what) const {
    // seen() takes the mutex itself. Holding it here as well would lock a non-recursive mutex
    // twice on one thread.
    auto s = seen();
    return std::find(s.begin(), s.end(), what) != s.end();
  }

 private:
  // Both fields are mutable because the sink's offering methods are const.
  mutable std::mutex m_;
  mutable std::vector<std::string> seen_;
};

// An empty expected means "carry on"; an error string in its place would be the cancel signal.
const ImportCancelHook kProbeNeverCancels = [] { return std::expected<void, std::string>{}; };

// One node with its primary hub and an event recorder, plus the steps each test repeats: probe a
// folder, build an operation from the response, run it. The response is passed back in as the
// plan's expectation, which is how a test can run against a folder that has since changed or gone.
struct EngineBench {
  hf::ImportNode node;
  std::shared_ptr<EngineEvents> events = std::make_shared<EngineEvents>();
  // Must stay below node, since members are initialised in declaration order and this one reads
  // node's path.
  fs::path hub = cache::hub_dir(node.primary_path());

  EngineBench() {
    // The engine is given the manifest's path and not the object, so the node's manifest has to be
    // on disk before a run.
    auto written = manifest::write_manifest(*node.manifest(), manifest::manifest_path());
    EXPECT_TRUE(written);
  }
  ProbeModelFolderResponse probe(const fs::path& p) const {
    auto a = analyse_import_source(node.manifest(), p.native(), kProbeNeverCancels);
    EXPECT_TRUE(a) << a.error().to_string();
    // After a failed analysis the test goes on with an empty response; the expectation above has
    // already marked it as failed.
    return a ? a->response : ProbeModelFolderResponse{};
  }
  std::shared_ptr<ImportOperation> operation(const fs::path& p, const ProbeModelFolderResponse& r,
                                             ImportMode mode, std::vector<std::string> ids,
                                             std::optional<std::string> slug = std::nullopt) const {
    ImportPlan plan;
    // Every operation carries the same id, which the tests with a registry also pass to
    // run_model_import and look up afterwards.
    plan.operation_id = "op-e";
    plan.path = p.native();
    plan.expected = r;
    plan.selected_unit_ids = std::move(ids);
    plan.mode = mode;
    plan.slug = std::move(slug);
    return std::make_shared<ImportOperation>(std::move(plan));
  }
  // Built anew at each call from the current events pointer, so a test may swap the recorder
  // between runs. The ops field keeps its default unless a test sets it on its own copy.
  ImportEngineContext context() const { return {{"node-1", events}, manifest::manifest_path()}; }
  // Calls the engine directly, without a registry, and hands back its outcome or error.
  std::expected<ImportOutcome, ModelImportError> run(std::shared_ptr<ImportOperation> op) const {
    return test::run(run_import_engine(context(), std::move(op)));
  }
  std::vector<std::string> hub_entries() const {
    std::vector<std::string> out;
    // Lists hidden entries too, so an empty result also rules out leftover staging. The order is
    // whatever the file system gives, and a hub directory that does not exist makes the iterator
    // throw.
    for (const auto& e : fs::directory_iterator(hub)) out.push_back(e.path().filename().string());
    return out;
  }
};

std::vector<std::string> all_units(const ProbeModelFolderResponse& r) {
  std::vector<std::string> ids;
  for (const auto& u : r.units) ids.push_back(u.id);
  return ids;
}

TEST(ImportEngine, ACopiedUnitIsPublishedThenAlreadyPresent) {
  EngineBench b;
  const fs::path folder = b.node.beside("library");
  const std::string rev = hf::revision_of(5);
  hf::make_repo(folder / "hub", "org/tiny", rev,
                {{"config.json", hf::bytes(10)},
                 {"tiny-Q4_0.gguf", hf::bytes(300)},
                 {"tiny-Q8_0.gguf", hf::bytes(600)}});
  const auto probe = b.probe(folder);
  // The first unit is the Q4_0 file with its config: 300 + 10 = 310 bytes in the outcome below.
  // The 600 bytes of the Q8_0 file must not be counted.
  const std::vector<std::string> q4 = {probe.units.at(0).id};
  auto first = b.run(b.operation(folder, probe, ImportMode::Copy, q4));
  ASSERT_TRUE(first) << first.error().to_string();
  // Comparing the whole text pins the field names and their order as well as the values.
  EXPECT_EQ(json::write(to_json(*first)),
            R"({"operationId":"op-e","status":"completed","published":[{"hfRepo":"org/tiny",)"
            R"("revision":")" +
                rev +
                R"(","sizeBytes":310,"outcome":"published"}],"failed":[],)"
                R"("summary":"org/tiny@)" +
                rev + R"( — published"})");
  EXPECT_TRUE(b.events->saw("worker:activity analysing import source"));
  EXPECT_TRUE(b.events->saw("worker:activity copying selected model files"));
  EXPECT_TRUE(b.events->saw("worker:models_event imported"));

  // A copy leaves its source as it was, so the first probe still matches and the same request can
  // be repeated.
  auto again = b.run(b.operation(folder, probe, ImportMode::Copy, q4));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->summary, "org/tiny@" + rev + " — already present");
  EXPECT_EQ(json::write(to_json(*again).at("published").at(0).at("outcome")),
            R"("already_present")");
}

TEST(ImportEngine, TwoPublishedAndOneFailedArePartial) {
  EngineBench b;
  const fs::path folder = b.node.beside("three");
  for (unsigned i : {1u, 2u, 3u}) {
    hf::make_repo(folder / "hub", fmt::format("org/m{}", i), hf::revision_of(i),
                  {{"config.json", hf::bytes(5)}, {"model.safetensors", hf::bytes(20)}});
  }
  // org/m2's destination exists but is not the worker's.
  fs::create_directories(b.hub / "models--org--m2");
  const auto probe = b.probe(folder);
  // One blocked repository does not stop the others: org/m3 is still published after org/m2 is
  // refused, and the result is an outcome and not an error.
  auto r = b.run(b.operation(folder, probe, ImportMode::Link, all_units(probe)));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->status, ImportStatus::Partial);
  // The summary lists what was published before what failed, so org/m3 comes ahead of org/m2.
  EXPECT_EQ(r->summary, "org/m1@" + hf::revision_of(1) + " — published; org/m3@" +
                            hf::revision_of(3) +
                            " — published; org/m2 — failed: refusing to write into a model cache "
                            "not owned by Tarnwell");
}

TEST(ImportEngine, AFolderChangedAfterItsProbeIsRefusedBeforeAnyWrite) {
  EngineBench b;
  const fs::path folder = b.node.beside("changing");
  hf::make_repo(folder / "hub", "org/m", hf::revision_of(1),
                {{"config.json", hf::bytes(5)}, {"model.safetensors", hf::bytes(20)}});
  const auto probe = b.probe(folder);
  // Changes the source between probe and run, so the response in the plan no longer describes the
  // folder.
  hf::add_snapshot_link(folder / "hub/models--org--m", hf::revision_of(1), "extra.json", 0);
  auto r = b.run(b.operation(folder, probe, ImportMode::Copy, all_units(probe)));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "model import source changed since the preflight; probe the folder again");
  // Not even a staging directory may be left, because the refusal comes before the first write.
  EXPECT_TRUE(b.hub_entries().empty());
  EXPECT_FALSE(b.events->saw("worker:models_event imported"));
}

TEST(ImportEngine, AConsumedMoveFindsItsRepositoryPresent) {
  EngineBench b;
  const fs::path repo =
      hf::make_repo(b.node.beside("solo"), "org/solo", hf::revision_of(2),
                    {{"config.json", hf::bytes(5)}, {"w.safetensors", hf::bytes(9)}});
  const auto probe = b.probe(repo);
  auto moved = b.run(b.operation(repo, probe, ImportMode::Move, all_units(probe)));
  ASSERT_TRUE(moved) << moved.error().to_string();
  EXPECT_FALSE(fs::exists(repo));
  // The source is gone, so only the old response can say what was to be moved. The engine has to
  // find org/solo in the hub and must not report a changed folder.
  auto again = b.run(b.operation(repo, probe, ImportMode::Move, all_units(probe)));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(again->status, ImportStatus::Completed);
  EXPECT_EQ(again->summary, "org/solo@" + hf::revision_of(2) + " — already present");
  EXPECT_TRUE(b.events->saw("worker:activity verified previously moved repositories"));
}

TEST(ImportEngine, AnInterruptedTwoRepositoryMoveCompletes) {
  EngineBench b;
  const fs::path folder = b.node.beside("pair");
  for (unsigned i : {1u, 2u}) {
    hf::make_repo(folder / "hub", fmt::format("org/p{}", i), hf::revision_of(i),
                  {{"config.json", hf::bytes(5)}, {"model.safetensors", hf::bytes(20)}});
  }
  // Taken while both repositories are in place. By the time of the second move org/p1 has left the
  // folder, and the plan still names it.
  const auto probe = b.probe(folder);
  // The earlier attempt moved org/p1 only.
  const auto only_p1 = b.probe(folder / "hub/models--org--p1");
  ASSERT_TRUE(b.run(
      b.operation(folder / "hub/models--org--p1", only_p1, ImportMode::Move, all_units(only_p1))));
  // For a move, a repository missing from the source but present in the hub counts as done and not
  // as a change, so only org/p2 is left to move.
  auto r = b.run(b.operation(folder, probe, ImportMode::Move, all_units(probe)));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->summary, "org/p1@" + hf::revision_of(1) + " — already present; org/p2@" +
                            hf::revision_of(2) + " — published");
}

// Adds a raw weights folder that is imported under the slug "my-model" and so lands at
// models--tarn--my-model. Its fields build on each other and on the base's node and hub, so their
// order matters.
struct RawBench : EngineBench {
  fs::path folder = hf::make_raw_folder(
      node.beside("raw") / "My Model",
      {{"config.json", R"({"n_head": 4})"}, {"model.safetensors", hf::bytes(70)}});
  ProbeModelFolderResponse response = probe(folder);
  fs::path dest = hub / "models--tarn--my-model";
  std::shared_ptr<ImportOperation> raw_operation(ImportMode mode,
                                                 std::optional<std::string> root = std::nullopt) {
    // A plan is completed before its operation exists, so this takes the plan of an ordinary
    // operation, adds the root and wraps it again. Without a root the plan carries no proof of
    // what an earlier attempt hashed.
    ImportPlan plan = operation(folder, response, mode, all_units(response), "my-model")->plan();
    plan.expected_root_sha256 = std::move(root);
    return std::make_shared<ImportOperation>(std::move(plan));
  }
  // The private road's blocking steps in a child process, which dies by SIGKILL at the
  // rename `pick` chooses.
  void private_import_killed_at(ImportMode mode, test::KillAtRename::Pick pick, bool after) {
    // The steps below are called without the engine, so the hub directory has to be there before
    // they start.
    fs::create_directories(hub);
    auto op = raw_operation(mode);
    // The child must die by the signal. Each early _exit(2) ends it in another way, so a step that
    // fails before the chosen rename cannot pass for the kill. _exit also runs none of the
    // destructors the child shares with the test.
    ASSERT_NO_FATAL_FAILURE(test::expect_killed_in_child([&] {
      const cache::ActivityReporter reporter{"node-1", "op-e", "model", "tarn/my-model", nullptr};
      auto digest = hash_private_model(folder, *op, reporter);
      if (!digest) ::_exit(2);
      test::KillAtRename ops(pick, after);
      // The staging name comes from the destination and the content's root, so a later engine run
      // over the same content arrives at the same directory.
      auto staged = import_temp_name(dest, digest->root());
      if (!staged) ::_exit(2);
      (void)materialise_private_model(*digest, mode, *op, reporter, dest, "tarn/my-model",
                                      digest->root(), "node-1", *staged, ops);
    }));
  }
};

TEST(ImportEngine, ARawFolderBecomesAPrivateModel) {
  RawBench b;
  auto r = b.run(b.raw_operation(ImportMode::Copy));
  ASSERT_TRUE(r) << r.error().to_string();
  ASSERT_EQ(r->published.size(), 1u);
  const PublishedRepository& p = r->published[0];
  EXPECT_EQ(p.hf_repo, "tarn/my-model");
  // The weights and the 13 characters of config.json make 83 bytes.
  EXPECT_EQ(p.size_bytes, 70u + 13u);
  EXPECT_EQ(test::read_text(b.hub / "models--tarn--my-model/refs/main"), p.revision);
  EXPECT_TRUE(b.events->saw("worker:activity private model content proof ready"));

  // With the root as proof, a move later finds it present and removes the source.
  auto moved = b.run(b.raw_operation(ImportMode::Move, p.revision));
  ASSERT_TRUE(moved) << moved.error().to_string();
  EXPECT_TRUE(moved->published.at(0).already_present);
  // The move publishes nothing new, yet it still takes the source away, since the hub is shown to
  // hold the same content.
  EXPECT_FALSE(fs::exists(b.folder));
}

TEST(ImportEngine, APrivateRootThatDiffersFromItsProofPublishesNothing) {
  RawBench b;
  // Has the length of a real root but not the value that hashing this folder gives.
  const std::string other(64, 'e');
  auto r = b.run(b.raw_operation(ImportMode::Copy, other));
  ASSERT_FALSE(r);
  // A differing root ends the whole import with an error, where a consumed source without proof
  // gives an outcome with the status Failed.
  EXPECT_EQ(r.error().kind(), ModelImportError::Kind::Mismatch);
  EXPECT_TRUE(r.error().to_string().ends_with(", expected persisted proof " + other));
  EXPECT_TRUE(b.hub_entries().empty());
}

TEST(ImportEngine, AConsumedRawMoveWithoutItsProofFails) {
  RawBench b;
  // Stands for a source consumed earlier. Nothing is staged or published, so there is nothing to
  // complete or put back.
  fs::remove_all(b.folder);
  auto r = b.run(b.raw_operation(ImportMode::Move));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->status, ImportStatus::Failed);
  EXPECT_EQ(r->summary,
            "tarn/my-model — failed: source was consumed but the expected rootSha256 proof was not "
            "persisted; verify the destination manually before retrying");
}

// A worker that dies mid-move: the first rename (the folder into its staging directory)
// happens, every later one fails, so neither the publication nor the way back is made.
class StopAfterFirstRename : public cache::FsOps {
 public:
  // The result is an error number, with 0 for success. The counter is read before it is raised, so
  // the first call sees 0 and goes through, and each later one gets EIO.
  int rename(const fs::path& from, const fs::path& to) override {
    return renamed_++ == 0 ? FsOps::rename(from, to) : EIO;
  }

 private:
  // Never reset, so every run that is to be interrupted needs a fresh object.
  int renamed_ = 0;
};

// Every hidden staging entry beside the destinations.
std::vector<std::string> staging_entries(const fs::path& hub) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(hub)) {
    if (e.path().filename().native().starts_with(".")) out.push_back(e.path().filename().string());
  }
  return out;
}

// Both fields are empty until strand() has run, and they are valid only if it met no fatal
// failure.
struct StrandedRawMove : RawBench {
  std::string root;
  fs::path staging;

  // The interrupted move leaves the folder only in its staging directory.
  void strand(bool killed) {
    if (killed) {
      ASSERT_NO_FATAL_FAILURE(move_in_a_child_killed_at_publication());
    } else {
      ImportEngineContext ctx = context();
      ctx.ops = std::make_shared<StopAfterFirstRename>();
      auto r = test::run(run_import_engine(ctx, raw_operation(ImportMode::Move)));
      ASSERT_TRUE(r) << r.error().to_string();
      ASSERT_EQ(r->status, ImportStatus::Failed);
    }
    // The files are now neither in their folder nor at the destination. The staging directory
    // holds the only copy, which is what makes losing it in the tests below serious.
    ASSERT_FALSE(fs::exists(folder));
    ASSERT_FALSE(fs::exists(dest));
    for (const auto& name : staging_entries(hub)) {
      // A record's name ends in ".moved-from", which would end up in the root if it were cut the
      // same way.
      if (name.ends_with(".moved-from")) continue;
      // The name ends in ".tarn-import-" and the root, and a hexadecimal root has no hyphen, so
      // everything after the last hyphen is the root.
      root = name.substr(name.rfind('-') + 1);
    }
    // Also catches the case of no staging directory at all, where root would still be empty.
    ASSERT_EQ(root.size(), 64u);
    staging = hub / (".models--tarn--my-model.tarn-import-" + root);
    ASSERT_EQ(test::read_text(staging / "snapshots" / root / "model.safetensors"), hf::bytes(70));
  }

  // A worker killed outright once the folder has left its place: it dies at the rename that
  // would publish it, with its verification marker written and nothing undone.
  void move_in_a_child_killed_at_publication() {
    // Picks the rename by its target and dies before it happens, so the folder is staged but dest
    // does not exist.
    ASSERT_NO_FATAL_FAILURE(private_import_killed_at(
        ImportMode::Move, [this](auto&, const fs::path& to) { return to == dest; }, false));
  }
};

TEST(ImportEngine, AnInterruptedRawMoveIsCompletedByTheRetryWithItsProof) {
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "stopped after the first rename");
    StrandedRawMove b;
    ASSERT_NO_FATAL_FAILURE(b.strand(killed));
    // The root tells the engine which staged content belongs to this plan; the folder itself can
    // no longer be hashed.
    auto r = b.run(b.raw_operation(ImportMode::Move, b.root));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->summary, "tarn/my-model@" + b.root + " — published");
    EXPECT_EQ(test::read_text(b.dest / "snapshots" / b.root / "model.safetensors"), hf::bytes(70));
    EXPECT_TRUE(cache::has_repo_lock(b.dest));
    // Both the staging directory and the record of the move must go once the model is published.
    EXPECT_TRUE(staging_entries(b.hub).empty());
    EXPECT_FALSE(fs::exists(b.folder));
    // And it stays published.
    auto again = b.run(b.raw_operation(ImportMode::Move, b.root));
    ASSERT_TRUE(again) << again.error().to_string();
    EXPECT_EQ(again->summary, "tarn/my-model@" + b.root + " — already present");
  }
}

// Without the root the staged folder cannot be matched to the plan, so the retry fails but first
// returns the files to where they came from.
TEST(ImportEngine, AnInterruptedRawMoveGoesBackWithoutItsProof) {
  for (bool killed : {false, true}) {
    SCOPED_TRACE(killed ? "killed" : "stopped after the first rename");
    StrandedRawMove b;
    ASSERT_NO_FATAL_FAILURE(b.strand(killed));
    auto r = b.run(b.raw_operation(ImportMode::Move));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(
        r->summary,
        "tarn/my-model — failed: source was consumed but the expected rootSha256 proof was not "
        "persisted; verify the destination manually before retrying");
    // The folder is back as it was, without anything of the import's in it.
    EXPECT_EQ(test::read_text(b.folder / "model.safetensors"), hf::bytes(70));
    EXPECT_EQ(test::read_text(b.folder / "config.json"), R"({"n_head": 4})");
    // The marker was written into the staged files before publication, so it has to be taken out
    // on the way back or the folder would differ from the one probed.
    EXPECT_FALSE(fs::exists(b.folder / cache::kVerificationMarkerName));
    EXPECT_FALSE(fs::exists(b.dest));
    // So the next import runs as on any folder.
    auto moved = b.run(b.raw_operation(ImportMode::Move));
    ASSERT_TRUE(moved) << moved.error().to_string();
    EXPECT_EQ(moved->summary, "tarn/my-model@" + b.root + " — published");
    EXPECT_FALSE(fs::exists(b.folder));
    EXPECT_TRUE(staging_entries(b.hub).empty());
  }
}

TEST(ImportEngine, AnotherImportOfTheSameContentKeepsAStrandedMove) {
  for (ImportMode mode : {ImportMode::Copy, ImportMode::Link}) {
    SCOPED_TRACE(display_name(mode));
    StrandedRawMove b;
    ASSERT_NO_FATAL_FAILURE(b.strand(false));
    // The same files elsewhere hash to the same root, so to the same staging directory.
    const fs::path twin = hf::make_raw_folder(
        b.node.beside("twin") / "My Model",
        {{"config.json", R"({"n_head": 4})"}, {"model.safetensors", hf::bytes(70)}});
    const auto probe = b.probe(twin);
    // Same slug and same content, so this import arrives at the staging directory that holds the
    // stranded folder. It must refuse, because clearing or reusing that directory would destroy
    // the only copy.
    auto r = b.run(b.operation(twin, probe, mode, all_units(probe), "my-model"));
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(r->status, ImportStatus::Failed);
    EXPECT_NE(r->summary.find("holds the folder an interrupted move took from"), std::string::npos)
        << r->summary;
    EXPECT_EQ(test::read_text(b.staging / "snapshots" / b.root / "model.safetensors"),
              hf::bytes(70));
    // The retry of the move still completes it.
    auto moved = b.run(b.raw_operation(ImportMode::Move, b.root));
    ASSERT_TRUE(moved) << moved.error().to_string();
    EXPECT_EQ(moved->summary, "tarn/my-model@" + b.root + " — published");
  }
}

// A move killed between its record and its rename: the folder never left its place, and
// every mode imports it as any folder.
TEST(ImportEngine, AFolderWhoseMoveNeverHappenedImportsInEveryMode) {
  for (ImportMode mode : {ImportMode::Copy, ImportMode::Link, ImportMode::Move}) {
    SCOPED_TRACE(display_name(mode));
    RawBench b;
    // Picks the rename by its source and dies before it, so the record is written and the folder
    // is untouched.
    ASSERT_NO_FATAL_FAILURE(b.private_import_killed_at(
        ImportMode::Move, [&b](const fs::path& from, auto&) { return from == b.folder; }, false));
    ASSERT_EQ(test::read_text(b.folder / "model.safetensors"), hf::bytes(70));
    // Makes sure the leftover record is there; without it the loop would test no more than an
    // ordinary import.
    ASSERT_FALSE(staging_entries(b.hub).empty());
    auto r = b.run(b.raw_operation(mode));
    ASSERT_TRUE(r) << r.error().to_string();
    ASSERT_EQ(r->published.size(), 1u) << r->summary;
    EXPECT_TRUE(cache::has_repo_lock(b.dest));
    // Copy and link leave the folder in place; only a move takes it away.
    EXPECT_EQ(fs::exists(b.folder), mode != ImportMode::Move);
    // Compared with an empty list, and not just tested for emptiness, so that a failure prints the
    // names left behind.
    EXPECT_EQ(staging_entries(b.hub), std::vector<std::string>{});
  }
}

// The record of a raw move whose publication went through goes with its retry.
TEST(ImportEngine, ARawMoveKilledAfterItsPublishingRenameLeavesNoRecord) {
  RawBench b;
  // Here the child dies after the rename has happened: the model is published, but the cleanup
  // that follows never ran.
  ASSERT_NO_FATAL_FAILURE(b.private_import_killed_at(
      ImportMode::Move, [&b](auto&, const fs::path& to) { return to == b.dest; }, true));
  ASSERT_FALSE(fs::exists(b.folder));
  ASSERT_FALSE(staging_entries(b.hub).empty());
  // Read from the published repository, as the child could not hand back its root. If it cannot be
  // read, the empty string makes the comparisons below fail.
  const std::string root = cache::read_repo_revision(b.dest).value_or("");
  // Finds the model present and still has to remove the old record.
  auto r = b.run(b.raw_operation(ImportMode::Move, root));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->summary, "tarn/my-model@" + root + " — already present");
  EXPECT_EQ(staging_entries(b.hub), std::vector<std::string>{});
}

// A private copy killed at its publishing rename has no move record: after its folder is
// gone, a move without proof never puts the copy at the folder's path.
TEST(ImportEngine, ACopyAwaitingPublicationIsNeverPutAtTheFoldersPath) {
  RawBench b;
  // The staging directory is complete and only the publishing rename is missing, so it looks much
  // like a stranded move. What sets it apart is that no record says the folder was taken from this
  // path.
  ASSERT_NO_FATAL_FAILURE(b.private_import_killed_at(
      ImportMode::Copy, [&b](auto&, const fs::path& to) { return to == b.dest; }, false));
  fs::remove_all(b.folder);
  auto r = b.run(b.raw_operation(ImportMode::Move));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->status, ImportStatus::Failed);
  EXPECT_FALSE(fs::exists(b.folder));
  EXPECT_FALSE(fs::exists(b.dest));
}

// A repository whose move stopped after the folder went into its staging directory.
struct StrandedRepositoryMove : EngineBench {
  std::string rev = hf::revision_of(6);
  fs::path repo = hf::make_repo(node.beside("solo"), "org/solo", rev,
                                {{"config.json", hf::bytes(5)}, {"w.safetensors", hf::bytes(9)}});
  ProbeModelFolderResponse response = probe(repo);
  fs::path staging = hub / (".models--org--solo.tarn-import-" + rev);

  // Uses the response saved before the move, so it can be called again once the repository has
  // left its place.
  std::shared_ptr<ImportOperation> move() const {
    return operation(repo, response, ImportMode::Move, all_units(response));
  }
  void strand() const {
    ImportEngineContext ctx = context();
    ctx.ops = std::make_shared<StopAfterFirstRename>();
    auto first = test::run(run_import_engine(ctx, move()));
    ASSERT_TRUE(first) << first.error().to_string();
    ASSERT_EQ(first->status, ImportStatus::Failed);
    ASSERT_FALSE(fs::exists(repo));
    // The whole repository was renamed into staging, so its snapshots directory lies directly
    // inside.
    ASSERT_TRUE(fs::is_directory(staging / "snapshots" / rev));
  }
};

TEST(ImportEngine, AnInterruptedRepositoryMoveIsCompletedByTheRetry) {
  StrandedRepositoryMove b;
  ASSERT_NO_FATAL_FAILURE(b.strand());
  auto r = b.run(b.move());
  ASSERT_TRUE(r) << r.error().to_string();
  // "published" and not "already present": the retry made the last rename itself.
  EXPECT_EQ(r->summary, "org/solo@" + b.rev + " — published");
  EXPECT_EQ(test::read_text(b.hub / "models--org--solo/snapshots" / b.rev / "w.safetensors"),
            hf::bytes(9));
  EXPECT_TRUE(staging_entries(b.hub).empty());
}

TEST(ImportEngine, ARepositoryMoveKilledAfterItsPublishingRenameLeavesNoRecord) {
  StrandedRepositoryMove b;
  const fs::path dest = b.hub / "models--org--solo";
  // The engine as a whole runs in the child, with the killing operations passed in through the
  // context. The assertions after it run in the parent and look only at what is left on disk.
  ASSERT_NO_FATAL_FAILURE(test::expect_killed_in_child([&] {
    ImportEngineContext ctx = b.context();
    ctx.ops = std::make_shared<test::KillAtRename>(
        [dest](auto&, const fs::path& to) { return to == dest; }, true);
    (void)test::run(run_import_engine(ctx, b.move()));
  }));
  ASSERT_FALSE(fs::exists(b.repo));
  ASSERT_TRUE(fs::is_directory(dest / "snapshots" / b.rev));
  // The record outlives the child, and the retry below must remove it although it has nothing left
  // to move.
  ASSERT_FALSE(staging_entries(b.hub).empty());
  auto r = b.run(b.move());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->summary, "org/solo@" + b.rev + " — already present");
  EXPECT_EQ(staging_entries(b.hub), std::vector<std::string>{});
}

TEST(ImportEngine, AStagedRepositoryThatIsNotTheProbedOneGoesBack) {
  StrandedRepositoryMove b;
  ASSERT_NO_FATAL_FAILURE(b.strand());
  // Someone added to the staged repository meanwhile.
  test::write_text(b.staging / "blobs" / "extra", "more");
  auto r = b.run(b.move());
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->status, ImportStatus::Failed);
  EXPECT_NE(r->summary.find("put back at " + b.repo.string()), std::string::npos) << r->summary;
  // The addition goes back with the rest; nothing is thrown away to make the repository match.
  EXPECT_EQ(test::read_text(b.repo / "blobs" / "extra"), "more");
  EXPECT_FALSE(fs::exists(b.hub / "models--org--solo"));
  EXPECT_TRUE(staging_entries(b.hub).empty());
}

TEST(ImportEngine, AConsumedMoveLeavesAnotherImportsCopyStagingAlone) {
  StrandedRepositoryMove b;
  // A copy import of the revision left its resumable staging; the folder itself is gone.
  ASSERT_TRUE(create_import_staging(b.staging, kSelectedFilesIdentity));
  test::write_text(b.staging / "config.json", hf::bytes(3));
  fs::remove_all(b.repo);
  auto r = b.run(b.move());
  ASSERT_TRUE(r) << r.error().to_string();
  // With no move to resume and nothing published, the import fails for this repository and keeps
  // the partial copy for the import that made it.
  EXPECT_EQ(r->summary, "org/solo — failed: destination is absent after the source was consumed");
  EXPECT_EQ(test::read_text(b.staging / "config.json"), hf::bytes(3));
  EXPECT_FALSE(fs::exists(b.repo));
}

TEST(ImportEngine, CancelledWhileWaitingForTheLockEndsWithoutAnOutcome) {
  EngineBench b;
  const fs::path folder = b.node.beside("locked");
  hf::make_repo(folder / "hub", "org/m", hf::revision_of(1),
                {{"config.json", hf::bytes(5)}, {"model.safetensors", hf::bytes(20)}});
  const auto probe = b.probe(folder);
  auto op = b.operation(folder, probe, ImportMode::Copy, all_units(probe));
  auto registry = std::make_shared<ImportOperationRegistry>();
  auto admitted = registry->register_or_join(op->plan());
  ASSERT_TRUE(admitted);
  // The run and the cancel must act on the operation the registry holds, so the one built above
  // serves only to supply the plan.
  op = admitted->operation;
  // The coroutine takes what it needs as parameters, which live in its frame. Captures would
  // belong to the temporary lambda and might be gone when it resumes.
  auto result = test::run(
      [](EngineBench& b, std::shared_ptr<ImportOperation> op,
         std::shared_ptr<ImportOperationRegistry> registry) -> rt::Awaitable<ImportResult> {
        // Takes the lock the import needs for org/m. It is held until the coroutine returns, so
        // the import cannot get it even after the cancel.
        auto lock = cache::model_target_lock(cache::TargetKind::Primary, "org/m");
        auto held = lock->try_lock();
        EXPECT_TRUE(held);
        auto task = rt::spawn(run_model_import("op-e", b.context(), op, registry));
        // Gives the spawned import time to reach the lock before it is cancelled.
        co_await rt::sleep(std::chrono::milliseconds(100));
        op->cancel();
        // Waits while the lock is still held, so the result can come only from the cancel and not
        // from the import going ahead.
        co_return co_await op->wait_result();
      }(b, op, registry));
  ASSERT_FALSE(result);
  EXPECT_EQ(result.error()->to_string(), "Model folder import canceled by the operator");
  EXPECT_TRUE(b.hub_entries().empty());
  EXPECT_FALSE(b.events->saw("worker:models_event imported"));
  // The activity is cleared and the operation leaves the registry even though the import ended
  // with an error.
  EXPECT_TRUE(b.events->saw("worker:activity null"));
  EXPECT_EQ(registry->find("op-e"), nullptr);
}

}  // namespace
}  // namespace tarn::import

namespace tarn::import {
namespace {

// The phases an import reports, from its first to the cleared activity, for each road: the
// events in order with repeated byte updates of one phase counted once.
TEST(ImportEngine, EachRoadReportsItsPhasesInOrder) {
  const std::string analysing = "worker:activity analysing import source";
  const std::string imported = "worker:models_event imported";
  const std::string cleared = "worker:activity null";
  struct Case {
    std::string name;
    ImportMode mode;
    bool raw;       // a raw weights folder (a private model) rather than a hub repository
    bool consumed;  // the source is moved away by an earlier import first
    std::vector<std::string> phases;
  };
  // Copy, link and every private import begin by analysing the source. A hub move begins by
  // reconciling what an earlier move may have left, and a fully consumed one reports a single
  // phase. Private roads add hashing and the proof before any file is placed.
  const std::vector<Case> cases = {
      {"hub copy",
       ImportMode::Copy,
       false,
       false,
       {analysing, "worker:activity copying selected model files", imported, cleared}},
      {"hub link",
       ImportMode::Link,
       false,
       false,
       {analysing, "worker:activity linking selected model files", imported, cleared}},
      {"hub move",
       ImportMode::Move,
       false,
       false,
       {"worker:activity reconciling residual move source",
        "worker:activity moving model repository", imported, cleared}},
      {"consumed hub move",
       ImportMode::Move,
       false,
       true,
       // The inventory already held it: the models event has no change to carry.
       {"worker:activity verified previously moved repositories", cleared}},
      {"private copy",
       ImportMode::Copy,
       true,
       false,
       {analysing, "worker:activity hashing private model files",
        "worker:activity private model content proof ready",
        "worker:activity copying private model files", imported, cleared}},
      {"private link",
       ImportMode::Link,
       true,
       false,
       {analysing, "worker:activity hashing private model files",
        "worker:activity private model content proof ready",
        "worker:activity linking private model files", imported, cleared}},
      {"private move",
       ImportMode::Move,
       true,
       false,
       {analysing, "worker:activity hashing private model files",
        "worker:activity private model content proof ready",
        "worker:activity moving private model folder", imported, cleared}},
  };
  // Each case imports a repository of its own name: the inventory the models event is
  // measured against is the process's.
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    // Built for hub cases too, which use its node and events and leave the raw folder alone.
    RawBench b;
    fs::path source = b.folder;
    ProbeModelFolderResponse probe = b.response;
    std::optional<std::string> slug = fmt::format("phased-{}", i);
    if (!c.raw) {
      source = hf::make_repo(b.node.beside("hub-source"), fmt::format("org/phased-{}", i),
                             hf::revision_of(4),
                             {{"config.json", hf::bytes(5)}, {"w.safetensors", hf::bytes(9)}});
      probe = b.probe(source);
      // A hub repository keeps its own name; only a private model needs a slug to be named by.
      slug.reset();
    }
    if (c.consumed) {
      auto first = b.run(b.operation(source, probe, ImportMode::Move, all_units(probe), slug));
      ASSERT_TRUE(first) << first.error().to_string();
      ASSERT_FALSE(fs::exists(source));
      // Drops the events of the first move, so only those of the second are compared. The next
      // context() picks up the new recorder.
      b.events = std::make_shared<EngineEvents>();
    }
    auto registry = std::make_shared<ImportOperationRegistry>();
    auto admitted = registry->register_or_join(
        b.operation(source, probe, c.mode, all_units(probe), slug)->plan());
    ASSERT_TRUE(admitted);
    auto op = admitted->operation;
    // Goes through run_model_import, not the engine alone, so that the list runs to the cleared
    // activity.
    test::run(run_model_import("op-e", b.context(), op, registry));
    auto result = test::run(op->wait_result());
    ASSERT_TRUE(result) << result.error()->to_string();

    std::vector<std::string> phases;
    for (auto& e : b.events->seen()) {
      // Only neighbouring repeats are merged, so a phase that came back after another would appear
      // twice and fail the comparison. The event is moved only after it has been compared.
      if (phases.empty() || phases.back() != e) phases.push_back(std::move(e));
    }
    EXPECT_EQ(phases, c.phases);
  }
}

// Cancels the operation as soon as the copy of `repo` begins.
class CancelAtRepository : public EngineEvents {
 public:
  explicit CancelAtRepository(std::string repo) : repo_(std::move(repo)) {}
  core::Offer offer_event(std::string_view type, json::Value payload) const override {
    // The cleared activity is null and has no name, so only an object is looked into.
    if (const auto* a = payload.as_object().if_contains("activity"); a && a->is_object()) {
      // Runs inside the engine's own report, so the cancel takes effect at a fixed point and not
      // after a delay. op is still empty until the test sets it.
      if (a->at("name").as_string() == repo_ && op) op->cancel();
    }
    // The event that set off the cancel is recorded like any other.
    return EngineEvents::offer_event(type, std::move(payload));
  }
  // Set after construction, since the operation needs a probe of folders that do not exist yet
  // when the sink is made.
  std::shared_ptr<ImportOperation> op;

 private:
  std::string repo_;
};

TEST(ImportEngine, CancelledDuringTheSecondRepositoryEndsWithoutAnOutcome) {
  EngineBench b;
  auto events = std::make_shared<CancelAtRepository>("org/c2");
  // The bench holds the sink by its base type, so the test keeps its own pointer to reach op.
  b.events = events;
  const fs::path folder = b.node.beside("two");
  for (unsigned i : {1u, 2u}) {
    // 3 << 20 is 3,145,728 bytes, so these copies carry far more than the 20-byte weights of the
    // other tests.
    hf::make_repo(folder / "hub", fmt::format("org/c{}", i), hf::revision_of(i),
                  {{"config.json", hf::bytes(5)}, {"model.safetensors", hf::bytes(3 << 20)}});
  }
  const auto probe = b.probe(folder);
  events->op = b.operation(folder, probe, ImportMode::Copy, all_units(probe));
  auto r = b.run(events->op);
  // A cancel gives an error and not a Partial outcome, even though one repository was already
  // published.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Model folder import canceled by the operator");
  // For the same reason no models event is sent, although the hub now holds org/c1.
  EXPECT_FALSE(b.events->saw("worker:models_event imported"));
  // The first repository stays published; the second left only its resumable staging.
  EXPECT_TRUE(fs::exists(b.hub / "models--org--c1" / "refs/main"));
  EXPECT_FALSE(fs::exists(b.hub / "models--org--c2"));
}

}  // namespace
}  // namespace tarn::import
