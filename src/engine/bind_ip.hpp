// The host address on which engine and container ports are published.
#pragma once

#include <string>
#include <string_view>

namespace tarn::engine {

inline constexpr std::string_view kDefaultEngineBindIp = "127.0.0.1";

// TARN_ENGINE_BIND_IP when set, valid UTF-8 and non-empty (taken unchanged, not trimmed),
// else "127.0.0.1". Read on every call.
std::string engine_bind_ip();

}  // namespace tarn::engine
