// install-manifest (merge and reset), the controller's patch and the apply criterion.
#include <gtest/gtest.h>

#include <unistd.h>

#include <ctime>
#include <functional>

#include <fmt/format.h>

#include <boost/json/parse.hpp>

#include "cache/roots.hpp"
#include "manifest/install.hpp"
#include "manifest/json_text.hpp"
#include "manifest/store.hpp"
#include "manifest/summary.hpp"
#include "manifest/worker_state.hpp"
#include "support/temp_dir.hpp"

namespace tarn::manifest {
namespace {

namespace fs = std::filesystem;
namespace bj = boost::json;

// What the worker hands the patch: the model cache's resolution of the local models folder.
std::string cache_folder(const Manifest& m, const std::optional<std::string>& recorded) {
  // In these tests the answer is the folder that `SetUp` puts in TARN_CACHE_HOST_PATH, which is
  // why the patch test can expect `tmp / "cache"` as the recorded path.
  return cache::resolve_cache_roots(&m, recorded, true).local_models_path();
}

// Calls the install and patch functions in process on a manifest in a directory of its own. Reset
// archives and the worker state file land beside the manifest, so tests can find, count or prepare
// them there.
class InstallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The patch records the primary cache folder; keep it inside the test directory.
    ::setenv("TARN_CACHE_HOST_PATH", (tmp / "cache").c_str(), 1);
  }
  // The environment belongs to the whole process, so without this later tests would still see this
  // test's folder.
  void TearDown() override { ::unsetenv("TARN_CACHE_HOST_PATH"); }

  // Numbers the files r0.json, r1.json and so on, so a test can render several inputs without
  // overwriting one.
  fs::path rendered(std::string_view json) {
    const fs::path p = tmp / fmt::format("r{}.json", n++);
    test::write_text(p, std::string(json));
    return p;
  }
  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. After a failed
  // load the test goes on with a default manifest.
  Manifest installed() {
    auto m = load_manifest(manifest);
    EXPECT_TRUE(m) << m.error().to_string();
    return m ? *m : Manifest{};
  }
  // Occupies the temporary names the next writes of this process would use.
  void block_writes() {
    // Takes the names for numbers 0 to 63. A write is blocked only while the number it would use
    // is below 64, so a test program that makes many more manifest writes needs a higher bound.
    // Call this after a test's own setup writes, which would otherwise fail as well.
    for (std::uint64_t i = 0; i < 64; ++i) {
      test::write_text(manifest_temp_path(manifest, ::getpid(), i), "x");
    }
  }
  // Directory order is unspecified, so index the result only where a single archive is expected.
  std::vector<fs::path> archives() {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(tmp.path())) {
      if (e.path().filename().string().find(".before-reset.") != std::string::npos) {
        out.push_back(e.path());
      }
    }
    return out;
  }

  test::TempDir tmp;
  fs::path manifest = tmp / "manifest.json";
  int n = 0;
};

constexpr std::string_view kInstallRendered =
    R"({"image":"","dataRoot":"/data","containerName":"tarnwell","gpus":"all","env":{"A":"1"},
        "secretsRef":{"S":"new"},"cacheDisks":[{"hostPath":"/disk0","budgetGb":100}]})";

TEST_F(InstallTest, FirstInstallWritesTheRenderedManifest) {
  auto out = install_manifest_at(manifest, rendered(kInstallRendered), false, {});
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->operator_lines.empty());
  // The expected value goes through the same decoder as the input, so defaults for fields the JSON
  // leaves out are filled in on both sides.
  auto expected = decode_manifest_text(kInstallRendered);
  EXPECT_EQ(write_json_compact(out->result), R"({"ok":true,"merged":false,"manifest":)" +
                                                 write_json_compact(manifest_summary(*expected)) +
                                                 "}");
  EXPECT_EQ(installed(), *expected);
}

