/*
 * Drives the cmd:describe_model_files command, and the snapshot walk behind a listing, against
 * repositories laid out in temporary directories. In the command tests a fixture writes the
 * repository, the command is sent through a node, and the reply or the exact error text is
 * compared, so wording is part of what is checked. Tests about hashing install one shared
 * weight-open hook to count, alter or hold opens, and must clear it before they end or it would
 * act on later tests. The last test calls resolve_model_snapshot directly to reach its limits
 * without hashing.
 */
#include "staging/describe.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <fstream>

#include <fmt/format.h>

#include "core/json.hpp"
#include "staging/module_node.hpp"
#include "support/fifo_deadline.hpp"
#include "support/hub_fixture.hpp"
#include "support/runtime_fixture.hpp"
#include "support/session_commands.hpp"
#include "support/temp_dir.hpp"

namespace tarn::staging {
namespace describe_test {

namespace fs = std::filesystem;
namespace hf = cache::hub_fixture;

// Digest of the three bytes "abc", the content given to sub/w.bin below; the two must change
// together.
constexpr std::string_view kShaAbc =
    "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad";
// Digest of the two bytes "{}", used for config.json.
constexpr std::string_view kShaBraces =
    "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a";

// Sends both fields as plain strings without checking them, so malformed ids and revisions reach
// the command's own validation.
struct DescribeNode : test_node::ModuleNode {
  link::HandlerResult describe(const std::string& repo, const std::string& revision) {
    json::Object p;
    p["hfRepo"] = repo;
    p["revision"] = revision;
    return command("cmd:describe_model_files", json::Value(p));
  }
};

// A success yields a fixed text instead of reading an error that is not there, so an unexpected
// success shows up as an ordinary string mismatch.
std::string error_of(const link::HandlerResult& r) {
  return r.has_value() ? std::string("(success)") : r.error().to_string();
}

std::string upper(std::string s) {
  // The cast to unsigned char is needed because std::toupper is undefined for negative values
  // other than EOF.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Counts the weight files opened for hashing while it lives.
struct OpenCounter {
  // The hook holds its own reference to the count, so a copy of the hook that outlives this object
  // still increments valid memory. It is atomic so that opens on another thread can be counted.
  std::shared_ptr<std::atomic<int>> opened = std::make_shared<std::atomic<int>>(0);
  OpenCounter() {
    cache::set_weight_open_hook_for_testing([n = opened](const fs::path&) { ++*n; });
  }
  // Clears the hook rather than putting back an earlier one, so a counter cannot be nested inside
  // another hook's lifetime.
  ~OpenCounter() { cache::set_weight_open_hook_for_testing(nullptr); }
  int count() const { return *opened; }
};

struct IdCase {
  std::string repo;
  bool safe;
};

TEST(DescribeModelFiles, RefusesIncompleteOrUnsafeRepositoryIds) {
  DescribeNode node;
  const std::string rev = hf::revision_of(1);
  // The refused ids have too many parts, an empty part, a ".." part or a space. The last row mixes
  // case, digits, dot, dash and underscore, which are all accepted.
  for (const IdCase& c : std::initializer_list<IdCase>{{"a/b/c", false},
                                                       {"/m", false},
                                                       {"org/", false},
                                                       {"org/..", false},
                                                       {"../m", false},
                                                       {"org/my model", false},
                                                       {"Org-1_x/M.v_2-b", true}}) {
    SCOPED_TRACE(c.repo);
    const std::string error = error_of(node.describe(c.repo, rev));
    if (c.safe) {
      // The hub is empty, so an accepted id still fails, but later, at the cache lookup. Only the
      // start of the message is compared, and it spells out this row's id, so another safe row
      // would need its own text.
      EXPECT_TRUE(error.starts_with("model Org-1_x/M.v_2-b is not present in the primary cache: "))
          << error;
    } else {
      EXPECT_EQ(error, "bad payload: hfRepo must be a complete safe repository id");
    }
  }
  // The model is absent too, yet the error names the revision: its format is checked before the
  // cache is consulted.
  EXPECT_EQ(error_of(node.describe("o/m", "xyz")),
            "bad payload: revision must be an exact 40- or 64-character hexadecimal id");
}

TEST(DescribeModelFiles, ListsBlobLinksUnderTheirPathsAndSkipsOwnRecords) {
  DescribeNode node;
  const std::string rev = hf::revision_of(3);
  const fs::path repo =
      hf::make_repo(node.hub(), "o/m", rev, {{"config.json", "{}"}, {"sub/w.bin", "abc"}});
  const fs::path snap = repo / "snapshots" / rev;
  test::write_text(snap / ".tarn.partial", "ignored");
  // x.bin has an ordinary name and is left out only because of the directory above it.
  test::write_text(snap / "sub" / ".tarn.dir" / "x.bin", "ignored");

  // The cached revision is lower case; the controller may ask in upper case.
  auto reply = node.describe("o/m", upper(rev));
  ASSERT_TRUE(reply.has_value()) << error_of(reply);
  const std::string expected_root = cache::compute_root_sha256(
      {{"config.json", std::string(kShaBraces), 2}, {"sub/w.bin", std::string(kShaAbc), 3}});
  // Compared as text, so key order, file order and the lack of spaces all count. The total is 2 +
  // 3 = 5 bytes.
  EXPECT_EQ(json::write(*reply),
            R"({"version":1,"files":[{"path":"config.json","sha256":")" + std::string(kShaBraces) +
                R"(","size":2},{"path":"sub/w.bin","sha256":")" + std::string(kShaAbc) +
                R"(","size":3}],"total_size":5,"root_sha256":")" + expected_root + R"("})");
  EXPECT_TRUE(fs::exists(cache::verification_marker_path(snap)));
}

