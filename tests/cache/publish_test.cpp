// Publishing staged files into a snapshot: the checks before anything moves, and the order
// of syncs and renames recorded through the file-operation seam.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <utility>

#include "cache/ownership.hpp"
#include "cache/publish.hpp"
#include "cache/roots.hpp"
#include "cache/weights.hpp"
#include "support/replaced_staging.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tarn::cache {
namespace {

// Records every operation (with the path relative to the hub) and performs it.
class RecordingOps final : public FsOps {
 public:
  explicit RecordingOps(fs::path base) : base_(std::move(base)) {}
  int sync(const fs::path& p) override {
    note("sync " + rel(p));
    return FsOps::sync(p);
  }
  int rename(const fs::path& from, const fs::path& to) override {
    note("rename " + rel(from) + " -> " + rel(to));
    return FsOps::rename(from, to);
  }
  // With the random part of the next-ref name written as "<own>".
  std::vector<std::string> log() {
    std::lock_guard l(m_);
    std::vector<std::string> out = log_;
    static const std::regex kOwnNext(R"(\.main\.tarn-publish\.[0-9a-f]{16}\b)");
    for (auto& line : out) line = std::regex_replace(line, kOwnNext, ".main.tarn-publish.<own>");
    return out;
  }

 private:
  std::string rel(const fs::path& p) const { return p.lexically_relative(base_).string(); }
  void note(std::string s) {
    std::lock_guard l(m_);
    log_.push_back(std::move(s));
  }
  fs::path base_;
  std::mutex m_;
  std::vector<std::string> log_;
};

const std::string kRev(40, 'a');

struct Fixture {
  test::TempDir tmp;
  fs::path hub = tmp / "hub";
  fs::path repo = hub / "models--o--m";
  fs::path staging = tmp / "hub/staging";
  std::shared_ptr<RecordingOps> ops = std::make_shared<RecordingOps>(tmp.path());

  void stage(const std::string& path, const std::string& content) {
    test::write_text(staging / path, content);
  }
  std::expected<void, std::string> publish(std::vector<PlannedPublishFile> files) {
    return test::run(publish_planned_files(repo, kRev, staging, std::move(files), ops));
  }
};

TEST(Publish, ANestedFileIsMovedAndSyncedBeforeRefsMainChanges) {
  Fixture f;
  f.stage("w/sub/model.bin", "12345");
  auto r = f.publish({{"w/sub/model.bin", 5}});
  ASSERT_TRUE(r) << r.error();
  const std::string snap = "hub/models--o--m/snapshots/" + kRev;
  EXPECT_EQ(f.ops->log(), (std::vector<std::string>{
                              "sync hub/staging/w/sub/model.bin",
                              "rename hub/staging/w/sub/model.bin -> " + snap + "/w/sub/model.bin",
                              "sync hub",
                              "sync hub/models--o--m",
                              "sync hub/models--o--m/refs",
                              "sync hub/models--o--m/snapshots",
                              "sync " + snap,
                              "sync " + snap + "/w",
                              "sync " + snap + "/w/sub",
                              "sync hub/models--o--m/refs/.main.tarn-publish.<own>",
                              "rename hub/models--o--m/refs/.main.tarn-publish.<own> -> "
                              "hub/models--o--m/refs/main",
                              "sync hub/models--o--m/refs",
                          }));
  EXPECT_EQ(test::read_text(f.repo / "refs/main"), kRev);
  EXPECT_EQ(test::read_text(f.repo / "snapshots" / kRev / "w/sub/model.bin"), "12345");
}

TEST(Publish, TheSamePlanTwiceMovesNothingTheSecondTime) {
  Fixture f;
  f.stage("a.bin", "abc");
  ASSERT_TRUE(f.publish({{"a.bin", 3}}));
  test::write_text(f.repo.string() + ".tarn.lock", "{}");  // the repository is now owned
  fs::remove(f.repo / "refs/main");
  auto again = std::make_shared<RecordingOps>(f.tmp.path());
  f.ops = again;
  ASSERT_TRUE(f.publish({{"a.bin", 3}})) << "a published file whose source is gone is accepted";
  for (const auto& line : again->log()) EXPECT_FALSE(line.starts_with("rename hub/staging"));
  EXPECT_EQ(test::read_text(f.repo / "refs/main"), kRev);
}

// Another writer of a shared origin publishes its refs/main while this one's next text waits
// to be renamed: each renames the text it wrote, and no next text stays behind.
TEST(Publish, TwoWritersPublishingRefsMainAtOnceEachRenameTheirOwnText) {
  test::TempDir tmp;
  const fs::path repo = tmp / "models--o--m";
  fs::create_directories(repo / "refs");
  const std::string other(40, 'b');
  struct InterleavingOps final : FsOps {
    std::function<void()> on_first_sync;
    int sync(const fs::path& p) override {
      if (auto hook = std::exchange(on_first_sync, nullptr)) hook();
      return FsOps::sync(p);
    }
  } ops;
  std::expected<void, std::string> others;
  ops.on_first_sync = [&] { others = publish_ref_main(repo, other, *FsOps::real()); };
  auto mine = publish_ref_main(repo, kRev, ops);
  ASSERT_TRUE(others) << others.error();
  ASSERT_TRUE(mine) << mine.error();
  EXPECT_EQ(test::read_text(repo / "refs/main"), kRev);
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(repo / "refs")) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"main"});
}

