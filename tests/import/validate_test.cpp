/*
 * Checks the validators for import, delete and cancel requests on payloads built in memory, so
 * paths such as /srv/hub need not exist. Two builders make a repository import and a raw import
 * that pass as they stand. Each table case takes a fresh one, changes it, and compares the error
 * text, where an empty text means accepted. The deletion test starts from the same repository
 * payload. Some payloads are broken in two ways, and the text that comes back shows which check
 * runs first.
 */
#include "import/validate.hpp"

#include <gtest/gtest.h>

#include <functional>

#include "import/naming.hpp"

namespace tarn::import {
namespace {

// 40 hex digits, letters among them, so that the case with capital letters really changes the
// value.
constexpr std::string_view kRev = "89abcdef0123456789abcdef0123456789abcdef";

// Three modes, each available and without a reason. A case closes a mode by replacing one of these
// pairs.
ProbeModes modes_all_open() {
  return {{true, std::nullopt}, {true, std::nullopt}, {true, std::nullopt}};
}

// One Hugging Face repository with two GGUF groups.
ImportModelFolderPayload hub_import() {
  // The parts must agree with each other: two units of 10 bytes give 20 for both the repository
  // and the total, the repository lists the ids of both units, and the path equals the canonical
  // path. A case that changes one of them breaks the plan on purpose.
  ImportModelFolderPayload p;
  p.operation_id = "op-1";
  p.path = "/srv/hub";
  p.mode = ImportMode::Copy;
  // The id is computed from the same repository, revision and group that the unit's fields carry,
  // with the group also serving as label.
  auto unit = [](std::string group) {
    return ProbeImportUnit{.kind = ProbeImportUnit::Kind::GgufQuant,
                           .id = import_unit_id("gguf_quant", "org/m", kRev, group),
                           .label = group,
                           .size_bytes = 10,
                           .modes = modes_all_open(),
                           .hf_repo = "org/m",
                           .revision = std::string(kRev),
                           .group_key = group};
  };
  p.expected.kind = ImportSourceKind::HubRepository;
  p.expected.canonical_path = "/srv/hub";
  p.expected.repo_count = 1;
  p.expected.total_bytes = 20;
  p.expected.units = {unit("a.gguf"), unit("b.gguf")};
  p.expected.repositories = {ProbeRepository{"org/m",
                                             std::string(kRev),
                                             20,
                                             ".",
                                             {p.expected.units[0].id, p.expected.units[1].id},
                                             true,
                                             modes_all_open()}};
  p.expected.modes = modes_all_open();
  // Both units are selected, so the payload would also do for a move, which needs all units of a
  // repository.
  p.selected_unit_ids = {p.expected.units[0].id, p.expected.units[1].id};
  return p;
}

// Raw weights have one unit without repository, revision or group, and no repository entry. The
// unit's 7 bytes equal the total, the repository count is 1, and a slug is given. The raw cases
// break these rules one by one.
ImportModelFolderPayload raw_import() {
  ImportModelFolderPayload p;
  p.operation_id = "op-raw";
  p.path = "/srv/raw";
  p.mode = ImportMode::Copy;
  p.slug = "raw";
  p.expected.kind = ImportSourceKind::RawWeights;
  p.expected.canonical_path = "/srv/raw";
  p.expected.repo_count = 1;
  p.expected.total_bytes = 7;
  p.expected.units = {ProbeImportUnit{.kind = ProbeImportUnit::Kind::RawWeights,
                                      .id = import_unit_id("raw_weights", "/srv/raw", "", ""),
                                      .label = "raw",
                                      .size_bytes = 7,
                                      .modes = modes_all_open()}};
  p.selected_unit_ids = {p.expected.units[0].id};
  return p;
}

struct ValidationCase {
  std::string_view name;
  // Applied to a payload that is valid before the change, so the refusal comes from what the
  // function alters.
  std::function<void(ImportModelFolderPayload&)> change;
  bool raw = false;
  std::string_view shown;  // the controller's text; empty: accepted
};

TEST(ImportValidation, ImportRequestsAreRefusedWithTheirTextAndKind) {
  const std::vector<ValidationCase> cases = {
      {"a hub import as probed", [](auto&) {}, false, ""},
      {"a raw import without expectedRootSha256", [](auto&) {}, true, ""},
      {"blanks only", [](auto& p) { p.path = " \t\u3000"; }, false,
       "bad payload: path is required"},
      {"a blank before the slash", [](auto& p) { p.path = " /srv/hub"; }, false,
       "bad payload: path must be absolute"},
      {"'..' at the end", [](auto& p) { p.path = "/srv/hub/.."; }, false,
       "path traversal ('..') is not allowed"},
      {"'..' inside", [](auto& p) { p.path = "/srv/../hub"; }, false,
       "path traversal ('..') is not allowed"},
      {"'.' and doubled slashes pass the path check, not the comparison",
       [](auto& p) { p.path = "/srv/./hub//"; }, false,
       "bad payload: path must equal the canonical path returned by the preflight"},
      {"operationId of 128 bytes", [](auto& p) { p.operation_id = std::string(128, 'o'); }, false,
       ""},
      {"operationId of 129 bytes", [](auto& p) { p.operation_id = std::string(129, 'o'); }, false,
       "bad payload: operationId must contain 1 to 128 characters"},
      {"operationId of 43 three-byte characters",
       [](auto& p) {
         p.operation_id.clear();
         // Each character takes three bytes in UTF-8, and 43 x 3 = 129. The limit of 128 thus
         // counts bytes, although the message speaks of characters.
         for (int i = 0; i < 43; ++i) p.operation_id += "\u20ac";
       },
       false, "bad payload: operationId must contain 1 to 128 characters"},
      {"operationId of blanks", [](auto& p) { p.operation_id = "  "; }, false,
       "bad payload: operationId must contain 1 to 128 characters"},
      {"capital revision letters",
       [](auto& p) {
         std::string upper(kRev);
         for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
         // The revision is changed in the repository and in its units alike, so they still match.
         // The unit ids were computed from the lowercase form, and the request is accepted all the
         // same.
         p.expected.repositories[0].revision = upper;
         for (auto& u : p.expected.units) u.revision = upper;
       },
       false, ""},
      {"a revision of 41 digits", [](auto& p) { p.expected.repositories[0].revision += "0"; },
       false, "bad payload: expected Hugging Face repository plan is inconsistent"},
      {"a repository path that is not canonical",
       [](auto& p) { p.expected.repositories[0].source_relative_path = "a/../b"; }, false,
       "bad payload: expected Hugging Face repository plan is inconsistent"},
      {"repository sizes that do not add up", [](auto& p) { p.expected.total_bytes = 21; }, false,
       "bad payload: expected Hugging Face repository plan is inconsistent"},
      {"a capital unit id",
       [](auto& p) {
         // Only the unit's own id changes, while the repository and the selection keep the
         // lowercase form. The lists no longer match either, yet the text is that of the digest
         // check, which therefore comes first.
         for (char& c : p.expected.units[0].id) c = static_cast<char>(std::toupper(c));
       },
       false, "bad payload: expected import unit ids must be unique lowercase sha256 digests"},
      {"a unit of 2^53 bytes", [](auto& p) { p.expected.units[0].size_bytes = 1ULL << 53; }, false,
       "bad payload: expected import unit ids must be unique lowercase sha256 digests"},
      {"a selected id twice",
       [](auto& p) {
         // Both entries are valid ids of the plan, so the repetition alone is the reason for the
         // refusal.
         p.selected_unit_ids = {p.selected_unit_ids[0], p.selected_unit_ids[0]};
       },
       false,
       "bad payload: selectedUnitIds must be a non-empty unique subset of the preflight units"},
      {"nothing selected", [](auto& p) { p.selected_unit_ids.clear(); }, false,
       "bad payload: selectedUnitIds must be a non-empty unique subset of the preflight units"},
      {"move of one of two units",
       [](auto& p) {
         p.mode = ImportMode::Move;
         // Leaves one of two units selected. The same selection is accepted for copy and link in
         // the next cases, so the rule belongs to move.
         p.selected_unit_ids.pop_back();
       },
       false, "bad payload: move requires every import unit of repository org/m"},
      {"copy of one of two units", [](auto& p) { p.selected_unit_ids.pop_back(); }, false, ""},
      {"link of one of two units",
       [](auto& p) {
         p.mode = ImportMode::Link;
         p.selected_unit_ids.pop_back();
       },
       false, ""},
      {"a mode unavailable with its reason",
       [](auto& p) {
         // Only the second unit's copy mode is closed, while the first unit, the repository and
         // the whole plan still allow it. A selected unit's own modes are therefore looked at, and
         // its reason is shown after the prefix.
         p.expected.units[1].modes.copy = {false, "copy needs 20 bytes"};
       },
       false, "bad payload: copy needs 20 bytes"},
      {"a mode unavailable without a reason",
       [](auto& p) {
         p.mode = ImportMode::Link;
         // With no reason to show, the text falls back to naming the mode, here Link.
         p.expected.units[1].modes.link = {false, std::nullopt};
       },
       false, "bad payload: selected import mode Link is unavailable"},
      {"an unavailable mode goes before broken repositories",
       [](auto& p) {
         // Two faults at once: a closed mode and a unit under a foreign repository. The text for
         // the mode must win, which fixes the order of the two checks.
         p.expected.units[1].modes.copy = {false, std::nullopt};
         p.expected.units[1].hf_repo = "org/other";
       },
       false, "bad payload: selected import mode Copy is unavailable"},
      {"a unit under another repository", [](auto& p) { p.expected.units[1].hf_repo = "org/x"; },
       false, "bad payload: expected import units do not match their repositories"},
      {"a unit listed twice",
       [](auto& p) { p.expected.repositories[0].unit_ids[1] = p.expected.units[0].id; }, false,
       "bad payload: expected import units do not match their repositories"},
      {"a Hugging Face import with only expectedRootSha256",
       [](auto& p) { p.expected_root_sha256 = std::string(64, 'a'); }, false,
       "bad payload: Hugging Face imports require their probed repository plan and no slug"},
      {"a raw import of two repositories", [](auto& p) { p.expected.repo_count = 2; }, true,
       "bad payload: raw weights require one anonymous expected repository"},
      {"a raw import whose unit size differs", [](auto& p) { p.expected.total_bytes = 8; }, true,
       "bad payload: raw weights require one anonymous expected repository"},
      {"a raw import without a slug", [](auto& p) { p.slug.reset(); }, true,
       "bad payload: slug is required for raw weights"},
      {"a normalized slug of 65 bytes", [](auto& p) { p.slug = std::string(65, 'a'); }, true,
       "bad payload: slug must already be normalized by the private model rule"},
      {"a slug of 64 bytes", [](auto& p) { p.slug = std::string(64, 'a'); }, true, ""},
      {"a slug that normalizes differently", [](auto& p) { p.slug = "My Model"; }, true,
       "bad payload: slug must already be normalized by the private model rule"},
      {"a capital expectedRootSha256",
       [](auto& p) { p.expected_root_sha256 = std::string(64, 'A'); }, true,
       "bad payload: expectedRootSha256 must be a lowercase sha256 digest"},
  };
  for (const ValidationCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Built anew in each round, so no change is carried over into the next case.
    ImportModelFolderPayload p = c.raw ? raw_import() : hub_import();
    c.change(p);
    auto checked = validate_import_request(p);
    // Success is turned into an empty string, so one comparison covers both outcomes. EXPECT lets
    // the loop go on, so one run shows all cases that differ.
    EXPECT_EQ(checked ? std::string() : checked.error().to_string(), c.shown);
  }
}

TEST(ImportValidation, DeleteChecksOwnershipBeforeThePlanAndIgnoresModes) {
  const ImportModelFolderPayload hub = hub_import();
  // One of the two units is chosen, which a deletion accepts although a move would refuse it.
  DeleteModelFolderUnitsPayload d{hub.path, hub.expected, {hub.selected_unit_ids[0]}};
  // The closed mode belongs to the unit that is selected. An import by copy with this selection
  // would be refused, so acceptance shows that a deletion does not look at modes.
  d.expected.units[0].modes.copy = {false, "not for deletion"};
  EXPECT_TRUE(validate_delete_request(d)) << "a deletion has no mode to check";

  DeleteModelFolderUnitsPayload referenced = d;
  // The ownership and the repository list are both wrong here. The text about read-only sources
  // must come back, so ownership is checked before the plan.
  referenced.expected.source_ownership = SourceOwnership::Referenced;
  referenced.expected.repositories.clear();  // a broken plan as well
  EXPECT_EQ(validate_delete_request(referenced).error().to_string(),
            "bad payload: referenced cache sources are read-only");

  DeleteModelFolderUnitsPayload moved = d;
  // The same comparison of paths as for an import, but the text speaks of the cleanup probe where
  // an import's speaks of the preflight.
  moved.path = "/srv/other";
  EXPECT_EQ(validate_delete_request(moved).error().to_string(),
            "bad payload: path must equal the canonical path returned by the cleanup probe");
}

TEST(ImportValidation, CancelChecksOnlyTheOperationId) {
  // A single byte is the shortest id accepted. The empty one below gets the same text as an import
  // with a bad id.
  EXPECT_TRUE(validate_cancel_request({"x"}));
  EXPECT_EQ(validate_cancel_request({""}).error().to_string(),
            "bad payload: operationId must contain 1 to 128 characters");
  // The kind is checked as well as the text: a path with ".." gives a plain Message, in keeping
  // with the table, where its text has no "bad payload: " prefix.
  EXPECT_EQ(validate_absolute_path("/a/..").error().kind(), health::CommandError::Kind::Message);
}

}  // namespace
}  // namespace tarn::import
