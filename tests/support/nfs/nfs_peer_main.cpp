// The ctest fixture around the run's shared NFS server: "start" leaves ganesha running and
// records it; "stop" ends what "start" began.
#include <cstring>
#include <filesystem>
#include <iostream>

#include "support/nfs/nfs_peer.hpp"

int main(int argc, char** argv) {
  using namespace tarn::test;
  if (argc == 2 && std::strcmp(argv[1], "start") == 0) {
    if (auto old = read_nfs_peer_state()) stop_nfs_peer(*old);
    auto s = start_nfs_peer();
    // Without a server the NFS tests skip; the fixture itself does not fail the run.
    if (!s) return 0;
    write_nfs_peer_state(*s);
    std::cout << "nfs peer: ganesha " << s->ganesha << " on ports " << s->nfs_port << "/"
              << s->mount_port << "\n";
    return 0;
  }
  if (argc == 2 && std::strcmp(argv[1], "stop") == 0) {
    if (auto s = read_nfs_peer_state()) stop_nfs_peer(*s);
    std::error_code ec;
    std::filesystem::remove(nfs_peer_state_file(), ec);
    return 0;
  }
  std::cerr << "usage: tarn_nfs_peer start|stop\n";
  return 2;
}
