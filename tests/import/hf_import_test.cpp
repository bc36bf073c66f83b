// Importing Hugging Face repositories from a probed folder into the primary hub: link, copy
// and move on real trees, the checks of an existing destination, the target lock, the order
// in which publication syncs and renames, and the reconciliation of a half-moved source.
#include "import/hf_import.hpp"

#include <gtest/gtest.h>

#include <mutex>

#include "cache/ownership.hpp"
#include "cache/roots.hpp"
#include "import/reconcile.hpp"
#include "import/source.hpp"
#include "import/source_file.hpp"
#include "import/staging.hpp"
#include "support/hub_fixture.hpp"
#include "support/runtime_fixture.hpp"

namespace tarn::import {
namespace {

namespace fs = std::filesystem;
namespace hf = cache::hub_fixture;

// Keeps every event's type and its activity detail ("" for a clear).
class PhaseRecorder : public core::EventSink {
 public:
  bool is_closed() const override { return false; }
  // The sink interface makes this const, so the records are mutable and the mutex lets the
  // importer offer events from any thread. A payload without an activity object, or with a detail
  // that is not a string, counts as the empty detail.
  core::Offer offer_event(std::string_view type, json::Value payload) const override {
    std::lock_guard l(m_);
    const auto* a = payload.as_object().if_contains("activity");
    std::string detail;
    if (a && a->is_object()) {
      if (const auto* d = a->as_object().if_contains("detail"); d && d->is_string()) {
        detail = std::string(d->as_string());
      }
    }
    // Repeats in a row collapse: details "a", "a", "", "a" are kept as "a", "", "a". Types are
    // appended for each event, so the two lists do not match index by index.
    if (details_.empty() || details_.back() != detail) details_.push_back(detail);
    types_.emplace_back(type);
    return core::Offer::Queued;
  }
  // Both ways of offering an event feed the same lists, so a test need not know which one the
  // importer used.
  core::Offer try_offer_event(std::string_view type, json::Value payload) const override {
    return offer_event(type, std::move(payload));
  }
  rt::Awaitable<bool> send_terminal_event(std::string, json::Value) const override {
    co_return true;
  }
  // Returns a copy made under the lock, so the caller can inspect it while events still arrive.
  std::vector<std::string> details() const {
    std::lock_guard l(m_);
    return details_;
  }

 private:
  mutable std::mutex m_;
  mutable std::vector<std::string> details_;
  mutable std::vector<std::string> types_;
};

// Records the syncs and renames publication makes; a rename onto `fail_rename_to` fails.
class RecordingOps : public cache::FsOps {
 public:
  // Logs first and then performs the real sync, so the log shows the order of the attempts
  // whatever their outcome.
  int sync(const fs::path& p) override {
    record("sync " + p.string());
    return FsOps::sync(p);
  }
  int rename(const fs::path& from, const fs::path& to) override {
    record("rename " + from.string() + " -> " + to.string());
    // The attempt is already logged, and returning here leaves both paths as they were. Only an
    // exact match of the target fails, so a rename from staging back to the source still works.
    if (fail_rename_to && to == *fail_rename_to) return EIO;
    return FsOps::rename(from, to);
  }
  std::vector<std::string> calls() const {
    std::lock_guard l(m_);
    return calls_;
  }
  // Read without the mutex, so set it before the import starts.
  std::optional<fs::path> fail_rename_to;

 private:
  void record(std::string c) {
    std::lock_guard l(m_);
    calls_.push_back(std::move(c));
  }
  mutable std::mutex m_;
  std::vector<std::string> calls_;
};

// An expected that holds a value means "carry on"; an error string would stop the walk.
const ImportCancelHook kNoCancel = [] { return std::expected<void, std::string>{}; };

// A node with a Hugging Face cache folder "library" holding org/tiny (two GGUF groups and
// their shared config) and org/plain, probed.
struct HubImportBench {
  // Must stay declared before folder, whose initializer calls node.beside().
  hf::ImportNode node;
  fs::path folder = node.beside("library");
  std::string rev = hf::revision_of(7);
  fs::path tiny;
  fs::path plain;
  // What the folder held at the last reprobe(). It does not follow later changes on disk, and the
  // reconciliation tests depend on that: they change the folder and compare it with this older
  // picture.
  SourceAnalysis probe;
  std::shared_ptr<PhaseRecorder> events = std::make_shared<PhaseRecorder>();
  // Shared with each import through its context. Replacing the pointer between two runs gives the
  // second run an empty log.
  std::shared_ptr<RecordingOps> ops = std::make_shared<RecordingOps>();

