// The data gateway with its LAN registry switched on, for bench/registry_blobs.sh: serves the
// images and blobs of the containerd named by TARN_CONTAINERD_SOCKET to registry grant
// holders, paced by the manifest's peer-serve rate.
//
//   bench_registry_blobs_server IDENTITY_DIR MANIFEST PORT
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>

#include "core/rt.hpp"
#include "docker/lan_registry.hpp"
#include "gateway/gateway.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s IDENTITY_DIR MANIFEST PORT\n", argv[0]);
    return 2;
  }
  tarn::docker::LAN_REGISTRY_ENABLED.store(true);
  tarn::rt::Runtime runtime;
  auto config = tarn::gateway::data_gateway_config(argv[1], std::nullopt, argv[2]);
  config.port = static_cast<std::uint16_t>(std::atoi(argv[3]));
  runtime.block_on(tarn::gateway::run_data_gateway(std::move(config)));
  return 0;
}
