// Manifest records: defaults, the exact decoding texts, the file form.
#include <gtest/gtest.h>

#include <boost/json/parse.hpp>

#include "manifest/json_text.hpp"
#include "manifest/manifest.hpp"

namespace tarn::manifest {
namespace {

// Pins how manifest JSON is decoded into a Manifest and encoded back. Most tests feed text to
// decode_manifest_text, then check either the fields or the exact error text. Several send the
// result on through manifest_to_text or manifest_to_value to fix the written form. The controller
// test builds a Manifest directly, and the last test covers the number and string writers
// underneath. The tests share no mutable state, so they can run in any order.
constexpr std::string_view kWorker = R"({"image":"","dataRoot":"/data"})";

// Success comes back as the plain word "decoded", so a row that wrongly decodes fails its
// comparison with a readable message and error() is never called on a result holding a value.
std::string decode_error(std::string_view text) {
  auto m = decode_manifest_text(text);
  if (m) return "decoded";
  return m.error().to_string();
}

TEST(ManifestRecords, MinimalObjectReadsAsWorkerWithEveryDefault) {
  // kWorker holds just the two required members, image and dataRoot; everything checked below is
  // filled in by the decoder.
  auto m = decode_manifest_text(kWorker);
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->schema_version, 2u);
  EXPECT_EQ(m->container_name, "tarnwell");
  EXPECT_EQ(m->mode, "worker");
  EXPECT_EQ(m->cluster, "default");
  EXPECT_EQ(m->network_mode, "host");
  // gpus is a variant of text or a list of indices. std::get throws if the list form is held, so
  // this also checks which form the default takes.
  EXPECT_EQ(std::get<std::string>(m->gpus.value), "all");
  EXPECT_EQ(m->restart_policy, "unless-stopped");
  EXPECT_TRUE(m->cache_disks.empty());
  // On an optional member, EXPECT_FALSE means that no value is present. It is written as null,
  // which is different from a stored false or 0.
  EXPECT_FALSE(m->shared_origin);
  EXPECT_TRUE(m->shared_origin_inventory);
  EXPECT_FALSE(m->led_binary);
  EXPECT_TRUE(m->peer_serve.enabled);
  EXPECT_EQ(m->peer_serve.aggregate_mibps, 0u);
  EXPECT_EQ(m->peer_serve.max_sessions, 4u);
  EXPECT_FALSE(m->eviction.allow_unmanaged);
  EXPECT_FALSE(m->eviction.free_space_floor_gb);
  EXPECT_FALSE(m->external_rental);
  EXPECT_FALSE(m->proxy);
  EXPECT_FALSE(is_controller_manifest(*m));
}

// Absent optionals are written as null and empty containers as [] or {}, so a reader of the file
// sees the complete set of members. Comparing the whole text also fixes the two-space indent and
// the missing final newline. A new member or a changed order has to be reflected here.
TEST(ManifestRecords, WrittenBackCarriesAllTwentyMembersInOrder) {
  auto m = decode_manifest_text(kWorker);
  ASSERT_TRUE(m);
  EXPECT_EQ(manifest_to_text(*m),
            R"({
  "schemaVersion": 2,
  "image": "",
  "containerName": "tarnwell",
  "mode": "worker",
  "cluster": "default",
  "networkMode": "host",
  "gpus": "all",
  "restartPolicy": "unless-stopped",
  "dataRoot": "/data",
  "cacheDisks": [],
  "sharedOrigin": null,
  "sharedOriginInventory": true,
  "ports": {},
  "env": {},
  "secretsRef": {},
  "ledBinary": null,
  "peerServe": {
    "enabled": true,
    "aggregateMiBps": 0,
    "maxSessions": 4
  },
  "eviction": {
    "allowUnmanaged": false,
    "freeSpaceFloorGb": null
  },
  "externalRental": false,
  "proxy": null
})");
}

// The views point at string literals, which live for the whole program, so the rows can be copied
// or referenced freely.
struct ErrorCase {
  std::string_view input;
  std::string_view error;
};