struct RefusalCase {
  std::string name;
  std::function<void(Fixture&)> prepare;
  std::vector<PlannedPublishFile> plan;
  std::string error;
};

TEST(Publish, RefusalsComeBeforeAnythingMoves) {
  const std::string canonical =
      "invalid published model file path: expected a canonical relative path";
  auto owned = [](Fixture& f) {
    fs::create_directories(f.repo);
    test::write_text(f.repo.string() + ".tarn.lock", "{}");
  };
  const std::vector<RefusalCase> cases = {
      {"not owned",
       [](Fixture& f) { fs::create_directories(f.repo); },
       {{"a.bin", 3}},
       "refusing to write into a model cache not owned by Tarnwell"},
      {"dotdot", owned, {{"a.bin", 3}, {"../x", 1}}, canonical},
      {"absolute", owned, {{"/etc/x", 1}}, canonical},
      {"staged link",
       [&](Fixture& f) {
         owned(f);
         test::write_text(f.tmp / "real", "abc");
         fs::create_directories(f.staging);
         fs::create_symlink(f.tmp / "real", f.staging / "l.bin");
       },
       {{"a.bin", 3}, {"l.bin", 3}},
       ""},
      {"staged size", owned, {{"a.bin", 4}}, ""},
      {"missing source", owned, {{"nothing.bin", 3}}, ""},
  };
  for (const auto& c : cases) {
    Fixture f;
    f.stage("a.bin", "abc");
    c.prepare(f);
    auto r = f.publish(c.plan);
    ASSERT_FALSE(r) << c.name;
    if (c.name == "staged link") {
      EXPECT_EQ(r.error(), fmt::format("publish source {} is not an exact regular file",
                                       (f.staging / "l.bin").string()));
    } else if (c.name == "staged size") {
      EXPECT_EQ(r.error(), fmt::format("publish source {} is not an exact regular file",
                                       (f.staging / "a.bin").string()));
    } else if (c.name == "missing source") {
      EXPECT_EQ(r.error(), fmt::format("inspect publish source {} before publication: No such "
                                       "file or directory (os error 2)",
                                       (f.staging / "nothing.bin").string()));
    } else {
      EXPECT_EQ(r.error(), c.error) << c.name;
    }
    EXPECT_TRUE(f.ops->log().empty()) << c.name;
    EXPECT_TRUE(fs::exists(f.staging / "a.bin")) << c.name;
    EXPECT_FALSE(fs::exists(f.repo / "refs/main")) << c.name;
  }
}

