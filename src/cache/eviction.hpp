// Asking the controller before evicting: the candidates go up as one advice request, and the
// controller's answer (the models that may go) comes back through the link (see
// link/eviction_advice.hpp). No answer in time means nothing may be deleted.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace tarn::cache {

inline constexpr std::chrono::seconds kEvictionAdviceWait{15};

struct EvictionCandidate {
  std::string hf_repo;
  std::optional<std::string> revision;
  double size_gb = 0;
  std::int64_t last_used_at = 0;
  bool owned = false;
};

struct EvictedEntry {
  std::string path;
  double freed_gb = 0;
};

// The request's payload: {requestId, diskId, neededGb, candidates}.
json::Value eviction_advice_request_json(const std::string& request_id, const std::string& disk_id,
                                         double needed_gb,
                                         const std::vector<EvictionCandidate>& candidates);

// A census failure stops all deletion with this text.
template <class T>
std::expected<T, std::string> census_unavailable_error(std::expected<T, std::string> census) {
  if (census) return census;
  return std::unexpected("workload census unavailable, nothing deleted: " + census.error());
}

// {path, freedGb}.
json::Value evicted_entry_to_json(const EvictedEntry& entry);

}  // namespace tarn::cache