// Columns count from 1 and mark where the reader stood when it gave up. A missing member is
// reported at a closing brace: `{"image":""}` ends at column 12. An unknown or repeated key is
// reported at its closing quote, so the second "image", in columns 13 to 19, gives 19. A wrong
// scalar gives its last character: 70000 fills columns 42 to 46 and gives 46.
TEST(ManifestRecords, DecodingFaultsGiveTheReaderTextsWithPositions) {
  // The gpus rows differ by form: the number 3 at column 36 is reported at 37, the brace after it,
  // while the list [0,-2] is reported at its own closing bracket, 41. A missing export is reported
  // at the outer brace, 69, yet a missing kind at the inner one, 60. The element type is spelled
  // out because a bare braced list of braced rows gives the compiler nothing to deduce.
  for (const ErrorCase& c : std::initializer_list<ErrorCase>{
           {"{}", "missing field `image` at line 1 column 2"},
           {R"({"image":""})", "missing field `dataRoot` at line 1 column 12"},
           {R"({"image":"","dataRoot":"/d","bogus":1})",
            "unknown field `bogus`, expected one of `schemaVersion`, `image`, `containerName`, "
            "`mode`, `cluster`, `networkMode`, `gpus`, `restartPolicy`, `dataRoot`, `cacheDisks`, "
            "`sharedOrigin`, `sharedOriginInventory`, `ports`, `env`, `secretsRef`, `ledBinary`, "
            "`peerServe`, `eviction`, `externalRental`, `proxy` at line 1 column 35"},
           {R"({"image":"","image":""})", "duplicate field `image` at line 1 column 19"},
           {R"({"schemaVersion":2.0,"image":"","dataRoot":"/d"})",
            "invalid type: floating point `2.0`, expected u32 at line 1 column 20"},
           {R"({"image":5,"dataRoot":"/d"})",
            "invalid type: integer `5`, expected a string at line 1 column 10"},
           {R"({"image":null,"dataRoot":"/d"})",
            "invalid type: null, expected a string at line 1 column 13"},
           {R"({"image":"","dataRoot":"/d","ports":{"a":70000}})",
            "invalid value: integer `70000`, expected u16 at line 1 column 46"},
           {R"({"image":"","dataRoot":"/d","peerServe":{"maxSessions":-1}})",
            "invalid value: integer `-1`, expected u32 at line 1 column 57"},
           {R"({"image":"","dataRoot":"/d","gpus":3})",
            "data did not match any variant of untagged enum Gpus at line 1 column 37"},
           {R"({"image":"","dataRoot":"/d","gpus":[0,-2],"cluster":"c"})",
            "data did not match any variant of untagged enum Gpus at line 1 column 41"},
           {R"({"image":"","dataRoot":"/d","proxy":{"containerName":"p"}})",
            "missing field `listenPort` at line 1 column 57"},
           {R"({"image":"","dataRoot":"/d","proxy":{"listenPort":1,"x":1}})",
            "unknown field `x`, expected one of `containerName`, `listenPort`, "
            "`drainTimeoutSecs`, `env` at line 1 column 55"},
           {R"({"image":"","dataRoot":"/d","peerServe":{"aggregateMiBps":1,"aggregateMibps":2}})",
            "duplicate field `aggregateMiBps` at line 1 column 76"},
           {R"({"image":"","dataRoot":"/d","sharedOrigin":{"kind":"nfs","host":"h"}})",
            "missing field `export` at line 1 column 69"},
           {R"({"image":"","dataRoot":"/d","sharedOrigin":{"kind":"s3"}})",
            "unknown variant `s3`, expected `path` or `nfs` at line 1 column 55"},
           {R"({"image":"","dataRoot":"/d","sharedOrigin":{"hostPath":"/x"}})",
            "missing field `kind` at line 1 column 60"},
           {R"({"image":"","dataRoot":"/d"} x)", "trailing characters at line 1 column 30"},
           {"", "EOF while parsing a value at line 1 column 0"},
           {"{\n  \"image\": \"\",\n  \"dataRoot\": 7\n}",
            "invalid type: integer `7`, expected a string at line 3 column 15"},
       }) {
    SCOPED_TRACE(c.input);
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and the trace above
    // names the input that failed.
    EXPECT_EQ(decode_error(c.input), c.error);
  }
}

// Both spellings fill the same field, which is why giving both is a duplicate in the table above.
// Inside peerServe an undeclared member such as "extra" is skipped, whereas the top level and
// proxy refuse one.
TEST(ManifestRecords, AliasReadsAndIsWrittenUnderItsOwnName) {
  auto m = decode_manifest_text(
      R"({"image":"","dataRoot":"/d","peerServe":{"aggregateMibps":50,"extra":true}})");
  ASSERT_TRUE(m) << m.error().to_string();
  EXPECT_EQ(m->peer_serve.aggregate_mibps, 50u);
  const auto v = manifest_to_value(*m);
  // ps refers into v, so v has to stay a named local for as long as ps is used.
  const auto& ps = v.at("peerServe").as_object();
  // to_number converts from whichever numeric kind the value holds, so the check does not depend
  // on signed or unsigned storage.
  EXPECT_EQ(ps.at("aggregateMiBps").to_number<int>(), 50);
  EXPECT_FALSE(ps.contains("aggregateMibps"));
  EXPECT_FALSE(ps.contains("extra"));
}

// A list stays a list and text stays text. The string " 0, 1 " is neither split into indices nor
// trimmed, so the spaces survive decoding.
TEST(ManifestRecords, GpusKeepTheirForm) {
  auto list = decode_manifest_text(R"({"image":"","dataRoot":"/d","gpus":[0,2]})");
  ASSERT_TRUE(list);
  EXPECT_EQ(std::get<std::vector<std::uint32_t>>(list->gpus.value),
            (std::vector<std::uint32_t>{0, 2}));
  auto text = decode_manifest_text(R"({"image":"","dataRoot":"/d","gpus":" 0, 1 "})");
  ASSERT_TRUE(text);
  EXPECT_EQ(std::get<std::string>(text->gpus.value), " 0, 1 ");
}