TEST_F(InstallTest, ReinstallKeepsWhatTheOperatorSet) {
  // Each value set below differs from what the second install renders, so the checks can tell
  // which side a field came from.
  Manifest e = *decode_manifest_text(kInstallRendered);
  e.container_name = "custom";
  e.gpus.value = std::vector<std::uint32_t>{1};
  e.led_binary = "/usr/bin/leds";
  e.peer_serve.enabled = false;
  e.peer_serve.max_sessions = 9;
  e.cache_disks[0].budget_gb = 900.0;
  e.cache_disks.push_back(CacheDisk{"/disk1"});
  e.env["OPERATOR"] = "keep";
  // Listed in the last argument of the install below, which removes it although the rendered env
  // does not mention it. `MISSING` in that list names no existing variable and does no harm.
  e.env["OWNED"] = "drop";
  e.secrets_ref = {{"OLD", "x"}};
  ASSERT_TRUE(write_manifest(e, manifest));

  auto out = install_manifest_at(
      manifest,
      rendered(R"({"image":"img2","mode":"worker","dataRoot":"/data2","containerName":"other",
                   "gpus":[0],"env":{"A":"2"},"secretsRef":{"S":"new"},
                   "cacheDisks":[{"hostPath":"/disk0","budgetGb":1}]})"),
      false, {"OWNED", "MISSING"});
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->result.at("merged").as_bool());
  const Manifest m = installed();
  EXPECT_EQ(m.image, "img2");
  EXPECT_EQ(m.data_root, "/data2");
  // The secret references come from the rendered manifest as a whole: `OLD` is gone rather than
  // merged in.
  EXPECT_EQ(m.secrets_ref, (std::map<std::string, std::string>{{"S", "new"}}));
  EXPECT_EQ(m.container_name, "custom");
  EXPECT_EQ(std::get<std::vector<std::uint32_t>>(m.gpus.value), std::vector<std::uint32_t>{1});
  EXPECT_EQ(m.led_binary, "/usr/bin/leds");
  EXPECT_FALSE(m.peer_serve.enabled);
  EXPECT_EQ(m.peer_serve.max_sessions, 9u);
  ASSERT_EQ(m.cache_disks.size(), 2u);
  // The same disk is rendered with a budget of 1, but the installed 900 stays.
  EXPECT_EQ(m.cache_disks[0].budget_gb, 900.0);
  EXPECT_EQ(m.cache_disks[1].host_path, "/disk1");
  // The installed env was A=1, OPERATOR=keep, OWNED=drop and the rendered one A=2. The rendered
  // value wins for a shared key, unlisted operator keys stay and listed ones go.
  EXPECT_EQ(m.env, (std::map<std::string, std::string>{{"A", "2"}, {"OPERATOR", "keep"}}));
}

TEST_F(InstallTest, MergeRules) {
  Manifest e = *decode_manifest_text(kInstallRendered);
  // Two installed disks against one rendered disk: the first slot becomes /disk0 and the second
  // keeps /old1.
  e.cache_disks = {CacheDisk{"/old0"}, CacheDisk{"/old1"}};
  Manifest r = *decode_manifest_text(kInstallRendered);
  auto m = merge_manifests(e, r, {});
  ASSERT_EQ(m.cache_disks.size(), 2u);
  EXPECT_EQ(m.cache_disks[0].host_path, "/disk0");  // R's first disk replaces E's first
  EXPECT_EQ(m.cache_disks[1].host_path, "/old1");
  r.cache_disks.clear();
  // With no rendered disk there is nothing to put in the first slot, so the installed list stays
  // whole.
  EXPECT_EQ(merge_manifests(e, r, {}).cache_disks, e.cache_disks);

  // Proxy: R's name and port, E's drain time and env.
  e.image = r.image = "app";
  e.mode = r.mode = "controller";
  // The fields are name, port, drain time and env. Of p-old, 8200, 120, K=v and p-new, 9300, 900,
  // no env, the merge makes p-new, 9300, 120, K=v.
  e.proxy = ProxyContainer{"p-old", 8200, 120, {{"K", "v"}}};
  r.proxy = ProxyContainer{"p-new", 9300, 900, {}};
  auto c = merge_manifests(e, r, {});
  EXPECT_EQ(c.proxy, (ProxyContainer{"p-new", 9300, 120, {{"K", "v"}}}));
  r.proxy.reset();
  // The installed proxy is not carried over when the rendered manifest has none.
  EXPECT_FALSE(merge_manifests(e, r, {}).proxy);
}

TEST_F(InstallTest, ResetWithoutPreviousManifest) {
  auto out = install_manifest_at(manifest, rendered(kInstallRendered), true, {});
  ASSERT_TRUE(out) << out.error();
  EXPECT_TRUE(out->result.at("archive").is_null());
  EXPECT_TRUE(out->result.at("lost").as_array().empty());
  EXPECT_EQ(out->operator_lines,
            (std::vector<std::string>{"no previous manifest; the fresh one is written",
                                      "nothing from the previous manifest is lost"}));
  std::vector<std::string> keys;
  // Collects the keys in iteration order, since the command prints the object in that order and
  // its output is compared as text.
  for (const auto& kv : out->result) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"ok", "reset", "archive", "lost", "manifest"}));
}