  HubImportBench() {
    // The order of the list matters: the tests expect config.json in blobs/0 and the Q4 file in
    // blobs/1. Sizes and fill letters differ, so a mixed-up file shows in both length and content.
    // The Q4 unit with its config is 100 + 4000 = 4100 bytes.
    tiny = hf::make_repo(folder / "hub", "org/tiny", rev,
                         {{"config.json", hf::bytes(100, 'c')},
                          {"tiny-Q4_K_M.gguf", hf::bytes(4000, 'q')},
                          {"tiny-Q8_0.gguf", hf::bytes(8000, 'r')}});
    plain = hf::make_repo(folder / "hub", "org/plain", hf::revision_of(8),
                          {{"config.json", hf::bytes(10)}, {"model.safetensors", hf::bytes(300)}});
    reprobe();
  }
  void reprobe() {
    auto a = analyse_import_source(node.manifest(), folder.native(), kNoCancel);
    EXPECT_TRUE(a) << a.error().to_string();
    probe = std::move(*a);
  }
  // The reference points into probe and is valid only until the next reprobe(). An unknown name
  // throws instead of returning an empty plan, so a misspelt repository ends the test at once.
  const RepositoryPlan& plan_of(std::string_view repo) const {
    for (const auto& p : probe.plans) {
      if (p.repository.hf_repo == repo) return p;
    }
    throw std::runtime_error("no such repository");
  }
  // The smaller GGUF group of org/tiny.
  std::string q4_unit() const { return plan_of("org/tiny").units.at(0).unit_id; }
  // Where the repository is published. The path is only computed, so it can be asked for before
  // anything exists there.
  fs::path dest(std::string_view repo) const {
    return cache::hub_dir(node.primary_path()) / cache::repo_dir_name(repo);
  }
  // Builds the operation as if the operator had confirmed the last probe: the probe's response
  // becomes the expected state. The operation id is the same for each call, which is harmless here
  // because no registry is involved.
  std::shared_ptr<ImportOperation> operation(ImportMode mode,
                                             std::vector<std::string> selected) const {
    ImportPlan p;
    p.operation_id = "op-hf";
    p.path = folder.native();
    p.expected = probe.response;
    p.selected_unit_ids = std::move(selected);
    p.mode = mode;
    return std::make_shared<ImportOperation>(std::move(p));
  }
  rt::Awaitable<std::expected<PublishedRepository, ModelImportError>> import(
      std::string repo, ImportMode mode, std::vector<std::string> selected,
      std::shared_ptr<ImportOperation> op = nullptr) const {
    // Must run before the ids are moved on, since the operation's plan and the set below both need
    // them. A test that wants to cancel passes its own operation and keeps a pointer to it.
    if (!op) op = operation(mode, selected);
    SelectedUnitIds ids(selected.begin(), selected.end());
    HfImportContext ctx{{"node-1", events}, ops};
    // There is no co_await in this function, so the operation and the context are built at the
    // call itself and the caller awaits the importer's own awaitable.
    return import_hf_repository(plan_of(repo), mode, std::move(ids), node.primary_path(), op,
                                std::move(ctx));
  }
  std::expected<PublishedRepository, ModelImportError> run(std::string repo, ImportMode mode,
                                                           std::vector<std::string> selected) {
    return test::run(import(std::move(repo), mode, std::move(selected)));
  }
  // Everything in the hub but the named entries.
  std::vector<std::string> hub_entries() const {
    std::vector<std::string> out;
    // This iterator throws when the hub directory is missing, so a test that expects an empty list
    // also needs the directory to exist.
    for (const auto& e : fs::directory_iterator(cache::hub_dir(node.primary_path()))) {
      out.push_back(e.path().filename().string());
    }
    // Directory order is unspecified; without sorting, two listings of the same hub could compare
    // unequal.
    std::sort(out.begin(), out.end());
    return out;
  }
};

// Reads which kind of import wrote the ownership marker: "selected-folder-import" after a link or
// copy, "import" after a move. Text that does not parse gives "unreadable", which matches neither.
std::string marker_source(const fs::path& repo) {
  auto v = json::parse(test::read_text(cache::repo_lock_path(repo)));
  return v ? std::string(v->at("source").as_string()) : "unreadable";
}

// Link and copy must give the same published tree; they differ only in whether the file shares its
// inode with the source and in the activity text.
TEST(HfRepositoryImport, LinkAndCopyPublishTheSelectedUnit) {
  for (ImportMode mode : {ImportMode::Link, ImportMode::Copy}) {
    SCOPED_TRACE(std::string(wire_name(mode)));
    HubImportBench b;
    auto r = b.run("org/tiny", mode, {b.q4_unit()});
    ASSERT_TRUE(r) << r.error().to_string();
    // 4100 is the 100-byte config plus the 4000-byte Q4 file. The 8000 bytes of the unselected Q8
    // file must not be counted.
    EXPECT_EQ(*r, (PublishedRepository{"org/tiny", b.rev, 4100, false}));
    const fs::path d = b.dest("org/tiny");
    EXPECT_EQ(test::read_text(d / "refs/main"), b.rev);
    const fs::path snap = d / "snapshots" / b.rev;
    EXPECT_EQ(test::read_text(snap / "config.json"), hf::bytes(100, 'c'));
    EXPECT_EQ(test::read_text(snap / "tiny-Q4_K_M.gguf"), hf::bytes(4000, 'q'));
    // symlink_status looks at the entry itself. The source snapshot leads to its blobs through
    // links, but the published snapshot must hold the file directly.
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(snap / "tiny-Q4_K_M.gguf")));
    EXPECT_FALSE(fs::exists(snap / "tiny-Q8_0.gguf"));
    EXPECT_EQ(marker_source(d), "selected-folder-import");
    // A link shares the source's inode; a copy does not.
    const bool shared =
        fs::equivalent(snap / "tiny-Q4_K_M.gguf", fs::canonical(b.tiny / "blobs" / "1"));
    // equivalent() compares device and inode, so equal content in a separate copy does not count
    // as shared. Blob 1 is the Q4 file, the second in the fixture's list.
    EXPECT_EQ(shared, mode == ImportMode::Link);
    // The source is untouched, and the staging directory left no identity file behind.
    EXPECT_TRUE(fs::exists(b.tiny / "snapshots" / b.rev / "tiny-Q8_0.gguf"));
    for (const auto& name : b.hub_entries()) EXPECT_EQ(name.find(".identity"), std::string::npos);
    const std::string label =
        mode == ImportMode::Link ? "linking selected model files" : "copying selected model files";
    EXPECT_EQ(b.events->details().front(), label);
  }
}

