// A staging's claim on a repository name: the record it writes first covers only a folder the
// claim itself made, and every way the claim ends without one leaves no record.
#include "cache/claim.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include "cache/ownership.hpp"
#include "support/temp_dir.hpp"

namespace tarn::cache {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kClaimRecord =
    R"({"repo":"org/m","revision":null,"node_id":"n","staged_at":1,"source":"staging","by":"tarnwell-worker"})";

struct ClaimedHub {
  test::TempDir tmp;
  fs::path hub = tmp / "hub";
  fs::path repo = hub / "models--org--m";
  std::shared_ptr<RepoClaim> claim;

  // `shared`: a hub other nodes claim names in too (the shared origin). `before_claim` runs
  // just before the claim is taken.
  explicit ClaimedHub(bool shared = false,
                      const std::function<void(ClaimedHub&)>& before_claim = nullptr) {
    fs::create_directories(hub);
    if (before_claim) before_claim(*this);
    claim = RepoClaim::take(repo, kClaimRecord, shared);
  }
  // A finished tree beside the repository, as the copies stage one.
  fs::path staged_tree() {
    const fs::path staging = hub / "models--org--m.staging-tmp";
    test::write_text(staging / "refs/main", "r");
    test::write_text(staging / "snapshots/r/w.bin", "weights");
    return staging;
  }
  // What another tool makes under the name with a plain mkdir.
  void user_folder() { test::write_text(repo / "snapshots/userrev/user.bin", "mine"); }
  bool user_file_intact() const {
    return fs::exists(repo / "snapshots/userrev/user.bin") &&
           test::read_text(repo / "snapshots/userrev/user.bin") == "mine";
  }
};

TEST(RepoClaim, ItsRecordComesFirstAndATreeTakesTheFreeName) {
  ClaimedHub h;
  EXPECT_EQ(test::read_text(repo_lock_path(h.repo)), kClaimRecord);
  auto put = h.claim->put_tree(h.staged_tree(), *FsOps::real());
  ASSERT_TRUE(put) << put.error().to_string();
  EXPECT_TRUE(h.claim->holds_folder());
  EXPECT_EQ(test::read_text(h.repo / "snapshots/r/w.bin"), "weights");
  EXPECT_TRUE(h.claim->complete("final"));
  h.claim->release();
  EXPECT_EQ(test::read_text(repo_lock_path(h.repo)), "final");
  EXPECT_TRUE(fs::exists(h.repo / "snapshots/r/w.bin"));
}

TEST(RepoClaim, AFolderThatAppearedUnderTheNameIsNeverWrittenIntoReplacedOrClaimed) {
  struct Case {
    std::string_view step;
    std::function<std::string(ClaimedHub&)> run;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"a tree put in place",
            [](ClaimedHub& h) {
              auto put = h.claim->put_tree(h.staged_tree(), *FsOps::real());
              return put ? std::string("placed") : put.error().to_string();
            }},
           {"a folder made for a publication",
            [](ClaimedHub& h) {
              auto made = h.claim->make_folder("snapshots/r", *FsOps::real());
              return made ? std::string("made") : made.error();
            }},
           {"the look before a publication", [](ClaimedHub& h) {
              auto may = h.claim->check_name();
              return may ? std::string("free") : may.error();
            }}}) {
    SCOPED_TRACE(c.step);
    ClaimedHub h;
    h.user_folder();
    EXPECT_EQ(c.run(h), kNotOwnedText);
    EXPECT_FALSE(h.claim->holds_folder());
    EXPECT_FALSE(fs::exists(h.repo / "snapshots/r"));
    h.claim->release();
    EXPECT_FALSE(has_repo_lock(h.repo)) << "the record would claim the user's folder";
    EXPECT_TRUE(h.user_file_intact());
  }
}

// At the publishing rename another tool makes the repository folder; with `swap`, another
// process has also moved the staged tree away and begun its own under the staging name.
class FolderAppearsAtPublication : public FsOps {
 public:
  FolderAppearsAtPublication(ClaimedHub& h, bool swap) : h_(h), swap_(swap) {}
  int rename_noreplace(const fs::path& from, const fs::path& to) override {
    h_.user_folder();
    if (swap_) {
      fs::rename(from, h_.hub / "moved-away");
      test::write_text(from / "other.part", "theirs");
    }
    return FsOps::rename_noreplace(from, to);
  }

