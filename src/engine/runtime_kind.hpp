// Which runtime engines use on this node, and the GPU id lists that engine records carry.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace tarn::engine {

inline constexpr std::string_view kRuntimeProcess = "process";
inline constexpr std::string_view kRuntimeDocker = "docker";

// "process" when TARN_ENGINE_RUNTIME equals "process" ignoring ASCII case, else "docker"
// (also when unset or not valid UTF-8). Read on every call: tests and operators may flip it.
std::string_view engine_runtime_kind();

// "0, 2,x,3" → {0, 2, 3}: split at ",", each piece trimmed; pieces that are not decimal
// unsigned 32-bit numbers are skipped.
std::vector<std::uint32_t> parse_gpu_id_list(std::string_view text);

}  // namespace tarn::engine