TEST(DescribeModelFiles, RefusesWhatTheCacheDoesNotHoldAsAsked) {
  DescribeNode node;
  const std::string held = hf::revision_of(4);
  const std::string other = hf::revision_of(5);
  const fs::path repo = hf::make_repo(node.hub(), "o/m", held, {{"w.bin", "abc"}});
  EXPECT_EQ(error_of(node.describe("o/m", other)),
            fmt::format("model o/m holds revision {}, not {}", held, other));

  // Only own records in the snapshot.
  const fs::path empty = hf::make_repo(node.hub(), "o/empty", held, {});
  test::write_text(empty / "snapshots" / held / ".tarn.manifest.ok", "{}");
  EXPECT_EQ(error_of(node.describe("o/empty", held)),
            "model snapshot contains no transferable files");

  // Only the snapshots directory is removed; what else the fixture wrote for the repository stays,
  // which gives "incomplete" rather than "not present".
  const fs::path gone = hf::make_repo(node.hub(), "o/gone", held, {});
  fs::remove_all(gone / "snapshots");
  EXPECT_EQ(error_of(node.describe("o/gone", held)),
            fmt::format("model o/gone revision {} is incomplete", held));

  // Written by hand with nothing but a snapshot directory: files under the right revision name are
  // not enough for the revision to count as held.
  test::write_text(node.hub() / "models--o--norefs" / "snapshots" / held / "w.bin", "abc");
  EXPECT_EQ(error_of(node.describe("o/norefs", held)),
            "model o/norefs has no complete exact revision");

  // A link that leaves the repository, even to a readable file.
  test::write_text(node.tmp / "outside.bin", "secret");
  // w.bin beside it is still valid, but one escaping link fails the whole description instead of
  // being skipped.
  fs::create_symlink(node.tmp / "outside.bin", repo / "snapshots" / held / "x.bin");
  EXPECT_EQ(error_of(node.describe("o/m", held)),
            "model snapshot file \"x.bin\" resolves outside its repository");

  // A repository directory that is a link out of the hub.
  fs::create_directories(node.tmp / "elsewhere" / "models--o--far");
  // The target is an empty directory, so the error also shows that the location is judged before
  // its contents.
  fs::create_symlink(node.tmp / "elsewhere" / "models--o--far", node.hub() / "models--o--far");
  EXPECT_EQ(error_of(node.describe("o/far", held)),
            "model repository resolves outside the primary cache");
}

