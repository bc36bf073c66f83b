// The model-transfer listener alone, for bench/peer_serving.sh: serves the hub of the
// manifest's cache disk to grant holders on a port.
//
//   bench_peer_serving_server IDENTITY_DIR MANIFEST PORT
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/rt.hpp"
#include "gateway/transfer_listener.hpp"

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: %s IDENTITY_DIR MANIFEST PORT\n", argv[0]);
    return 2;
  }
  tarn::rt::Runtime runtime;
  auto config = tarn::gateway::model_transfer_config(argv[1], argv[2]);
  config.port = static_cast<std::uint16_t>(std::atoi(argv[3]));
  runtime.block_on(tarn::gateway::run_model_transfer_listener(std::move(config)));
  return 0;
}