TEST_F(InstallTest, ResetArchivesAndListsWhatIsLost) {
  test::write_text(manifest,
                   R"({"image":"","dataRoot":"/d","ledBinary":"/leds","env":{"A":"1","GONE":"x"},
                       "peerServe":{"enabled":false},
                       "cacheDisks":[{"hostPath":"/disk0"},{"hostPath":"/disk1"},{"label":"x"}],
                       "sharedOrigin":null,"proxy":null,"secretsRef":{"S":"1","T":"2"}})");
  // sharedOrigin and proxy were null before and after: nothing of them is lost.
  const std::string previous = test::read_text(manifest);
  auto out = install_manifest_at(manifest, rendered(kInstallRendered), true, {});
  ASSERT_TRUE(out) << out.error();
  const auto lost = out->result.at("lost").as_array();
  // The raw string needs the `j` delimiter because `(/disk1)"` contains the sequence that would
  // end a plain one. Entries follow the key order of the previous file. /disk0 is not lost
  // although its budget differs, and `secretsRef.S` is not lost although its value changed; a disk
  // without a host path is shown as (?).
  EXPECT_EQ(
      write_json_compact(lost),
      R"j(["ledBinary","env.GONE","peerServe","cacheDisks[1] (/disk1)","cacheDisks[2] (?)","secretsRef.T"])j");
  ASSERT_EQ(archives().size(), 1u);
  const fs::path archive = archives()[0];
  EXPECT_EQ(out->result.at("archive").as_string(), archive.string());
  // The archive holds the previous file's exact text, not a re-encoded manifest.
  EXPECT_EQ(test::read_text(archive), previous);
  EXPECT_EQ(out->operator_lines[0], "previous manifest archived at " + archive.string());
  EXPECT_EQ(out->operator_lines[1],
            "NOT carried over (recover them from the archive, then set them again from the UI): "
            "ledBinary, env.GONE, peerServe, cacheDisks[1] (/disk1), cacheDisks[2] (?), "
            "secretsRef.T");
  // A reset installs the rendered manifest alone, with nothing merged from the old one.
  EXPECT_EQ(installed(), *decode_manifest_text(kInstallRendered));
}

TEST_F(InstallTest, ResetOverAFileThatIsNotJson) {
  test::write_text(manifest, "not json {");
  auto out = install_manifest_at(manifest, rendered(kInstallRendered), true, {});
  ASSERT_TRUE(out) << out.error();
  // Without parsed JSON there is nothing to compare, so one note stands in for the list and the
  // reset still succeeds.
  EXPECT_EQ(write_json_compact(out->result.at("lost")),
            R"j(["(the previous file is not valid JSON — read the archive by hand)"])j");
  EXPECT_EQ(test::read_text(archives().at(0)), "not json {");
}

TEST_F(InstallTest, ResetRefusesAnExistingArchiveName) {
  test::write_text(manifest, "{}");
  // Every name the next seconds could give is taken.
  const long long now = std::time(nullptr);
  // Archive names carry a time in seconds. This takes the five from `now` to `now + 4`, so the
  // reset must reach its archive step within that span.
  for (long long s = now; s < now + 5; ++s) test::write_text(reset_archive_path(manifest, s), "a");
  auto out = install_manifest_at(manifest, rendered(kInstallRendered), true, {});
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().starts_with(
      "archive already exists: " + (tmp / "manifest.json").string() + ".before-reset."))
      << out.error();
  // The refusal comes before the installed file is replaced, so a reset never overwrites an
  // earlier archive.
  EXPECT_EQ(test::read_text(manifest), "{}");
}

TEST_F(InstallTest, FailedResetWriteRestoresThePreviousManifest) {
  test::write_text(manifest, "previous");
  block_writes();
  auto out = install_manifest_at(manifest, rendered(kInstallRendered), true, {});
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error(),
            "cannot persist manifest at " + manifest.string() + ": File exists (os error 17)");
  // Both checks are needed: the old content must be back under its own name, and no archive may
  // remain that suggests a finished reset.
  EXPECT_EQ(test::read_text(manifest), "previous");
  EXPECT_TRUE(archives().empty());
}