// Checks that the importer notices a directory replaced between the probe and the open. The hook
// makes the swap at the exact moment, so the test needs no timing.
TEST(HfRepositoryImport, AFolderSwappedForALinkAfterTheWalkNeverBringsAnOutsideFileIn) {
  for (ImportMode mode : {ImportMode::Link, ImportMode::Copy}) {
    SCOPED_TRACE(std::string(wire_name(mode)));
    HubImportBench b;
    // Blobs of the same names and sizes outside the selected folder.
    const fs::path outside = b.node.beside("outside");
    // The sizes equal those of the real blobs, 100 and 4000, so a length check alone could not
    // tell them apart. The letter S occurs in no source file's fill and marks the outside bytes.
    test::write_text(outside / "0", hf::bytes(100, 'S'));
    test::write_text(outside / "1", hf::bytes(4000, 'S'));
    // Just before the quantized file's blob is reopened, its directory becomes a link.
    set_source_open_hook_for_testing([&](const fs::path& p) {
      // Acts only on blob 1 and only while its directory is still real. Once blobs is a link, a
      // further open passes through untouched instead of trying to rename it again.
      if (p.filename() != "1" || fs::is_symlink(p.parent_path())) return;
      fs::rename(p.parent_path(), p.parent_path().string() + ".old");
      fs::create_directory_symlink(outside, p.parent_path());
    });
    auto r = b.run("org/tiny", mode, {b.q4_unit()});
    // The hook is global and holds references to this iteration's locals, so it must be cleared
    // before they go out of scope and before the next import runs.
    set_source_open_hook_for_testing(nullptr);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), ModelImportError::Kind::Io);
    // The error has to name the path inside the selected folder, which is the one the operator
    // knows, and not the place the link leads to.
    EXPECT_NE(r.error().to_string().find(b.tiny.string() + "/blobs/1"), std::string::npos)
        << r.error().to_string();
    EXPECT_FALSE(fs::exists(b.dest("org/tiny")));
    std::error_code ec;
    // Walks the whole primary folder and not just the destination, so files left in staging are
    // examined too. The error_code forms end the walk on a failure instead of throwing.
    for (auto it = fs::recursive_directory_iterator(b.node.primary_path(), ec);
         !ec && it != fs::end(it); it.increment(ec)) {
      if (!it->is_regular_file() || it->is_symlink()) continue;
      // Two kinds of leak are looked for: the inode comparison finds a hard link to an outside
      // file, and the search for 100 letters S finds a copy of its bytes.
      EXPECT_FALSE(fs::equivalent(it->path(), outside / "0")) << it->path();
      EXPECT_FALSE(fs::equivalent(it->path(), outside / "1")) << it->path();
      EXPECT_EQ(test::read_text(it->path()).find(hf::bytes(100, 'S')), std::string::npos)
          << it->path();
    }
  }
}

