// The ctest fixture around the run's shared Docker engine: "start" leaves dockerd running
// with the test images and records it; "stop" ends what "start" began.
#include <cstring>
#include <iostream>

#include "support/dockerd_fixture.hpp"

int main(int argc, char** argv) {
  using namespace tarn::test;
  if (argc == 2 && std::strcmp(argv[1], "start") == 0) {
    // Without an engine the tests start their own or skip; the fixture does not fail the run.
    std::cout << (start_shared_engine() ? "docker peer: shared engine up\n"
                                        : "docker peer: no shared engine\n");
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "stop") == 0) {
    stop_shared_engine();
    return 0;
  }
  std::cerr << "usage: tarn_docker_peer start|stop\n";
  return 2;
}