TEST(DescribeModelFiles, RepeatAfterAFullHashOpensNoFileUntilSomethingChanges) {
  DescribeNode node;
  const std::string rev = hf::revision_of(6);
  const fs::path repo = hf::make_repo(node.hub(), "o/m", rev, {{"a.bin", "abc"}, {"b.bin", "{}"}});
  OpenCounter counter;
  auto first = node.describe("o/m", rev);
  ASSERT_TRUE(first.has_value()) << error_of(first);
  EXPECT_EQ(counter.count(), 2);
  auto second = node.describe("o/m", rev);
  ASSERT_TRUE(second.has_value()) << error_of(second);
  EXPECT_EQ(counter.count(), 2);
  EXPECT_EQ(*first, *second);

  // Another file appears: the listing no longer agrees with the marker.
  hf::add_snapshot_link(repo, rev, "c.bin", 0);
  auto third = node.describe("o/m", rev);
  ASSERT_TRUE(third.has_value()) << error_of(third);
  // 2 + 3 = 5: a marker that no longer fits is dropped as a whole, so a.bin and b.bin are opened
  // again along with c.bin.
  EXPECT_EQ(counter.count(), 5);
  EXPECT_EQ(third->at("files").as_array().size(), 3u);
}

TEST(DescribeModelFiles, AFileThatGrowsWhileHashedFailsTheDescription) {
  DescribeNode node;
  const std::string rev = hf::revision_of(7);
  const fs::path repo = hf::make_repo(node.hub(), "o/m", rev, {{"a.bin", "abc"}});
  // The hook appends four bytes to the file being opened, so the three bytes seen before hashing
  // become seven.
  cache::set_weight_open_hook_for_testing(
      [](const fs::path& p) { std::ofstream(p, std::ios::app) << "more"; });
  auto reply = node.describe("o/m", rev);
  cache::set_weight_open_hook_for_testing(nullptr);
  EXPECT_EQ(error_of(reply), "model file \"a.bin\" changed while it was hashed");
  // A marker left here would let a later description skip hashing a file whose content was never
  // settled.
  EXPECT_FALSE(fs::exists(cache::verification_marker_path(repo / "snapshots" / rev)));
}

// A file swapped for a FIFO after the look before hashing is refused by the hash's open, as
// changed before hashing, instead of waited on for a writer that never comes.
TEST(DescribeModelFiles, AFileSwappedForAFifoBeforeItsOpenChangedBeforeHashing) {
  DescribeNode node;
  const std::string rev = hf::revision_of(7);
  const fs::path repo = hf::make_repo(node.hub(), "o/m", rev, {{"a.bin", "abc"}});
  // Resolved now, while the link still leads to a regular file, so the deadline watches the very
  // path that the hook replaces.
  const fs::path blob = fs::canonical(repo / "snapshots" / rev / "a.bin");
  cache::set_weight_open_hook_for_testing([&](const fs::path& p) {
    fs::remove(p);
    // ASSERT_EQ is allowed here because the lambda returns void; a failure leaves only the lambda,
    // not the test.
    ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0);
  });
  struct Unhook {
    ~Unhook() { cache::set_weight_open_hook_for_testing(nullptr); }
  } unhook;
  // Set up before the command is sent, since opening a FIFO for reading blocks until a writer
  // appears.
  const test::FifoDeadline deadline(blob);
  auto reply = node.describe("o/m", rev);
  EXPECT_FALSE(deadline.fired()) << "the hash waited in the FIFO's open";
  EXPECT_EQ(error_of(reply), "model file \"a.bin\" changed before hashing");
  EXPECT_FALSE(fs::exists(cache::verification_marker_path(repo / "snapshots" / rev)));
}

