#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "core/util.hpp"
#include "docker/client.hpp"
#include "docker/containers.hpp"
#include "docker/images.hpp"
#include "docker/state.hpp"
#include "support/dockerd_fixture.hpp"
#include "support/runtime_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarn::docker {
namespace {

json::Value parse(std::string_view text) {
  return *json::parse(text);
}

using test::ScopedEnv;

TEST(LocalImages, OneEntryPerRealTagWithItsRepositoryDigest) {
  auto listing = parse(R"([
    {"Id":"sha256:a","RepoTags":["app:1","app:latest"],"RepoDigests":["app@sha256:d1"],"Size":10},
    {"Id":"sha256:b","RepoTags":["<none>:<none>"],"Size":5},
    {"Id":"sha256:c","RepoTags":null,"Size":5},
    {"Id":"sha256:d","RepoTags":["reg.local:5000/team/img:2"],
     "RepoDigests":["reg.local@sha256:wrong","reg.local:5000/team/img@sha256:right"],"Size":-3},
    {"Id":"sha256:e","RepoTags":["local-build:dev"],"Size":7}
  ])");
  auto r = local_images_from_listing(listing);
  EXPECT_FALSE(r.truncated);
  ASSERT_EQ(r.images.size(), 4u);
  EXPECT_EQ(r.images[0], (LocalImage{"app:1", "sha256:a", "sha256:d1", 10}));
  EXPECT_EQ(r.images[1], (LocalImage{"app:latest", "sha256:a", "sha256:d1", 10}));
  EXPECT_EQ(r.images[2], (LocalImage{"reg.local:5000/team/img:2", "sha256:d", "sha256:right", 0}));
  EXPECT_EQ(r.images[3], (LocalImage{"local-build:dev", "sha256:e", std::nullopt, 7}));

  auto payload = images_event_payload("node-1", r);
  EXPECT_EQ(json::write(payload.at("images").at(3)),
            R"({"ref":"local-build:dev","imageId":"sha256:e","sizeBytes":7})");
  EXPECT_EQ(json::write(payload.at("images").at(0)),
            R"({"ref":"app:1","imageId":"sha256:a","manifestDigest":"sha256:d1","sizeBytes":10})");
  EXPECT_FALSE(payload.as_object().contains("truncated"));
  EXPECT_EQ(payload.at("nodeId"), "node-1");
}

TEST(LocalImages, CutAt256TagsAndMarkedOnlyWhenMoreFollow) {
  for (std::size_t count : {256u, 257u, 300u}) {
    SCOPED_TRACE(count);
    json::Array listing;
    for (std::size_t i = 0; i < count; ++i) {
      json::Object o;
      o["Id"] = "id";
      o["RepoTags"] = json::Array{json::Value("img" + std::to_string(i) + ":1")};
      o["Size"] = 1;
      listing.push_back(std::move(o));
    }
    auto r = local_images_from_listing(listing);
    EXPECT_EQ(r.images.size(), 256u);
    EXPECT_EQ(r.truncated, count > 256);
    EXPECT_EQ(images_event_payload("n", r).as_object().contains("truncated"), count > 256);
  }
}

TEST(ManagedContainers, NameRule) {
  struct Case {
    std::string_view name;
    bool managed;
  };
  for (const Case& c : std::initializer_list<Case>{{"recipe-x", true},
                                                   {"/recipe-x", true},
                                                   {"infer-", true},
                                                   {"bench-infer-1", true},
                                                   {"engine-test-a", true},
                                                   {"my-recipe-x", false},
                                                   {"Recipe-x", false},
                                                   {"recipe", false},
                                                   {"//recipe-x", false}}) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(is_managed_container_name(c.name), c.managed);
  }
  EXPECT_TRUE(has_managed_name_prefix("/a/b/infer-1"));
}

TEST(ManagedContainers, ListingKeepsManagedWithIdAndNames) {
  auto listing = parse(R"([
    {"Id":"b1","Names":["//infer-2"]},
    {"Id":"a1","Names":["/recipe-1","/alias"]},
    {"Id":"c1","Names":[]},
    {"Names":["/recipe-noid"]},
    {"Id":"d1","Names":["/other"]}
  ])");
  auto pairs = managed_containers_from_listing(listing);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0], (ContainerPair{"b1", "infer-2"}));
  EXPECT_EQ(pairs[1], (ContainerPair{"a1", "recipe-1"}));

  store_container_snapshot(pairs);
  auto first = container_snapshot();
  store_container_snapshot({pairs[1], pairs[0]});
  auto second = container_snapshot();
  EXPECT_EQ(first.digest, second.digest);
  EXPECT_EQ(second.containers.front().first, "a1");
  EXPECT_EQ(second.digest, core::fnv1a_hex("a1/recipe-1\nb1/infer-2"));
  store_container_snapshot({});
  EXPECT_EQ(container_snapshot().digest, "cbf29ce484222325");
}