// The input gives budgetGb as the integer 500; the field holds a double, so it is written as
// 500.0. The undeclared "note" is dropped, and the members left out of the input appear as null,
// or as false for readOnly.
TEST(ManifestRecords, CacheDiskSkipsUndeclaredAndWritesBudgetAsFloat) {
  auto m = decode_manifest_text(
      R"({"image":"","dataRoot":"/d","cacheDisks":[{"hostPath":"/m","budgetGb":500,"note":"x"}]})");
  ASSERT_TRUE(m) << m.error().to_string();
  ASSERT_EQ(m->cache_disks.size(), 1u);
  EXPECT_EQ(m->cache_disks[0].budget_gb, 500.0);
  EXPECT_EQ(
      write_json_compact(cache_disk_to_value(m->cache_disks[0])),
      R"({"hostPath":"/m","label":null,"containerPath":null,"budgetGb":500.0,"readOnly":false})");
}

// The input puts kind after host and export, so the decoder has to cope with members that arrive
// before the variant is known. Writing puts kind first regardless of the input order.
TEST(ManifestRecords, NfsOriginReadsEveryMemberAndKindComesFirst) {
  auto m = decode_manifest_text(
      R"({"image":"","dataRoot":"/d","sharedOrigin":{"host":"n","export":"/e","kind":"nfs","nfsPort":2049,"uid":0,"junk":1}})");
  ASSERT_TRUE(m) << m.error().to_string();
  ASSERT_TRUE(m->shared_origin);
  const auto& nfs = std::get<SharedOrigin::Nfs>(m->shared_origin->value);
  EXPECT_EQ(nfs.host, "n");
  EXPECT_EQ(nfs.export_path, "/e");
  EXPECT_EQ(nfs.nfs_port, 2049);
  // A uid of 0 is a real value and must not be confused with an absent one: below, uid is written
  // as 0 while the missing gid is written as null.
  EXPECT_EQ(nfs.uid, 0u);
  EXPECT_EQ(
      write_json_compact(shared_origin_to_value(*m->shared_origin)),
      R"({"kind":"nfs","host":"n","export":"/e","subpath":null,"nfsPort":2049,"mountPort":null,"uid":0,"gid":null})");
}

// Map keys follow a different rule from declared members: a repeated "B" is accepted and its later
// value "3" replaces "1", while a repeated "image" is an error.
TEST(ManifestRecords, MapsAreWrittenInAscendingKeyOrderAndLaterRepeatWins) {
  auto m = decode_manifest_text(R"({"image":"","dataRoot":"/d","env":{"B":"1","A":"2","B":"3"}})");
  ASSERT_TRUE(m);
  EXPECT_EQ(write_json_compact(manifest_to_value(*m).at("env")), R"({"A":"2","B":"3"})");
}

// A value that is already parsed has no text behind it, so the same fault is reported without the
// line and column that decode_manifest_text appends.
TEST(ManifestRecords, ValueDecodingCarriesNoPosition) {
  auto v = boost::json::parse(R"({"image":"","dataRoot":"/d","typo":1})");
  auto m = decode_manifest_value(v);
  ASSERT_FALSE(m);
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // the message begins with this text. The rest of the list of names is left unchecked.
  EXPECT_EQ(m.error().to_string().rfind("unknown field `typo`, expected one of `schemaVersion`", 0),
            0u);
  EXPECT_EQ(m.error().to_string().find(" at line "), std::string::npos);
}

// Two conditions make a controller: an image that is not blank, and a mode other than "worker".
// Each step changes one of them.
TEST(ManifestRecords, ControllerManifestTest) {
  Manifest m;
  m.image = "  ";
  m.mode = "controller";
  // The mode already says controller, but an image of two spaces counts as no image.
  EXPECT_FALSE(is_controller_manifest(m));
  m.image = "img";
  EXPECT_TRUE(is_controller_manifest(m));
  m.mode = "worker";
  EXPECT_FALSE(is_controller_manifest(m));
  // The comparison is exact in case, so "Worker" is some other mode and counts as a controller.
  m.mode = "Worker";
  EXPECT_TRUE(is_controller_manifest(m));
}

// A whole number keeps ".0" so that it reads back as a float, and negative zero keeps its sign.
// Large and small magnitudes switch to an exponent without a plus sign or padding: 1e20 and
// 1.5e-7, while 0.001 stays in decimal form.
TEST(JsonText, NumbersAndStringsAreWrittenInTheirShortestForms) {
  struct Case {
    double v;
    std::string_view text;
  };
  for (const Case& c : std::initializer_list<Case>{{500, "500.0"},
                                                   {0.5, "0.5"},
                                                   {-0.0, "-0.0"},
                                                   {1e20, "1e20"},
                                                   {1.5e-7, "1.5e-7"},
                                                   {123.456, "123.456"},
                                                   {0.001, "0.001"}}) {
    EXPECT_EQ(format_f64(c.v), c.text);
  }
  EXPECT_EQ(write_json_compact(boost::json::value("a\"b\\c\n\x01é/")),
            "\"a\\\"b\\\\c\\n\\u0001é/\"");
}

}  // namespace
}  // namespace tarn::manifest
