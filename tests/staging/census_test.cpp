// The in-use census of running engines and the test whether it names a repository.
#include "staging/census.hpp"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include "support/runtime_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarn::staging {
namespace {

struct MentionCase {
  std::string_view dir;
  std::vector<std::string> census;
  bool mentioned;
};

// A directory is named by its own name or by the id derived from it: models--org--m gives org/m. A
// match inside a longer name counts too, so "models--org--mx" marks models--org--m as mentioned,
// erring towards in use. "not-a-repo" gives no id, so just its own name counts.
TEST(CensusMentions, NamesTheDirectoryOrTheRepositoryId) {
  for (const MentionCase& c : std::initializer_list<MentionCase>{
           {"models--org--m", {}, false},
           {"models--org--m", {"vllm serve --model /cache/hub/models--org--m/snapshots/x"}, true},
           {"models--org--m", {"python -m server", "MODEL_ID=org/m"}, true},
           {"models--org--m", {"MODEL_ID=org/other", "models--org--mx"}, true},
           {"models--org--m", {"MODEL_ID=org/other", "models--org--n"}, false},
           {"not-a-repo", {"org/m not-a-repo"}, true},
           {"not-a-repo", {"org/m"}, false}}) {
    SCOPED_TRACE(c.dir);
    EXPECT_EQ(census_mentions(c.dir, c.census), c.mentioned);
  }
}

// A Unix socket file nothing listens on any more: the engine cannot be asked.
std::filesystem::path dead_socket(const test::TempDir& dir) {
  const auto path = dir / "docker.sock";
  const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  // bind creates the socket file and close leaves it behind; as listen is never called, a
  // connection attempt is refused.
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ::close(fd);
  return path;
}

TEST(WorkloadCensus, NoEngineIsToldApartFromAFailedCensus) {
  test::TempDir tmp;
  test::ScopedEnv runtime("TARN_ENGINE_RUNTIME", "docker");
  {
    // No file at the socket path means that there is no engine here, which is reported as an
    // unavailable capability.
    test::ScopedEnv host("DOCKER_HOST", "unix://" + (tmp / "absent.sock").string());
    auto census = test::run(workload_census());
    ASSERT_FALSE(census);
    EXPECT_EQ(census.error().kind, CensusFailure::Kind::NoEngine);
    const auto error = census_command_error(census.error());
    EXPECT_EQ(error.kind(), health::CommandError::Kind::Unavailable);
    EXPECT_TRUE(
        error.to_string().starts_with("capability unavailable: docker socket unavailable: "))
        << error.to_string();
  }
  {
    // Here the file exists but nothing answers, so engines cannot be ruled out; the census fails
    // and the error says that nothing was deleted.
    test::ScopedEnv host("DOCKER_HOST", "unix://" + dead_socket(tmp).string());
    auto census = test::run(workload_census());
    ASSERT_FALSE(census);
    EXPECT_EQ(census.error().kind, CensusFailure::Kind::Failed);
    const auto error = census_command_error(census.error());
    EXPECT_EQ(error.kind(), health::CommandError::Kind::Message);
    EXPECT_EQ(error.to_string(),
              "workload census unavailable, nothing deleted: " + census.error().text);
  }
}

TEST(WorkloadCensus, TheProcessRuntimeNeverAsksDocker) {
  test::TempDir tmp;
  test::ScopedEnv runtime("TARN_ENGINE_RUNTIME", "Process");
  test::ScopedEnv host("DOCKER_HOST", "unix://" + (tmp / "absent.sock").string());
  // The same absent socket gives NoEngine under the docker runtime, so success here shows that
  // Docker was not asked. The setting is accepted with a capital P as well.
  auto census = test::run(workload_census());
  ASSERT_TRUE(census);
}

}  // namespace
}  // namespace tarn::staging