 private:
  ClaimedHub& h_;
  bool swap_;
};

TEST(RepoClaim, ARefusedTreeGoesButNeverOneMadeUnderItsNameMeanwhile) {
  struct Case {
    std::string_view what;
    bool swap;
  };
  for (const Case& c : std::initializer_list<Case>{{"the tree handed over", false},
                                                   {"another tree under the staging name", true}}) {
    SCOPED_TRACE(c.what);
    ClaimedHub h;
    const fs::path staging = h.staged_tree();
    FolderAppearsAtPublication ops(h, c.swap);
    auto put = h.claim->put_tree(staging, ops);
    ASSERT_FALSE(put);
    EXPECT_EQ(put.error().to_string(), kNotOwnedText);
    EXPECT_TRUE(h.user_file_intact());
    EXPECT_FALSE(fs::exists(h.repo / "snapshots/r"));
    if (c.swap) {
      EXPECT_EQ(test::read_text(staging / "other.part"), "theirs");
    } else {
      EXPECT_FALSE(fs::exists(staging));
    }
    h.claim->release();
    EXPECT_FALSE(has_repo_lock(h.repo));
  }
}

TEST(RepoClaim, ReleaseLeavesARecordOnlyBesideAFolderOfItsOwnThatHoldsItsFiles) {
  struct Case {
    std::string_view how;
    std::function<void(ClaimedHub&)> before_release;
    bool folder_stays;
    bool record_stays;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"nothing made", [](ClaimedHub&) {}, false, false},
           {"its folder made and still empty",
            [](ClaimedHub& h) { ASSERT_TRUE(h.claim->make_folder("", *FsOps::real())); }, false,
            false},
           {"its folder holding its partial publication",
            [](ClaimedHub& h) {
              ASSERT_TRUE(h.claim->make_folder("snapshots/r", *FsOps::real()));
              test::write_text(h.repo / "snapshots/r/w.bin", "part");
            },
            true, true},
           {"its folder deleted after a failed verification",
            [](ClaimedHub& h) {
              ASSERT_TRUE(h.claim->put_tree(h.staged_tree(), *FsOps::real()));
              fs::remove_all(h.repo);
            },
            false, false}}) {
    SCOPED_TRACE(c.how);
    ClaimedHub h;
    c.before_release(h);
    h.claim->release();
    EXPECT_EQ(fs::exists(h.repo), c.folder_stays);
    EXPECT_EQ(has_repo_lock(h.repo), c.record_stays);
  }
}

TEST(RepoClaim, NothingIsMadeOnceTheClaimHasEnded) {
  ClaimedHub h;
  const fs::path staging = h.staged_tree();
  h.claim->release();
  auto made = h.claim->make_folder("snapshots/r", *FsOps::real());
  ASSERT_FALSE(made);
  EXPECT_EQ(made.error(), kClaimEndedText);
  auto put = h.claim->put_tree(staging, *FsOps::real());
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().kind(), CacheCopyError::Kind::Canceled);
  EXPECT_FALSE(h.claim->complete("final"));
  EXPECT_FALSE(fs::exists(h.repo));
  EXPECT_FALSE(has_repo_lock(h.repo));
  EXPECT_TRUE(fs::exists(staging / "snapshots/r/w.bin")) << "the staged tree is left to resume";
}

// In a shared origin another node may publish the same repository meanwhile, with its own
// record: the refused claim leaves that record and that tree alone.
TEST(RepoClaim, ARefusedClaimLeavesTheRecordAnotherWriterPutInPlace) {
  ClaimedHub h;
  test::write_text(h.repo / "refs/main", "r");
  test::write_text(repo_lock_path(h.repo), "another node's record");
  auto put = h.claim->put_tree(h.staged_tree(), *FsOps::real());
  ASSERT_FALSE(put);
  EXPECT_EQ(put.error().to_string(), kNotOwnedText);
  h.claim->release();
  EXPECT_EQ(test::read_text(repo_lock_path(h.repo)), "another node's record");
  EXPECT_EQ(test::read_text(h.repo / "refs/main"), "r");
}