TEST_F(InstallTest, BadInputNeverTouchesTheInstalledManifest) {
  Manifest e = *decode_manifest_text(kInstallRendered);
  ASSERT_TRUE(write_manifest(e, manifest));
  const std::string before = test::read_text(manifest);
  struct Case {
    std::string_view name;
    std::string_view json;
    bool reset;
    std::string_view error_prefix;
  };
  // The two reset cases also fix the order of steps: the input is validated before the old
  // manifest is archived, or an archive would be left behind.
  for (const Case& c : std::initializer_list<Case>{
           {"undecodable", R"({"image":"","dataRoot":"/d","typo":1})", false,
            "cannot read the rendered manifest "},
           {"invalid", R"({"image":"","dataRoot":" "})", true, "manifest.dataRoot is empty"},
           {"worker with proxy", R"({"image":"","dataRoot":"/d","proxy":{"listenPort":1}})", true,
            "manifest.proxy belongs to a controller manifest only"},
       }) {
    SCOPED_TRACE(c.name);
    auto out = install_manifest_at(manifest, rendered(c.json), c.reset, {});
    ASSERT_FALSE(out);
    EXPECT_TRUE(out.error().starts_with(c.error_prefix)) << out.error();
    EXPECT_EQ(test::read_text(manifest), before);
    EXPECT_TRUE(archives().empty());
  }
  // A missing rendered file names its path and the error.
  auto missing = install_manifest_at(manifest, tmp / "nope.json", false, {});
  EXPECT_EQ(missing.error(), "cannot read the rendered manifest " + (tmp / "nope.json").string() +
                                 ": No such file or directory (os error 2)");
  // An installed manifest that does not read blocks a merge and is left for the operator.
  test::write_text(manifest, "{broken");
  // A merge needs the installed values and so stops on a file it cannot parse, while a reset
  // accepts such a file and archives it.
  auto merge = install_manifest_at(manifest, rendered(kInstallRendered), false, {});
  ASSERT_FALSE(merge);
  EXPECT_TRUE(merge.error().starts_with("existing manifest is unreadable at " + manifest.string() +
                                        " (key must be a string at line 1 column 2)"))
      << merge.error();
  EXPECT_EQ(test::read_text(manifest), "{broken");
}

TEST_F(InstallTest, FailedMergeWriteKeepsThePreviousManifest) {
  Manifest e = *decode_manifest_text(kInstallRendered);
  ASSERT_TRUE(write_manifest(e, manifest));
  const std::string before = test::read_text(manifest);
  // Comes after `write_manifest`, which would otherwise be blocked too.
  block_writes();
  auto out = install_manifest_at(manifest, rendered(kInstallRendered), false, {});
  ASSERT_FALSE(out);
  EXPECT_TRUE(out.error().starts_with("cannot persist manifest at ")) << out.error();
  EXPECT_EQ(test::read_text(manifest), before);
}

// ---- patch ----------------------------------------------------------------------------

Manifest controller() {
  // The base for the patch tests. It has a proxy because a controller manifest without one is
  // refused, a secret so that tests can see it stay, and a path origin so that a patch to NFS is a
  // change of kind.
  Manifest m;
  m.image = "app";
  m.mode = "controller";
  m.data_root = "/d";
  m.env = {{"A", "1"}, {"B", "2"}};
  m.secrets_ref = {{"S", "x"}};
  m.proxy = ProxyContainer{"tarnwell-proxy", 8200, 900, {}};
  SharedOrigin::Path p;
  p.host_path = "/origin";
  m.shared_origin = SharedOrigin{p};
  return m;
}

