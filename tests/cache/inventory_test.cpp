// The model inventory of the caches and a path origin: the row limit and truncation, the
// origin's share of it, private models, the GGUF quantization groups, and the digest.
#include "cache/inventory.hpp"

#include <gtest/gtest.h>

#include <sys/resource.h>

#include <algorithm>
#include <chrono>

#include "cache/origin/inventory.hpp"
#include "core/util.hpp"
#include "support/hub_fixture.hpp"
#include "support/log_capture.hpp"
#include "support/runtime_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tarn::cache {
namespace {

namespace hf = hub_fixture;
using namespace std::chrono_literals;

// Primary cache at <tmp>/primary; optionally a path origin at <tmp>/origin.
struct InventoryCaches {
  // Declared before the two paths, because members are initialised in declaration order and both
  // paths are built from it. Neither directory is created here, so a test that fills just one of
  // them also scans a root that does not exist.
  test::TempDir tmp;
  fs::path primary = tmp / "primary";
  fs::path origin = tmp / "origin";

  CacheRoots roots(bool with_origin) const {
    CacheRoots r;
    r.primary.host_path = primary.string();
    r.primary.is_default_download = true;
    // Set after the fields of primary, so that the storage entry carries the path and the download
    // flag.
    r.storages = {r.primary};
    if (with_origin)
      r.shared = manifest::SharedOrigin{manifest::SharedOrigin::Path{origin.string()}};
    return r;
  }
  // n repositories named o/m0000 … in a hub.
  static void fill(const fs::path& root, const std::string& owner, unsigned n) {
    // Zero padding keeps name order equal to numeric order, and revision_of(i) gives each
    // repository of one call a different revision.
    for (unsigned i = 0; i < n; ++i) {
      char name[32];
      std::snprintf(name, sizeof name, "m%04u", i);
      hf::make_repo(hub_dir(root), owner + "/" + name, hf::revision_of(i), {{"config.json", "{}"}});
    }
  }
};

std::size_t count_disk(const ModelInventory& inv, std::string_view disk) {
  return static_cast<std::size_t>(
      std::count_if(inv.rows.begin(), inv.rows.end(),
                    [&](const auto& r) { return r.at("disk") == json::Value(disk); }));
}

TEST(ModelInventory, RowLimitAndTheOriginsShare) {
  struct Case {
    unsigned local;
    unsigned origin;
    std::size_t shared_rows;
    bool truncated;
  };
  // The list holds 512 rows. The origin is asked for the room left plus one, and that extra row is
  // a signal, not a result. With 500 local rows the room is 12, so 13 are requested; with 10 local
  // rows the 3 origin rows come nowhere near the limit and nothing is cut.
  const Case cases[] = {
      {600, 20, 0, true},   // the local rows fill the list; the origin is never read
      {500, 20, 12, true},  // asked for 13: 12 added, the 13th marks truncation
      {512, 3, 0, true},    // asked for 1: it exists, so truncated, nothing added
      {511, 3, 1, true},    // asked for 2: one added, the second marks truncation
      {10, 3, 3, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.local << " local, " << c.origin << " in the origin");
    // New directories for each case, so repositories of an earlier case cannot add to the counts.
    InventoryCaches caches;
    InventoryCaches::fill(caches.primary, "local", c.local);
    InventoryCaches::fill(caches.origin, "shared", c.origin);
    ModelInventory inv = test::run(scan_model_inventory(caches.roots(true)));
    // The local part is capped before the origin's share is added: 600 local rows count as 512,
    // and 500 + 12 also gives 512.
    EXPECT_EQ(inv.rows.size(), std::min<std::size_t>(c.local, 512) + c.shared_rows);
    EXPECT_EQ(count_disk(inv, "shared"), c.shared_rows);
    EXPECT_EQ(inv.truncated, c.truncated);
  }
}

TEST(ModelInventory, TheOriginIsListedWithJustEnoughRows) {
  InventoryCaches caches;
  InventoryCaches::fill(caches.origin, "shared", 20);
  // 13 and 1 are the requests that the 500-row and 512-row cases above lead to. A limit above the
  // number of repositories returns what is there, 20 for a limit of 100.
  EXPECT_EQ(scan_local_origin_models(caches.origin, 13).size(), 13u);
  EXPECT_EQ(scan_local_origin_models(caches.origin, 1).size(), 1u);
  EXPECT_EQ(scan_local_origin_models(caches.origin, 100).size(), 20u);
}

// A staging directory cut short keeps the refs and snapshots it copied so far: whether a
// writer's own or one without a writer, in the origin or a node's cache, it is never a model.
TEST(ModelInventory, StagingDirectoriesAreNeverListedAsModels) {
  InventoryCaches caches;
  for (const fs::path& root : {caches.origin, caches.primary}) {
    const fs::path hub = hub_dir(root);
    hf::make_repo(hub, "o/m", hf::revision_of(1), {{"config.json", "{}"}});
    // Three name forms: the bare suffix, the suffix with a writer, and the suffix with a revision
    // and a writer. make_repo gives each of them a complete refs/main and snapshot, so the name is
    // the one thing that can keep them out.
    for (const std::string& staging :
         {std::string("o/m.staging-tmp"), std::string("o/m.staging-tmp.writer-node-1"),
          "o/m.staging-tmp-" + hf::revision_of(1) + ".writer-h.0123456789abcdef"}) {
      hf::make_repo(hub, staging, hf::revision_of(1), {{"config.json", "{}"}});
    }
  }
  const auto origin_rows = scan_local_origin_models(caches.origin, 100);
  ASSERT_EQ(origin_rows.size(), 1u);
  EXPECT_EQ(origin_rows[0].hf_repo, "o/m");
  ModelInventory inv = test::run(scan_model_inventory(caches.roots(true)));
  std::vector<std::string> listed;
  for (const auto& row : inv.rows) listed.emplace_back(std::string(row.at("hfRepo").as_string()));
  // One row comes from the primary cache and one from the origin: the same model on two disks is
  // not merged. A staging directory that slipped through would add a further name.
  EXPECT_EQ(listed, (std::vector<std::string>{"o/m", "o/m"}));
}

TEST(ModelInventory, RowsCarryTheirKeysInOrderAndTheExtraDisksTag) {
  InventoryCaches caches;
  const fs::path extra = caches.tmp / "extra";
  hf::make_repo(hub_dir(caches.primary), "a/b", hf::revision_of(1), {{"config.json", "12345"}});
  hf::make_repo(hub_dir(extra), "c/d", hf::revision_of(2), {{"w.bin", "xy"}});
  // Not listed: no current snapshot, and a name that is no repository directory.
  fs::create_directories(hub_dir(caches.primary) / "models--x--y" / "refs");
  // This directory lacks the models-- prefix, while models--x--y above has a refs directory but no
  // main file in it.
  fs::create_directories(hub_dir(caches.primary) / "other");
  CacheRoots roots = caches.roots(false);
  roots.extra_paths = {extra.string()};
  ModelInventory inv = test::run(scan_model_inventory(roots));
  ASSERT_EQ(inv.rows.size(), 2u);
  std::vector<std::string> keys;
  for (const auto& kv : inv.rows[0]) keys.emplace_back(kv.key());
  // The order is part of the check, since keys are collected as the object iterates. A repository
  // without GGUF files gets no quants keys, and a public one no privateMetadata.
  EXPECT_EQ(keys, (std::vector<std::string>{"hfRepo", "revision", "sizeGb", "sizeBytes", "disk"}));
  EXPECT_EQ(inv.rows[0].at("hfRepo"), json::Value("a/b"));
  EXPECT_EQ(inv.rows[0].at("revision"), json::Value(hf::revision_of(1)));
  // The exact match with 0.0 shows that the size in GB is rounded: 46 bytes are far below the
  // smallest step. sizeBytes keeps the exact count.
  EXPECT_EQ(inv.rows[0].at("sizeGb"), json::Value(0.0));
  // The blob and refs/main (40 digits and a newline); the snapshot's link is not counted.
  EXPECT_EQ(inv.rows[0].at("sizeBytes"), json::Value(5 + 41));
  EXPECT_EQ(inv.rows[1].at("disk"), json::Value("extra"));
  EXPECT_EQ(inv.rows[1].at("sizeBytes"), json::Value(2 + 41));
  EXPECT_FALSE(inv.truncated);
  // The digest stored with the inventory must equal one computed afresh from its rows.
  EXPECT_EQ(inv.digest, inventory_row_keys(inv.rows));
}

TEST(ModelInventory, PrivateModelsNeedValidMetadata) {
  InventoryCaches caches;
  const fs::path hub = hub_dir(caches.primary);
  // The second file sits in a subdirectory, so the listing also has to cope with snapshot links
  // that go one level deeper.
  const hf::Files files = {{"config.json", "{}"}, {"w/model.safetensors", "weights"}};
  hf::make_private_repo(hub, "tarn/good", files);
  // The same files without a metadata file: absent as tarn/bare, listed as owner/name.
  hf::make_repo(hub, "tarn/bare", hf::revision_of(7), files);
  hf::make_repo(hub, "owner/bare", hf::revision_of(7), files);
  // A metadata file that does not validate.
  const std::string rev = hf::make_private_repo(hub, "tarn/broken", files);
  // Replaces the valid record with JSON that parses but lacks the record's fields. The blobs and
  // the snapshot stay intact, so the metadata alone decides that the model is left out.
  test::write_text(hub / "models--tarn--broken" / kPrivateModelFile, "{}");
  (void)rev;
  ModelInventory inv = test::run(scan_model_inventory(caches.roots(false)));
  ASSERT_EQ(inv.rows.size(), 2u);
  // Rows are expected in name order, not in the order of creation: owner/bare was made after
  // tarn/good. tarn/bare and tarn/broken are the two that the count of 2 excludes.
  EXPECT_EQ(inv.rows[0].at("hfRepo"), json::Value("owner/bare"));
  EXPECT_FALSE(inv.rows[0].contains("privateMetadata"));
  EXPECT_EQ(inv.rows[1].at("hfRepo"), json::Value("tarn/good"));
  ASSERT_TRUE(inv.rows[1].contains("privateMetadata"));
  EXPECT_EQ(inv.rows[1].at("privateMetadata").at("handle"), json::Value("tarn/good"));
}

TEST(ModelInventory, PathOriginRowsSkipPrivateModelsWithoutMetadata) {
  InventoryCaches caches;
  const fs::path hub = hub_dir(caches.origin);
  const hf::Files files = {{"config.json", "{}"}};
  hf::make_private_repo(hub, "tarn/good", files);
  hf::make_repo(hub, "tarn/bare", hf::revision_of(3), files);
  // In a cache this GGUF file would give the row a quants key, which makes it the probe for the
  // check on origin rows below.
  hf::make_repo(hub, "q/r", hf::revision_of(4), {{"gguf/m-Q8_0.gguf", "123"}});
  // Nothing was written under primary, so both rows come from the origin.
  ModelInventory inv = test::run(scan_model_inventory(caches.roots(true)));
  ASSERT_EQ(inv.rows.size(), 2u);
  EXPECT_EQ(inv.rows[0].at("hfRepo"), json::Value("q/r"));
  EXPECT_EQ(inv.rows[0].at("disk"), json::Value("shared"));
  // Origin rows never carry quantizations.
  EXPECT_FALSE(inv.rows[0].contains("quants"));
  EXPECT_EQ(inv.rows[1].at("hfRepo"), json::Value("tarn/good"));
  EXPECT_TRUE(inv.rows[1].contains("privateMetadata"));
}

TEST(ModelInventory, TheInventorySwitchLeavesTheOriginOut) {
  InventoryCaches caches;
  InventoryCaches::fill(caches.origin, "shared", 2);
  CacheRoots roots = caches.roots(true);
  // The other tests get origin rows without touching this switch, so it is on by default. The
  // origin stays configured here and holds two models; an empty result therefore comes from the
  // switch.
  roots.shared_origin_inventory = false;
  EXPECT_TRUE(test::run(scan_model_inventory(roots)).rows.empty());
}

TEST(ModelInventory, AFailedOriginListingOnlyWarns) {
  InventoryCaches caches;
  InventoryCaches::fill(caches.primary, "local", 1);
  CacheRoots roots = caches.roots(false);
  // Nothing answers on this loopback port: the session cannot be opened.
  manifest::SharedOrigin::Nfs nfs;
  nfs.host = "127.0.0.1";
  nfs.export_path = "/export";
  nfs.nfs_port = 1;
  nfs.mount_port = 1;
  roots.shared = manifest::SharedOrigin{nfs};
  test::TempDir logs;
  // Starts before the scan so that its warning is caught. The directory is declared first and thus
  // outlives the capture, as locals are destroyed in reverse order.
  test::LogCapture capture(logs);
  ModelInventory inv = test::run(scan_model_inventory(roots));
  // The local row survives the failure, and a missing origin does not count as truncation: the
  // flag speaks of the row limit, not of unreachable sources.
  EXPECT_EQ(inv.rows.size(), 1u);
  EXPECT_FALSE(inv.truncated);
  EXPECT_TRUE(capture.contains("shared origin inventory unavailable"));
  EXPECT_TRUE(capture.contains("nfs://127.0.0.1/export"));
}

// ---- GGUF quantization groups ----

struct GgufCase {
  std::string name;
  hf::Files files;
  // groupKey|label|files joined by ","|weightBytes, in group order
  std::vector<std::string> groups;
};

// Flattens a group into one string, so that a case can compare the whole list, order included, in
// a single check that prints readably when it fails.
std::string describe_group(const QuantGroup& g) {
  std::string files;
  for (const auto& f : g.files) files += (files.empty() ? "" : ",") + f;
  return g.group_key + "|" + g.label + "|" + files + "|" + std::to_string(g.weight_bytes);
}

TEST(GgufGroups, EveryCase) {
  // Groups come by weight, then by label. Shards share a lower-cased key without their numbers,
  // list their files in name order and add up their sizes: "1" and "22" give 1 + 2 = 3 bytes. A
  // single file keeps its own name as the key, with case and subdirectory. The label is the
  // quantization tag as spelled in the name, or the bare file name without directory and extension
  // when there is no tag, as with weights and a. Where two tags follow each other, as in
  // x-bf16-q4_0, the expected label is bf16.
  const std::vector<GgufCase> cases = {
      {"shards form one group",
       {{"Model-Q4_K_M-00002-of-00002.gguf", "22"}, {"Model-Q4_K_M-00001-of-00002.gguf", "1"}},
       {"model-q4_k_m.gguf|Q4_K_M|Model-Q4_K_M-00001-of-00002.gguf,Model-Q4_K_M-00002-of-00002."
        "gguf|3"}},
      {"two tags, mmproj left out, an untagged name",
       {{"model.Q8_0.gguf", "12345"},
        {"model-f16.gguf", "1234"},
        {"mmproj-model-f16.gguf", "1"},
        {"weights.gguf", "123456"}},
       {"model-f16.gguf|f16|model-f16.gguf|4", "model.Q8_0.gguf|Q8_0|model.Q8_0.gguf|5",
        "weights.gguf|weights|weights.gguf|6"}},
      {"the first match consumes the separator",
       {{"x-bf16-q4_0.gguf", "1"}},
       {"x-bf16-q4_0.gguf|bf16|x-bf16-q4_0.gguf|1"}},
      {"a subdirectory", {{"sub/a.gguf", "1"}}, {"sub/a.gguf|a|sub/a.gguf|1"}},
      {"upper-case extension stripped",
       {{"M-IQ2_XS.GGUF", "1"}},
       {"M-IQ2_XS.GGUF|IQ2_XS|M-IQ2_XS.GGUF|1"}},
      {"mixed-case extension not stripped",
       {{"m-Q4_0.Gguf", "1"}},
       {"m-Q4_0.Gguf|Q4_0|m-Q4_0.Gguf|1"}},
      {"equal sizes by label",
       {{"b-Q5_0.gguf", "1"}, {"a-Q4_0.gguf", "1"}},
       {"a-Q4_0.gguf|Q4_0|a-Q4_0.gguf|1", "b-Q5_0.gguf|Q5_0|b-Q5_0.gguf|1"}},
      {"no GGUF", {{"model.safetensors", "1"}}, {}},
  };
  for (const GgufCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir tmp;
    const fs::path repo = hf::make_repo(tmp / "hub", "o/m", hf::revision_of(1), c.files);
    std::vector<std::string> got;
    for (const QuantGroup& g : gguf_quant_groups(repo)) {
      got.push_back(describe_group(g));
      EXPECT_EQ(g.revision, hf::revision_of(1));
    }
    // Vector equality also catches a missing or extra group, such as one made from the mmproj
    // file.
    EXPECT_EQ(got, c.groups);
  }
}

TEST(GgufGroups, TheCurrentSnapshotWinsAndOlderOnesAddOnlyNewKeys) {
  test::TempDir tmp;
  const std::string current = hf::revision_of(2);
  const std::string older = hf::revision_of(1);  // sorts first by name, but is not current
  const fs::path repo = hf::make_repo(tmp / "hub", "o/m", current, {{"m-Q4_0.gguf", "1"}});
  // 16 bytes under a key that the current snapshot also has. If the older file won or were added
  // to it, the weight below would not be 1.
  test::write_text(repo / "snapshots" / older / "m-Q4_0.gguf", "older and larger");
  test::write_text(repo / "snapshots" / older / "m-Q8_0.gguf", "88");
  auto groups = gguf_quant_groups(repo);
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0].label, "Q4_0");
  EXPECT_EQ(groups[0].revision, current);
  EXPECT_EQ(groups[0].weight_bytes, 1u);
  // Q8_0 exists in the older snapshot alone, so its group is kept and carries that snapshot's
  // revision. It comes second because its 2 bytes outweigh the 1 byte of Q4_0.
  EXPECT_EQ(groups[1].label, "Q8_0");
  EXPECT_EQ(groups[1].revision, older);
}

