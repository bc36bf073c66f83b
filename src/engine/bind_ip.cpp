/*
 * Takes the publishing address from the environment and falls back to loopback.
 */
#include "engine/bind_ip.hpp"

#include "core/util.hpp"

namespace tarn::engine {

std::string engine_bind_ip() {
  return core::env_nonempty("TARN_ENGINE_BIND_IP").value_or(std::string(kDefaultEngineBindIp));
}

}  // namespace tarn::engine