// In a hub other nodes write, two nodes' claims on one name share the one record file, each
// written over the one before. Whichever node makes the folder, and however the other's claim
// ends, the folder never stands there without a record; and a found tree's record becomes a
// final one only in place of a claim's.
TEST(RepoClaim, InASharedHubAFolderNeverStandsWithoutARecord) {
  const auto record_of = [](std::string_view node) {
    return lock_record_json_at("org/m", std::nullopt, node, kUnfinishedSource, 1);
  };
  {
    SCOPED_TRACE("the other node's claim ended before this one made its folder");
    test::TempDir tmp;
    const fs::path repo = tmp / "hub" / "models--org--m";
    fs::create_directories(repo.parent_path());
    auto mine = RepoClaim::take(repo, record_of("a"), true);
    auto other = RepoClaim::take(repo, record_of("b"), true);
    other->release();
    ASSERT_TRUE(mine->make_folder(fs::path("snapshots") / "r", *FsOps::real()));
    EXPECT_EQ(test::read_text(repo_lock_path(repo)), record_of("a"));
  }
  {
    SCOPED_TRACE("the other node's claim ends beside this one's folder");
    test::TempDir tmp;
    const fs::path repo = tmp / "hub" / "models--org--m";
    fs::create_directories(repo.parent_path());
    auto mine = RepoClaim::take(repo, record_of("a"), true);
    ASSERT_TRUE(mine->make_folder(fs::path("snapshots") / "r", *FsOps::real()));
    test::write_text(repo / "snapshots/r/w.bin", "partial");
    auto other = RepoClaim::take(repo, record_of("b"), true);
    other->release();
    ASSERT_TRUE(has_repo_lock(repo)) << "the folder made by the first node was left unrecorded";
    EXPECT_FALSE(record_found_tree(repo / "absent", "final"));
    EXPECT_TRUE(record_found_tree(repo, "final"));
    EXPECT_EQ(test::read_text(repo_lock_path(repo)), "final");
    EXPECT_FALSE(record_found_tree(repo, "other final"));
    EXPECT_EQ(test::read_text(repo_lock_path(repo)), "final");
  }
}

// Two nodes claim one name at once in a hub other nodes write: while the second looks at the
// record and finds none, the first writes its own and makes its folder. The second sees the
// first's record (its own then goes over it, as over any claim's), finds that folder as the
// first node's, and adds beside it.
TEST(RepoClaim, InASharedHubAClaimThatFoundNoRecordNeverWritesOverOneThatCameMeanwhile) {
  const auto record_of = [](std::string_view node) {
    return lock_record_json_at("org/m", std::nullopt, node, kUnfinishedSource, 1);
  };
  test::TempDir tmp;
  const fs::path repo = tmp / "hub" / "models--org--m";
  fs::create_directories(repo.parent_path());
  std::shared_ptr<RepoClaim> first;
  bool came = false;
  set_claim_record_look_hook_for_testing([&](const fs::path&) {
    if (std::exchange(came, true)) return;
    first = RepoClaim::take(repo, record_of("a"), true);
    ASSERT_TRUE(first->make_folder(fs::path("snapshots") / "r", *FsOps::real()));
  });
  auto second = RepoClaim::take(repo, record_of("b"), true);
  set_claim_record_look_hook_for_testing({});
  ASSERT_TRUE(first);
  const auto made = second->make_folder(fs::path("snapshots") / "r", *FsOps::real());
  ASSERT_TRUE(made) << made.error();
  EXPECT_EQ(*made, RepoClaim::Folder::Beside);
  EXPECT_TRUE(first->holds_folder());
  second->release();
  EXPECT_TRUE(has_repo_lock(repo)) << "the first node's folder was left unrecorded";

  // A link to nothing at the record's name holds no record: a claim's record goes over it.
  test::TempDir other;
  const fs::path lone = other / "hub" / "models--org--m";
  fs::create_directories(lone.parent_path());
  fs::create_symlink(other / "nothing", repo_lock_path(lone));
  auto claim = RepoClaim::take(lone, record_of("c"), true);
  EXPECT_EQ(test::read_text(repo_lock_path(lone)), record_of("c"));
}