// The marker text, the hub listing and the number of recorded calls are taken after the first
// import and must be the same after the second.
TEST(HfRepositoryImport, ASecondLinkFindsEverythingAndWritesNothing) {
  HubImportBench b;
  ASSERT_TRUE(b.run("org/tiny", ImportMode::Link, {b.q4_unit()}));
  const fs::path d = b.dest("org/tiny");
  const std::string marker = test::read_text(cache::repo_lock_path(d));
  const auto entries = b.hub_entries();
  const auto calls = b.ops->calls().size();
  auto again = b.run("org/tiny", ImportMode::Link, {b.q4_unit()});
  ASSERT_TRUE(again) << again.error().to_string();
  // The size is still the full 4100 although nothing was written: it describes the repository, not
  // the work done. Only the last field changes to true.
  EXPECT_EQ(*again, (PublishedRepository{"org/tiny", b.rev, 4100, true}));
  EXPECT_EQ(test::read_text(cache::repo_lock_path(d)), marker);
  EXPECT_EQ(b.hub_entries(), entries);
  EXPECT_EQ(b.ops->calls().size(), calls);
}

// Each case prepares a destination that fails one particular check, and the exact message shows
// which check refused it.
TEST(HfRepositoryImport, ExistingDestinationsThatRefuseSelectedFiles) {
  struct Case {
    const char* name;
    std::function<void(HubImportBench&, const fs::path& d)> prepare;
    std::string error;
  };
  // The same revision the bench uses. It is needed before a bench exists, and the lambdas capture
  // it by value.
  const std::string rev = hf::revision_of(7);
  const std::vector<Case> cases = {
      {"not owned", [](auto&, const fs::path& d) { fs::create_directories(d); },
       "refusing to write into a model cache not owned by Tarnwell"},
      {"another revision",
       [](auto&, const fs::path& d) {
         // An empty JSON object is enough for the destination to count as owned. Without it this
         // case would stop at the ownership check and never reach the revision.
         test::write_text(cache::repo_lock_path(d), "{}");
         test::write_text(d / "refs/main", hf::revision_of(9));
       },
       "org/tiny holds revision " + hf::revision_of(9) + ", expected " + rev},
      {"a directory at a file's path",
       [rev](auto&, const fs::path& d) {
         test::write_text(cache::repo_lock_path(d), "{}");
         // Creates config.json itself as a directory, since create_directories makes the last
         // component too.
         fs::create_directories(d / "snapshots" / rev / "config.json");
       },
       "org/tiny has a non-regular destination entry at config.json"},
      {"a file of another size",
       [rev](auto&, const fs::path& d) {
         test::write_text(cache::repo_lock_path(d), "{}");
         // Five bytes where the plan expects 4000. A file of another length is refused, not
         // overwritten or resumed, because it sits in the published snapshot and not in staging.
         test::write_text(d / "snapshots" / rev / "tiny-Q4_K_M.gguf", "short");
       },
       "org/tiny has 5 bytes at tiny-Q4_K_M.gguf, expected 4000"},
  };
  for (const Case& c : cases) {
    for (ImportMode mode : {ImportMode::Link, ImportMode::Copy}) {
      SCOPED_TRACE(std::string(c.name) + " " + std::string(wire_name(mode)));
      // A fresh bench for each mode, so nothing one run leaves behind can influence the next.
      HubImportBench b;
      const fs::path d = b.dest("org/tiny");
      c.prepare(b, d);
      auto r = b.run("org/tiny", mode, {b.q4_unit()});
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
      // A refusal must come before the config is published. Both conditions are needed because in
      // the directory case config.json does exist, just not as a regular file.
      EXPECT_FALSE(fs::exists(d / "snapshots" / rev / "config.json") &&
                   fs::is_regular_file(d / "snapshots" / rev / "config.json"));
    }
  }
}

