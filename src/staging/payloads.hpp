// The records the staging commands read from their payloads, with the checks that run right
// after reading. Readers take the payload's JSON text as the controller wrote it, so a repeated
// member is refused; their error is the reader's message (shown after "bad payload: ").
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/recipe.hpp"

namespace tarn::staging {

enum class TargetStorage { Primary, Shared };
// "Primary" / "Shared", as logs write them.
std::string_view display_name(TargetStorage t);

inline constexpr std::uint64_t kDefaultMaxConnections = 8;

struct StageEngine {
  std::string docker_image;
  std::optional<engine::LanRegistrySource> source;
};

struct StageResourcesPayload {
  engine::ModelRef model;
  std::optional<StageEngine> engine;
  std::optional<std::string> hf_token;
  std::optional<engine::ModelSourcePlan> source_plan;
  bool direct_download = false;
  TargetStorage target_storage = TargetStorage::Primary;
  std::string operation_id;
  // Absent or 0: unlimited.
  std::optional<std::uint64_t> max_bytes_per_second;
  // Absent or 0: kDefaultMaxConnections.
  std::optional<std::uint64_t> max_connections;
};

struct StageControlCommand {
  std::string operation_id;
  TargetStorage target_storage = TargetStorage::Primary;
  bool purge = false;
  std::optional<std::string> repo_id;
};

struct StageOperationLimits {
  std::string operation_id;
  std::optional<std::uint64_t> max_bytes_per_second;
  std::uint64_t max_connections = 0;
};

struct ExtendStageSourcesPayload {
  std::string operation_id;
  std::vector<engine::ModelSourceRef> sources;
};

struct InferencePressure {
  bool active = false;
  std::string mode = "strict";
  std::optional<std::uint64_t> floor_bytes_per_second;
  // "throttled" asks for a floor rate; every other mode is strict.
  bool throttled() const { return mode == "throttled"; }
};

struct DescribeModelFilesPayload {
  std::string hf_repo;
  std::string revision;
};

template <class T>
using Read = std::expected<T, std::string>;

Read<StageResourcesPayload> read_stage_resources(std::string_view text);
// The purge rule waits until the operation is stopped: check_purge_target.
Read<StageControlCommand> read_stage_control(std::string_view text);
// Read and checked: "maxBytesPerSecond must be a positive integer or null, and maxConnections
// must be positive".
Read<StageOperationLimits> read_stage_limits(std::string_view text);
Read<ExtendStageSourcesPayload> read_extend_sources(std::string_view text);
Read<InferencePressure> read_inference_pressure(std::string_view text);
// Read and checked: the repository id must be complete and safe, the revision an exact id.
Read<DescribeModelFilesPayload> read_describe_model_files(std::string_view text);

// "repoId is required when purge is true" for a purge without a repository, and the
// control-character refusal for a repository id that holds one.
std::optional<std::string> check_purge_target(const StageControlCommand& c);

// A complete repository id: "owner/name", each part non-empty, of letters, digits, "-", "_" and
// "." and neither "." nor "..".
bool is_complete_safe_repo_id(std::string_view id);

}  // namespace tarn::staging
