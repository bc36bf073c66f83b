// The containerd client module: loaded with the first channel, not before.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "docker/containerd/containerd.hpp"
#include "support/temp_dir.hpp"

namespace tarn::docker::containerd {
namespace {

bool grpc_is_mapped() {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str().find("/libgrpc") != std::string::npos;
}

// A Unix socket that listens and never answers: connecting to it succeeds, which is all a
// channel needs to be built.
int listening_socket(const std::filesystem::path& p) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

TEST(ContainerdClientModule, GrpcIsMappedOnlyOnceAChannelIsBuilt) {
  // A fresh process: no other test of this binary has built a channel yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        test::TempDir dir;
        const auto sock = dir / "containerd.sock";
        const int server = listening_socket(sock);
        ::setenv("TARN_CONTAINERD_SOCKET", sock.c_str(), 1);
        const bool before = grpc_is_mapped();
        auto channel = connect_containerd();
        const bool after = grpc_is_mapped();
        std::fprintf(stderr, "listening=%d before=%d channel=%s after=%d\n", server >= 0, before,
                     channel ? "built" : channel.error().c_str(), after);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "listening=1 before=0 channel=built after=1");
}

}  // namespace
}  // namespace tarn::docker::containerd
