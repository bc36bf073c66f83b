// The data gateway alone, for bench/gateway_relay.sh: serves the identity directory's
// credentials on a port and routes one engine port to 127.0.0.1.
//
//   bench_gateway_relay_server IDENTITY_DIR PORT ENGINE_PORT
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/rt.hpp"
#include "engine/routes.hpp"
#include "gateway/gateway.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s IDENTITY_DIR PORT ENGINE_PORT\n", argv[0]);
    return 2;
  }
  const auto port = static_cast<std::uint16_t>(std::atoi(argv[2]));
  const auto engine_port = static_cast<std::uint16_t>(std::atoi(argv[3]));
  tarn::engine::engine_route_table().record(engine_port, "bench-engine", "127.0.0.1");
  tarn::rt::Runtime runtime;
  tarn::gateway::DataGatewayConfig config;
  config.identity_dir = argv[1];
  config.port = port;
  runtime.block_on(tarn::gateway::run_data_gateway(std::move(config)));
  return 0;
}
