/*
 * Collects text lines about the node's running workloads, from processes or from Docker
 * containers, and searches them for a repository's name; a failed census comes back as an error,
 * not as an empty list.
 */
#include "staging/census.hpp"

#include "cache/eviction.hpp"
#include "cache/roots.hpp"
#include "core/compiler.hpp"
#include "docker/client.hpp"
#include "engine/census.hpp"
#include "engine/runtime_kind.hpp"

namespace tarn::staging {

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<std::expected<WorkloadCensus, CensusFailure>> workload_census() {
  if (engine::engine_runtime_kind() == engine::kRuntimeProcess) {
    co_return co_await engine::census_process_workloads();
  }
  auto docker = docker::connect_docker();
  // Kept apart from a failed listing because census_command_error reports this kind as
  // unavailable.
  if (!docker) {
    co_return std::unexpected(
        CensusFailure{CensusFailure::Kind::NoEngine, std::move(docker.error())});
  }
  auto lines = co_await engine::census_engine_containers(*docker);
  if (!lines) {
    co_return std::unexpected(CensusFailure{CensusFailure::Kind::Failed, std::move(lines.error())});
  }
  co_return std::move(*lines);
}
TARN_ASIO_FRAME_WARNING_ON

health::CommandError census_command_error(const CensusFailure& failure) {
  if (failure.kind == CensusFailure::Kind::NoEngine) {
    return health::CommandError::unavailable(failure.text);
  }
  // The int only fills the value type; just the error is used.
  return health::CommandError::message(
      cache::census_unavailable_error<int>(std::unexpected(failure.text)).error());
}

// Matches substrings, so "org/m" also counts as mentioned by a line naming "org/m-large".
bool census_mentions(std::string_view dir_name, const WorkloadCensus& census) {
  const auto repo_id = cache::parse_repo_dir_name(dir_name);
  for (const auto& line : census) {
    if (line.find(dir_name) != std::string::npos) return true;
    // A name that does not parse is matched by directory name alone.
    if (repo_id && line.find(*repo_id) != std::string::npos) return true;
  }
  return false;
}

}  // namespace tarn::staging