TEST(GgufGroups, FortyQuantizationsKeepTheThirtyTwoSmallest) {
  test::TempDir tmp;
  hf::Files files;
  // File i holds i + 1 bytes and has its own tag: i = 13 gives m-Q3_13.gguf with 14 bytes. That
  // makes 40 groups with the distinct weights 1 to 40.
  for (int i = 0; i < 40; ++i) {
    files.emplace_back("m-Q" + std::to_string(i % 10) + "_" + std::to_string(i) + ".gguf",
                       std::string(static_cast<std::size_t>(i + 1), 'x'));
  }
  const fs::path repo = hf::make_repo(tmp / "hub", "o/m", hf::revision_of(1), files);
  auto groups = gguf_quant_groups(repo);
  ASSERT_EQ(groups.size(), 32u);
  // The smallest weights, 1 to 32, remain in ascending order; the 8 groups of 33 to 40 bytes are
  // dropped.
  EXPECT_EQ(groups.front().weight_bytes, 1u);
  EXPECT_EQ(groups.back().weight_bytes, 32u);
}

TEST(GgufGroups, ALinkLoopInASnapshotIsListedOnce) {
  test::TempDir tmp;
  const fs::path repo =
      hf::make_repo(tmp / "hub", "o/m", hf::revision_of(1), {{"d/m-Q4_0.gguf", "1"}});
  // The target is resolved from d, so d/loop leads back to the snapshot directory. A walk that
  // follows directory links without remembering where it has been would find the same file again
  // as d/loop/d/m-Q4_0.gguf, and so on.
  fs::create_directory_symlink("..", repo / "snapshots" / hf::revision_of(1) / "d" / "loop");
  std::vector<std::string> files;
  // Names are added to the vector relative to the snapshot; the empty second argument is the
  // prefix for its top level.
  list_gguf_files(repo / "snapshots" / hf::revision_of(1), "", files);
  EXPECT_EQ(files, std::vector<std::string>{"d/m-Q4_0.gguf"});
}

