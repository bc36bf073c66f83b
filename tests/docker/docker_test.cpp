/*
 * Covers the Docker layer in two parts: functions over literal text such as listings, names, paths
 * and engine errors, and connection, listing and GPU claim reconciliation against a socket or a
 * dockerd. Engine tests point DOCKER_HOST at the test engine, create containers through
 * engine.docker and skip where dockerd cannot run. The container snapshot and the GPU claim table
 * belong to the whole process and outlive a test, so tests store or record their own entries
 * first, and the claim tests remove theirs and reset the claims clock afterwards.
 */
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include <fmt/format.h>

#include "core/gpu_claims.hpp"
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

// Dereferences the result unchecked, so it is only for literals known to be valid JSON.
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
  // The repository of this tag is everything before its last colon, reg.local:5000/team/img, so
  // the colon of the registry port must not end it. Only the digest with exactly that repository
  // is taken, and the negative size becomes 0.
  EXPECT_EQ(r.images[2], (LocalImage{"reg.local:5000/team/img:2", "sha256:d", "sha256:right", 0}));
  EXPECT_EQ(r.images[3], (LocalImage{"local-build:dev", "sha256:e", std::nullopt, 7}));

  auto payload = images_event_payload("node-1", r);
  // An image without a repository digest has no manifestDigest key at all, not a null one.
  // Comparing the written text fixes the order of the keys as well.
  EXPECT_EQ(json::write(payload.at("images").at(3)),
            R"({"ref":"local-build:dev","imageId":"sha256:e","sizeBytes":7})");
  EXPECT_EQ(json::write(payload.at("images").at(0)),
            R"({"ref":"app:1","imageId":"sha256:a","manifestDigest":"sha256:d1","sizeBytes":10})");
  EXPECT_FALSE(payload.as_object().contains("truncated"));
  EXPECT_EQ(payload.at("nodeId"), "node-1");
}