// What stands under a planned file's name in the snapshot and is not a regular file of its
// size (a link to a blob that is gone, as a replacement cut short leaves; a file of another
// size; a directory) is replaced by the staged file; the other revisions' files stay.
TEST(Publish, AnEntryThatIsNoRegularFileOfItsSizeIsReplaced) {
  struct Case {
    std::string name;
    std::function<void(const fs::path&)> plant;
  };
  const std::vector<Case> cases = {
      {"a link to a blob that is gone",
       [](const fs::path& p) {
         fs::create_directories(p.parent_path());
         fs::create_symlink("../../blobs/gone", p);
       }},
      {"a file of another size", [](const fs::path& p) { test::write_text(p, "toolong"); }},
      {"a directory", [](const fs::path& p) { test::write_text(p / "inside", "x"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.stage("a.bin", "abc");
    fs::create_directories(f.repo);
    test::write_text(f.repo.string() + ".tarn.lock", "{}");
    const fs::path other = f.repo / "snapshots" / std::string(40, 'b') / "a.bin";
    test::write_text(other, "the other revision");
    c.plant(f.repo / "snapshots" / kRev / "a.bin");
    auto r = f.publish({{"a.bin", 3}});
    ASSERT_TRUE(r) << r.error();
    const fs::path placed = f.repo / "snapshots" / kRev / "a.bin";
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(placed)));
    EXPECT_EQ(test::read_text(placed), "abc");
    EXPECT_EQ(test::read_text(f.repo / "refs/main"), kRev);
    EXPECT_EQ(test::read_text(other), "the other revision");
  }
}

TEST(Publish, ARevisionThatIsNoPlainNameIsRefusedBeforeAnythingMoves) {
  for (const std::string revision : {"", ".", "..", "a/b", "../../outside"}) {
    Fixture f;
    f.stage("a.bin", "abc");
    auto r = test::run(publish_planned_files(f.repo, revision, f.staging, {{"a.bin", 3}}, f.ops));
    ASSERT_FALSE(r) << revision;
    EXPECT_EQ(r.error(), kBadRevisionText) << revision;
    EXPECT_TRUE(f.ops->log().empty()) << revision;
    EXPECT_TRUE(fs::exists(f.staging / "a.bin")) << revision;
    EXPECT_FALSE(fs::exists(f.repo)) << revision;
    EXPECT_FALSE(fs::exists(f.tmp / "outside")) << revision;
  }
}

TEST(Publish, AFailingRenameNamesTheFile) {
  class FailingRename final : public FsOps {
   public:
    int rename(const fs::path&, const fs::path&) override { return EXDEV; }
  };
  Fixture f;
  f.stage("a.bin", "abc");
  auto r = test::run(publish_planned_files(f.repo, kRev, f.staging, {{"a.bin", 3}},
                                           std::make_shared<FailingRename>()));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            fmt::format("publish staged file {}: Invalid cross-device link (os error 18)",
                        (f.repo / "snapshots" / kRev / "a.bin").string()));
}

// refs/main cannot take its new text once every file of the revision was renamed into place:
// the publication fails and takes back the files it placed unchecked, with or without a note
// kept for its caller, and leaves no next text of refs/main behind. A file that stood before it
// stays, and so does a placed file that was checked against the weights manifest: it holds the
// manifest's bytes.
TEST(Publish, APublicationWhoseRefsMainFailsTakesBackWhatItPlaced) {
  class RefsMainFails final : public FsOps {
   public:
    int rename(const fs::path& from, const fs::path& to) override {
      if (to.filename() == "main") return EIO;
      return FsOps::rename(from, to);
    }
  };
  for (const bool noted : {false, true}) {
    SCOPED_TRACE(noted ? "noted for the caller" : "without a note");
    Fixture f;
    f.stage("a.bin", "abc");
    f.stage("sub/b.bin", "defg");
    f.stage("checked.bin", "12345");
    const fs::path snap = f.repo / "snapshots" / kRev;
    test::write_text(snap / "kept.bin", "xyz");
    test::write_text(repo_lock_path(f.repo), "a record");
    auto placed = noted ? std::make_shared<PlacedSnapshot>() : nullptr;
    PlannedPublishFile checked{"checked.bin", 5, inode_id_at(f.staging / "checked.bin").value()};
    checked.verified = true;
    auto r = test::run(publish_planned_files(
        f.repo, kRev, f.staging, {{"a.bin", 3}, {"sub/b.bin", 4}, {"kept.bin", 3}, checked},
        std::make_shared<RefsMainFails>(), nullptr, nullptr, placed));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().find("publish refs/main"), std::string::npos) << r.error();
    EXPECT_FALSE(fs::exists(snap / "a.bin")) << "a placed file stayed";
    EXPECT_FALSE(fs::exists(snap / "sub/b.bin")) << "a placed file stayed";
    EXPECT_EQ(test::read_text(snap / "checked.bin"), "12345") << "a checked file was taken back";
    EXPECT_EQ(test::read_text(snap / "kept.bin"), "xyz");
    EXPECT_FALSE(fs::exists(f.repo / "refs/main"));
    EXPECT_TRUE(fs::is_empty(f.repo / "refs")) << "a next text of refs/main stayed";
  }
}

