// The folder probe on real trees: kinds, ownership, refusals, filesystems, limits, and the
// byte-exact reply of a few folders.
#include "import/source.hpp"

#include <sys/resource.h>

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <algorithm>

#include "import/golden.hpp"
#include "import/naming.hpp"
#include "support/hub_fixture.hpp"
#include "support/scoped_env.hpp"

namespace tarn::import {
namespace {

namespace fs = std::filesystem;
namespace hf = cache::hub_fixture;
using hf::bytes;

// Returns a value-initialised expected, which means success, so a probe given this hook is not
// stopped and runs to its own result.
const ImportCancelHook kNeverCancelled = [] { return std::expected<void, std::string>{}; };

// Reduces the error to its text, so a test can compare a refusal with a plain string. The path is
// passed on as written, without being normalised or resolved here, and the analysis is moved out
// of the result.
std::expected<SourceAnalysis, std::string> probe(const hf::ImportNode& node, const fs::path& p) {
  auto r = analyse_import_source(node.manifest(), p.native(), kNeverCancelled);
  if (!r) return std::unexpected(r.error().to_string());
  return *std::move(r);
}

// The reply as written, with the machine's paths and the ids made from them replaced by
// placeholders.
std::string reply_text(const SourceAnalysis& a,
                       const std::vector<std::pair<std::string, std::string>>& placeholders) {
  // The pairs are applied one after the other to the whole text, so a later pair searches text in
  // which the earlier values are already replaced.
  std::string text = json::write_pretty(to_json(a.response));
  for (const auto& [value, name] : placeholders) {
    // The search goes on behind the inserted name. Starting again at the match would loop forever
    // if a name contained its own value. A value must not be empty either, since an empty string
    // matches at each position and the loop would not end.
    for (std::size_t at = text.find(value); at != std::string::npos; at = text.find(value, at)) {
      text.replace(at, value.size(), name);
      at += name.size();
    }
  }
  return text;
}

TEST(ImportSourceProbe, HubCacheCountsOnlyTheHubFolderAndMatchesItsGolden) {
  hf::ImportNode node;
  const fs::path folder = node.beside("library");
  hf::make_repo(folder / "hub", "org/tiny-gguf", hf::revision_of(1),
                {{"config.json", bytes(100)},
                 {"mmproj-model-f16.gguf", bytes(50)},
                 {"tiny-Q4_K_M.gguf", bytes(400)},
                 {"tiny-Q8_0.gguf", bytes(800)}});
  hf::make_repo(folder / "hub", "org/plain", hf::revision_of(2),
                {{"config.json", bytes(10)}, {"model.safetensors", bytes(300)}});
  // Beside "hub", a complete repository of the folder's own: not counted.
  hf::make_repo(folder, "org/stray", hf::revision_of(3), {{"config.json", bytes(7)}});

  auto a = probe(node, folder);
  // ASSERT and not EXPECT: it leaves the test here, before the lines below read a value that a
  // failed probe does not have.
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->canonical_path, folder);
  ASSERT_EQ(a->plans.size(), 2u);
  // org/plain was made second but is expected first, so the plans do not follow the order in which
  // the repositories were created.
  EXPECT_EQ(a->plans[0].repo_dir, folder / "hub/models--org--plain");
  EXPECT_EQ(reply_text(*a, {{folder.string(), "{folder}"}}), golden::text("probe_hub_cache.json"));
  // Two probes of an unchanged folder are equal, plans included.
  auto again = probe(node, folder);
  ASSERT_TRUE(again) << again.error();
  // The reply and the plans are separate members of the analysis, so equal replies alone would not
  // show that the plans are equal.
  EXPECT_EQ(again->response, a->response);
  EXPECT_EQ(again->plans, a->plans);
}

TEST(ImportSourceProbe, SingleRepositoryMatchesItsGolden) {
  hf::ImportNode node;
  // The GGUF file comes in two parts, 00001-of-00002 and 00002-of-00002, and lies in a
  // subdirectory of the snapshot. That covers file names with a slash and a group of more than one
  // file.
  const fs::path repo = hf::make_repo(node.beside("single"), "org/solo", hf::revision_of(4),
                                      {{"Q4_K_M/solo-Q4_K_M-00001-of-00002.gguf", bytes(300)},
                                       {"Q4_K_M/solo-Q4_K_M-00002-of-00002.gguf", bytes(200)},
                                       {"config.json", bytes(20)}});
  auto a = probe(node, repo);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(reply_text(*a, {{repo.string(), "{folder}"}}),
            golden::text("probe_single_repository.json"));
}

TEST(ImportSourceProbe, RawFolderMatchesItsGolden) {
  hf::ImportNode node;
  // The folder name has capitals, blanks and parentheses, so the golden does not cover a plain
  // name alone. The weights lie one level down, which makes the probe look below the top folder.
  const fs::path folder =
      hf::make_raw_folder(node.beside("raw") / "My Model (v2)",
                          {{"config.json", bytes(30)}, {"weights/model.safetensors", bytes(500)}});
  auto a = probe(node, folder);
  ASSERT_TRUE(a) << a.error();
  EXPECT_TRUE(a->plans.empty());
  // The id is derived from the folder's absolute path, which differs from run to run, so it is
  // computed again here and masked in the reply. The last two arguments hold the revision and the
  // group for a repository's unit and stay empty for raw weights.
  const std::string raw_id = import_unit_id("raw_weights", folder.native(), "", "");
  EXPECT_EQ(reply_text(*a, {{folder.string(), "{folder}"}, {raw_id, "{raw_unit_id}"}}),
            golden::text("probe_raw_folder.json"));
}

// Where the folder lies decides who owns it.
TEST(ImportSourceProbe, OwnershipFollowsTheRootsTheFolderLiesIn) {
  struct Case {
    const char* name;
    // Places the folder; may add roots to the node.
    std::function<fs::path(hf::ImportNode&, std::optional<test::ScopedEnv>&)> place;
    SourceOwnership ownership;
    // No value means that move must be offered. A text means that move must be refused with
    // exactly this reason, so one field drives both checks at the end of the loop.
    std::optional<std::string> move_reason;
  };
  const std::vector<Case> cases = {
      {"inside the primary, outside its hub",
       [](hf::ImportNode& n, auto&) { return n.primary_path() / "imports/raw"; },
       SourceOwnership::Managed, std::nullopt},
      {"on a read-only disk named through a link",
       [](hf::ImportNode& n, auto&) {
         // The disk is registered by its alias, but the folder is returned by its real path. The
         // two share no textual prefix, so the probe must compare resolved paths to find that the
         // folder lies on the read-only disk.
         const fs::path disk = n.beside("disk");
         const fs::path alias = n.beside("aliases") / "disk";
         fs::create_directory_symlink(disk, alias);
         n.add_read_only_disk(alias);
         return disk / "raw";
       },
       SourceOwnership::Referenced, std::string(kReferencedReadOnlyText)},
      {"in the shared model path of the environment",
       [](hf::ImportNode& n, auto& env) {
         // The variable is set after the node was built and after earlier cases have probed in the
         // same process. A value remembered from the first probe would miss it, and the folder
         // would not count as referenced.
         env.emplace("TARN_MODELS_SHARED_PATH", n.beside("shared").string());
         return n.beside("shared") / "raw";
       },
       SourceOwnership::Referenced, std::string(kReferencedReadOnlyText)},
      {"in the shared origin path of the manifest",
       [](hf::ImportNode& n, auto&) {
         n.set_shared_origin_path(n.beside("origin"));
         return n.beside("origin") / "raw";
       },
       SourceOwnership::Referenced, std::string(kReferencedReadOnlyText)},
      {"anywhere the node policy allows",
       [](hf::ImportNode& n, auto&) { return n.beside("elsewhere") / "raw"; },
       SourceOwnership::External, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new node for each case, so a disk or shared path added by one case cannot decide the
    // ownership in the next. The environment holder below also lives for one round only.
    hf::ImportNode node;
    std::optional<test::ScopedEnv> env;
    // The place function runs first because it may add roots and returns just a path. The model
    // folder is created at that path afterwards, and the probe comes last.
    const fs::path folder = c.place(node, env);
    hf::make_raw_folder(folder, {{"model.safetensors", bytes(10)}});
    auto a = probe(node, folder);
    ASSERT_TRUE(a) << a.error();
    EXPECT_EQ(a->response.source_ownership, c.ownership);
    EXPECT_EQ(a->response.modes.move.available, !c.move_reason);
    EXPECT_EQ(a->response.modes.move.reason, c.move_reason);
  }
}

TEST(ImportSourceProbe, RefusesFoldersItMustNotDescribe) {
  struct Case {
    const char* name;
    std::function<fs::path(const hf::ImportNode&)> place;
    // A function of the folder and not a fixed string, because one refusal quotes the path it was
    // given.
    std::function<std::string(const fs::path&)> error;
  };
  // Wraps a constant text as such a function. The inner lambda holds its own copy of the text, so
  // it stays valid after this call has returned.
  auto fixed = [](std::string text) { return [text](const fs::path&) { return text; }; };
  // Any directory under /etc: a system tree of the node policy.
  fs::path under_etc;
  // is_directory follows links, so the second test is needed to pass over a link in /etc that
  // leads to a directory somewhere else.
  for (const auto& e : fs::directory_iterator("/etc")) {
    if (e.is_directory() && !e.is_symlink()) {
      under_etc = e.path();
      break;
    }
  }
  // Without a directory the case below would probe an empty path and fail with a text that says
  // nothing about the cause.
  ASSERT_FALSE(under_etc.empty());
  const std::vector<Case> cases = {
      {"the primary cache", [](const auto& n) { return n.primary_path(); },
       fixed("source folder cannot be the primary cache or contain it")},
      {"the primary's parent", [](const auto& n) { return n.primary_path().parent_path(); },
       fixed("source folder cannot be the primary cache or contain it")},
      {"a folder under the primary's hub",
       [](const auto& n) {
         // The probed folder is the repository itself, below the hub, not the hub or the primary.
         // It is complete, so its place is the reason for the refusal and not its content.
         return hf::make_repo(n.primary_path() / "hub", "org/m", hf::revision_of(1),
                              {{"a.bin", "x"}});
       },
       fixed("source folder is already inside the managed primary hub")},
      {"a folder under /etc", [&](const auto&) { return under_etc; },
       fixed("source folder is outside the fixed browse scope and cache roots")},
      {"a folder whose hub is a link to a cache",
       [](const auto& n) {
         const fs::path real = n.beside("real-cache");
         hf::make_repo(real, "org/m", hf::revision_of(1), {{"a.bin", "x"}});
         // The folder is a real directory and its "hub" entry alone is a link. The cache behind
         // the link is complete, and the expected text names the link and not its target.
         const fs::path folder = n.beside("linked");
         fs::create_directory_symlink(real, folder / "hub");
         return folder;
       },
       [](const fs::path& f) {
         return "symlinked directory " + (f / "hub").string() +
                " is not allowed in an import source";
       }},
      {"an empty folder", [](const auto& n) { return n.beside("empty"); },
       fixed("raw model folder contains no regular files")},
      {"a repository whose refs lead to no snapshot",
       [](const auto& n) {
         const fs::path repo = n.beside("half") / "models--org--half";
         // refs/main names revision 9, but no snapshot directory is made for it. The folder's name
         // still marks it as a repository, so it is refused as incomplete and not described as raw
         // files.
         test::write_text(repo / "refs/main", hf::revision_of(9));
         return repo;
       },
       fixed("selected Hugging Face repository is incomplete")},
      {"a cache of incomplete repositories only",
       [](const auto& n) {
         const fs::path folder = n.beside("incomplete");
         // One directory named like a repository is enough for the folder to be taken as a cache.
         // That is why the text differs from the one for an empty folder, although neither holds a
         // file.
         fs::create_directories(folder / "models--org--a/snapshots");
         return folder;
       },
       fixed("Hugging Face cache contains no complete repositories")},
      {"a file",
       [](const auto& n) {
         test::write_text(n.beside("files") / "f", "x");
         return n.beside("files") / "f";
       },
       fixed("source path is not a directory")},
      {"a missing folder", [](const auto& n) { return n.beside("x") / "missing"; },
       fixed("cannot resolve source folder: No such file or directory (os error 2)")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hf::ImportNode node;
    const fs::path folder = c.place(node);
    auto a = probe(node, folder);
    ASSERT_FALSE(a);
    EXPECT_EQ(a.error(), c.error(folder));
  }
  hf::ImportNode node;
  // The relative path has a text with the "bad payload: " prefix, which none of the refusals in
  // the table carries.
  auto relative = analyse_import_source(node.manifest(), "models", kNeverCancelled);
  ASSERT_FALSE(relative);
  EXPECT_EQ(relative.error().to_string(), "bad payload: path must be absolute");
}

TEST(ImportSourceProbe, AnAbsoluteLinkBlocksMoveButNotLink) {
  hf::ImportNode node;
  const fs::path raw = hf::make_raw_folder(node.beside("raw"), {{"model.safetensors", bytes(10)}});
  // The link names its target by absolute path, so it would still point to the old place after the
  // folder is renamed. This is what blocks the move.
  fs::create_symlink(raw / "model.safetensors", raw / "alias.safetensors");
  auto a = probe(node, raw);
  ASSERT_TRUE(a) << a.error();
  // The file has 10 bytes and is reached under two names, itself and the alias, which gives 20.
  EXPECT_EQ(a->response.total_bytes, 20u) << "a raw folder counts its links' targets";
  EXPECT_TRUE(a->response.modes.link.available);
  EXPECT_EQ(a->response.modes.move.reason,
            "source cannot be renamed safely (different filesystem or absolute symlink)");

  const fs::path repo = hf::make_repo(node.beside("hf"), "org/abs", hf::revision_of(1),
                                      {{"model.safetensors", bytes(10)}});
  const fs::path snap = repo / "snapshots" / hf::revision_of(1);
  // The snapshot entry is replaced by a link that names its blob by absolute path. The repository
  // stays complete, so the probe succeeds and the link's form is the only thing that changed.
  fs::remove(snap / "model.safetensors");
  fs::create_symlink(repo / "blobs/0", snap / "model.safetensors");
  auto h = probe(node, repo);
  ASSERT_TRUE(h) << h.error();
  // Link is judged for the unit and move for the whole repository, since a move renames the
  // repository's directory and not single files.
  EXPECT_TRUE(h->response.units[0].modes.link.available);
  EXPECT_EQ(h->response.repositories[0].modes.move.reason,
            "source cannot be renamed safely because it contains an absolute symlink");
  // The absolute link closes the move but does not keep the repository's root from counting as
  // fully listed.
  EXPECT_TRUE(h->response.repositories[0].root_fully_listed);
}

TEST(ImportSourceProbe, APrimaryOnAnotherFilesystemLeavesOnlyCopy) {
  // The primary is placed in /dev/shm, while the sources below lie in the usual temporary
  // directory.
  hf::ImportNode node("/dev/shm");
  test::TempDir work;
  // The case depends on two different devices. On a machine where both places share one, link and
  // move would be available and the checks below would fail, so the test is skipped.
  if (node.primary_dev() == hf::device_of(work.path())) {
    GTEST_SKIP() << "/dev/shm and the work directory share a filesystem here";
  }
  const fs::path raw = hf::make_raw_folder(work / "raw", {{"model.safetensors", bytes(10)}});
  auto a = probe(node, raw);
  ASSERT_TRUE(a) << a.error();
  // Neither a hard link nor a rename can cross filesystems, while a copy can. This is why copy is
  // the one mode left open.
  EXPECT_EQ(a->response.modes.link.reason,
            "source files and primary cache are on different filesystems");
  EXPECT_EQ(a->response.modes.move.reason,
            "source cannot be renamed safely (different filesystem or absolute symlink)");
  EXPECT_TRUE(a->response.modes.copy.available);

  hf::make_repo(work / "cache", "org/far", hf::revision_of(1),
                {{"config.json", bytes(5)}, {"m-Q4_0.gguf", bytes(10)}});
  auto h = probe(node, work / "cache");
  ASSERT_TRUE(h) << h.error();
  const ProbeModelFolderResponse& r = h->response;
  EXPECT_EQ(r.units[0].modes.link.reason,
            "source files and primary cache are on different filesystems");
  EXPECT_EQ(r.repositories[0].modes.move.reason,
            "source repository and primary cache are on different filesystems");
  // The modes of the whole reply have texts of their own, which speak of at least one file or
  // repository. They differ from the texts of the unit and the repository checked above.
  EXPECT_EQ(r.modes.link.reason, "at least one selected source file is on another filesystem");
  EXPECT_EQ(r.modes.move.reason, "at least one repository cannot be moved safely");
  EXPECT_TRUE(r.modes.copy.available);
}

TEST(ImportSourceProbe, RepositoryCountLimitCountsIncompleteOnes) {
  // Tests both sides of the limit: 512 must pass and 513 must fail.
  for (const std::size_t count : {std::size_t{512}, std::size_t{513}}) {
    SCOPED_TRACE(count);
    hf::ImportNode node;
    const fs::path folder = node.beside("many");
    hf::make_repo(folder, "org/complete", hf::revision_of(1), {{"a.bin", "x"}});
    // Starts at 1 because the complete repository already counts as one. For 512 the loop makes
    // 511 empty directories, and 511 + 1 = 512.
    for (std::size_t i = 1; i < count; ++i) {
      fs::create_directory(folder / ("models--org--empty" + std::to_string(i)));
    }
    auto a = probe(node, folder);
    if (count == kMaxSourceRepositories) {
      ASSERT_TRUE(a) << a.error();
      // The empty directories use up the limit but are not reported: of 512 repositories only the
      // complete one is counted in the reply.
      EXPECT_EQ(a->response.repo_count, 1u);
    } else {
      ASSERT_FALSE(a);
      EXPECT_EQ(a.error(), "source contains more than 512 Hugging Face repositories");
    }
  }
}

TEST(ImportSourceProbe, UnitLimitHoldsAcrossRepositories) {
  hf::ImportNode node;
  const fs::path folder = node.beside("quants");
  // 1025 quantization groups each: under the limit of one repository, over it together.
  for (const char* id : {"org/a", "org/b"}) {
    hf::Files files;
    for (int i = 0; i < 1025; ++i) files.push_back({"m-" + std::to_string(i) + ".gguf", "x"});
    hf::make_repo(folder, id, hf::revision_of(1), files);
  }
  auto a = probe(node, folder);
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error(), "source contains more than 2048 importable units");
}

TEST(ImportSourceProbe, ACancelledProbeStopsWithTheHooksError) {
  hf::ImportNode node;
  const fs::path raw = hf::make_raw_folder(node.beside("raw"), {{"a.bin", "x"}});
  // The hook refuses the first time it is asked, so the probe must ask at least once even for a
  // folder of one small file. The hook's text must come back unchanged, without a prefix.
  auto a = analyse_import_source(node.manifest(), raw.native(), [] {
    return std::expected<void, std::string>(std::unexpected(std::string(kImportCanceledText)));
  });
  ASSERT_FALSE(a);
  EXPECT_EQ(a.error().to_string(), kImportCanceledText);
}

// A folder of many links, each through a directory of its own, probes within the usual
// descriptor limit, and gives the reply it gives without the limit.
TEST(ImportSourceProbe, ManyLinksThroughTheirOwnDirectoriesProbeUnderADescriptorLimit) {
  hf::ImportNode node;
  const fs::path raw = node.beside("links");
  for (int i = 0; i < 1500; ++i) {
    const std::string n = fmt::format("{:04}", i);
    test::write_text(raw / ("d" + n) / "f", "x");
    // The target is relative to the directory that holds the link, so l0000 leads to d0000/f in
    // the same folder.
    fs::create_symlink("d" + n + "/f", raw / ("l" + n));
  }
  // This reference run comes first, under the limit the process started with, so that the limited
  // run has a reply to be compared with.
  auto unlimited = probe(node, raw);
  ASSERT_TRUE(unlimited) << unlimited.error();

  struct rlimit before {};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  struct rlimit limited = before;
  // The soft limit may not exceed the hard one, hence the minimum. With 1024 descriptors, a probe
  // that kept one open for each of the 1500 directories would run out.
  limited.rlim_cur = std::min<rlim_t>(1024, before.rlim_max);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &limited), 0);
  auto a = probe(node, raw);
  // The limit holds for the whole process, so it is restored before the result is checked. A
  // failed ASSERT leaves the test at once and would otherwise pass the low limit on to later
  // tests.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_TRUE(a) << a.error();
  EXPECT_EQ(a->response, unlimited->response);
  // 1500 files of one byte and 1500 links to them, each counted with its target's byte, make 3000.
  EXPECT_EQ(a->response.total_bytes, 3000u);
}

}  // namespace
}  // namespace tarn::import
