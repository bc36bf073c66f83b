// The in-use census that guards cache deletions: one text line per running engine (its
// command words and environment), whichever runtime engines use on this node, and the test
// whether a repository directory is named in it.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "core/rt.hpp"
#include "health/command_error.hpp"

namespace tarn::staging {

using WorkloadCensus = std::vector<std::string>;

// Why no census was taken: no engine to ask (the Docker socket is absent) or an engine that
// could not be asked.
struct CensusFailure {
  enum class Kind { NoEngine, Failed };
  Kind kind = Kind::Failed;
  std::string text;
};

// Host-process runtime: the persisted workloads (never fails). Otherwise the managed
// containers of the local Docker engine.
rt::Awaitable<std::expected<WorkloadCensus, CensusFailure>> workload_census();

// The command error a deletion fails with when it has no census: the unavailable capability
// "docker socket unavailable: {}" or "workload census unavailable, nothing deleted: {}".
health::CommandError census_command_error(const CensusFailure& failure);

// Some census line contains the directory name, or the repository id the name stands for.
bool census_mentions(std::string_view dir_name, const WorkloadCensus& census);

}  // namespace tarn::staging