TEST(GgufGroups, RowsOfGgufRepositoriesCarryTheirGroups) {
  InventoryCaches caches;
  hf::make_repo(hub_dir(caches.primary), "o/m", hf::revision_of(1),
                {{"m-Q4_0.gguf", "1"}, {"m-Q8_0.gguf", "22"}});
  ModelInventory inv = test::run(scan_model_inventory(caches.roots(false)));
  ASSERT_EQ(inv.rows.size(), 1u);
  std::vector<std::string> keys;
  for (const auto& kv : inv.rows[0]) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"hfRepo", "revision", "sizeGb", "sizeBytes", "disk",
                                            "quants", "quantSelections"}));
  // quants holds the group keys and quantSelections the full groups, lightest first in both.
  EXPECT_EQ(json::write(inv.rows[0].at("quants")), R"(["m-Q4_0.gguf","m-Q8_0.gguf"])");
  EXPECT_EQ(
      json::write(inv.rows[0].at("quantSelections").at(0)),
      R"({"groupKey":"m-Q4_0.gguf","label":"Q4_0","files":["m-Q4_0.gguf"],"weightBytes":1,"revision":")" +
          hf::revision_of(1) + R"("})");
}

// Lowers the soft limit of open descriptors for its lifetime.
class SoftFileLimit {
 public:
  // Saves the current limits first, then changes the soft one. It is capped at the hard limit
  // because setrlimit refuses a soft value above it: with a hard limit of 128, a request for 256
  // becomes 128.
  explicit SoftFileLimit(rlim_t soft) {
    EXPECT_EQ(::getrlimit(RLIMIT_NOFILE, &saved_), 0);
    rlimit lowered = saved_;
    lowered.rlim_cur = std::min<rlim_t>(soft, saved_.rlim_max);
    EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
  }
  // The hard limit was left as it was, so raising the soft limit back needs no privilege.
  ~SoftFileLimit() { ::setrlimit(RLIMIT_NOFILE, &saved_); }
  // A copy would restore the limits a second time, possibly while the first object is still meant
  // to hold them down.
  SoftFileLimit(const SoftFileLimit&) = delete;
  SoftFileLimit& operator=(const SoftFileLimit&) = delete;