// A description whose command is aborted with its session while it hashes stops at its next
// block and writes no marker; the description that the controller sends again waits for it
// under the repository's lock, then hashes every file itself and writes the marker.
TEST(DescribeModelFiles, AnAbortedDescriptionLeavesTheHashAndTheMarkerToTheOneSentAgain) {
  DescribeNode node;
  const std::string rev = hf::revision_of(8);
  const fs::path repo =
      hf::make_repo(node.hub(), "o/m", rev, {{"a.bin", hf::bytes(3 << 20)}, {"b.bin", "{}"}});
  const fs::path snapshot = repo / "snapshots" / rev;
  // Declared before unhook, so the hook that uses it is cleared before it is destroyed.
  test::PendingHold hold;
  cache::set_weight_open_hook_for_testing([held = hold.hook()](const fs::path&) { held(); });
  struct Unhook {
    ~Unhook() { cache::set_weight_open_hook_for_testing(nullptr); }
  } unhook;
  // A handle on the same repository lock, used only to probe it: the predicate below is true when
  // try_lock fails, meaning that the lock is held.
  auto lock = cache::model_target_lock(cache::TargetKind::Primary, "o/m");
  ASSERT_TRUE(lock);

  const test::SentCommand description{node.module, node.ctx, "cmd:describe_model_files",
                                      fmt::format(R"({{"hfRepo":"o/m","revision":"{}"}})", rev)};
  test::SessionCommands session;
  const auto overlap = session.abort_then_send_again(description, description, hold,
                                                     [&] { return !lock->try_lock(); });
  const auto again = session.join(overlap.again);
  // Two layers are checked: whether the command ended with a result at all, and whether that
  // result is a success.
  ASSERT_TRUE(again && *again) << test::SessionCommands::end_of(again);
  EXPECT_EQ((*again)->at("files").as_array().size(), 2u);
  // Both files opened by the one sent again: the aborted one opened no other, and left no
  // marker that would have spared the hash.
  EXPECT_EQ(hold.passed(), 2);
  const auto marker = cache::read_verification_marker(snapshot);
  ASSERT_TRUE(marker);
  // The stored manifest must give the same JSON as the reply, so that answering from the marker
  // later changes nothing for the controller.
  EXPECT_EQ(cache::to_json(marker->manifest), **again);
}

TEST(SnapshotWalk, KeepsToItsFileAndDepthLimits) {
  // A hundred thousand files are made faster in memory.
  test::TempDir tmp(fs::exists("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path());
  // Links in the temporary directory's own path are resolved first, so repo and snap are given in
  // the form that resolved files will have.
  const fs::path repo = fs::canonical(tmp.path());
  const fs::path snap = repo / "snapshots" / "r";
  fs::path deep = snap;
  // Builds 64 nested directories below the snapshot. The file inside the last one is accepted, so
  // the file itself does not count as a level; one more directory is refused.
  for (unsigned i = 0; i < kMaxSnapshotDepth; ++i) deep /= "d";
  test::write_text(deep / "f", "x");
  auto at_limit = resolve_model_snapshot(repo, snap);
  ASSERT_TRUE(at_limit.has_value()) << at_limit.error();
  ASSERT_EQ(at_limit->size(), 1u);
  EXPECT_EQ(at_limit->front().size, 1u);
  test::write_text(deep / "d" / "f", "x");
  EXPECT_EQ(resolve_model_snapshot(repo, snap).error(),
            "model snapshot exceeds the maximum depth of 64");
  // The tree that is too deep must go, or its error would hide the file limit tested next.
  fs::remove_all(snap);

  // Empty files in a few directories, up to the limit and one past it.
  fs::create_directories(snap);
  for (std::size_t i = 0; i < kMaxSnapshotFiles; ++i) {
    // File 12345 becomes 45/12345, which spreads the files over 100 directories of 1000 each. The
    // first 100 rounds meet each directory once and create it before its first file.
    const fs::path p = snap / std::to_string(i % 100) / std::to_string(i);
    if (i < 100) fs::create_directories(p.parent_path());
    // The temporary stream creates an empty file and closes it at once, so no descriptors pile up.
    std::ofstream{p};
  }
  auto full = resolve_model_snapshot(repo, snap);
  ASSERT_TRUE(full.has_value()) << full.error();
  EXPECT_EQ(full->size(), kMaxSnapshotFiles);
  // File 100001 lies in the snapshot's top directory, away from the others: the limit is on the
  // whole tree, not on one directory.
  std::ofstream{snap / "one-more"};
  EXPECT_EQ(resolve_model_snapshot(repo, snap).error(),
            "model snapshot exceeds the limit of 100000 files");
}

}  // namespace describe_test
}  // namespace tarn::staging
