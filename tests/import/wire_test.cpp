/*
 * Checks the JSON form of the import messages in both directions: structs written with a fixed key
 * order, and texts read back or refused with an exact message. two_repository_probe builds the
 * sample shared by the golden, equality and repository id tests. For the readers, small text
 * builders assemble payloads in which one part can be varied per case. An error in a nested value,
 * such as a unit inside `expected`, is checked through the reader of the whole payload.
 */
#include "import/wire.hpp"

#include <gtest/gtest.h>

#include "import/golden.hpp"
#include "import/naming.hpp"
#include "import/validate.hpp"

namespace tarn::import {
namespace {

ModeAvailability open_mode() {
  return {true, std::nullopt};
}

// The order is link, move, copy. The refused move carries a reason, so a round trip covers a
// filled optional as well as empty ones, and the equality test relies on that reason being
// present.
ProbeModes all_modes() {
  return {open_mode(), {false, "the source is on another filesystem"}, open_mode()};
}

// A hub cache with a GGUF repository (two quantization groups) and a plain one.
ProbeModelFolderResponse two_repository_probe() {
  // The two revisions are 40 and 64 hex characters long, so both lengths go through the writer and
  // the reader.
  const std::string gguf_rev = "0123456789abcdef0123456789abcdef01234567";
  const std::string plain_rev(64, 'e');
  // The sizes add up: 1400 weight bytes and 100 shared bytes make size_bytes 1500. The id is
  // computed from kind, repository, revision and group key, so a changed group key needs a new id,
  // as for q8 below.
  ProbeImportUnit q4{
      .kind = ProbeImportUnit::Kind::GgufQuant,
      .id = import_unit_id("gguf_quant", "org/tiny-gguf", gguf_rev, "tiny-q4_k_m.gguf"),
      .label = "org/tiny-gguf Q4_K_M",
      .size_bytes = 1500,
      .modes = all_modes(),
      .hf_repo = "org/tiny-gguf",
      .revision = gguf_rev,
      .group_key = "tiny-q4_k_m.gguf",
      .weight_bytes = 1400,
      .shared_bytes = 100,
      .shard_count = 2};
  // Copying keeps the repository, revision and the 100 shared bytes, so 2000 + 100 gives 2100. The
  // repository size of 3600 is 1500 + 2100 and thus counts the shared bytes once per group.
  ProbeImportUnit q8 = q4;
  q8.id = import_unit_id("gguf_quant", "org/tiny-gguf", gguf_rev, "tiny-q8_0.gguf");
  q8.label = "org/tiny-gguf Q8_0";
  q8.size_bytes = 2100;
  q8.group_key = "tiny-q8_0.gguf";
  q8.weight_bytes = 2000;
  q8.shard_count = 1;
  // A whole repository has no group key, so its id is built with an empty one and the group fields
  // keep their defaults.
  ProbeImportUnit plain{.kind = ProbeImportUnit::Kind::Repository,
                        .id = import_unit_id("repository", "org/plain", plain_rev, ""),
                        .label = "org/plain",
                        .size_bytes = 4096,
                        .modes = all_modes(),
                        .hf_repo = "org/plain",
                        .revision = plain_rev};
  ProbeModelFolderResponse p;
  p.kind = ImportSourceKind::HubCache;
  p.canonical_path = "/srv/models/hub";
  p.repo_count = 2;
  p.total_bytes = 3600 + 4096;
  p.source_ownership = SourceOwnership::External;
  p.repositories = {
      ProbeRepository{"org/tiny-gguf",
                      gguf_rev,
                      3600,
                      "models--org--tiny-gguf",
                      {q4.id, q8.id},
                      true,
                      all_modes()},
      ProbeRepository{
          "org/plain", plain_rev, 4096, "models--org--plain", {plain.id}, false, all_modes()}};
  // Tests address these by position: units[0] is q4, units[2] is plain and repositories[1] is
  // org/plain. Keep the order when adding entries.
  p.units = {q4, q8, plain};
  p.modes = all_modes();
  return p;
}

TEST(ImportWire, TwoRepositoryProbeWritesTheGoldenTextAndReadsBackEqual) {
  const ProbeModelFolderResponse p = two_repository_probe();
  // The pretty text must equal the golden file exactly, so a change in key order or spacing fails
  // here. The compact text below goes through the same reader and must give an equal value.
  const std::string text = json::write_pretty(to_json(p));
  EXPECT_EQ(text, golden::text("probe_two_repositories.json"));
  auto back = read_probe_model_folder_response(text);
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, p);
  auto compact = read_probe_model_folder_response(json::write(to_json(p)));
  ASSERT_TRUE(compact) << compact.error();
  EXPECT_EQ(*compact, p);
}

// Shows two ways of writing something absent: suggestedSlug and each reason become null, while a
// raw weights unit leaves out hf_repo, revision and the group keys altogether. Top-level keys are
// camelCase, but size_bytes inside a unit is not.
TEST(ImportWire, RawWeightsProbeWritesNullsAndAnEmptyRepositoryList) {
  ProbeModelFolderResponse p;
  p.kind = ImportSourceKind::RawWeights;
  p.canonical_path = "/srv/raw";
  p.repo_count = 1;
  p.source_ownership = SourceOwnership::Managed;
  p.units = {ProbeImportUnit{
      .kind = ProbeImportUnit::Kind::RawWeights, .id = std::string(64, 'a'), .label = "raw"}};
  EXPECT_EQ(
      json::write(to_json(p)),
      R"({"kind":"raw_weights","canonicalPath":"/srv/raw","repoCount":1,"totalBytes":0,)"
      R"("sourceOwnership":"managed","suggestedSlug":null,"repositories":[],"units":[)"
      R"({"kind":"raw_weights","id":")" +
          std::string(64, 'a') +
          R"(","label":"raw","size_bytes":0,"modes":{"link":{"available":false,"reason":null},)"
          R"("move":{"available":false,"reason":null},"copy":{"available":false,"reason":null}}}],)"
          R"("modes":{"link":{"available":false,"reason":null},"move":{"available":false,"reason":null},)"
          R"("copy":{"available":false,"reason":null}}})");
}