 private:
  // The limits belong to the whole process, so the values found at construction are kept for the
  // destructor.
  rlimit saved_{};
};

// A repository with far more revisions than the process may hold descriptors: every
// snapshot's GGUF files still count, which they did not while every snapshot directory was
// held open at once.
TEST(GgufGroups, ThousandsOfSnapshotsStayWithinTheDescriptorLimit) {
  InventoryCaches caches;
  const fs::path repo =
      hf::make_repo(hub_dir(caches.primary), "o/m", hf::revision_of(0), {{"config.json", "{}"}});
  std::vector<std::string> expected;
  for (unsigned i = 0; i < 2000; ++i) {
    const fs::path snap = repo / "snapshots" / hf::revision_of(i);
    // For i = 0 the directory already exists from make_repo, and create_directories accepts that.
    fs::create_directories(snap);
    // Keeps 37, 137 and so on up to 1937, which makes 20 snapshots with a GGUF file; the other
    // 1980 get none. Twenty groups stay below the cap of 32, so a missing name cannot be blamed on
    // it.
    if (i % 100 != 37) continue;
    const std::string name = "m-r" + std::to_string(i) + ".gguf";
    test::write_text(snap / name, "1");
    expected.push_back(name);
  }
  // Names were added in numeric order, but strings sort differently: m-r1037.gguf comes before
  // m-r137.gguf. Both lists are sorted as strings before they are compared.
  std::sort(expected.begin(), expected.end());
  ASSERT_EQ(expected.size(), 20u);

  // Declared outside the block so that the result outlives the lowered limit and the checks run
  // with the normal one.
  ModelInventory inv;
  {
    // 256 descriptors against 2000 snapshot directories: a scan that kept them open together would
    // run out long before the end.
    SoftFileLimit limit(256);
    inv = test::run(scan_model_inventory(caches.roots(false)));
  }
  ASSERT_EQ(inv.rows.size(), 1u);
  ASSERT_TRUE(inv.rows[0].contains("quants")) << json::write(inv.rows[0]);
  std::vector<std::string> quants;
  for (const json::Value& k : inv.rows[0].at("quants").as_array())
    quants.emplace_back(k.as_string());
  std::sort(quants.begin(), quants.end());
  EXPECT_EQ(quants, expected);
}