// A publication beside what stands whose refs/main step fails takes refs/main back only while
// its name holds the very file this publication's rename put there: not after a rename that
// failed without acting, nor once another writer wrote its own refs/main naming the same
// revision; but after a rename that acted and still answered an error.
TEST(Publish, ATakeBackPutsBackOnlyTheRefsMainItsOwnRenamePutThere) {
  enum class Fault { RenameFailsAndAnotherWrites, RenameActsAndFails, SyncFailsAndAnotherWrites };
  struct Case {
    std::string name;
    Fault fault;
    bool ref_stays;
  };
  struct RefFails final : FsOps {
    fs::path ref;
    Fault fault{};
    int rename(const fs::path& from, const fs::path& to) override {
      if (to != ref) return FsOps::rename(from, to);
      if (fault == Fault::RenameFailsAndAnotherWrites) {
        test::write_text(ref, kRev);
        return EIO;
      }
      const int err = FsOps::rename(from, to);
      return fault == Fault::RenameActsAndFails && err == 0 ? EIO : err;
    }
    int sync(const fs::path& p) override {
      if (fault == Fault::SyncFailsAndAnotherWrites && p == ref.parent_path() && fs::exists(ref)) {
        fs::remove(ref);
        test::write_text(ref, kRev);
        return EIO;
      }
      return FsOps::sync(p);
    }
  };
  for (const Case& c :
       {Case{"a rename that failed without acting, another writer's refs/main there",
             Fault::RenameFailsAndAnotherWrites, true},
        Case{"a rename that acted and answered an error", Fault::RenameActsAndFails, false},
        Case{"another writer's refs/main written over it since", Fault::SyncFailsAndAnotherWrites,
             true}}) {
    SCOPED_TRACE(c.name);
    Fixture f;
    f.stage("a.bin", "abc");
    fs::create_directories(f.repo);
    test::write_text(repo_lock_path(f.repo), "a record");
    auto ops = std::make_shared<RefFails>();
    ops->ref = f.repo / "refs" / "main";
    ops->fault = c.fault;
    auto placed = std::make_shared<PlacedSnapshot>();
    auto r = test::run(publish_planned_files(f.repo, kRev, f.staging, {{"a.bin", 3}}, ops, nullptr,
                                             nullptr, placed));
    ASSERT_FALSE(r);
    EXPECT_EQ(fs::exists(ops->ref), c.ref_stays) << "refs/main";
    if (c.ref_stays) {
      EXPECT_EQ(test::read_text(ops->ref), kRev);
    }
  }
}

InodeId inode_at(const fs::path& p) {
  auto id = inode_id_at(p);
  EXPECT_TRUE(id) << p;
  return id.value_or(InodeId{});
}

