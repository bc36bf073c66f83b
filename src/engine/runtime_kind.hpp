// Which runtime engines use on this node, and the GPU id lists that engine records carry.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "core/gpu_claims.hpp"

namespace tarn::engine {

inline constexpr std::string_view kRuntimeProcess = "process";
inline constexpr std::string_view kRuntimeDocker = "docker";

// "process" when TARN_ENGINE_RUNTIME equals "process" ignoring ASCII case, else "docker"
// (also when unset or not valid UTF-8). Read on every call: tests and operators may flip it.
std::string_view engine_runtime_kind();

// "0, 2,x,3" → {0, 2, 3}: the parser the GPU claims use.
using core::parse_gpu_id_list;

}  // namespace tarn::engine