TEST(ImportWire, SmallRepliesKeepTheirKeyOrder) {
  EXPECT_EQ(json::write(to_json(ModelFolderCleanupReply{{"a"}, {"b", "c"}})),
            R"({"deletedUnitIds":["a"],"alreadyAbsentUnitIds":["b","c"]})");
  // The spaces around the operation id must survive, so the writer may not trim it.
  EXPECT_EQ(json::write(to_json(ModelImportCancelReply{" op ", true})),
            R"({"operationId":" op ","stopped":true})");
}

// Leaves out `reason`, which the readers accept as absent although the writer puts a null there.
constexpr std::string_view kModes =
    R"({"link":{"available":true},"move":{"available":true},"copy":{"available":true}})";

// size_key is the name under which the size is written, so a case can misspell it and keep the
// rest of the unit valid.
std::string unit_text(std::string_view size_key) {
  return std::string(R"({"kind":"raw_weights","id":"x","label":"l",")") + std::string(size_key) +
         R"(":1,"modes":)" + std::string(kModes) + "}";
}

// `expected` with its units and an extra or missing key.
std::string expected_text(std::string_view units, bool with_modes, bool with_slug) {
  // The extra key is in every text built here, so each case that reads successfully also shows
  // that `expected` tolerates unknown keys.
  std::string t = R"({"kind":"raw_weights","canonicalPath":"/r","repoCount":1,"totalBytes":1,)"
                  R"("sourceOwnership":"managed","extra":1,)";
  if (with_slug) t += R"("suggestedSlug":"r",)";
  t += R"("repositories":[],"units":[)" + std::string(units) + "]";
  // Leaving out the modes makes the text unreadable, whereas a missing suggestedSlug above reads
  // as nullopt.
  if (with_modes) t += R"(,"modes":)" + std::string(kModes);
  return t + "}";
}

// Leaves out `slug` and `expectedRootSha256`, which the reader knows but does not require.
std::string import_text(std::string_view mode, std::string_view expected) {
  return std::string(R"({"operationId":"op","path":"/r","mode":")") + std::string(mode) +
         R"(","expected":)" + std::string(expected) + R"(,"selectedUnitIds":["x"]})";
}

// name and error are views, so they must point at literals or other storage that outlives the
// case; text is owned because most cases assemble it at run time.
struct ReaderCase {
  std::string_view name;
  std::string text;
  std::string_view error;  // empty: reads
};