TEST(GgufGroups, ShardBaseNames) {
  // A shard suffix has five digits on both sides of "-of-" and is matched without regard to case.
  // Once it is found, it is removed and the remaining name is lower-cased, extension included.
  EXPECT_EQ(gguf_shard_base_name("A-Q4-00001-of-00009.GGUF"), "a-q4.gguf");
  // Four digits do not make a shard suffix, and a name that does not match comes back unchanged,
  // upper case included.
  EXPECT_EQ(gguf_shard_base_name("A-Q4-0001-of-00009.gguf"), "A-Q4-0001-of-00009.gguf");
  EXPECT_EQ(gguf_shard_base_name("A.bin"), "A.bin");
  // With nothing before the suffix, just the extension is left.
  EXPECT_EQ(gguf_shard_base_name("-00001-of-00002.gguf"), ".gguf");
}

// ---- the digest ----

TEST(InventoryDigest, OrderFreeButQuantSensitive) {
  json::Object a;
  a["hfRepo"] = "a/b";
  a["revision"] = hf::revision_of(1);
  a["disk"] = "primary";
  // The second row has no quants at all, so the digest must cope with the key being absent.
  a["quants"] = json::Array{"x.gguf", "y.gguf"};
  json::Object b;
  b["hfRepo"] = "c/d";
  b["revision"] = hf::revision_of(2);
  b["disk"] = "shared";
  const std::string digest = inventory_row_keys({a, b});
  // 16 hex digits, the length of a 64-bit hash.
  EXPECT_EQ(digest.size(), 16u);
  EXPECT_EQ(inventory_row_keys({b, a}), digest);
  // One changed quantization, with repository, revision and disk as before, must be enough to
  // change the digest.
  a["quants"] = json::Array{"x.gguf", "z.gguf"};
  EXPECT_NE(inventory_row_keys({a, b}), digest);
  // The key of one row, spelled out.
  json::Object c;
  c["hfRepo"] = "e/f";
  c["privateMetadata"] = nullptr;
  // The parts are joined with "@". The absent revision and quants leave empty parts, an absent
  // disk counts as "primary", and the null metadata is written as null. For a single row the
  // digest is the plain hash of its key.
  EXPECT_EQ(inventory_row_keys({c}), core::fnv1a_hex("e/f@@primary@@null"));
}

