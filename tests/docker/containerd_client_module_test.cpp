// The containerd client module: loaded with the first channel, not before.
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "core/rt.hpp"
#include "docker/containerd/containerd.hpp"
#include "support/containerd_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tarn::docker::containerd {
namespace {

// The kernel lists the path of every file mapped into the process here, which is how the tests see
// what has been loaded and from where.
std::string maps_text() {
  std::ifstream maps("/proc/self/maps");
  std::stringstream text;
  text << maps.rdbuf();
  return text.str();
}

// Matches the file name of a shared gRPC library, so it relies on gRPC being linked dynamically.
bool grpc_is_mapped() {
  return maps_text().find("/libgrpc") != std::string::npos;
}

// A missing or unreadable directory counts as 0 instead of throwing, so a 0 alone does not prove
// that the directory exists.
std::size_t entries_in(const std::filesystem::path& dir) {
  std::error_code ec;
  std::size_t n = 0;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    ++n;
  }
  return n;
}

// A Unix socket that listens and never answers: connecting to it succeeds, which is all a
// channel needs to be built.
int listening_socket(const std::filesystem::path& p) {
  // On success the caller owns the descriptor, and the socket listens only as long as it stays
  // open.
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The zeroed struct and the limit one short of the array keep the path terminated; a path longer
  // than that would be cut, so the directory must have a short name.
  std::strncpy(a.sun_path, p.c_str(), sizeof a.sun_path - 1);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 4) != 0) {
    ::close(fd);
    // Appears as listening=0 in the child's report, so a failed setup is not taken for a result
    // about the module.
    return -1;
  }
  return fd;
}

TEST(ContainerdClientModule, GrpcIsMappedOnlyOnceAChannelIsBuilt) {
  // A fresh process: no other test of this binary has built a channel yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child reports on stderr because that is the stream the death test matches. The mapping is
  // read on both sides of connect_containerd, so after=1 can only come from building the channel.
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

// Refusing executable memory files is a kernel setting for the whole machine, so the test
// makes the loader take the file path itself; the module then serves a real containerd.
TEST(ContainerdClientModule, WithoutExecutableMemoryFilesItLoadsFromAPrivateFileItRemoves) {
  // In this style gtest starts the binary anew for the child, so the variables and the loader
  // switch set there do not reach other tests.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The inner block ends before _Exit, which runs no destructors, so the containerd and the
  // directory are torn down first. The kernel adds "(deleted)" to the mapping of an unlinked file:
  // that text together with left=0 shows the module still mapped after its file was removed, and
  // mode=700 shows that the directory exists and is private.
  EXPECT_EXIT(
      {
        {
          test::TempDir dir;
          const auto run = dir / "run";
          ::setenv("TARN_RUNTIME_DIR", run.c_str(), 1);
          test::Containerd containerd;
          ::setenv("TARN_CONTAINERD_SOCKET", containerd.socket().c_str(), 1);
          client::refuse_memory_file_for_testing();
          rt::Runtime runtime(1);
          const auto probe = runtime.block_on(probe_containerd_namespace());
          const std::string maps = maps_text();
          const auto module_dir = run / "containerd-client";
          const bool from_file =
              maps.find((module_dir / "module-").string()) != std::string::npos &&
              maps.find(".so (deleted)") != std::string::npos;
          const bool from_memory =
              maps.find("memfd:tarnwell-containerd-client") != std::string::npos;
          struct stat st {};
          ::stat(module_dir.c_str(), &st);
          std::fprintf(stderr, "running=%d probe=%s from_file=%d from_memory=%d left=%zu mode=%o\n",
                       containerd.running(), probe ? probe->c_str() : probe.error().c_str(),
                       from_file, from_memory, entries_in(module_dir),
                       static_cast<unsigned>(st.st_mode & 07777));
        }
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0),
      "running=1 probe=containerd namespace moby is readable from_file=1 from_memory=0 left=0 "
      "mode=700");
}

// The module file goes only into a directory of this user that no one else can enter:
// anywhere else, someone could swap the code between its writing and its loading.
TEST(ContainerdClientModule, TheModuleFileIsNeverWrittenWhereOthersReach) {
  namespace fs = std::filesystem;
  // One way to spoil the module directory: `plant` creates it in a bad state before the loader
  // runs, and `error` is the start of the reason expected after the directory name.
  struct Case {
    const char* name;
    std::function<void(const fs::path& module_dir, const fs::path& elsewhere)> plant;
    const char* error;  // after "{dir}: "
    bool needs_root;
  };
  const Case cases[] = {
      {"a link to another directory",
       [](const fs::path& d, const fs::path& elsewhere) {
         // The target is mode 0700 and belongs to this user, so a check that followed the link
         // would accept it; the link itself has to be the reason to refuse. The empty error text
         // leaves the wording of that reason open.
         fs::create_directory_symlink(elsewhere, d);
       },
       "", false},
      {"a directory others can enter",
       [](const fs::path& d, const fs::path&) {
         fs::create_directory(d);
         // Set in a separate step because the umask applies to the creation and could remove the
         // very bits under test.
         fs::permissions(d, fs::perms(0755));
       },
       "not a private directory of this user", false},
      {"another user's directory",
       [](const fs::path& d, const fs::path&) {
         // The mode is right here, which leaves the owner as the only reason to refuse. Giving a
         // directory away takes root, hence needs_root.
         fs::create_directory(d);
         fs::permissions(d, fs::perms(0700));
         if (::chown(d.c_str(), 65534, 65534) != 0) std::perror("chown");
       },
       "not a private directory of this user", true},
  };
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Passes over this case alone; GTEST_SKIP would return from the whole test.
    if (c.needs_root && ::geteuid() != 0) continue;
    // Each case gets its own child, so neither the environment nor the loader's state carries over
    // to the next.
    EXPECT_EXIT(
        {
          {
            test::TempDir dir;
            const auto run = dir / "run";
            const auto elsewhere = dir / "elsewhere";
            fs::create_directories(run);
            fs::create_directory(elsewhere);
            fs::permissions(elsewhere, fs::perms(0700));
            const auto module_dir = run / "containerd-client";
            c.plant(module_dir, elsewhere);
            ::setenv("TARN_RUNTIME_DIR", run.c_str(), 1);
            client::refuse_memory_file_for_testing();
            const auto loaded = client::load_client_module();
            std::string error = loaded ? "" : loaded.error();
            if (const auto at = error.find(module_dir.string()); at != std::string::npos) {
              // The temporary path changes from run to run, so it is replaced by a fixed word
              // before the text is compared.
              error.replace(at, module_dir.string().size(), "{dir}");
            }
            std::fprintf(stderr, "loaded=%d grpc=%d written_elsewhere=%zu error=%s\n",
                         loaded.has_value(), grpc_is_mapped(), entries_in(elsewhere),
                         error.c_str());
          }
          std::_Exit(0);
        },
        ::testing::ExitedWithCode(0),
        ::testing::HasSubstr(std::string("loaded=0 grpc=0 written_elsewhere=0 error=containerd "
                                         "client module cannot be loaded: {dir}: ") +
                             c.error));
  }
}

}  // namespace
}  // namespace tarn::docker::containerd