// An owned destination that lacks some files is filled up, unlike one whose files conflict.
TEST(HfRepositoryImport, AnIncompleteOwnedDestinationIsCompleted) {
  HubImportBench b;
  const fs::path d = b.dest("org/tiny");
  // An earlier copy published the config only.
  test::write_text(cache::repo_lock_path(d), "{}");
  test::write_text(d / "snapshots" / b.rev / "config.json", hf::bytes(100, 'c'));
  auto r = b.run("org/tiny", ImportMode::Copy, {b.q4_unit()});
  ASSERT_TRUE(r) << r.error().to_string();
  // One of the two files was there already, but already_present is true only when nothing had to
  // be published.
  EXPECT_FALSE(r->already_present);
  EXPECT_EQ(test::read_text(d / "snapshots" / b.rev / "tiny-Q4_K_M.gguf"), hf::bytes(4000, 'q'));
  // The placeholder marker "{}" has no source, so this also shows that the marker was rewritten.
  EXPECT_EQ(marker_source(d), "selected-folder-import");
}

// Reads the order out of the recorded calls. A name that becomes visible before its data is on
// disk could point at missing bytes after a power cut, so each sync has to come before its rename.
TEST(HfRepositoryImport, CopySyncsEachFileBeforeItsRenameAndTheHubAfter) {
  HubImportBench b;
  ASSERT_TRUE(b.run("org/tiny", ImportMode::Copy, {b.q4_unit()}));
  const auto calls = b.ops->calls();
  const fs::path snap = b.dest("org/tiny") / "snapshots" / b.rev;
  auto at = [&](const std::string& call) {
    auto it = std::find(calls.begin(), calls.end(), call);
    // EXPECT and not ASSERT, because ASSERT returns void and this lambda returns an index. A call
    // that was not made gives the index past the end.
    EXPECT_NE(it, calls.end()) << call;
    return it - calls.begin();
  };
  // The staging path follows from destination and revision alone, so the test can compute it, and
  // a later attempt finds the same directory again.
  const fs::path staging = *import_temp_name(b.dest("org/tiny"), b.rev);
  std::ptrdiff_t last_rename = 0;
  for (const char* f : {"config.json", "tiny-Q4_K_M.gguf"}) {
    SCOPED_TRACE(f);
    const auto renamed = at("rename " + (staging / f).string() + " -> " + (snap / f).string());
    EXPECT_LT(at("sync " + (staging / f).string()), renamed);
    last_rename = std::max(last_rename, renamed);
  }
  // The search finds the first sync of the hub directory, so this demands that no such sync comes
  // before the last file rename.
  EXPECT_GT(at("sync " + cache::hub_dir(b.node.primary_path()).string()), last_rename);
}

