// The records the model import exchanges with the controller: the four command payloads, the
// description of a probed folder (which the controller echoes back unchanged as `expected` of
// an import or a deletion, so its writer and reader must agree exactly) and the two small
// replies. Keys are camelCase except inside a unit, whose keys are snake_case; writers keep
// the listed order and write absent values as null. Readers take the payload's JSON text as
// the controller wrote it, so a repeated key is refused; a record may also come as an array
// of its values in order.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"

namespace tarn::import {

enum class ImportSourceKind { HubCache, HubRepository, RawWeights };
enum class SourceOwnership { Managed, Referenced, External };
// Why nothing is moved out of or deleted from a referenced (read-only) cache source.
inline constexpr std::string_view kReferencedReadOnlyText =
    "referenced cache sources are read-only";
enum class ImportMode { Link, Move, Copy };

// The wire spellings: "hub_cache", "managed", "link", ...
std::string_view wire_name(ImportSourceKind k);
std::string_view wire_name(SourceOwnership o);
std::string_view wire_name(ImportMode m);
// How messages write a mode: "Link", "Move", "Copy".
std::string_view display_name(ImportMode m);

struct ModeAvailability {
  bool available = false;
  // Why the mode cannot be used.
  std::optional<std::string> reason;
  bool operator==(const ModeAvailability&) const = default;
};

struct ProbeModes {
  ModeAvailability link;
  ModeAvailability move;
  ModeAvailability copy;
  const ModeAvailability& of(ImportMode m) const;
  bool operator==(const ProbeModes&) const = default;
};

struct ProbeRepository {
  std::string hf_repo;
  // Of the active snapshot: 40 or 64 hexadecimal digits.
  std::string revision;
  std::uint64_t size_bytes = 0;
  // "." for the folder itself, else a canonical relative path.
  std::string source_relative_path;
  std::vector<std::string> unit_ids;
  bool root_fully_listed = false;
  ProbeModes modes;
  bool operator==(const ProbeRepository&) const = default;
};

// One importable unit, tagged by "kind". Which members a unit carries depends on its kind:
// every kind has id, label, size_bytes and modes; a repository and a GGUF group also name
// their repository (hf_repo, revision); a GGUF group adds group_key and its byte and shard
// counts. Members a kind does not carry stay empty and take no part in equality.
struct ProbeImportUnit {
  enum class Kind { Repository, GgufQuant, RawWeights };
  Kind kind = Kind::Repository;
  // 64 lower-case hexadecimal digits (import_unit_id).
  std::string id;
  std::string label;
  std::uint64_t size_bytes = 0;
  ProbeModes modes;
  std::string hf_repo;
  std::string revision;
  std::string group_key;
  std::uint64_t weight_bytes = 0;
  std::uint64_t shared_bytes = 0;
  std::uint64_t shard_count = 0;

  bool has_repository() const { return kind != Kind::RawWeights; }
  bool operator==(const ProbeImportUnit& o) const;
};
// "repository", "gguf_quant", "raw_weights".
std::string_view wire_name(ProbeImportUnit::Kind k);

struct ProbeModelFolderResponse {
  ImportSourceKind kind = ImportSourceKind::HubCache;
  std::string canonical_path;
  std::uint64_t repo_count = 0;
  std::uint64_t total_bytes = 0;
  SourceOwnership source_ownership = SourceOwnership::Managed;
  std::optional<std::string> suggested_slug;
  std::vector<ProbeRepository> repositories;
  std::vector<ProbeImportUnit> units;
  ProbeModes modes;
  bool operator==(const ProbeModelFolderResponse&) const = default;
};

struct ProbeModelFolderPayload {
  std::string path;
  bool operator==(const ProbeModelFolderPayload&) const = default;
};

struct CancelModelImportPayload {
  std::string operation_id;
  bool operator==(const CancelModelImportPayload&) const = default;
};

struct ImportModelFolderPayload {
  std::string operation_id;
  std::string path;
  ImportMode mode = ImportMode::Link;
  std::optional<std::string> slug;
  std::optional<std::string> expected_root_sha256;
  ProbeModelFolderResponse expected;
  std::vector<std::string> selected_unit_ids;
  bool operator==(const ImportModelFolderPayload&) const = default;
};

struct DeleteModelFolderUnitsPayload {
  std::string path;
  ProbeModelFolderResponse expected;
  std::vector<std::string> selected_unit_ids;
  bool operator==(const DeleteModelFolderUnitsPayload&) const = default;
};

struct ModelFolderCleanupReply {
  std::vector<std::string> deleted_unit_ids;
  std::vector<std::string> already_absent_unit_ids;
};

struct ModelImportCancelReply {
  // As the payload gave it.
  std::string operation_id;
  // A running operation with that id was found, cancelled and has ended.
  bool stopped = false;
};

template <class T>
using Read = std::expected<T, std::string>;

// The payload readers: their error is the reader's text ("unknown field `x`, expected `path`",
// "missing field `modes`", "duplicate field `path`", ...), which the module shows after
// "bad payload: ". The payloads refuse keys they do not declare; every other record skips them.
Read<ProbeModelFolderPayload> read_probe_model_folder_payload(std::string_view text);
Read<CancelModelImportPayload> read_cancel_model_import_payload(std::string_view text);
Read<ImportModelFolderPayload> read_import_model_folder_payload(std::string_view text);
Read<DeleteModelFolderUnitsPayload> read_delete_model_folder_units_payload(std::string_view text);
// The probe description alone, as the reply carries it.
Read<ProbeModelFolderResponse> read_probe_model_folder_response(std::string_view text);
Read<ProbeImportUnit> read_probe_import_unit(std::string_view text);
Read<ModeAvailability> read_mode_availability(std::string_view text);

json::Value to_json(const ModeAvailability& m);
json::Value to_json(const ProbeModes& m);
json::Value to_json(const ProbeRepository& r);
json::Value to_json(const ProbeImportUnit& u);
json::Value to_json(const ProbeModelFolderResponse& p);
json::Value to_json(const ModelFolderCleanupReply& r);
json::Value to_json(const ModelImportCancelReply& r);

}  // namespace tarn::import