// Another writer's file of the same size put under a staged name after this writer checked
// the file there: refused before anything moves when it is there at the start, or just
// before its own rename when it comes while the files before it are published. The other
// writer's bytes are never placed, the files published before it are this writer's own, and
// refs/main is not written. A file published before it stays only when it was checked against
// the weights manifest.
TEST(Publish, OnlyTheStagedFileItsWriterCheckedIsPlaced) {
  for (const auto& [before_publication, verified] :
       {std::pair{true, false}, std::pair{false, false}, std::pair{false, true}}) {
    SCOPED_TRACE(before_publication ? "before the publication" : "while it is published");
    SCOPED_TRACE(verified ? "the first file checked against the manifest" : "digests only");
    Fixture f;
    f.stage("a.bin", "abc");
    f.stage("b.bin", "def");
    std::vector<PlannedPublishFile> plan{{"a.bin", 3, inode_at(f.staging / "a.bin")},
                                         {"b.bin", 3, inode_at(f.staging / "b.bin")}};
    plan[0].verified = verified;
    test::write_text(f.tmp / "foreign", "000");
    auto ops = std::make_shared<test::ReplaceWhenSynced>(f.staging / "b.bin", f.tmp / "foreign");
    if (before_publication) test::put_foreign_file(f.staging / "b.bin", "000");
    auto r = test::run(publish_planned_files(f.repo, kRev, f.staging, plan, ops));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error(), "staged file b.bin was replaced before its publication");
    EXPECT_EQ(ops->replaced(), !before_publication) << "refused before anything moved";
    const fs::path snap = f.repo / "snapshots" / kRev;
    EXPECT_FALSE(fs::exists(snap / "b.bin")) << "the other writer's file was placed";
    EXPECT_EQ(test::read_text(f.staging / "b.bin"), "000") << "the other writer's file moved";
    // The file before it, this writer's own and published once the publication had begun, is
    // taken back with the failed publication, unless it holds the manifest's bytes.
    if (verified) {
      EXPECT_EQ(test::read_text(snap / "a.bin"), "abc") << "a checked file was taken back";
    } else {
      EXPECT_FALSE(fs::exists(snap / "a.bin"));
    }
    EXPECT_FALSE(fs::exists(f.repo / "refs/main"));
  }
}

// The blocking publication itself: an entry whose staged name holds another file than the
// one its writer checked moves nothing, and says which file it was.
TEST(Publish, AStagedSnapshotEntryHoldingAnotherFileIsNotPlaced) {
  Fixture f;
  f.stage("a.bin", "abc");
  const InodeId checked = inode_at(f.staging / "a.bin");
  test::put_foreign_file(f.staging / "a.bin", "000");
  const fs::path dest = f.repo / "snapshots" / kRev / "a.bin";
  fs::create_directories(dest.parent_path());
  auto r = publish_staged_snapshot(f.repo, kRev, {{"a.bin", f.staging / "a.bin", dest, checked}},
                                   *f.ops);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "staged file a.bin was replaced before its publication");
  EXPECT_FALSE(fs::exists(dest));
  EXPECT_EQ(test::read_text(f.staging / "a.bin"), "000");
  EXPECT_FALSE(fs::exists(f.repo / "refs"));
  for (const auto& line : f.ops->log()) EXPECT_FALSE(line.starts_with("rename")) << line;

  // The file it checked, there under its name again (a hard link of it is the same file), is
  // published.
  fs::remove(f.staging / "a.bin");
  test::write_text(f.tmp / "checked", "abc");
  fs::create_hard_link(f.tmp / "checked", f.staging / "a.bin");
  auto again = publish_staged_snapshot(
      f.repo, kRev, {{"a.bin", f.staging / "a.bin", dest, inode_at(f.tmp / "checked")}}, *f.ops);
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(test::read_text(dest), "abc");
}

