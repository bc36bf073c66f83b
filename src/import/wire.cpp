/*
 * Reads the model import's records from JSON text into structs and writes structs back as JSON.
 * For each record or enum a small function returns a reader callable, and the readers of larger
 * records nest those of smaller ones down to plain strings, numbers and booleans. The public read
 * functions pass a text through one of two shared helpers and return either a filled struct or an
 * error text. The to_json overloads build the same keys by hand, so a key added, renamed or moved
 * on one side needs the same change on the other. Field lists refer to members of the struct being
 * filled, which has to outlive the reading.
 */
#include "import/wire.hpp"

#include <array>
#include <functional>
#include <utility>

#include "core/json_record.hpp"

namespace tarn::import {

namespace jd = json::jd;
using jd::Field;
using jd::ReadFn;

namespace {

// These tables are indexed by the numeric value of the matching enum, in reading and in writing,
// so their order must follow the enumerators: "raw_weights" stands at index 2 because RawWeights
// is the third ImportSourceKind. Reordering only one of the two would give every moved name
// another meaning without any error.
constexpr std::array<std::string_view, 3> kSourceKinds = {"hub_cache", "hub_repository",
                                                          "raw_weights"};
constexpr std::array<std::string_view, 3> kOwnerships = {"managed", "referenced", "external"};
constexpr std::array<std::string_view, 3> kModes = {"link", "move", "copy"};
// Runs parallel to kModes but serves messages only; no reader accepts these capitalised forms
// through this table.
constexpr std::array<std::string_view, 3> kModeDisplay = {"Link", "Move", "Copy"};
constexpr std::array<std::string_view, 3> kUnitKinds = {"repository", "gguf_quant", "raw_weights"};

// Builds the reader for an enum from its name table. The position of the matched name becomes the
// enum value, so with kModes the text "move" gives index 1 and thus ImportMode::Move. The table is
// captured by copy, which lets the callable outlive the reference it was built from.
template <class E, std::size_t N>
ReadFn<E> enum_value(const std::array<std::string_view, N>& names) {
  return [names](jd::Reader& r, E& out) -> jd::Done {
    std::size_t i = 0;
    // On a name outside the table the error goes back at once and `out` keeps its earlier value.
    if (auto d = jd::variant_value({names.begin(), names.end()})(r, i); !d) return d;
    out = static_cast<E>(i);
    return {};
  };
}

ReadFn<std::vector<std::string>> id_list() {
  return jd::seq_value(jd::string_value());
}

// Only `available` must be present; `reason` may be left out and then stays empty.
ReadFn<ModeAvailability> mode_availability_value() {
  return [](jd::Reader& r, ModeAvailability& m) {
    return jd::read_fields(r, "struct ModeAvailability",
                           {jd::required("available", m.available, jd::bool_value()),
                            jd::optional("reason", m.reason, jd::string_value())});
  };
}

// All three modes are required, so a description that lacks one of them fails as a whole instead
// of reading that mode as unavailable.
ReadFn<ProbeModes> probe_modes_value() {
  return [](jd::Reader& r, ProbeModes& m) {
    return jd::read_fields(r, "struct ProbeModes",
                           {jd::required("link", m.link, mode_availability_value()),
                            jd::required("move", m.move, mode_availability_value()),
                            jd::required("copy", m.copy, mode_availability_value())});
  };
}

// The order of this list is part of the format, because a record may also arrive as an array
// matched by position: there the third value is taken as sizeBytes. New members therefore belong
// at the same place here and in to_json.
ReadFn<ProbeRepository> probe_repository_value() {
  return [](jd::Reader& r, ProbeRepository& p) {
    return jd::read_fields(
        r, "struct ProbeRepository",
        {jd::required("hfRepo", p.hf_repo, jd::repo_id_value("hfRepo")),
         jd::required("revision", p.revision, jd::string_value()),
         jd::required("sizeBytes", p.size_bytes, jd::u64_value()),
         jd::required("sourceRelativePath", p.source_relative_path, jd::string_value()),
         jd::required("unitIds", p.unit_ids, id_list()),
         jd::required("rootFullyListed", p.root_fully_listed, jd::bool_value()),
         jd::required("modes", p.modes, probe_modes_value())});
  };
}

// The members after "kind", in writer order, for the unit's kind.
std::vector<Field> unit_fields(ProbeImportUnit& u) {
  // These four belong to every kind. The returned fields refer to members of `u`, so `u` must stay
  // in place until they have been read.
  std::vector<Field> f{jd::required("id", u.id, jd::string_value()),
                       jd::required("label", u.label, jd::string_value()),
                       jd::required("size_bytes", u.size_bytes, jd::u64_value()),
                       jd::required("modes", u.modes, probe_modes_value())};
  // Each early return fixes the member set of one kind: raw weights stop here with four fields, a
  // repository stops after revision with six, and a GGUF group goes on to ten. The tests look at
  // u.kind, which has to be set before this function is called.
  if (!u.has_repository()) return f;
  f.push_back(jd::required("hf_repo", u.hf_repo, jd::repo_id_value("hf_repo")));
  f.push_back(jd::required("revision", u.revision, jd::string_value()));
  if (u.kind != ProbeImportUnit::Kind::GgufQuant) return f;
  f.push_back(jd::required("group_key", u.group_key, jd::string_value()));
  f.push_back(jd::required("weight_bytes", u.weight_bytes, jd::u64_value()));
  f.push_back(jd::required("shared_bytes", u.shared_bytes, jd::u64_value()));
  f.push_back(jd::required("shard_count", u.shard_count, jd::u64_value()));
  return f;
}

// The "kind" tag decides which members follow, so the field list cannot be built up front.
// read_tagged turns the tag into its index in kUnitKinds and the callback then supplies the list
// for that kind.
ReadFn<ProbeImportUnit> probe_unit_value() {
  return [](jd::Reader& r, ProbeImportUnit& u) {
    return jd::read_tagged(r, "internally tagged enum ProbeImportUnit", "kind",
                           {kUnitKinds.begin(), kUnitKinds.end()}, [&u](std::size_t kind) {
                             // The reset comes first so that members the new kind does not carry
                             // hold their defaults. It must also precede the assignment of kind,
                             // which it would otherwise wipe, and unit_fields must come last
                             // because it branches on kind.
                             u = ProbeImportUnit{};
                             u.kind = static_cast<ProbeImportUnit::Kind>(kind);
                             return unit_fields(u);
                           });
  };
}

// Kept apart from response_value so that the nested reader and the top-level read of a reply share
// one list and cannot drift apart.
std::vector<Field> response_fields(ProbeModelFolderResponse& p) {
  return {
      jd::required("kind", p.kind, enum_value<ImportSourceKind>(kSourceKinds)),
      jd::required("canonicalPath", p.canonical_path, jd::string_value()),
      jd::required("repoCount", p.repo_count, jd::u64_value()),
      jd::required("totalBytes", p.total_bytes, jd::u64_value()),
      jd::required("sourceOwnership", p.source_ownership, enum_value<SourceOwnership>(kOwnerships)),
      jd::optional("suggestedSlug", p.suggested_slug, jd::string_value()),
      jd::required("repositories", p.repositories, jd::seq_value(probe_repository_value())),
      jd::required("units", p.units, jd::seq_value(probe_unit_value())),
      jd::required("modes", p.modes, probe_modes_value())};
}

// Used where the description sits inside a payload as `expected`. Unknown keys within it are
// skipped, although the payload around it refuses them.
ReadFn<ProbeModelFolderResponse> response_value() {
  return [](jd::Reader& r, ProbeModelFolderResponse& p) {
    return jd::read_fields(r, "struct ProbeModelFolderResponse", response_fields(p));
  };
}

// Reads one record from the whole text; `deny_unknown` for the command payloads.
template <class T>
Read<T> read_record(std::string_view text, std::string_view expected, bool deny_unknown,
                    const std::function<std::vector<Field>(T&)>& fields) {
  // The fields built from `value` write straight into it, so it is declared before the read and
  // handed out only on success; a half-filled record is dropped with the error.
  T value{};
  if (auto ok = jd::read_text_record(text, expected, fields(value), deny_unknown); !ok) {
    return std::unexpected(std::move(ok.error()));
  }
  return value;
}

// A single value read like a member of a record (for the records tests and fuzzers read
// alone).
template <class T>
Read<T> read_value(std::string_view text, const ReadFn<T>& read) {
  T value{};
  jd::Reader r(text);
  auto done = read(r, value);
  // The end check runs only after a successful read, so the first error is the one reported. It
  // makes text left over after the value an error too.
  if (done) done = r.end();
  if (!done) return std::unexpected(done.error().text(false));
  return value;
}

// An empty list gives an empty array, not null.
json::Array string_array(const std::vector<std::string>& items) {
  json::Array a;
  a.reserve(items.size());
  for (const std::string& s : items) a.emplace_back(s);
  return a;
}

}  // namespace

// The enum value is used directly as an index, so it must be one of the declared enumerators:
// HubRepository is 1 and yields "hub_repository". The returned view points at a string literal and
// stays valid for the whole run. The overloads below work the same way.
std::string_view wire_name(ImportSourceKind k) {
  return kSourceKinds[static_cast<std::size_t>(k)];
}
std::string_view wire_name(SourceOwnership o) {
  return kOwnerships[static_cast<std::size_t>(o)];
}
std::string_view wire_name(ImportMode m) {
  return kModes[static_cast<std::size_t>(m)];
}
std::string_view display_name(ImportMode m) {
  return kModeDisplay[static_cast<std::size_t>(m)];
}
std::string_view wire_name(ProbeImportUnit::Kind k) {
  return kUnitKinds[static_cast<std::size_t>(k)];
}

// Returns a reference into this object, so the result lives only as long as the ProbeModes it came
// from.
const ModeAvailability& ProbeModes::of(ImportMode m) const {
  switch (m) {
    case ImportMode::Link:
      return link;
    case ImportMode::Move:
      return move;
    case ImportMode::Copy:
      return copy;
  }
  // Reached only by a value outside the three enumerators. A newly added mode would also end up
  // here and report the availability of copy until it gets its own case.
  return copy;
}

// Follows the same steps as unit_fields, comparing only what the kind carries. Two raw-weights
// units that differ in hf_repo alone are equal, while two repository units with that difference
// are not.
bool ProbeImportUnit::operator==(const ProbeImportUnit& o) const {
  if (kind != o.kind || id != o.id || label != o.label || size_bytes != o.size_bytes ||
      modes != o.modes) {
    return false;
  }
  // The kinds are known to be equal by now, so looking at this unit's kind is enough for both.
  if (!has_repository()) return true;
  if (hf_repo != o.hf_repo || revision != o.revision) return false;
  if (kind != Kind::GgufQuant) return true;
  return group_key == o.group_key && weight_bytes == o.weight_bytes &&
         shared_bytes == o.shared_bytes && shard_count == o.shard_count;
}

// The `true` makes unknown keys an error: {"path": "/m", "x": 1} is refused because of `x`.
Read<ProbeModelFolderPayload> read_probe_model_folder_payload(std::string_view text) {
  return read_record<ProbeModelFolderPayload>(
      text, "struct ProbeModelFolderPayload", true, [](ProbeModelFolderPayload& p) {
        return std::vector<Field>{jd::required("path", p.path, jd::string_value())};
      });
}

Read<CancelModelImportPayload> read_cancel_model_import_payload(std::string_view text) {
  return read_record<CancelModelImportPayload>(
      text, "struct CancelModelImportPayload", true, [](CancelModelImportPayload& p) {
        return std::vector<Field>{jd::required("operationId", p.operation_id, jd::string_value())};
      });
}

// Only slug and expectedRootSha256 may be missing. The selected ids are taken as written, without
// comparing them to the units in `expected`.
Read<ImportModelFolderPayload> read_import_model_folder_payload(std::string_view text) {
  return read_record<ImportModelFolderPayload>(
      text, "struct ImportModelFolderPayload", true, [](ImportModelFolderPayload& p) {
        return std::vector<Field>{
            jd::required("operationId", p.operation_id, jd::string_value()),
            jd::required("path", p.path, jd::string_value()),
            jd::required("mode", p.mode, enum_value<ImportMode>(kModes)),
            jd::optional("slug", p.slug, jd::string_value()),
            jd::optional("expectedRootSha256", p.expected_root_sha256, jd::string_value()),
            jd::required("expected", p.expected, response_value()),
            jd::required("selectedUnitIds", p.selected_unit_ids, id_list())};
      });
}

// Reads `expected` with the same reader as the import payload, so one echoed description gives
// equal structs on both paths.
Read<DeleteModelFolderUnitsPayload> read_delete_model_folder_units_payload(std::string_view text) {
  return read_record<DeleteModelFolderUnitsPayload>(
      text, "struct DeleteModelFolderUnitsPayload", true, [](DeleteModelFolderUnitsPayload& p) {
        return std::vector<Field>{jd::required("path", p.path, jd::string_value()),
                                  jd::required("expected", p.expected, response_value()),
                                  jd::required("selectedUnitIds", p.selected_unit_ids, id_list())};
      });
}

// Here unknown keys are skipped, unlike in the payloads.
Read<ProbeModelFolderResponse> read_probe_model_folder_response(std::string_view text) {
  return read_record<ProbeModelFolderResponse>(text, "struct ProbeModelFolderResponse", false,
                                               response_fields);
}

// A unit's fields depend on its tag, which the flat list of read_record cannot express, so it goes
// through read_value with the reader used inside a response.
Read<ProbeImportUnit> read_probe_import_unit(std::string_view text) {
  return read_value<ProbeImportUnit>(text, probe_unit_value());
}

Read<ModeAvailability> read_mode_availability(std::string_view text) {
  return read_value<ModeAvailability>(text, mode_availability_value());
}

// `reason` is written even when empty, as null, so both keys are present in the output.
json::Value to_json(const ModeAvailability& m) {
  return json::Object{{"available", m.available}, {"reason", json::or_null(m.reason)}};
}

json::Value to_json(const ProbeModes& m) {
  return json::Object{
      {"link", to_json(m.link)}, {"move", to_json(m.move)}, {"copy", to_json(m.copy)}};
}

json::Value to_json(const ProbeRepository& r) {
  return json::Object{{"hfRepo", r.hf_repo},
                      {"revision", r.revision},
                      {"sizeBytes", r.size_bytes},
                      {"sourceRelativePath", r.source_relative_path},
                      {"unitIds", string_array(r.unit_ids)},
                      {"rootFullyListed", r.root_fully_listed},
                      {"modes", to_json(r.modes)}};
}

// Built step by step because the members depend on the kind. The conditions must select the same
// members as unit_fields, or a written unit could not be read back.
json::Value to_json(const ProbeImportUnit& u) {
  json::Object o;
  o.emplace("kind", wire_name(u.kind));
  o.emplace("id", u.id);
  o.emplace("label", u.label);
  o.emplace("size_bytes", u.size_bytes);
  o.emplace("modes", to_json(u.modes));
  if (u.has_repository()) {
    o.emplace("hf_repo", u.hf_repo);
    o.emplace("revision", u.revision);
  }
  // A GGUF group also passes the has_repository test above, so it gets the repository members
  // first and these four after them.
  if (u.kind == ProbeImportUnit::Kind::GgufQuant) {
    o.emplace("group_key", u.group_key);
    o.emplace("weight_bytes", u.weight_bytes);
    o.emplace("shared_bytes", u.shared_bytes);
    o.emplace("shard_count", u.shard_count);
  }
  return o;
}

json::Value to_json(const ProbeModelFolderResponse& p) {
  json::Array repositories;
  for (const ProbeRepository& r : p.repositories) repositories.push_back(to_json(r));
  json::Array units;
  for (const ProbeImportUnit& u : p.units) units.push_back(to_json(u));
  // The two arrays are complete at this point and are moved in, which avoids copying every nested
  // record.
  return json::Object{{"kind", wire_name(p.kind)},
                      {"canonicalPath", p.canonical_path},
                      {"repoCount", p.repo_count},
                      {"totalBytes", p.total_bytes},
                      {"sourceOwnership", wire_name(p.source_ownership)},
                      {"suggestedSlug", json::or_null(p.suggested_slug)},
                      {"repositories", std::move(repositories)},
                      {"units", std::move(units)},
                      {"modes", to_json(p.modes)}};
}

// The two replies travel outward only, so they have writers here but no readers.
json::Value to_json(const ModelFolderCleanupReply& r) {
  return json::Object{{"deletedUnitIds", string_array(r.deleted_unit_ids)},
                      {"alreadyAbsentUnitIds", string_array(r.already_absent_unit_ids)}};
}

json::Value to_json(const ModelImportCancelReply& r) {
  return json::Object{{"operationId", r.operation_id}, {"stopped", r.stopped}};
}

}  // namespace tarn::import