// ---- the origin listing cache ----

class OriginInventoryCacheTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The cache is shared by the whole process, so entries left by earlier tests are dropped
    // first.
    clear_origin_inventory_cache();
    // The callback reads now_ at each call, so a test moves time by changing the member, without
    // sleeping.
    set_origin_inventory_clock_for_testing([this] { return now_; });
  }
  void TearDown() override {
    // Undone here and not just in the test body, since a failed ASSERT leaves the body early while
    // TearDown still runs.
    poison_origin_inventory_cache_for_testing(false);
    clear_origin_inventory_cache();
    // The callback captured this, so it must be gone before the fixture is destroyed; a later call
    // would otherwise read a dead object.
    set_origin_inventory_clock_for_testing(nullptr);
  }
  // Rows with distinct names and default values elsewhere; the cache tests look at their number
  // alone.
  static std::vector<OriginModelRow> rows(std::size_t n) {
    std::vector<OriginModelRow> out(n);
    for (std::size_t i = 0; i < n; ++i) out[i].hf_repo = "o/m" + std::to_string(i);
    return out;
  }
  // Starts well above zero and moves only when a test adds to it.
  std::chrono::steady_clock::time_point now_ = std::chrono::steady_clock::time_point(1000s);
};

TEST_F(OriginInventoryCacheTest, AgeKeyAndLimitRules) {
  // 100 rows at a limit of 100: the listing may have been cut there, so it can answer requests for
  // up to 100 rows but not for 200.
  store_origin_inventory("nfs://h/e", rows(100), 100);
  EXPECT_FALSE(cached_origin_inventory("nfs://h/other", 100, 60s));
  EXPECT_FALSE(cached_origin_inventory("nfs://h/e", 200, 60s));  // full at its limit
  // A smaller request is served from the larger entry, shortened to the 40 rows asked for.
  auto cut = cached_origin_inventory("nfs://h/e", 40, 60s);
  ASSERT_TRUE(cut);
  EXPECT_EQ(cut->size(), 40u);
  now_ += 60s;
  EXPECT_TRUE(cached_origin_inventory("nfs://h/e", 100, 60s));  // exactly 60 s still hits
  now_ += 1s;
  // 61 s old, one past the allowed age, so the entry no longer counts.
  EXPECT_FALSE(cached_origin_inventory("nfs://h/e", 100, 60s));

  // Stored at the moved clock, this entry has age 0 and takes the place of the expired one.
  store_origin_inventory("nfs://h/e", rows(40), 100);  // complete: fewer rows than its limit
  // 40 rows under a limit of 100 mean that the origin had no more, so even a request for 200 is
  // answered in full.
  auto whole = cached_origin_inventory("nfs://h/e", 200, 60s);
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->size(), 40u);

  poison_origin_inventory_cache_for_testing(true);
  // The entry is still fresh and complete, so this miss is due to the poisoning.
  EXPECT_FALSE(cached_origin_inventory("nfs://h/e", 100, 60s));
  poison_origin_inventory_cache_for_testing(false);
  // Poisoning is switched off first, so that the miss below shows the effect of clearing.
  clear_origin_inventory_cache();
  EXPECT_FALSE(cached_origin_inventory("nfs://h/e", 100, 60s));
}

}  // namespace
}  // namespace tarn::cache