// What a writer that adds beside what stands finds under a name between its look and its
// placement, put there by another writer (or by this one's own link, answered EEXIST as a
// request that NFS sent again): a file stays as it stands, noted for the check to judge, and
// the staged file stays in the staging; a link that leads nowhere is replaced; the staged file
// itself counts as placed. A filesystem that refuses hard links gets the file by a rename.
TEST(Publish, ANameFilledBetweenTheLookAndThePlacementKeepsWhatStands) {
  struct Case {
    std::string name;
    // Run in place of the hard link: its errno.
    std::function<int(const fs::path& from, const fs::path& to)> link;
    std::string placed;  // what the name holds after the publication
    bool kept;
  };
  const auto then_link = [](const fs::path& from, const fs::path& to) {
    return ::link(from.c_str(), to.c_str()) == 0 ? 0 : errno;
  };
  const std::vector<Case> cases = {
      {"another writer's file",
       [&](const fs::path& from, const fs::path& to) {
         test::write_text(to, "theirs");
         return then_link(from, to);
       },
       "theirs", true},
      {"a link that leads nowhere",
       [&](const fs::path& from, const fs::path& to) {
         fs::create_symlink("../../blobs/gone", to);
         return then_link(from, to);
       },
       "abc", false},
      {"the staged file itself",
       [&](const fs::path& from, const fs::path& to) {
         (void)then_link(from, to);
         return EEXIST;
       },
       "abc", false},
      {"no hard links on the filesystem", [](const fs::path&, const fs::path&) { return EPERM; },
       "abc", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    struct Filling final : FsOps {
      std::function<int(const fs::path&, const fs::path&)> fill;
      int link(const fs::path& from, const fs::path& to) override {
        return std::exchange(fill, nullptr)(from, to);
      }
    };
    auto ops = std::make_shared<Filling>();
    ops->fill = c.link;
    Fixture f;
    f.stage("a.bin", "abc");
    fs::create_directories(f.repo);
    test::write_text(repo_lock_path(f.repo), "a record");
    auto placed = std::make_shared<PlacedSnapshot>();
    PlannedPublishFile file{"a.bin", 3, inode_at(f.staging / "a.bin")};
    file.verified = true;
    auto r = test::run(
        publish_planned_files(f.repo, kRev, f.staging, {file}, ops, nullptr, nullptr, placed));
    ASSERT_TRUE(r) << r.error();
    const fs::path dest = f.repo / "snapshots" / kRev / "a.bin";
    EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest)));
    EXPECT_EQ(test::read_text(dest), c.placed);
    EXPECT_EQ(placed->kept.size(), c.kept ? 1u : 0u);
    EXPECT_EQ(placed->verified.size(), c.kept ? 0u : 1u);
    EXPECT_TRUE(placed->files.empty()) << "a checked file was noted for its take-back";
    EXPECT_EQ(fs::exists(f.staging / "a.bin"), c.kept) << "the staged name";
    if (c.kept) {
      // The check found the kept file wrong: the checked staged file takes its name, once.
      ASSERT_TRUE(replace_with_checked(f.repo, *placed, "a.bin"));
      EXPECT_EQ(test::read_text(dest), "abc");
      EXPECT_FALSE(replace_with_checked(f.repo, *placed, "a.bin"));
    }
    EXPECT_EQ(test::read_text(f.repo / "refs/main"), kRev);
  }
}

// A link that leads nowhere stood when the publication was prepared, and another writer placed
// its file under the name before this writer came to it: the name is looked at again just
// before the rename, so the unchecked staged file replaces nothing and what stands is kept.
TEST(Publish, AFileThatTakesTheNameOfALinkToNothingBeforeItsReplacementStays) {
  struct Racing final : FsOps {
    fs::path staged;
    fs::path dest;
    bool race = true;
    int sync(const fs::path& p) override {
      if (p == staged && std::exchange(race, false)) {
        fs::remove(dest);
        test::write_text(dest, "theirs");
      }
      return FsOps::sync(p);
    }
  };
  Fixture f;
  f.stage("a.bin", "abc");
  const fs::path dest = f.repo / "snapshots" / kRev / "a.bin";
  fs::create_directories(dest.parent_path());
  fs::create_symlink("../../blobs/gone", dest);
  test::write_text(repo_lock_path(f.repo), "a record");
  auto ops = std::make_shared<Racing>();
  ops->staged = f.staging / "a.bin";
  ops->dest = dest;
  auto placed = std::make_shared<PlacedSnapshot>();
  PlannedPublishFile file{"a.bin", 3, std::nullopt};
  auto r = test::run(
      publish_planned_files(f.repo, kRev, f.staging, {file}, ops, nullptr, nullptr, placed));
  ASSERT_TRUE(r) << r.error();
  EXPECT_FALSE(ops->race) << "the other writer came";
  EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(dest)));
  EXPECT_EQ(test::read_text(dest), "theirs");
  // No digest of this writer's is the manifest's for the name: nothing tells the bytes it kept
  // wrong, and they are never noted for a take-back.
  EXPECT_TRUE(placed->kept.empty());
  EXPECT_TRUE(placed->files.empty());
  EXPECT_EQ(test::read_text(f.staging / "a.bin"), "abc") << "the staged file stays staged";
}