TEST(ImportWire, PayloadReadersRefuseWithTheReaderTexts) {
  const std::string good_unit = unit_text("size_bytes");
  // The payload itself refuses unknown keys, but the nested values do not. The unit that spells
  // sizeBytes is therefore reported as lacking `size_bytes`, not as holding an unknown field. In
  // the import payload with a bogus key, the unknown field is reported although `path` and others
  // are missing too.
  const std::vector<ReaderCase> cases = {
      {"probe with a second key", R"({"path":"/x","extra":1})",
       "unknown field `extra`, expected `path`"},
      {"probe path twice", R"({"path":"/a","path":"/b"})", "duplicate field `path`"},
      {"extra key inside expected is ignored",
       import_text("copy", expected_text(good_unit, true, true)), ""},
      {"expected without suggestedSlug", import_text("copy", expected_text(good_unit, true, false)),
       ""},
      {"expected without modes", import_text("copy", expected_text(good_unit, false, true)),
       "missing field `modes`"},
      {"unit spells sizeBytes",
       import_text("copy", expected_text(unit_text("sizeBytes"), true, true)),
       "missing field `size_bytes`"},
      {"mode in capitals", import_text("Copy", expected_text(good_unit, true, true)),
       "unknown variant `Copy`, expected one of `link`, `move`, `copy`"},
      {"unit given as a string", import_text("copy", expected_text(R"("unit")", true, true)),
       "invalid type: string \"unit\", expected internally tagged enum ProbeImportUnit"},
      {"unit without a kind", import_text("copy", expected_text(R"({"id":"x"})", true, true)),
       "missing field `kind`"},
      {"unit of an unknown kind",
       import_text("copy", expected_text(R"({"kind":"dataset"})", true, true)),
       "unknown variant `dataset`, expected one of `repository`, `gguf_quant`, `raw_weights`"},
      {"import payload with an unknown key", R"({"operationId":"op","bogus":true})",
       "unknown field `bogus`, expected one of `operationId`, `path`, `mode`, `slug`, "
       "`expectedRootSha256`, `expected`, `selectedUnitIds`"},
      {"import payload that is not an object", R"("op")",
       "invalid type: string \"op\", expected struct ImportModelFolderPayload"},
  };
  for (const ReaderCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::string error;
    // The text itself picks the reader. An import payload is known by its operationId key, or by a
    // leading quote for the bare string "op", which has no key; anything else goes to the probe
    // reader. A new import case that meets neither condition would be tested against the wrong
    // reader.
    if (c.text.find("\"operationId\"") != std::string::npos || c.text.starts_with('"')) {
      auto r = read_import_model_folder_payload(c.text);
      if (!r) error = r.error();
      // These extra checks are tied to the case names, so renaming a case drops its check without
      // a failure.
      if (r && c.name == "expected without suggestedSlug") {
        EXPECT_EQ(r->expected.suggested_slug, std::nullopt);
      }
      if (r && c.name.starts_with("extra key")) {
        EXPECT_EQ(r->expected.suggested_slug, "r");
      }
    } else {
      auto r = read_probe_model_folder_payload(c.text);
      if (!r) error = r.error();
    }
    EXPECT_EQ(error, c.error);
  }
}