TEST(HfRepositoryImport, MoveRenamesTheRepositoryAndSyncsBothParents) {
  HubImportBench b;
  const auto& plan = b.plan_of("org/tiny");
  // A move takes the whole directory, so all the repository's units are selected.
  std::vector<std::string> all = plan.repository.unit_ids;
  auto r = b.run("org/tiny", ImportMode::Move, all);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(*r, (PublishedRepository{"org/tiny", b.rev, plan.repository.size_bytes, false}));
  const fs::path d = b.dest("org/tiny");
  EXPECT_FALSE(fs::exists(b.tiny));
  EXPECT_EQ(test::read_text(d / "snapshots" / b.rev / "tiny-Q8_0.gguf"), hf::bytes(8000, 'r'));
  // A move leaves a different source in the marker than a link or copy.
  EXPECT_EQ(marker_source(d), "import");
  EXPECT_EQ(b.events->details().front(), "moving model repository");
  const fs::path staging = *import_temp_name(d, b.rev);
  const fs::path hub = cache::hub_dir(b.node.primary_path());
  const auto calls = b.ops->calls();
  // The complete list, so any extra recorded call fails too. The directory goes to staging first
  // and then to its final name; after that both the hub and the source's parent are synced, since
  // an entry appeared in one and vanished from the other.
  const std::vector<std::string> want = {"rename " + b.tiny.string() + " -> " + staging.string(),
                                         "rename " + staging.string() + " -> " + d.string(),
                                         "sync " + hub.string(),
                                         "sync " + b.tiny.parent_path().string()};
  EXPECT_EQ(calls, want);

  // The same move again: the destination is complete, the source gone.
  b.ops = std::make_shared<RecordingOps>();
  // Uses the plan of the old probe, which still describes a source that no longer exists. The
  // complete destination is what makes this a success.
  auto again = b.run("org/tiny", ImportMode::Move, all);
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_TRUE(again->already_present);
  EXPECT_TRUE(b.ops->calls().empty());
}

// Checks the way back when the second of the two renames fails.
TEST(HfRepositoryImport, AFailedMovePublicationPutsTheSourceBack) {
  HubImportBench b;
  const auto& plan = b.plan_of("org/tiny");
  const fs::path d = b.dest("org/tiny");
  // Only the step from staging to the destination is refused. By then the source has already been
  // renamed into staging, so the importer has to rename it back.
  b.ops->fail_rename_to = d;
  auto r = b.run("org/tiny", ImportMode::Move, plan.repository.unit_ids);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "publish imported repository: " + core::IoError::from_errno(EIO).to_string());
  EXPECT_TRUE(fs::is_directory(b.tiny / "snapshots" / b.rev));
  EXPECT_FALSE(fs::exists(d));
  // A marker left behind would make a repository that does not exist look owned.
  EXPECT_FALSE(fs::exists(cache::repo_lock_path(d)));
  EXPECT_FALSE(fs::exists(*import_temp_name(d, b.rev)));
}

// The empty directory has no marker, so it must not be replaced. The message differs from the one
// link and copy give for the same state.
TEST(HfRepositoryImport, AMoveIntoAnUnownedDestinationIsBlocked) {
  HubImportBench b;
  const fs::path d = b.dest("org/tiny");
  fs::create_directories(d);
  auto r = b.run("org/tiny", ImportMode::Move, b.plan_of("org/tiny").repository.unit_ids);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "org/tiny is not owned by Tarnwell");
  EXPECT_TRUE(fs::exists(b.tiny));
}

TEST(HfRepositoryImport, ALinkAcrossFilesystemsNeverFallsBackToCopying) {
  hf::ImportNode far("/dev/shm");
  HubImportBench b;
  // Hard links fail only between different devices, so the test means nothing when both folders
  // are on one.
  if (far.primary_dev() == b.node.primary_dev()) {
    GTEST_SKIP() << "/dev/shm and the work directory share a filesystem here";
  }
  // Built by hand because the bench's import() targets its own primary folder, and this run needs
  // the one on the other filesystem.
  HfImportContext ctx{{"node-1", b.events}, b.ops};
  const auto& plan = b.plan_of("org/tiny");
  auto op = b.operation(ImportMode::Link, {b.q4_unit()});
  auto r = test::run(
      import_hf_repository(plan, ImportMode::Link, {b.q4_unit()}, far.primary_path(), op, ctx));
  ASSERT_FALSE(r);
  // The first planned file is the first to be linked, so it is the one the error names.
  const fs::path config = plan.files.at(0).source_path;
  EXPECT_EQ(r.error().to_string(), "hardlink " + config.string() + " without fallback: " +
                                       core::IoError::from_errno(EXDEV).to_string());
  const fs::path d = cache::hub_dir(far.primary_path()) / "models--org--tiny";
  EXPECT_FALSE(fs::exists(d));
  EXPECT_FALSE(fs::exists(cache::repo_lock_path(d)));
}