// What a writer placed unchecked, and another writer's check then found right and vouched for
// in its marker (the manifest's check, or a plan's hash noted in the marker's plan entries),
// may be answered for already: its take-back leaves it. Without the marker it goes.
TEST(Publish, ATakeBackLeavesAFileAnotherWritersMarkerVouchesFor) {
  enum class Vouch { Manifest, Plan, None };
  for (const Vouch vouch : {Vouch::Manifest, Vouch::Plan, Vouch::None}) {
    SCOPED_TRACE(static_cast<int>(vouch));
    Fixture f;
    f.stage("a.bin", "abc");
    auto placed = std::make_shared<PlacedSnapshot>();
    auto r = test::run(publish_planned_files(f.repo, kRev, f.staging, {{"a.bin", 3}}, f.ops,
                                             nullptr, nullptr, placed));
    ASSERT_TRUE(r) << r.error();
    ASSERT_EQ(placed->files.size(), 1u);
    const fs::path snapshot = f.repo / "snapshots" / kRev;
    WeightsManifest m;
    m.files = {{"a.bin", std::string(64, '0'), 3}};
    m.total_size = 3;
    m.root_sha256 = compute_root_sha256(m.files);
    if (vouch == Vouch::Manifest) {
      ASSERT_TRUE(write_verification_marker(snapshot, m, "another-node"));
    } else if (vouch == Vouch::Plan) {
      const auto stamp = file_stamp_at(snapshot / "a.bin");
      ASSERT_TRUE(stamp);
      ASSERT_TRUE(write_marker_plan_entries(
          snapshot, {{"a.bin", stamp->size, stamp->mtime_ns, "sha256", std::string(64, '0')}}));
    }
    take_back_placed(f.repo, *placed);
    EXPECT_EQ(fs::exists(snapshot / "a.bin"), vouch != Vouch::None);
  }
}

// A staged file that a link hashed is a hard link of a copy that can be rewritten in place: it
// is placed only while its inode, size and modification time are those its hash saw. One
// rewritten in place since (the same inode, bytes of the same size, another time) is refused
// before anything moves.
TEST(Publish, ACheckedFileRewrittenInPlaceSinceItsHashIsNotPlaced) {
  Fixture f;
  f.stage("a.bin", "abc");
  fs::create_directories(f.repo);
  test::write_text(repo_lock_path(f.repo), "a record");
  const auto stamp = file_stamp_at(f.staging / "a.bin");
  ASSERT_TRUE(stamp);
  PlannedPublishFile file{"a.bin", 3, stamp->id};
  file.verified = true;
  file.stamp = *stamp;
  {
    const struct timespec later[2] = {{0, UTIME_OMIT}, {1'000'000, 0}};
    test::write_text(f.staging / "a.bin", "xyz");
    ASSERT_EQ(::utimensat(AT_FDCWD, (f.staging / "a.bin").c_str(), later, 0), 0);
  }
  ASSERT_EQ(inode_at(f.staging / "a.bin"), stamp->id) << "not rewritten in place";
  auto placed = std::make_shared<PlacedSnapshot>();
  auto r = test::run(
      publish_planned_files(f.repo, kRev, f.staging, {file}, f.ops, nullptr, nullptr, placed));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "staged file a.bin was replaced before its publication");
  EXPECT_FALSE(fs::exists(f.repo / "snapshots" / kRev / "a.bin"));
  EXPECT_FALSE(fs::exists(f.repo / "refs/main"));
}