TEST(ForwardAllowList, PiecesAsTheDockerModuleReadsThem) {
  using E = ForwardAllowEntry;
  EXPECT_EQ(parse_forward_allow_list(" Node-A:8080 ,[::1]:9000,localhost,a:b:c,[fe80::1],h:99999"),
            (std::vector<E>{{"node-a", 8080},
                            {"::1", 9000},
                            {"localhost", {}},
                            {"a:b:c", {}},
                            {"fe80::1", {}},
                            {"h:99999", {}}}));
  EXPECT_EQ(parse_forward_allow_list(" Gateway-1:8080,,[fd00::1]:9000,10.0.0.5,gateway-2:web"),
            (std::vector<E>{
                {"gateway-1", 8080}, {"fd00::1", 9000}, {"10.0.0.5", {}}, {"gateway-2:web", {}}}));
  EXPECT_TRUE(parse_forward_allow_list("").empty());
}

TEST(DockerSocket, TcpHostIgnoredAndMissingSocketReported) {
  {
    ScopedEnv env("DOCKER_HOST", "tcp://127.0.0.1:2375");
    EXPECT_EQ(docker_socket_path(), std::filesystem::path("/var/run/docker.sock"));
  }
  test::TempDir dir;
  ScopedEnv env("DOCKER_HOST", "unix://" + (dir.path() / "none.sock").string());
  auto c = connect_docker();
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().starts_with("docker socket unavailable: ")) << c.error();

  ScopedEnv runtime_env("TARN_HTTP_FORWARD_ALLOWED_HOSTS", "Host:1");
  auto state = test::run(prepare_docker_state(false));
  EXPECT_FALSE(state.client);
  EXPECT_EQ(state.detail, c.error());
  EXPECT_EQ(state.forward_allow, (std::vector<ForwardAllowEntry>{{"host", 1}}));
  EXPECT_EQ(test::run(prepare_docker_state(true)).detail, kDetailProcessRuntime);
}

TEST(DockerSocket, SilentSocketFailsThePing) {
  test::TempDir dir;
  // A socket file nobody listens on: the client is made, the ping fails.
  const auto path = dir.path() / "dead.sock";
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  ScopedEnv env("DOCKER_HOST", "unix://" + path.string());
  auto state = test::run(prepare_docker_state(false));
  EXPECT_FALSE(state.client);
  EXPECT_TRUE(state.detail.starts_with("docker ping failed: ")) << state.detail;
}

TEST(DockerEngine, RealEngineAnswersPingAndListsImportedImage) {
  test::DockerEngine engine;
  if (!engine.running()) GTEST_SKIP() << "dockerd cannot run here";
  ScopedEnv env("DOCKER_HOST", "unix://" + engine.socket().string());
  test::TempDir rootfs;
  test::write_text(rootfs / "hello.txt", "hi");
  const std::string tar = (rootfs.path() / "rootfs.tar").string();
  ASSERT_EQ(
      std::system(("tar -C " + rootfs.path().string() + " -cf " + tar + " hello.txt").c_str()), 0);
  ASSERT_EQ(engine.docker("import " + tar + " tarn-test/img:1"), 0);
  ASSERT_EQ(engine.docker("tag tarn-test/img:1 tarn-test/img:2"), 0);

  auto state = test::run(prepare_docker_state(false));
  ASSERT_TRUE(state.client);
  EXPECT_EQ(state.detail, kDetailReachable);
  auto report = test::run(collect_local_images(*state.client));
  ASSERT_TRUE(report);
  std::vector<std::string> refs;
  for (const auto& i : report->images) {
    refs.push_back(i.ref);
    EXPECT_TRUE(i.image_id.starts_with("sha256:"));
  }
  std::sort(refs.begin(), refs.end());
  EXPECT_EQ(refs, (std::vector<std::string>{"tarn-test/img:1", "tarn-test/img:2"}));
  auto containers = test::run(list_managed_containers(*state.client));
  EXPECT_TRUE(containers.empty());
}

}  // namespace
}  // namespace tarn::docker