TEST(PatchManifest, Cases) {
  struct Case {
    std::string_view name;
    std::string_view patch;
    std::string_view error;  // empty: success
    // Left empty in the failing cases. Calling an empty `std::function` throws, so it is called
    // only on the success branch.
    std::function<void(const Manifest&)> check;
  };
  // `aggregateMibps` is accepted as another spelling of `aggregateMiBps`, so beside the value the
  // manifest already has it counts as a duplicate. Misspelled names get the unknown field error
  // instead of being ignored.
  const std::vector<Case> cases = {
      {"one flag", R"({"peerServe":{"enabled":false}})", "",
       [](const Manifest& m) {
         EXPECT_FALSE(m.peer_serve.enabled);
         // A nested object is merged field by field, so a setting the patch does not name keeps
         // its value.
         EXPECT_EQ(m.peer_serve.max_sessions, 4u);
       }},
      {"env null removes", R"({"env":{"A":null,"C":"3","Z":null}})", "",
       [](const Manifest& m) {
         // From A=1 and B=2, null removes A, C is added and B stays. Null for the absent Z is not
         // an error.
         EXPECT_EQ(m.env, (std::map<std::string, std::string>{{"B", "2"}, {"C", "3"}}));
       }},
      {"disks replaced", R"({"cacheDisks":[{"hostPath":"/x"}]})", "",
       [](const Manifest& m) {
         EXPECT_EQ(m.cache_disks, std::vector<CacheDisk>{CacheDisk{"/x"}});
       }},
      {"origin kind change", R"({"sharedOrigin":{"kind":"nfs","host":"h","export":"/e"}})", "",
       [](const Manifest& m) {
         // `std::get` throws if the value still held the path kind, so this also checks that the
         // kind changed.
         EXPECT_EQ(std::get<SharedOrigin::Nfs>(m.shared_origin->value).host, "h");
       }},
      {"ledBinary null", R"({"ledBinary":null})", "",
       [](const Manifest& m) { EXPECT_FALSE(m.led_binary); }},
      {"proxy null",
       R"({"proxy":null})",
       "a controller manifest declares its proxy container (manifest.proxy, PRX-84)",
       {}},
      {"image null", R"({"image":null})", "invalid type: null, expected a string", {}},
      {"alias duplicate",
       R"({"peerServe":{"aggregateMibps":5}})",
       "duplicate field `aggregateMiBps`",
       {}},
      {"secrets", R"({"secretsRef":null})", "secretsRef cannot be modified via patch", {}},
      {"array", R"([1])", "patch must be a JSON object", {}},
      {"typo",
       R"({"ledbinary":"x"})",
       "unknown field `ledbinary`, expected one of `schemaVersion`, `image`, `containerName`, "
       "`mode`, `cluster`, `networkMode`, `gpus`, `restartPolicy`, `dataRoot`, `cacheDisks`, "
       "`sharedOrigin`, `sharedOriginInventory`, `ports`, `env`, `secretsRef`, `ledBinary`, "
       "`peerServe`, `eviction`, `externalRental`, `proxy`",
       {}},
      {"float stays float", R"({"eviction":{"freeSpaceFloorGb":5}})", "",
       [](const Manifest& m) { EXPECT_EQ(m.eviction.free_space_floor_gb, 5.0); }},
      {"version fraction",
       R"({"schemaVersion":2.0})",
       "invalid type: floating point `2.0`, expected u32",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // `patch_manifest` changes its argument in place, so each case starts from a new base.
    Manifest m = controller();
    // `bj::parse` throws on malformed text, so every patch in the table must be valid JSON,
    // including those that are to be refused.
    auto r = patch_manifest(m, bj::parse(c.patch));
    if (c.error.empty()) {
      ASSERT_TRUE(r) << r.error();
      c.check(m);
      EXPECT_EQ(m.secrets_ref, controller().secrets_ref);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error(), c.error);
      // A refused patch leaves the manifest in memory as it was, with no part of the patch
      // applied.
      EXPECT_EQ(m, controller());
    }
  }
}