// A payload may also come as an array holding its fields by position, so ["a"] sets operation_id.
// An empty array is refused for its length and not for a missing field.
TEST(ImportWire, OtherPayloadsRefuseUnknownKeysAndReadTheirArrayForm) {
  EXPECT_EQ(read_cancel_model_import_payload(R"({"operationId":"a","x":0})").error(),
            "unknown field `x`, expected `operationId`");
  EXPECT_EQ(read_cancel_model_import_payload(R"(["a"])")->operation_id, "a");
  EXPECT_EQ(read_cancel_model_import_payload(R"([])").error(),
            "invalid length 0, expected struct CancelModelImportPayload with 1 element");
  EXPECT_EQ(read_delete_model_folder_units_payload(R"({"path":"/a","more":1})").error(),
            "unknown field `more`, expected one of `path`, `expected`, `selectedUnitIds`");
  // Deletion takes the same `expected` value as an import, so the text builder is reused here,
  // unknown key included.
  auto del = read_delete_model_folder_units_payload(
      R"({"path":"/r","expected":)" + expected_text(unit_text("size_bytes"), true, true) +
      R"(,"selectedUnitIds":["x","y"]})");
  ASSERT_TRUE(del) << del.error();
  EXPECT_EQ(del->selected_unit_ids, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(del->expected.units.at(0).kind, ProbeImportUnit::Kind::RawWeights);
}

// In the array form the first element is the availability and the second the reason, with null for
// none.
TEST(ImportWire, ModeAvailabilityReadsItsArrayFormAndUnitsTheirVariantKeys) {
  auto m = read_mode_availability("[true, null]");
  ASSERT_TRUE(m) << m.error();
  EXPECT_EQ(*m, (ModeAvailability{true, std::nullopt}));
  EXPECT_EQ(*read_mode_availability(R"([false, "busy"])"), (ModeAvailability{false, "busy"}));
  EXPECT_EQ(read_mode_availability("[]").error(),
            "invalid length 0, expected struct ModeAvailability with 2 elements");
  // The required keys depend on the kind: a gguf_quant unit without shard_count is refused, while
  // the repository unit below reads with only hf_repo and revision added to the common keys.
  auto gguf = read_probe_import_unit(
      R"({"kind":"gguf_quant","id":"i","label":"l","size_bytes":3,"modes":)" + std::string(kModes) +
      R"(,"hf_repo":"o/r","revision":"v","group_key":"g","weight_bytes":2,"shared_bytes":1})");
  EXPECT_EQ(gguf.error(), "missing field `shard_count`");
  auto repo = read_probe_import_unit(R"({"kind":"repository","id":"i","label":"l","size_bytes":3,)"
                                     R"("modes":)" +
                                     std::string(kModes) + R"(,"hf_repo":"o/r","revision":"v"})");
  ASSERT_TRUE(repo) << repo.error();
  EXPECT_EQ(repo->hf_repo, "o/r");
  // The second `kind` is refused before the missing id, label and other keys are reported.
  EXPECT_EQ(read_probe_import_unit(R"({"kind":"repository","kind":"raw_weights"})").error(),
            "duplicate field `kind`");
}

TEST(ImportWire, EqualityComparesEveryFieldInOrder) {
  const ProbeModelFolderResponse p = two_repository_probe();
  ProbeModelFolderResponse reordered = p;
  // Both units are still present, so only a comparison that respects order can tell the two values
  // apart.
  std::swap(reordered.units[0], reordered.units[1]);
  EXPECT_NE(reordered, p);
  ProbeModelFolderResponse reason = p;
  // The sample's move mode is unavailable with a reason. Clearing only the reason leaves
  // `available` at false in both, so the difference lies solely in the nested optional.
  reason.repositories[1].modes.move.reason.reset();
  EXPECT_NE(reason, p);
  ProbeModelFolderResponse shards = p;
  shards.units[0].shard_count = 3;
  EXPECT_NE(shards, p);
}

TEST(ImportWire, RepositoryIdsAreReadWithTheRepositoryIdCheck) {
  struct Case {
    std::string name;
    std::string id;
    // The reader's refusal; empty when the id is read.
    std::string read_error;
    // After a successful read: whether the plan check accepts it (it trims before its
    // emptiness check).
    bool plan_accepted = true;
  };
  // Spaces are allowed by the reader, even alone, but tabs, newlines and other control characters
  // are not, wherever they stand. The NUL case needs the explicit length 10: without it the string
  // would end at "org/pl", a readable id.
  const std::vector<Case> cases = {
      {"plain", "org/plain", "", true},
      {"padded with spaces", "  org/plain ", "", true},
      {"only white space", "   ", "", false},
      {"newline at the end", "org/plain\n", "hfRepo must not hold control characters"},
      {"NUL inside", std::string("org/pl\0ain", 10), "hfRepo must not hold control characters"},
      {"escape inside", "org/\x1bplain", "hfRepo must not hold control characters"},
      {"DEL inside", "org/plain\x7f", "hfRepo must not hold control characters"},
      {"tab in front", "\torg/plain", "hfRepo must not hold control characters"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProbeModelFolderResponse p = two_repository_probe();
    // The repository and its unit get the same id, so that they still agree when the plan check
    // looks at the response.
    p.repositories[1].hf_repo = c.id;
    p.units[2].hf_repo = c.id;
    auto back = read_probe_model_folder_response(json::write(to_json(p)));
    if (!c.read_error.empty()) {
      ASSERT_FALSE(back);
      // Searched for within the error, so the case does not fix the text around it.
      EXPECT_NE(back.error().find(c.read_error), std::string::npos) << back.error();
      continue;
    }
    ASSERT_TRUE(back) << back.error();
    // Reading keeps the padding; trimming happens only inside the plan check, where three spaces
    // become empty and are refused.
    EXPECT_EQ(back->repositories[1].hf_repo, c.id);
    EXPECT_EQ(validate_repository_plan(*back).has_value(), c.plan_accepted);
  }
  // A unit's own "hf_repo" is checked as well, under its own key.
  ProbeModelFolderResponse p = two_repository_probe();
  // repositories[0] keeps its good id, so the refusal can come only from the unit, and the key in
  // the message is hf_repo instead of hfRepo.
  p.units[0].hf_repo = "org/tiny\x01gguf";
  auto back = read_probe_model_folder_response(json::write(to_json(p)));
  ASSERT_FALSE(back);
  EXPECT_NE(back.error().find("hf_repo must not hold control characters"), std::string::npos)
      << back.error();
}

}  // namespace
}  // namespace tarn::import