// Where other writers add beside, no write of a publication passes through a link on its way,
// and an origin without links pays one look per folder on the way, from the repository folder's
// own name down: three files of one folder, the marker and refs/main look at each folder once.
TEST(Publish, BesideWhatStandsEachFolderOnTheWayIsLookedAtOnce) {
  Fixture f;
  const std::vector<std::string> names{"sub/a.bin", "sub/b.bin", "sub/c.bin"};
  std::vector<PlannedPublishFile> files;
  for (const auto& name : names) {
    f.stage(name, "abc");
    files.push_back({name, 3, inode_at(f.staging / name)});
  }
  const fs::path snapshot = f.repo / "snapshots" / kRev;
  fs::create_directories(snapshot / "sub");
  fs::create_directories(f.repo / "refs");
  test::write_text(repo_lock_path(f.repo), "a record");
  struct CountedLooks {
    std::mutex m;
    std::map<fs::path, int> looks;
    CountedLooks() {
      set_repo_read_hook_for_testing([this](RepoRead where, const fs::path& p, int&) {
        std::lock_guard l(m);
        if (where == RepoRead::Way) ++looks[p];
      });
    }
    ~CountedLooks() { set_repo_read_hook_for_testing({}); }
  } counted;
  auto placed = std::make_shared<PlacedSnapshot>();
  auto r = test::run(
      publish_planned_files(f.repo, kRev, f.staging, files, f.ops, nullptr, nullptr, placed));
  ASSERT_TRUE(r) << r.error();
  for (const auto& name : names) EXPECT_EQ(test::read_text(snapshot / name), "abc") << name;
  {
    std::lock_guard l(counted.m);
    EXPECT_EQ(counted.looks, (std::map<fs::path, int>{{f.repo, 1},
                                                      {f.repo / "snapshots", 1},
                                                      {snapshot, 1},
                                                      {snapshot / "sub", 1},
                                                      {f.repo / "refs", 1}}));
    counted.looks.clear();
  }
  // The primary cache's own publication looks at nothing: a link there is the node's say.
  Fixture own;
  own.stage("a.bin", "abc");
  auto published = own.publish({{"a.bin", 3}});
  ASSERT_TRUE(published) << published.error();
  std::lock_guard l(counted.m);
  EXPECT_TRUE(counted.looks.empty());
}

// The way's looks start at the hub: a repository folder whose own name is a link to a user's
// folder fails a publication beside what stands, naming the link, before anything moves, and
// nothing is written or made behind it; refs/main put back by a take-back looks at its way too.
TEST(Publish, BesideWhatStandsNoWriteFollowsALinkAtTheRepositoryFoldersName) {
  Fixture f;
  f.stage("a.bin", "abc");
  const fs::path users = f.tmp / "users-folder";
  fs::create_directories(users / "snapshots" / kRev);
  test::write_text(users / "own-file", "keep");
  fs::create_directories(f.hub);
  fs::create_directory_symlink(users, f.repo);
  test::write_text(repo_lock_path(f.repo), "a record");
  const auto listed = [&] {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(users)) out.push_back(e.path());
    return out;
  };
  const auto before = listed();
  auto placed = std::make_shared<PlacedSnapshot>();
  auto r = test::run(publish_planned_files(f.repo, kRev, f.staging,
                                           {{"a.bin", 3, inode_at(f.staging / "a.bin")}}, f.ops,
                                           nullptr, nullptr, placed));
  ASSERT_FALSE(r) << "published through the link";
  EXPECT_NE(r.error().find("models--o--m in the hub " + f.hub.string() + " is a link"),
            std::string::npos)
      << r.error();
  EXPECT_EQ(listed(), before) << "something was made in the user's folder";

  // A take-back finds the link put there after its publication: refs/main behind it stays.
  test::write_text(users / "refs/main", kRev);
  PlacedSnapshot written;
  written.revision = kRev;
  // Its own rename's file, so that only the link on the way stops the take-back.
  written.ref_placed = PutFile{inode_at(users / "refs/main"), nullptr};
  written.ref_before = std::string(40, 'b');
  take_back_placed(f.repo, written);
  EXPECT_EQ(test::read_text(users / "refs/main"), kRev);
  // Nor is it removed where no ref stood before.
  written.ref_before.reset();
  take_back_placed(f.repo, written);
  EXPECT_EQ(test::read_text(users / "refs/main"), kRev);
}

}  // namespace
}  // namespace tarn::cache