TEST(HfRepositoryImport, CancelWhileWaitingForTheTargetLock) {
  HubImportBench b;
  auto op = b.operation(ImportMode::Copy, {b.q4_unit()});
  // The lambda captures nothing and takes its inputs as parameters, because a coroutine copies
  // parameters into its frame, while captures would live in the temporary lambda object.
  auto r = test::run([](HubImportBench& b, std::shared_ptr<ImportOperation> op)
                         -> rt::Awaitable<std::expected<PublishedRepository, ModelImportError>> {
    auto lock = cache::model_target_lock(cache::TargetKind::Primary, "org/tiny");
    // Held until this coroutine returns, which is after the join. The import can therefore end
    // only through the cancel, never by getting the lock.
    auto held = lock->try_lock();
    EXPECT_TRUE(held);
    auto task = rt::spawn(b.import("org/tiny", ImportMode::Copy, {b.q4_unit()}, op));
    // Gives the spawned import time to reach the lock before it is cancelled.
    co_await rt::sleep(std::chrono::milliseconds(50));
    op->cancel();
    auto out = co_await task.join();
    co_return std::move(out).value();
  }(b, op));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ModelImportError::Kind::Cancelled);
  EXPECT_EQ(r.error().to_string(), "Model folder import canceled by the operator");
  // An import that never got the lock must leave neither staging nor a marker in the hub.
  EXPECT_TRUE(b.hub_entries().empty());
}

// Staging is set up by hand under the name the importer computes for the same destination and
// revision, so the new copy meets it as its own earlier work.
TEST(HfRepositoryImport, AnInterruptedCopyResumesFromWhatWasStaged) {
  HubImportBench b;
  const fs::path d = b.dest("org/tiny");
  const fs::path staging = *import_temp_name(d, b.rev);
  // An earlier attempt staged the config and 60 % of the weights.
  ASSERT_TRUE(create_import_staging(staging, kSelectedFilesIdentity));
  test::write_text(staging / "config.json", hf::bytes(100, 'c'));
  // 2400 of 4000 bytes, all equal to the start of the source.
  test::write_text(staging / "tiny-Q4_K_M.gguf", hf::bytes(2400, 'q'));
  auto r = b.run("org/tiny", ImportMode::Copy, {b.q4_unit()});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(test::read_text(d / "snapshots" / b.rev / "tiny-Q4_K_M.gguf"), hf::bytes(4000, 'q'));
}

// The staged length cannot be taken as proof of staged content; the end of each file has to be
// copied anew.
TEST(HfRepositoryImport, AResumedCopyOverAZeroTailCopiesTheTailAgain) {
  HubImportBench b;
  const fs::path d = b.dest("org/tiny");
  const fs::path staging = *import_temp_name(d, b.rev);
  // A power cut kept the staged lengths but not the last bytes written: they read as zeros.
  ASSERT_TRUE(create_import_staging(staging, kSelectedFilesIdentity));
  // The full 100 bytes long, with the last 10 zero. By its length alone this file would pass as
  // finished.
  test::write_text(staging / "config.json", hf::bytes(90, 'c') + std::string(10, '\0'));
  // 2400 bytes long but only 2000 are real. Appending from 2400 would give the right final size
  // with 400 zeros in the middle.
  test::write_text(staging / "tiny-Q4_K_M.gguf", hf::bytes(2000, 'q') + std::string(400, '\0'));
  auto r = b.run("org/tiny", ImportMode::Copy, {b.q4_unit()});
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(test::read_text(d / "snapshots" / b.rev / "config.json"), hf::bytes(100, 'c'));
  EXPECT_EQ(test::read_text(d / "snapshots" / b.rev / "tiny-Q4_K_M.gguf"), hf::bytes(4000, 'q'));
}

