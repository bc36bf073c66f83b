// The settings the controller link runs with: where the controllers are, how to find one
// on the LAN, what this node calls itself and what it reports about its health endpoint.
// Daemon start-up reads them once from the environment (app/run_config.hpp) and hands them
// to the connection loop, which builds each session's command context from them.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "discovery/discovery.hpp"

namespace tarn::link {

inline constexpr std::string_view kDefaultCluster = "default";
inline constexpr std::uint16_t kDefaultDiscoveryPort = discovery::kDefaultDiscoveryPort;
inline constexpr std::uint16_t kDefaultHealthPort = 8001;
inline constexpr std::string_view kDefaultHealthBind = "127.0.0.1";

struct RunConfig {
  std::vector<std::string> controller_urls;
  // Iterated in ascending key order.
  std::map<std::string, std::string> node_labels;
  bool discovery_enabled = true;
  std::string cluster{kDefaultCluster};
  std::uint16_t discovery_port = kDefaultDiscoveryPort;
  std::string display_name;
  std::uint16_t health_port = kDefaultHealthPort;
  std::string health_bind{kDefaultHealthBind};
  std::optional<std::filesystem::path> self_enroll_file;
  std::string node_id;
};

}  // namespace tarn::link