TEST_F(InstallTest, PatchTaskWritesAndRecordsTheModelsFolder) {
  auto none = run_manifest_patch(manifest, bj::parse("{}"), cache_folder);
  EXPECT_EQ(none.error(), "no manifest to patch at " + manifest.string() +
                              " (No such file or directory (os error 2)); it is written locally "
                              "at install");
  // Valid JSON of the wrong type: it parses but does not decode as a manifest, and the patch
  // reports that instead of replacing the file.
  test::write_text(manifest, "[]");
  EXPECT_EQ(run_manifest_patch(manifest, bj::parse("{}"), cache_folder).error(),
            "manifest is unreadable at " + manifest.string() +
                " (invalid type: sequence, expected struct Manifest at line 1 column 0); "
                "regenerate it explicitly with: tarn install --reset-manifest");

  ASSERT_TRUE(write_manifest(controller(), manifest));
  auto reply = run_manifest_patch(manifest, bj::parse(R"({"externalRental":true})"), cache_folder);
  ASSERT_TRUE(reply) << reply.error();
  EXPECT_TRUE(reply->at("ok").as_bool());
  EXPECT_TRUE(installed().external_rental);
  // The reply describes the manifest as it was written, so it must match a summary of the file
  // read back.
  EXPECT_EQ(write_json_compact(reply->at("manifest")),
            write_json_compact(manifest_summary(installed())));
  // A successful patch also stores the folder that `cache_folder` returned in the worker state
  // beside the manifest.
  EXPECT_EQ(read_local_models_path(manifest).value(), (tmp / "cache").string());

  // Refused patches and failed writes leave the file as it was.
  const std::string before = test::read_text(manifest);
  // Changing only the mode would leave a worker manifest with a proxy, a combination that install
  // refuses as well.
  EXPECT_FALSE(run_manifest_patch(manifest, bj::parse(R"({"mode":"worker"})"), cache_folder));
  // Must follow the patch that succeeds above; from here on a valid patch fails at its write.
  block_writes();
  auto failed = run_manifest_patch(manifest, bj::parse(R"({"cluster":"c2"})"), cache_folder);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("cannot persist manifest at ")) << failed.error();
  EXPECT_EQ(test::read_text(manifest), before);
}

TEST_F(InstallTest, PatchReportsAWrittenManifestWhoseStateSaveFailed) {
  ASSERT_TRUE(write_manifest(controller(), manifest));
  // A state file of a version that is not supported makes the second of the two saves fail after
  // the manifest is already on disk.
  test::write_text(tmp / "worker-state.json", R"({"version":9})");
  auto reply = run_manifest_patch(manifest, bj::parse(R"({"cluster":"c2"})"), cache_folder);
  ASSERT_FALSE(reply);
  EXPECT_EQ(reply.error(),
            "manifest persisted but local worker state could not save models path: unsupported "
            "worker state version 9");
  // The error does not mean that nothing changed: the patch is in the manifest, and a caller has
  // to read it again to know its state.
  EXPECT_EQ(installed().cluster, "c2");
  // The state file that could not be understood is kept, not overwritten with a new one.
  EXPECT_EQ(test::read_text(tmp / "worker-state.json"), R"({"version":9})");
}

TEST(ApplyCriterion, ImageDecidesWhateverTheMode) {
  Manifest m;
  // Blanks count as no image, so even controller mode declares no app container here; below, a
  // real image does so in worker mode.
  m.image = " \t";
  m.mode = "controller";
  EXPECT_FALSE(declares_app_container(m));
  m.image = "app";
  m.mode = "worker";
  EXPECT_TRUE(declares_app_container(m));
}

TEST(ManifestSummary, RedactsSecretsAndLeavesNodeSettingsOut) {
  Manifest m = controller();
  // Given in the order B, A to show that `secretKeys` comes out sorted, with names only.
  m.secrets_ref = {{"B", "secret-b"}, {"A", "secret-a"}};
  m.proxy->env = {{"P", "v"}};
  // The app's own env is left out of the summary, while the proxy's env, P=v, appears in it.
  m.env = {{"APP_ONLY", "x"}};
  m.cache_disks = {CacheDisk{"/m"}};
  m.gpus.value = std::vector<std::uint32_t>{0, 1};
  const std::string text = write_json_compact(manifest_summary(m));
  // Compared as complete text, which fixes the key order and which fields are present. The shared
  // origin that `controller()` sets is left out too.
  EXPECT_EQ(
      text,
      R"({"schemaVersion":2,"image":"app","containerName":"tarnwell","mode":"controller",)"
      R"("cluster":"default","networkMode":"host","gpus":[0,1],"dataRoot":"/d",)"
      R"("cacheDisks":[{"hostPath":"/m","label":null,"containerPath":null,"budgetGb":null,"readOnly":false}],)"
      R"("ports":{},"secretKeys":["A","B"],"ledBinary":null,)"
      R"("peerServe":{"enabled":true,"aggregateMiBps":0,"maxSessions":4},"externalRental":false,)"
      R"("proxy":{"containerName":"tarnwell-proxy","listenPort":8200,"drainTimeoutSecs":900,"env":{"P":"v"}}})");
  // These searches keep guarding the secret and the app env if the expected text above is ever
  // updated to a new layout.
  EXPECT_EQ(text.find("secret-a"), std::string::npos);
  EXPECT_EQ(text.find("APP_ONLY"), std::string::npos);
}

}  // namespace
}  // namespace tarn::manifest