// A hub_cache move: the first repository was published by an interrupted attempt.
struct HalfMoved : HubImportBench {
  // Takes the units of both repositories from the probe, so the plan is a move of the entire
  // folder.
  std::vector<std::string> all_units() const {
    std::vector<std::string> out;
    for (const auto& u : probe.response.units) out.push_back(u.id);
    return out;
  }
  // Compares the folder as it is now with the probe stored in the operation's plan. Any change
  // made to the folder after the bench was built is therefore seen as a difference.
  std::expected<std::vector<MoveReconcileItem>, health::CommandError> reconcile() const {
    auto op = operation(ImportMode::Move, all_units());
    return reconcile_move_source(op->plan(), node.manifest(), *op);
  }
};

TEST(HfMoveReconciliation, AnInterruptedMoveCompletes) {
  HalfMoved b;
  // A normal move of one repository gives the state an interrupted move of both would leave:
  // org/plain in the hub, org/tiny still in the source.
  ASSERT_TRUE(b.run("org/plain", ImportMode::Move, b.plan_of("org/plain").repository.unit_ids));
  auto items = b.reconcile();
  ASSERT_TRUE(items) << items.error().to_string();
  ASSERT_EQ(items->size(), 2u);
  const auto* moved = std::get_if<MoveAlreadyMoved>(&items->at(0));
  ASSERT_NE(moved, nullptr);
  EXPECT_EQ(moved->repository.hf_repo, "org/plain");
  const auto* to_move = std::get_if<MoveToMove>(&items->at(1));
  ASSERT_NE(to_move, nullptr);
  // The plan worked out from what remains must equal the one from the first probe, so the rest of
  // the move does exactly what was confirmed.
  EXPECT_EQ(to_move->plan, b.plan_of("org/tiny"));

  // The engine's next step for each item: the moved one is found present.
  auto first = b.run("org/plain", ImportMode::Move, b.plan_of("org/plain").repository.unit_ids);
  ASSERT_TRUE(first) << first.error().to_string();
  EXPECT_TRUE(first->already_present);
  auto second = b.run("org/tiny", ImportMode::Move, b.plan_of("org/tiny").repository.unit_ids);
  ASSERT_TRUE(second) << second.error().to_string();
  EXPECT_FALSE(second->already_present);
  EXPECT_FALSE(fs::exists(b.folder / "hub" / "models--org--tiny"));
}

// Each case alters the folder after the probe, and reconciliation must refuse before anything is
// moved.
TEST(HfMoveReconciliation, RefusesASourceThatChanged) {
  struct Case {
    const char* name;
    std::function<void(HalfMoved&)> change;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"a new repository",
       [](HalfMoved& b) {
         hf::make_repo(b.folder / "hub", "org/new", hf::revision_of(3),
                       {{"config.json", hf::bytes(3)}});
       },
       "move source contains unexpected repository models--org--new"},
      {"a repository grew", [](HalfMoved& b) { test::write_text(b.tiny / "blobs" / "extra", "x"); },
       "repository org/tiny changed since the move preflight"},
      {"a repository became a file",
       [](HalfMoved& b) {
         // The name is still there but is now a file, which is neither an untouched repository nor
         // one that was moved away.
         fs::remove_all(b.plain);
         test::write_text(b.plain, "x");
       },
       "residual repository org/plain is not a real directory"},
      {"an unselected repository vanished", [](HalfMoved&) {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HalfMoved b;
    c.change(b);
    // The empty error marks the one case that needs a different selection and so builds its own
    // operation.
    if (c.error.empty()) {
      // Only org/tiny selected; org/plain gone.
      fs::remove_all(b.plain);
      // With org/plain selected, its absence could mean it was already moved. Not selected, it
      // should never have left the folder, so its absence is an error.
      auto op = b.operation(ImportMode::Move, b.plan_of("org/tiny").repository.unit_ids);
      auto r = reconcile_move_source(op->plan(), b.node.manifest(), *op);
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(),
                "unselected repository org/plain is absent from the residual move source");
      continue;
    }
    auto r = b.reconcile();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
}

TEST(HfMoveReconciliation, ACancelledReconciliationStops) {
  HalfMoved b;
  auto op = b.operation(ImportMode::Move, b.all_units());
  // Cancelled before the call, so the folder is unchanged and the cancellation is the only
  // possible reason to fail.
  op->cancel();
  auto r = reconcile_move_source(op->plan(), b.node.manifest(), *op);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "Model folder import canceled by the operator");
}

}  // namespace
}  // namespace tarn::import
