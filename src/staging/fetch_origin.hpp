// The shared-origin source of a planned model file: a host directory or an NFS export
// holding the hub layout, copied into the partial destination from where an earlier
// attempt stopped.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>

#include "staging/fetch.hpp"

namespace tarn::staging {

// At or above this many remaining bytes an NFS copy reads in parallel stripes.
inline constexpr std::uint64_t kStripedReadThreshold = 8ull << 20;

rt::Awaitable<std::expected<void, ModelFetchError>> fetch_from_origin(
    const ModelFetchContext& ctx, const fs::path& dest, const engine::ModelSourcePlanFile& file);

}  // namespace tarn::staging