TEST(LocalImages, CutAt256TagsAndMarkedOnlyWhenMoreFollow) {
  // 256 is the largest listing that fits whole and stays unmarked; 257 is the first that loses a
  // tag.
  for (std::size_t count : {256u, 257u, 300u}) {
    SCOPED_TRACE(count);
    json::Array listing;
    for (std::size_t i = 0; i < count; ++i) {
      json::Object o;
      o["Id"] = "id";
      // One tag per image, so the number of images equals the number of tags, which is what the
      // limit counts.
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
  // One leading slash, as the engine writes names, is dropped, and then the name must start with a
  // known prefix in exact case. So "infer-" passes with nothing after the dash, "recipe" fails for
  // want of the dash, and "//recipe-x" fails because one slash is left.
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
  // This check is looser: it finds the prefix behind several path parts, where the rule above
  // already refuses a second slash.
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
  // b1 loses both slashes, and a1 is listed under its managed name without the alias. Entries with
  // no names, no Id or an unmanaged name are dropped, and the order of the listing is kept.
  auto pairs = managed_containers_from_listing(listing);
  ASSERT_EQ(pairs.size(), 2u);
  EXPECT_EQ(pairs[0], (ContainerPair{"b1", "infer-2"}));
  EXPECT_EQ(pairs[1], (ContainerPair{"a1", "recipe-1"}));

  store_container_snapshot(pairs);
  auto first = container_snapshot();
  // Stores the same pairs in reverse order: the snapshot sorts them, so the digest changes only
  // when the set of containers does.
  store_container_snapshot({pairs[1], pairs[0]});
  auto second = container_snapshot();
  EXPECT_EQ(first.digest, second.digest);
  EXPECT_EQ(second.containers.front().first, "a1");
  // The digest covers one "id/name" text per container, joined by newlines with none at the end.
  EXPECT_EQ(second.digest, core::fnv1a_hex("a1/recipe-1\nb1/infer-2"));
  store_container_snapshot({});
  // An empty table still has a digest, the FNV-1a hash of no bytes, which differs from the empty
  // text before the first store.
  EXPECT_EQ(container_snapshot().digest, "cbf29ce484222325");
}

TEST(ManagedContainers, TableDigestIsEmptyTextBeforeTheFirstStore) {
  // A fresh process: no other test of this binary has stored yet.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // Both findings are folded into the exit code: 0 needs an empty digest before the first store
  // and the hash of an empty table after it. A reader of the snapshot can thus tell "nothing
  // stored yet" from "no containers".
  EXPECT_EXIT(
      {
        bool ok = container_snapshot().digest.empty() && container_snapshot().containers.empty();
        store_container_snapshot({});
        ok = ok && container_snapshot().digest == "cbf29ce484222325";
        std::exit(ok ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(ManagedContainers, DeviceRequestIndicesAreUnsignedDecimals) {
  struct Case {
    std::string_view inspect;
    std::vector<std::uint32_t> want;
  };
  // An index may carry one plus sign, so "+2" gives 2. GPU names, "-1", "++1", a trailing space
  // and the empty text are passed over one by one without losing their neighbours. 4294967295 is
  // the largest value that fits 32 bits, and 4294967296 is dropped, not wrapped to 0. Several
  // requests are joined in order, and a request with only a Count names no index.
  for (
      const Case& c : std::initializer_list<Case>{
          {R"({"HostConfig":{"DeviceRequests":[{"DeviceIDs":["0","+2","GPU-x"]}]}})", {0, 2}},
          {R"({"HostConfig":{"DeviceRequests":[{"DeviceIDs":["1"]},{"DeviceIDs":["3","7"]}]}})",
           {1, 3, 7}},
          {R"({"HostConfig":{"DeviceRequests":[{"DeviceIDs":["-1","++1","4294967296","1 ",""]}]}})",
           {}},
          {R"({"HostConfig":{"DeviceRequests":[{"Count":-1}]}})", {}},
          {R"({"HostConfig":{"DeviceRequests":null}})", {}},
          {R"({"HostConfig":{}})", {}},
          {R"({"HostConfig":{"DeviceRequests":[{"DeviceIDs":["4294967295"]}]}})", {4294967295u}},
      }) {
    SCOPED_TRACE(c.inspect);
    EXPECT_EQ(device_request_gpu_indices(parse(c.inspect)), c.want);
  }
}

TEST(ContainerPath, AReferenceStaysOnePathSegment) {
  EXPECT_EQ(container_path("recipe-a_1.x"), "/containers/recipe-a_1.x");
  EXPECT_EQ(container_path("abc", "logs"), "/containers/abc/logs");
  // Unescaped, this reference would climb out of /containers and reach the image listing with a
  // query string. Encoding the slash, question mark and equals sign keeps it one segment.
  EXPECT_EQ(container_path("../images/json?all=1", "json"),
            "/containers/..%2Fimages%2Fjson%3Fall%3D1/json");
  // Dots are left alone inside a longer name, but a segment that is just "." or ".." has a meaning
  // in a path, so there they are encoded too.
  EXPECT_EQ(container_path("..", "json"), "/containers/%2E%2E/json");
  EXPECT_EQ(container_path(".", "start"), "/containers/%2E/start");
  // The leading slash is encoded here and not stripped, unlike in the managed name rule.
  EXPECT_EQ(container_path("/recipe-a"), "/containers/%2Frecipe-a");
}

TEST(PortConflict, EitherEngineWordingNamesATakenHostPort) {
  // The match keeps to the engine's case and needs more than "already in use", since a container
  // name conflict ends in the same words.
  for (auto [text, taken] : std::initializer_list<std::pair<std::string_view, bool>>{
           {"driver failed programming external connectivity: Bind for 0.0.0.0:8080 failed: "
            "port is already allocated",
            true},
           {"listen tcp4 0.0.0.0:8080: bind: address already in use", true},
           {"Address Already In Use", false},  // the words as the engine writes them
           {"Conflict. The container name is already in use", false},
           {"", false}}) {
    EXPECT_EQ(is_port_conflict(text), taken) << text;
  }
}

TEST(ForwardAllowList, PiecesAsTheDockerModuleReadsThem) {
  using E = ForwardAllowEntry;
  // Pieces are trimmed and lower-cased, and brackets set an IPv6 address apart from its port.
  // Without brackets, a piece with several colons is all host, as a:b:c shows. 99999 is above the
  // highest port, 65535, so h:99999 stays whole as a host without a port.
  EXPECT_EQ(parse_forward_allow_list(" Node-A:8080 ,[::1]:9000,localhost,a:b:c,[fe80::1],h:99999"),
            (std::vector<E>{{"node-a", 8080},
                            {"::1", 9000},
                            {"localhost", {}},
                            {"a:b:c", {}},
                            {"fe80::1", {}},
                            {"h:99999", {}}}));
  // The empty piece between two commas is skipped, and "web" is not a number, so gateway-2:web
  // remains a host text.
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
  // A missing socket does not stop the preparation: the state carries the connect error as its
  // detail, and the forward list is still read from the environment.
  auto state = test::run(prepare_docker_state(false));
  EXPECT_FALSE(state.client);
  EXPECT_EQ(state.detail, c.error());
  EXPECT_EQ(state.forward_allow, (std::vector<ForwardAllowEntry>{{"host", 1}}));
  // DOCKER_HOST still names the missing socket here, so with `true` the process runtime text takes
  // the place of the socket error.
  EXPECT_EQ(test::run(prepare_docker_state(true)).detail, kDetailProcessRuntime);
}

TEST(DockerSocket, SilentSocketFailsThePing) {
  test::TempDir dir;
  // A socket file nobody listens on: the client is made, the ping fails.
  const auto path = dir.path() / "dead.sock";
  // Binding creates the file, and closing the descriptor leaves it behind. The path therefore
  // exists, which is what separates this failure from the "docker socket unavailable" one.
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un a{};
  a.sun_family = AF_UNIX;
  // The struct is zeroed and one byte is held back, so the path always ends in a NUL.
  std::strncpy(a.sun_path, path.c_str(), sizeof a.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ::close(fd);
  ScopedEnv env("DOCKER_HOST", "unix://" + path.string());
  auto state = test::run(prepare_docker_state(false));
  EXPECT_FALSE(state.client);
  EXPECT_TRUE(state.detail.starts_with("docker ping failed: ")) << state.detail;
}

TEST(DockerEngine, RealEngineAnswersPingAndListsImportedImage) {
  // An engine of its own, not the shared one: the exact image list and the empty container list
  // below would not hold beside other tests' work.
  test::DockerEngine engine;
  if (!engine.running()) GTEST_SKIP() << "dockerd cannot run here";
  ScopedEnv env("DOCKER_HOST", "unix://" + engine.socket().string());
  test::TempDir rootfs;
  test::write_text(rootfs / "hello.txt", "hi");
  const std::string tar = (rootfs.path() / "rootfs.tar").string();
  ASSERT_EQ(
      std::system(("tar -C " + rootfs.path().string() + " -cf " + tar + " hello.txt").c_str()), 0);
  ASSERT_EQ(engine.docker("import " + tar + " tarn-test/img:1"), 0);
  // A second tag on the same image, so one image must come back as two references.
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
  // Sorted because the order in which the engine lists tags is not part of what is tested.
  std::sort(refs.begin(), refs.end());
  EXPECT_EQ(refs, (std::vector<std::string>{"tarn-test/img:1", "tarn-test/img:2"}));
  auto containers = test::run(list_managed_containers(*state.client));
  EXPECT_TRUE(containers.empty());
}

// The run's shared engine outlives each test, and a test's end removes its own containers
// (those carrying its mark) and no other test's.
TEST(SharedTestEngine, ATestsEndRemovesOnlyItsOwnContainers) {
  // Held in an optional so that the test can end the fixture halfway through and look at what its
  // destructor left behind.
  std::optional<test::DockerEngine> mine(std::in_place, test::shared_engine());
  if (!mine->running()) GTEST_SKIP() << "dockerd cannot run here";
  if (!mine->shared()) GTEST_SKIP() << "the shared engine is the ctest run's fixture";
  const std::string own = mine->name("own");
  // The mark is the process id padded to seven digits: pid 1234 gives own-0001234.
  EXPECT_EQ(own, fmt::format("own-{:07}", ::getpid()));
  // No process has this mark: pids stay below 2^22.
  const std::string foreign = "foreign-9999999";
  for (const std::string& name : {own, foreign}) {
    ASSERT_EQ(
        mine->docker("run -d --network none --name " + name + " " + test::kBusyboxImage + " /loop"),
        0);
  }
  // Kept to show that `later` reaches the same engine; on a new one, `own` would be absent without
  // having been removed.
  const auto socket = mine->engine_socket();
  mine.reset();

  test::DockerEngine later(test::shared_engine());
  ASSERT_TRUE(later.shared());
  EXPECT_EQ(later.engine_socket(), socket);
  EXPECT_NE(later.docker("inspect " + own), 0) << "removed with its test";
  EXPECT_EQ(later.docker_output("inspect -f '{{.State.Running}}' " + foreign), "true");
  // No test's end will match this mark, so the container has to be removed by hand.
  EXPECT_EQ(later.docker("rm -f " + foreign), 0);
}

TEST(DockerEngine, ReconcileReleasesStoppedClaimsKeepsHostProcessAndRecordsDeviceIds) {
  test::DockerEngine engine;
  if (!engine.running()) GTEST_SKIP() << "dockerd cannot run here";
  ASSERT_TRUE(engine.busybox_image());
  ScopedEnv env("DOCKER_HOST", "unix://" + engine.socket().string());
  const std::string run = std::string("run -d --network none --name ");
  ASSERT_EQ(engine.docker(run + "recipe-gpu " + test::kBusyboxImage + " /loop"), 0);
  ASSERT_EQ(engine.docker(run + "infer-nogpu " + test::kBusyboxImage + " /loop"), 0);
  ASSERT_EQ(engine.docker(run + "other-running " + test::kBusyboxImage + " /loop"), 0);
  // Created but never started, so it exists without running and its claim has to be released.
  ASSERT_EQ(engine.docker(std::string("create --network none --name recipe-stopped ") +
                          test::kBusyboxImage + " /loop"),
            0);
  const std::string gpu_id = engine.docker_output("inspect -f '{{.Id}}' recipe-gpu");
  const std::string nogpu_id = engine.docker_output("inspect -f '{{.Id}}' infer-nogpu");
  const std::string stopped_id = engine.docker_output("inspect -f '{{.Id}}' recipe-stopped");
  const std::string other_id = engine.docker_output("inspect -f '{{.Id}}' other-running");
  // This engine has no GPUs to hand out: its inspection of the running engine container
  // answers with device requests.
  engine.answer("GET /v1.45/containers/" + gpu_id + "/json", 200,
                R"({"Id":"x","State":{"Running":true},)"
                R"("HostConfig":{"DeviceRequests":[{"DeviceIDs":["0","+2","GPU-x"]}]}})");

  // Freezes the claims clock at a captured instant, so times can be compared exactly and no real
  // waiting is needed.
  const auto recorded = std::chrono::steady_clock::now();
  core::set_gpu_claims_clock_for_testing([recorded] { return recorded; });
  // The table is shared by the whole process, so claims left by earlier tests are dropped first.
  core::lock_workload_gpu_claims()->clear();
  // The flag marks a claim held by a process on the host, which has no container to look up. The
  // GPU numbers differ so that no two claims share one.
  core::record_workload_gpus(stopped_id, false, {5});
  core::record_workload_gpus("process-engine-1", true, {6});
  core::record_workload_gpus(other_id, false, {7});
  // The claims are older than any start could take.
  const auto now = recorded + kClaimStartGrace;
  // Exactly the grace period after the recording, which already counts as too old: the limit
  // itself is outside the window.
  core::set_gpu_claims_clock_for_testing([now] { return now; });

  auto state = test::run(prepare_docker_state(false));
  ASSERT_TRUE(state.client) << state.detail;
  test::run(reconcile_container_gpu_claims(*state.client));

  {
    // The table is used through a lock object. The block ends it before the code below records and
    // reconciles again.
    auto claims = core::lock_workload_gpu_claims();
    ASSERT_TRUE(claims->contains(stopped_id));
    EXPECT_EQ(claims->at(stopped_id).released_at, now) << "a stopped container's claim";
    EXPECT_FALSE(claims->at("process-engine-1").released_at) << "host-process claims stay";
    // This container is running, but its name has no managed prefix, so it is missing from the
    // listing that keeps claims alive.
    EXPECT_EQ(claims->at(other_id).released_at, now) << "an unmanaged container does not count";
    ASSERT_TRUE(claims->contains(gpu_id));
    // No claim was recorded for this container before, so reconciliation took it from the
    // inspection: "0" and "+2" give 0 and 2, and "GPU-x" is skipped.
    EXPECT_EQ(claims->at(gpu_id).gpus, (std::vector<std::uint32_t>{0, 2}));
    EXPECT_FALSE(claims->at(gpu_id).host_process);
    EXPECT_FALSE(claims->at(gpu_id).released_at);
    EXPECT_FALSE(claims->contains(nogpu_id)) << "no device requests, nothing recorded";
    claims->clear();
  }
  // Hands the clock back, so claims recorded from here on no longer use the frozen time.
  core::set_gpu_claims_clock_for_testing(nullptr);

  // A failed listing changes nothing.
  core::record_workload_gpus(stopped_id, false, {5});
  engine.answer("GET /v1.45/containers/json", 500, R"({"message":"boom"})");
  test::run(reconcile_container_gpu_claims(*state.client));
  EXPECT_FALSE(core::lock_workload_gpu_claims()->at(stopped_id).released_at);
  core::lock_workload_gpu_claims()->clear();
}

// An engine's claim is recorded between its create and its start: a reconciliation in that
// window must leave it, and a running engine whose claim was stamped released (a listing
// older than its start, a stop event of a generation started again) claims its GPUs again.
TEST(DockerEngine, ReconcileKeepsAStartingClaimAndReclaimsARunningReleasedOne) {
  test::DockerEngine engine(test::shared_engine());
  if (!engine.running() || !engine.busybox_image()) GTEST_SKIP() << "dockerd cannot run here";
  ScopedEnv env("DOCKER_HOST", "unix://" + engine.socket().string());
  // Other tests may use the shared engine at the same time, so the names carry this process's
  // mark.
  const std::string created = engine.name("recipe-created");
  const std::string running = engine.name("recipe-running");
  ASSERT_EQ(engine.docker("create --network none --name " + created + " " + test::kBusyboxImage +
                          " /loop"),
            0);
  ASSERT_EQ(engine.docker("run -d --network none --name " + running + " " + test::kBusyboxImage +
                          " /loop"),
            0);
  const std::string created_id = engine.docker_output("inspect -f '{{.Id}}' " + created);
  const std::string running_id = engine.docker_output("inspect -f '{{.Id}}' " + running);
  // The test engine has no GPUs to hand out: the running engine's inspection shows them.
  engine.answer("GET /v1.45/containers/" + running_id + "/json", 200,
                R"({"Id":"x","State":{"Running":true},)"
                R"("HostConfig":{"DeviceRequests":[{"DeviceIDs":["3"]}]}})");

  const auto recorded = std::chrono::steady_clock::now();
  core::set_gpu_claims_clock_for_testing([recorded] { return recorded; });
  core::record_workload_gpus(created_id, false, {4});
  core::record_workload_gpus(running_id, false, {3});
  // Plays the outdated stop: the claim is stamped released although the container is still
  // running.
  core::mark_workload_released(running_id);
  auto client = connect_docker();
  ASSERT_TRUE(client) << client.error();

  // Within the start's own limit the created container's claim stays.
  const auto soon = recorded + kClaimStartGrace - std::chrono::seconds(1);
  // One second before the limit, the last moment checked at which a container without a start
  // keeps its claim.
  core::set_gpu_claims_clock_for_testing([soon] { return soon; });
  test::run(reconcile_container_gpu_claims(*client));
  {
    auto claims = core::lock_workload_gpu_claims();
    ASSERT_TRUE(claims->contains(created_id));
    EXPECT_FALSE(claims->at(created_id).released_at) << "created, not yet started";
    ASSERT_TRUE(claims->contains(running_id));
    // The release stamp is cleared because the container is found running, and the claim keeps GPU
    // 3.
    EXPECT_FALSE(claims->at(running_id).released_at) << "a running engine claims again";
    EXPECT_EQ(claims->at(running_id).gpus, std::vector<std::uint32_t>{3});
  }

  // A container that was never started within that limit gives its GPUs back.
  const auto late = recorded + kClaimStartGrace;
  // One second after the previous pass and exactly on the limit: the same created container now
  // counts as never started.
  core::set_gpu_claims_clock_for_testing([late] { return late; });
  test::run(reconcile_container_gpu_claims(*client));
  {
    auto claims = core::lock_workload_gpu_claims();
    ASSERT_TRUE(claims->contains(created_id));
    // The stamp is the time of this reconciliation, not the time at which the claim was recorded.
    EXPECT_EQ(claims->at(created_id).released_at, late);
    EXPECT_FALSE(claims->at(running_id).released_at);
    // Takes out just the two claims of this test and leaves the rest of the table as it is.
    claims->erase(created_id);
    claims->erase(running_id);
  }
  core::set_gpu_claims_clock_for_testing(nullptr);
}

}  // namespace
}  // namespace tarn::docker
