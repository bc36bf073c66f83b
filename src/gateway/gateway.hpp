// The data gateway task: waits for its credentials, serves HTTPS on its port for the life of
// the process, reloads rotated credentials, and restarts itself after a failed start.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "core/rt.hpp"
#include "gateway/credentials.hpp"
#include "gateway/listener.hpp"
#include "gateway/router.hpp"

namespace tarn::gateway {

struct DataGatewayConfig {
  std::filesystem::path identity_dir;
  std::uint16_t port = kDefaultGatewayPort;  // 0: any free port (tests)
  std::filesystem::path manifest_path;
  RegistryHandler registry;
  // The process-wide limits (TARN_DATA_GATEWAY_MAX_CONNS) unless given.
  std::shared_ptr<ListenerLimits> limits;
  std::chrono::milliseconds credential_poll{3000};
  std::chrono::milliseconds restart_delay{5000};
  std::chrono::milliseconds watch_interval{30000};
  static constexpr std::uint16_t kDefaultGatewayPort = 8300;
};

// The configuration of this process: the identity directory, `data_gateway_port` of the
// handover port (when a replacement), the host manifest path.
DataGatewayConfig data_gateway_config(const std::filesystem::path& identity_dir,
                                      std::optional<std::uint16_t> handover_port,
                                      std::filesystem::path manifest_path);

// The process-wide limits of the data gateway, read once.
std::shared_ptr<ListenerLimits> data_gateway_limits();

// Never ends unless the gateway is disabled; every failure is logged and restarts it.
rt::Awaitable<void> run_data_gateway(DataGatewayConfig config);

// Reloads rotated credentials into the handles every interval or on CREDENTIALS_CHANGED.
rt::Awaitable<void> watch_gateway_credentials(std::filesystem::path identity_dir,
                                              std::string cert_pem, std::string ca_pem,
                                              std::shared_ptr<GatewayHandles> handles,
                                              std::chrono::milliseconds interval);

}  // namespace tarn::gateway