// In a hub other nodes write, a claim never writes over the final record of a tree another
// writer finished, whichever node wrote it: not when it is taken beside that tree, nor when
// that tree (or the folder it is published into) refuses its own, nor once it has ended. The
// tree never carries a claim that no staging will finish.
TEST(RepoClaim, InASharedHubAClaimNeverWritesOverAFinalRecord) {
  struct Step {
    std::string_view name;
    bool published_before_claim;
    std::function<std::string(ClaimedHub&)> run;
    bool makes_folder = false;
  };
  const auto put = [](ClaimedHub& h) {
    auto put = h.claim->put_tree(h.staged_tree(), *FsOps::real());
    return put ? std::string("placed") : put.error().to_string();
  };
  const auto make = [](ClaimedHub& h) {
    auto made = h.claim->make_folder("snapshots/r", *FsOps::real());
    if (!made) return made.error();
    return std::string(*made == RepoClaim::Folder::Beside ? "beside" : "made");
  };
  struct Record {
    std::string_view whose;
    std::string text;
    // What making the folder answers: beside another node's record the folder is that
    // node's, which a plan adds beside; beside this node's own it is refused.
    std::string_view made;
  };
  for (const Step& step : std::initializer_list<Step>{
           {"a tree put in place", false, put},
           {"a folder made for a publication", false, make, true},
           {"a claim taken beside the published tree, then its tree put in place", true, put}}) {
    for (const Record& record : std::initializer_list<Record>{
             {"another node's", lock_record_json_at("org/m", "r", "other", "peer", 2), "beside"},
             {"this node's", lock_record_json_at("org/m", "r", "n", "upstream", 2),
              kNotOwnedText}}) {
      SCOPED_TRACE(fmt::format("{}, {} final record", step.name, record.whose));
      // The other writer's published tree with its final record.
      const std::function<void(ClaimedHub&)> publish = [&](ClaimedHub& h) {
        test::write_text(h.repo / "snapshots/r/w.bin", "theirs");
        test::write_text(h.repo / "refs/main", "r");
        test::write_text(repo_lock_path(h.repo), record.text);
      };
      ClaimedHub h(true, step.published_before_claim ? publish : nullptr);
      if (!step.published_before_claim) publish(h);
      EXPECT_EQ(step.run(h), step.makes_folder ? record.made : kNotOwnedText);
      EXPECT_EQ(test::read_text(repo_lock_path(h.repo)), record.text);
      h.claim->release();
      EXPECT_EQ(test::read_text(repo_lock_path(h.repo)), record.text);
      EXPECT_EQ(test::read_text(h.repo / "snapshots/r/w.bin"), "theirs");
    }
  }
}

// In a hub other nodes write, a claim's record goes over another node's claim record that its
// look saw; that node finishes its tree and writes its final record between the look and the
// write (when the claim is taken, or when it makes its folder): the final record stays, the
// claim adds beside that node's folder, and its end leaves the final record.
TEST(RepoClaim, InASharedHubAFinalRecordWrittenAfterAClaimsLookStays) {
  const auto record_of = [](std::string_view node) {
    return lock_record_json_at("org/m", std::nullopt, node, kUnfinishedSource, 1);
  };
  const std::string final_record = lock_record_json_at("org/m", "r", "a", "peer", 2);
  for (const bool at_take : {true, false}) {
    SCOPED_TRACE(at_take ? "when the claim is taken" : "when it makes its folder");
    test::TempDir tmp;
    const fs::path repo = tmp / "hub" / "models--org--m";
    fs::create_directories(repo.parent_path());
    auto first = RepoClaim::take(repo, record_of("a"), true);
    std::shared_ptr<RepoClaim> second;
    if (!at_take) second = RepoClaim::take(repo, record_of("b"), true);
    ASSERT_TRUE(first->make_folder(fs::path("snapshots") / "r", *FsOps::real()));
    ASSERT_EQ(test::read_text(repo_lock_path(repo)), record_of("a"));
    bool came = false;
    set_claim_record_look_hook_for_testing([&](const fs::path&) {
      if (!std::exchange(came, true)) {
        EXPECT_TRUE(first->complete(final_record));
      }
    });
    if (at_take) second = RepoClaim::take(repo, record_of("b"), true);
    const auto made = second->make_folder(fs::path("snapshots") / "r", *FsOps::real());
    set_claim_record_look_hook_for_testing({});
    EXPECT_TRUE(came) << "the first node never finished between the look and the write";
    ASSERT_TRUE(made) << made.error();
    EXPECT_EQ(*made, RepoClaim::Folder::Beside);
    EXPECT_EQ(test::read_text(repo_lock_path(repo)), final_record);
    second->release();
    EXPECT_EQ(test::read_text(repo_lock_path(repo)), final_record);
  }
}

// In a hub other nodes write, a final record beside no folder describes nothing (its tree was
// deleted, or taken away by the writer whose check failed on it): a claim writes its own over
// it, when it is taken and again before it makes its folder, so that a handover's look for a
// staging under way finds it.
TEST(RepoClaim, InASharedHubAClaimWritesOverAFinalRecordBesideNoFolder) {
  const std::string claim = lock_record_json_at("org/m", "r", "n", kUnfinishedSource, 3);
  struct Step {
    std::string_view name;
    // The final record is there before the claim is taken; else it comes after.
    bool before_claim;
  };
  for (const Step& step :
       {Step{"the claim is taken", true}, Step{"the claim makes its folder", false}}) {
    for (const std::string& final_record :
         {lock_record_json_at("org/m", "r", "other", "peer", 2),
          lock_record_json_at("org/m", "r", "n", "upstream", 2)}) {
      SCOPED_TRACE(fmt::format("{}, over {}", step.name, final_record));
      test::TempDir tmp;
      const fs::path repo = tmp / "hub" / "models--org--m";
      fs::create_directories(repo.parent_path());
      if (step.before_claim) test::write_text(repo_lock_path(repo), final_record);
      auto taken = RepoClaim::take(repo, claim, true);
      if (!step.before_claim) {
        test::write_text(repo_lock_path(repo), final_record);
        ASSERT_TRUE(taken->make_folder("snapshots/r", *FsOps::real()));
      }
      EXPECT_EQ(test::read_text(repo_lock_path(repo)), claim);
      expect_previous_generation();
      EXPECT_EQ(other_generation_claim(repo, "n"), OtherGeneration::Previous);
      reset_generations_for_testing();
      // Beside no folder the claim's end takes its record; beside its own folder, which holds
      // a directory, the record stays for the next staging to finish.
      taken->release();
      EXPECT_EQ(has_repo_lock(repo), !step.before_claim);
    }
  }
}

// The steps of a standing claim's replacement as another node or the filesystem meets them:
// a link that fails without acting, and something done just before the tree is swapped in.
class StandingSteps : public FsOps {
 public:
  int link_error = 0;
  bool no_exchange = false;  // a filesystem that cannot swap two names in one step
  std::function<void()> before_exchange;
  int link(const fs::path& from, const fs::path& to) override {
    return link_error != 0 ? link_error : FsOps::link(from, to);
  }
  int exchange(const fs::path& a, const fs::path& b) override {
    if (before_exchange) before_exchange();
    return no_exchange ? EINVAL : FsOps::exchange(a, b);
  }
};

// In a hub other nodes write, a folder that stands without a record (somebody's incomplete
// copy) is replaced whole by one tree only: the claim's record goes in just before the tree,
// only where no record stands, and the tree keeps the name only while that record is still the
// claim's. Otherwise the folder stays (or is swapped back) as it was, with the record that
// stands, and the refused tree goes; a record that never came to cover the tree goes too.
TEST(RepoClaim, AStandingFolderIsReplacedOnlyUnderTheClaimsOwnRecord) {
  const std::string other = lock_record_json_at("org/m", "r", "other", "peer", 2);
  struct Case {
    std::string_view name;
    bool record_before = false;  // another node's final record stands when the tree is put
    int link_error = 0;
    bool record_at_exchange = false;  // and when it is written over the claim's meanwhile
    std::string_view answer = "placed";
    bool no_exchange = false;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"no record stands"},
           {"the filesystem refuses hard links", false, EPERM},
           {"another node's record stands", true, 0, false, kNotOwnedText},
           {"the record cannot be written", false, EIO, false,
            "write the repository's ownership record failed"},
           {"another node's record takes the claim's place as the tree moves", false, 0, true,
            kNotOwnedText},
           {"no swap in one step", false, 0, false, "placed", true},
           {"another node's record takes the claim's place where no swap is in one step", false, 0,
            true, kNotOwnedText, true}}) {
    SCOPED_TRACE(c.name);
    ClaimedHub h(true, [](ClaimedHub& h) { h.user_folder(); });
    // The claim ClaimedHub takes is for a free name: this one is the standing folder's.
    h.claim->release();
    fs::remove(repo_lock_path(h.repo));
    auto claim = RepoClaim::take_standing(h.repo, kClaimRecord);
    EXPECT_FALSE(has_repo_lock(h.repo)) << "the record went in before the tree was ready";
    if (c.record_before) test::write_text(repo_lock_path(h.repo), other);
    StandingSteps ops;
    ops.link_error = c.link_error;
    ops.no_exchange = c.no_exchange;
    if (c.record_at_exchange)
      ops.before_exchange = [&] { test::write_text(repo_lock_path(h.repo), other); };
    const fs::path staging = h.staged_tree();
    auto put = claim->put_tree(staging, ops);
    EXPECT_NE((put ? std::string("placed") : put.error().to_string()).find(c.answer),
              std::string::npos)
        << (put ? std::string("placed") : put.error().to_string());
    const std::optional<std::string> record =
        has_repo_lock(h.repo) ? std::optional(test::read_text(repo_lock_path(h.repo)))
                              : std::nullopt;
    if (put) {
      EXPECT_TRUE(claim->holds_folder());
      EXPECT_FALSE(fs::exists(h.repo / "snapshots/userrev"));
      EXPECT_EQ(test::read_text(h.repo / "snapshots/r/w.bin"), "weights");
      EXPECT_EQ(record, std::optional<std::string>(kClaimRecord));
      // Ended without its final record, the claim leaves its tree under its record, beside
      // which the next staging adds.
      claim->release();
      EXPECT_EQ(test::read_text(repo_lock_path(h.repo)), kClaimRecord);
    } else {
      EXPECT_TRUE(h.user_file_intact());
      EXPECT_FALSE(fs::exists(h.repo / "snapshots/r"));
      EXPECT_EQ(record,
                c.record_before || c.record_at_exchange ? std::optional(other) : std::nullopt);
      if (c.answer == kNotOwnedText) {
        EXPECT_FALSE(fs::exists(staging));
      }
      claim->release();
      EXPECT_TRUE(h.user_file_intact());
    }
  }
}

TEST(RepoClaim, DroppingTheLastHandleReleases) {
  ClaimedHub h;
  h.claim.reset();
  EXPECT_FALSE(has_repo_lock(h.repo));
}

TEST(UnfinishedClaim, OnlyAStagingRecordWithoutAnyEntryUnderItsNameGoes) {
  struct Case {
    std::string_view what;
    std::string record;
    bool folder;
    bool dropped;
  };
  for (
      const Case& c : std::initializer_list<Case>{
          {"a staging's record alone", std::string(kClaimRecord), false, true},
          {"a staging's record beside a folder", std::string(kClaimRecord), true, false},
          {"an import's record alone",
           R"({"repo":"org/m","revision":null,"node_id":"n","staged_at":1,"source":"import","by":"tarnwell-worker"})",
           false, false},
          {"a record that is no JSON", "{", false, false},
          {"a record without a source", "{}", false, false}}) {
    SCOPED_TRACE(c.what);
    test::TempDir tmp;
    const fs::path repo = tmp / "models--org--m";
    test::write_text(repo_lock_path(repo), c.record);
    if (c.folder) fs::create_directories(repo);
    EXPECT_EQ(drop_unfinished_claim(repo), c.dropped);
    EXPECT_EQ(has_repo_lock(repo), !c.dropped);
  }
}

}  // namespace
}  // namespace tarn::cache
