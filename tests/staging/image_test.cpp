// Engine image staging: the text rules in tables, the once-a-second pull progress, the
// certificate files, and stagings on a real engine: an image already present, one from an
// upstream registry, a LAN pull refused by the peer's registry, and (inside a network
// namespace of the test's own) a LAN pull through this worker's own registry endpoint with
// mutual TLS.
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <atomic>
#include <thread>

#include <boost/asio/io_context.hpp>

#include "cache/pacing.hpp"
#include "core/util.hpp"
#include "docker/containerd/containerd.hpp"
#include "docker/lan_registry.hpp"
#include "gateway/facts.hpp"
#include "gateway/gateway.hpp"
#include "gateway/grant.hpp"
#include "gateway/peer_world.hpp"
#include "gateway/streams.hpp"
#include "identity/identity.hpp"
#include "link/module.hpp"
#include "staging/image.hpp"
#include "support/containerd_fixture.hpp"
#include "support/controller/test_pki.hpp"
#include "support/docker_cli_env.hpp"
#include "support/dockerd_fixture.hpp"
#include "support/loopback_http.hpp"
#include "support/queued_events.hpp"
#include "support/runtime_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarn::staging {
namespace {

using namespace std::chrono_literals;
using test::ScopedEnv;

// A name without a registry gets docker.io, and a single-part name also gets library/. Without a
// tag the result is "latest", or "tarn-digest" when the reference carries a digest. When both a
// tag and a digest are given, the tag wins and the digest is dropped.
TEST(ImageStagingText, CanonicalTagsOfTagAndDigestReferences) {
  const std::string d = "sha256:" + std::string(64, 'a');
  struct Case {
    std::string reference;
    std::string repo;
    std::string tag;
  };
  for (const Case& c : std::vector<Case>{
           {"busybox", "docker.io/library/busybox", "latest"},
           {"acme/app:2", "docker.io/acme/app", "2"},
           {"acme/app@" + d, "docker.io/acme/app", "tarn-digest"},
           {"acme/app:2@" + d, "docker.io/acme/app", "2"},
           {"reg.example:5000/app@" + d, "reg.example:5000/app", "tarn-digest"},
           {"reg.example:5000/app:v1@" + d, "reg.example:5000/app", "v1"},
       }) {
    SCOPED_TRACE(c.reference);
    EXPECT_EQ(canonical_image_tag(c.reference), (std::pair{c.repo, c.tag}));
  }
}

// A bare IPv6 address gets brackets so that its colons can't be confused with the port's, and one
// already in brackets is not wrapped twice. A slash, a backslash or a NUL makes the host invalid.
// The NUL case passes its length, 3, because a plain literal would end at the first NUL and test
// the valid host "a".
TEST(ImageStagingText, RegistryAddressesAndLanNames) {
  struct Case {
    std::string host;
    std::string want;  // empty: refused
  };
  for (const Case& c : std::vector<Case>{{"10.0.0.7", "10.0.0.7:8300"},
                                         {"fd00::7", "[fd00::7]:8300"},
                                         {"[fd00::7]", "[fd00::7]:8300"},
                                         {"peer.lan", "peer.lan:8300"},
                                         {"a/b", ""},
                                         {"a\\b", ""},
                                         {std::string("a\0b", 3), ""}}) {
    SCOPED_TRACE(c.host);
    auto got = registry_address(c.host, 8300);
    if (c.want.empty()) {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error(), "invalid registry host");
    } else {
      EXPECT_EQ(got.value_or("?"), c.want);
    }
  }
  // The repository is written as lowercase hex after "tarn/", two digits a byte, which turns dots
  // and slashes into plain name characters.
  EXPECT_EQ(lan_repository_name("docker.io/a").value_or(""), "tarn/646f636b65722e696f2f61");
  // The limit is 255 characters: 125 bytes give 5 + 2 * 125 = 255, and 126 bytes would give 257,
  // which is refused.
  EXPECT_EQ(lan_repository_name(std::string(125, 'r')).value_or("").size(), 255u);
  EXPECT_FALSE(lan_repository_name(std::string(126, 'r')));
  const std::string d = "sha256:" + std::string(64, 'b');
  // The LAN reference keeps the part that selects the image, a digest after "@" or a tag after
  // ":", and swaps the repository for its hex name; 61 is the hex of "a".
  EXPECT_EQ(lan_image_reference("h:1", "tarn/61", docker::parse_image_reference("a@" + d)),
            "h:1/tarn/61@" + d);
  EXPECT_EQ(lan_image_reference("h:1", "tarn/61", docker::parse_image_reference("a:7")),
            "h:1/tarn/61:7");
  // The grant travels as the password of an ordinary registry log-in whose user name is fixed.
  const auto creds = lan_registry_credentials("g1");
  EXPECT_EQ(creds.username, "registry");
  EXPECT_EQ(creds.password, "g1");
  // The engine reads the log-in as padded URL-safe base64 of its JSON.
  EXPECT_EQ(docker::registry_auth_value(creds),
            "eyJ1c2VybmFtZSI6InJlZ2lzdHJ5IiwicGFzc3dvcmQiOiJnMSJ9");
  // One more character makes the JSON 40 bytes instead of 39. 39 divides by 3 and needs no
  // padding, while 40 leaves one byte over and so ends in "==".
  EXPECT_EQ(docker::registry_auth_value({"registry", "g1?"}),
            "eyJ1c2VybmFtZSI6InJlZ2lzdHJ5IiwicGFzc3dvcmQiOiJnMT8ifQ==");
}

// The status, id and progress of a pull event are joined with " · ". A part that is missing, empty
// or not a string is skipped, and if nothing is left, or the event is not an object, a fixed text
// stands in.
TEST(ImageStagingText, ProgressTextsAliasesAndPaths) {
  struct Case {
    std::string_view event;
    std::string_view text;
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"status":"Downloading","id":"abc","progress":"[=> ] 1MB/2MB"})",
            "Downloading · abc · [=> ] 1MB/2MB"},
           {R"({"status":"Pulling fs layer","id":"","progress":7})", "Pulling fs layer"},
           {R"({"id":"abc"})", "abc"},
           {R"({})", "pulling image layers"},
           {R"([])", "pulling image layers"}}) {
    SCOPED_TRACE(c.event);
    EXPECT_EQ(image_pull_progress_text(*json::parse(c.event)), c.text);
  }
  // The alias file has to survive a round trip: what image_alias_json writes, parse_image_alias
  // must read back as an equal value.
  const ImageAlias alias{"acme/app@sha256:1", "sha256:2"};
  EXPECT_EQ(image_alias_json(alias), R"({"canonical":"acme/app@sha256:1","image_id":"sha256:2"})");
  EXPECT_EQ(parse_image_alias(image_alias_json(alias)), alias);
  // Refused in turn are a missing image_id, a missing canonical, a canonical that is not a string,
  // a value that is not an object, and text that is not JSON.
  for (std::string_view bad : {R"({"canonical":"a"})", R"({"image_id":"b"})",
                               R"({"canonical":1,"image_id":"b"})", "[]", "{"}) {
    EXPECT_FALSE(parse_image_alias(bad)) << bad;
  }
  // The file name is the SHA-256 of the reference in hex, so slashes and colons in a reference
  // can't form path parts. The value is the well-known digest of "abc".
  EXPECT_EQ(image_alias_path("/run/t", "abc"),
            "/run/t/image-aliases/"
            "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad.json");
  // Use markers are named by the FNV-1a hash instead, so the two directories can't share file
  // names for one reference.
  EXPECT_EQ(docker::image_use_marker_path("/run/t", "abc"),
            std::filesystem::path("/run/t/image-use") / core::fnv1a_hex("abc"));
  {
    // The inner block ends this override before the next one on the same variable begins, so the
    // two do not overlap.
    ScopedEnv unset("TARN_DOCKER_CERTS_DIR", std::nullopt);
    EXPECT_EQ(docker_certs_root(), "/etc/docker/certs.d");
  }
  ScopedEnv set("TARN_DOCKER_CERTS_DIR", "/tmp/certs");
  EXPECT_EQ(docker_certs_root(), "/tmp/certs");
}

// Pull events arrive many times a second; the controller hears at most one a second.
TEST(ImagePullProgress, AtMostOneUpdateASecondAndNoneWhileTheCountersArePoisoned) {
  using Clock = std::chrono::steady_clock;
  // The clock's lambda holds a copy of this shared pointer, so moving the value forward moves the
  // reporter's time with no real waiting.
  auto now = std::make_shared<Clock::time_point>(Clock::time_point{} + std::chrono::hours(1));
  cache::ActivityClock clock{[now] { return *now; }, [] { return std::int64_t{1'000}; }};
  boost::asio::io_context io;
  // The queue's room of 64 is far more than the few updates sent here, so a missing update can't
  // be blamed on a full queue.
  link::EventSender sender = link::EventSender::make_queue(io.get_executor(), 64);
  cache::ActivityReporter reporter("node-b", "op-1", "image", "acme/app:1", sender.sink(), clock);
  struct Step {
    std::chrono::milliseconds after;  // since the previous event
    std::string_view text;
  };
  // The reporter's second starts at its creation.
  for (const Step& step : std::initializer_list<Step>{{999ms, "dropped 0"},
                                                      {1ms, "a"},
                                                      {300ms, "dropped 1"},
                                                      {699ms, "dropped 2"},
                                                      {1ms, "b"},
                                                      {999ms, "dropped 3"},
                                                      {5s, "c"},
                                                      {0ms, "dropped 4"}}) {
    *now += step.after;
    // Measured from creation, 999 ms is too soon and 1000 ms sends "a". The next two events come
    // 300 and 999 ms after "a" and are dropped, then "b" goes out at 1000 ms. So a dropped event
    // does not restart the second, but a sent one does: "dropped 4" comes 0 ms after "c".
    report_pull_progress(reporter, step.text);
  }
  std::vector<std::string> sent;
  // Taking the payloads also empties the queue, so the second check below sees just what was sent
  // after this point.
  for (const json::Value& p : test::take_queued_payloads(sender, "worker:activity")) {
    EXPECT_EQ(p.at("operationId"), json::Value("op-1"));
    EXPECT_EQ(p.at("activity").at("kind"), json::Value("image"));
    EXPECT_EQ(p.at("activity").at("name"), json::Value("acme/app:1"));
    sent.emplace_back(p.at("activity").at("detail").as_string());
  }
  EXPECT_EQ(sent, (std::vector<std::string>{"a", "b", "c"}));

  // A phase announcement restarts the second; a poisoned counter block sends nothing.
  *now += 5s;
  // The announcement is sent at once, without waiting for a due time. The text 500 ms later falls
  // within the second it started.
  reporter.begin_phase("pulling from registry");
  *now += 500ms;
  report_pull_progress(reporter, "too soon");
  *now += 5s;
  // Five seconds on, an update would be due again, so the silence that follows comes from the
  // poisoned counters and not from the rate limit.
  reporter.counters_for_testing().poison();
  report_pull_progress(reporter, "poisoned");
  sent.clear();
  for (const json::Value& p : test::take_queued_payloads(sender, "worker:activity"))
    sent.emplace_back(p.at("activity").at("detail").as_string());
  EXPECT_EQ(sent, std::vector<std::string>{"pulling from registry"});
}

// The certificate writer creates missing directories, writes a temporary and renames it onto the
// target. The checks cover the modes of private and public files, replacement of an existing file,
// and a failure at either end of that sequence.
TEST(RegistryClientCerts, KeyIsPrivateFromCreationAndFailuresLeaveTheTarget) {
  test::TempDir dir;
  // Neither "fresh" nor the host directory exists yet, so the first write has to create both
  // levels.
  const auto certs = dir.path() / "fresh" / "10.0.0.7:8300";
  ASSERT_TRUE(write_registry_client_certs(certs / "client.cert", "CERT", false));
  ASSERT_TRUE(write_registry_client_certs(certs / "client.key", "KEY", true));
  EXPECT_EQ(test::read_text(certs / "client.key"), "KEY");
  // The true argument marks the content as private: nobody but the owner may read or write the
  // key.
  EXPECT_EQ(test::mode_of(certs / "client.key") & 0777, 0600u);
  // The mask drops the owner's bits and looks at group and others, who may read the certificate
  // but not write it.
  EXPECT_EQ(test::mode_of(certs / "client.cert") & 0077, 0044u);
  ASSERT_TRUE(write_registry_client_certs(certs / "client.key", "KEY2", true));
  EXPECT_EQ(test::read_text(certs / "client.key"), "KEY2");
  // No temporary is left behind.
  std::size_t entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(certs)) ++entries;
  // After three writes to two names just client.cert and client.key remain, so the second key
  // write replaced the first and left no extra entry.
  EXPECT_EQ(entries, 2u);

  test::write_text(dir.path() / "file", "x");
  // A regular file stands where a parent directory is needed, so the failure comes while creating
  // directories, before anything is written.
  auto blocked = write_registry_client_certs(dir.path() / "file" / "d" / "ca.crt", "CA", false);
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(blocked.error().starts_with("create certs.d: ")) << blocked.error();
  // A directory in the target's place: the rename fails, the temporary goes.
  std::filesystem::create_directories(certs / "ca.crt" / "x");
  auto published = write_registry_client_certs(certs / "ca.crt", "CA", false);
  ASSERT_FALSE(published);
  EXPECT_TRUE(published.error().starts_with("publish certs.d: ")) << published.error();
  entries = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(certs)) ++entries;
  // The three entries are client.cert, client.key and the ca.crt directory; a temporary left by
  // the failed rename would make four.
  EXPECT_EQ(entries, 3u);
}

// An engine with the busybox test image, the worker's Docker socket pointed at it, and a
// runtime directory.
class EngineStaging : public ::testing::Test {
 protected:
  // Skipping in SetUp also keeps the test body from running, so the tests below may assume a
  // running engine that holds the busybox image.
  void SetUp() override {
    if (!engine.running() || !engine.busybox_image()) GTEST_SKIP() << "dockerd cannot run here";
  }
  // Both callbacks record into the fixture: refreshes keeps the subjects in order and
  // image_reports counts the calls. They capture this, so a context must not outlive the fixture.
  // The refresh succeeds with a string that is not a signed grant, which lets a test follow what
  // happens after a renewal.
  ImageStagingContext context() {
    ImageStagingContext c;
    c.runtime_dir = dir.path() / "run";
    c.target = {"node-b", nullptr};
    c.refresh =
        [this](GrantSubject subject) -> rt::Awaitable<std::expected<std::string, std::string>> {
      refreshes.push_back(subject);
      co_return std::string("renewed-grant");
    };
    c.report_local_images = [this]() -> rt::Awaitable<void> {
      ++image_reports;
      co_return;
    };
    return c;
  }
  // Builds a new context for each call and runs the staging to its end. The recorded refreshes and
  // reports add up over several calls within one test.
  std::expected<std::string, health::CommandError> stage(
      std::string reference, std::optional<engine::LanRegistrySource> source = std::nullopt,
      std::optional<std::string> operation = std::nullopt) {
    return test::run(
        stage_image(context(), std::move(reference), std::move(source), std::move(operation)));
  }

  // The engine must be declared before host, whose initializer reads the engine's socket path.
  // Members are destroyed in reverse, so DOCKER_HOST is put back before the engine goes.
  test::DockerEngine engine{test::shared_engine()};
  ScopedEnv host{"DOCKER_HOST", "unix://" + engine.socket().string()};
  test::TempDir dir;
  std::vector<GrantSubject> refreshes;
  int image_reports = 0;
};

// An image the engine already has is returned under the reference it was asked for, without a pull
// and so without an images report. The marker is still renewed, in content and in time.
TEST_F(EngineStaging, APresentImageIsItsOwnReferenceAndItsMarkerIsRewritten) {
  const auto marker = docker::image_use_marker_path(dir.path() / "run", test::kBusyboxImage);
  std::filesystem::create_directories(marker.parent_path());
  test::write_text(marker, "old");
  // Setting the old time two days back makes the later comparison hold even where file times are
  // coarse.
  std::filesystem::last_write_time(
      marker, std::filesystem::file_time_type::clock::now() - std::chrono::hours(48));
  const auto before = std::filesystem::last_write_time(marker);
  auto staged = stage(test::kBusyboxImage);
  ASSERT_TRUE(staged) << staged.error().to_string();
  EXPECT_EQ(*staged, test::kBusyboxImage);
  EXPECT_EQ(test::read_text(marker), test::kBusyboxImage);
  EXPECT_GT(std::filesystem::last_write_time(marker), before);
  EXPECT_EQ(image_reports, 0);
}

// With no LAN source, the image comes from the reference's own registry, and the caller gets the
// reference back, not an image id. The new image triggers one report.
TEST_F(EngineStaging, UpstreamPullGivesTheReferenceAndAnImagesReport) {
  test::ImageRegistry registry;
  if (!registry.running()) GTEST_SKIP() << "docker-registry cannot run here";
  const std::string remote = registry.address() + "/tarn-test/busybox:up";
  ASSERT_EQ(engine.docker(std::string("tag ") + test::kBusyboxImage + " " + remote), 0);
  ASSERT_EQ(engine.docker("push " + remote), 0);
  // The image is tagged and pushed first and then loses its remote name here. Without this step
  // the staging would find it present and pull nothing.
  ASSERT_EQ(engine.docker("rmi " + remote), 0);
  auto staged = stage(remote, std::nullopt, "op-1");
  ASSERT_TRUE(staged) << staged.error().to_string();
  EXPECT_EQ(*staged, remote);
  EXPECT_EQ(engine.docker("image inspect " + remote), 0);
  EXPECT_EQ(image_reports, 1);
}

// The LAN source is tried before the upstream registry, and the final message joins both failures
// in that order. The slash in the peer's host fails the address check before any grant is used, so
// no renewal is requested. The upstream pull fails on a port picked as free.
TEST_F(EngineStaging, EverySourceFailingNamesBothInOrder) {
  const std::string reference = "127.0.0.1:" + std::to_string(test::free_port()) + "/none:1";
  engine::LanRegistrySource bad{"peer/evil", 8300, "g", "node-a"};
  auto staged = stage(reference, bad);
  ASSERT_FALSE(staged);
  EXPECT_EQ(staged.error().kind(), health::CommandError::Kind::Message);
  const std::string prefix = "All engine image sources failed for " + reference +
                             ": LAN registry: invalid registry host; upstream registry: pull " +
                             reference + ": ";
  EXPECT_TRUE(staged.error().to_string().starts_with(prefix)) << staged.error().to_string();
  EXPECT_TRUE(refreshes.empty());

  // Pointing DOCKER_HOST at a socket that does not exist gives a different kind of error:
  // Unavailable in place of the list of failed sources.
  ScopedEnv gone("DOCKER_HOST", "unix://" + (dir.path() / "no.sock").string());
  // A name not staged before, so a marker found at the end could come from nothing but this failed
  // call.
  const std::string unseen = reference + "-unseen";
  auto unavailable = stage(unseen);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().kind(), health::CommandError::Kind::Unavailable);
  EXPECT_TRUE(unavailable.error().detail().starts_with("docker socket unavailable: "));
  EXPECT_FALSE(std::filesystem::exists(docker::image_use_marker_path(dir.path() / "run", unseen)));
}

// The peer's data_token file and the signature of its grants must both use this one value, or the
// gateway would refuse the grants.
constexpr std::string_view kServingToken = "serving-data-token";

// identity.json, cert.pem (naming the worker in its URI, as the controller issues them),
// key.pem and ca.pem of an enrolled worker.
void write_worker_identity(const std::filesystem::path& dir, const test::TestCa& ca,
                           std::string_view worker_id) {
  // The certificate and the CA pin in identity.json come from the same test CA, so two workers
  // written with one CA can verify each other.
  std::filesystem::create_directories(dir);
  const test::IssuedCert own =
      ca.issue_client_with_alt_names(worker_id, {"URI:tarn://worker/" + std::string(worker_id)});
  test::write_text(dir / "cert.pem", own.cert_pem);
  test::write_text(dir / "key.pem", own.key_pem);
  test::write_text(dir / "ca.pem", ca.cert_pem());
  identity::IdentityMeta meta{std::string(worker_id), "org",    "worker",
                              "2030-01-01T00:00:00Z", ca.pin(), "wss://127.0.0.1:1/ws/worker"};
  test::write_text(dir / "identity.json", identity::write_identity_meta(meta));
}

// A peer worker "node-self" whose data gateway serves its containerd's images on a free port,
// its certificate valid for `ip`.
class RegistryPeerNode {
 public:
  // Prepares the identity files and the process-wide gateway state, then starts the gateway on its
  // own runtime. The wait ends after 20 seconds even if nothing is bound, so a test must check
  // listening() before using the peer.
  RegistryPeerNode(const test::TestCa& ca, const std::string& ip) {
    const auto id = dir.path() / "identity";
    write_worker_identity(id, ca, "node-self");
    const test::IssuedCert leaf = ca.issue_server({"IP:" + ip});
    test::write_text(id / "data_gateway_key.pem", leaf.key_pem);
    test::write_text(id / "data_gateway_cert.pem", leaf.cert_pem);
    test::write_text(id / "data_token", std::string(kServingToken));
    docker::LAN_REGISTRY_ENABLED.store(true);
    // This has to be cleared before the gateway starts: a port left by an earlier peer would end
    // the wait below at once and make listening() true too early.
    gateway::gateway_bound_port().store(0);
    gateway::gateway_streams().reset_for_testing();
    cache::reset_traffic_gate_for_testing();
    // The identity directory holds the token and certificates written above, so they must exist by
    // now. The none.toml path names a file that is not created here.
    auto c = gateway::data_gateway_config(id, std::nullopt, dir.path() / "none.toml");
    c.port = port;
    c.credential_poll = std::chrono::milliseconds(20);
    task = rt::spawn(runtime.executor(), gateway::run_data_gateway(c));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (gateway::gateway_bound_port().load() == 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  // The gateway is stopped and joined while the runtime and the identity directory still exist;
  // both are members and go after this body has run.
  ~RegistryPeerNode() {
    docker::LAN_REGISTRY_ENABLED.store(false);
    runtime.block_on(task.abort_and_join());
  }
  bool listening() const { return gateway::gateway_bound_port().load() != 0; }
  // A registry grant of this node for `dest`, signed with its data token.
  static std::string grant(std::string_view dest) {
    // The expiry is in milliseconds, so 600'000 gives the grant ten minutes, enough for a slow
    // pull. The destination id is part of the signed payload.
    const std::string payload = R"({"sourceNodeId":"node-self","destNodeId":")" +
                                std::string(dest) + R"(","kind":"registry","expiresAt":)" +
                                std::to_string(gateway::unix_time_ms() + 600'000) + "}";
    return test::sign_grant(payload, kServingToken);
  }

  test::TempDir dir;
  // Chosen before the constructor body runs, which copies it into the gateway's configuration;
  // tests read it to build their LAN source.
  std::uint16_t port = test::free_port();
  rt::Runtime runtime{2, 4};
  rt::Task<void> task;
};

// A refused LAN pull asks for one new grant, and when the pull still fails, staging moves on to
// the upstream registry instead of renewing again. Both failures end up in the message.
TEST_F(EngineStaging, ARefusedGrantIsRenewedOnceAndBothPullsFailing) {
  test::TestCa ca;
  RegistryPeerNode peer(ca, "127.0.0.1");
  ASSERT_TRUE(peer.listening());
  // The staging side needs an identity of its own, node-b, issued by the same CA as the peer's. It
  // is the destination named in the grant.
  ScopedEnv identity_dir("TARN_IDENTITY_DIR", (dir.path() / "me").string());
  write_worker_identity(dir.path() / "me", ca, "node-b");
  const auto certs = dir.path() / "fresh-certs";
  ScopedEnv certs_dir("TARN_DOCKER_CERTS_DIR", certs.string());
  // The engine sends no client certificate to a loopback registry, so the peer refuses
  // every grant.
  const std::string reference = "127.0.0.1:" + std::to_string(test::free_port()) + "/gone:1";
  engine::LanRegistrySource source{"127.0.0.1", peer.port, RegistryPeerNode::grant("node-b"),
                                   "node-self"};
  auto staged = stage(reference, source);
  ASSERT_FALSE(staged);
  const std::string text = staged.error().to_string();
  EXPECT_TRUE(
      text.starts_with("All engine image sources failed for " + reference + ": LAN registry: "))
      << text;
  EXPECT_NE(text.find("; upstream registry: pull " + reference + ": "), std::string::npos) << text;
  // One entry, although the peer refused the renewed grant too. The subject names the peer that
  // issued the grant and its kind, and a registry grant has no repository or revision.
  ASSERT_EQ(refreshes.size(), 1u);
  EXPECT_EQ(refreshes[0].source_node_id, "node-self");
  EXPECT_EQ(refreshes[0].kind, "registry");
  EXPECT_FALSE(refreshes[0].hf_repo);
  EXPECT_FALSE(refreshes[0].revision);
  // The certificate directory is named host:port, the layout the engine looks up, and the files
  // stay in place after the failed pull. The ca.crt there equals the worker's own CA.
  const auto placed = certs / ("127.0.0.1:" + std::to_string(peer.port));
  EXPECT_EQ(test::mode_of(placed / "client.key") & 0777, 0600u);
  EXPECT_EQ(test::read_text(placed / "ca.crt"), ca.cert_pem());
}

// Runs the whole LAN path: the image is moved from the engine into the peer's containerd, pulled
// back by digest over mutual TLS, renamed to its canonical tag and remembered in an alias that
// answers the second staging.
TEST(LanImageStagingInNetns, PullsThroughAPeersRegistryAndFindsTheAliasNextTime) {
  if (!test::can_unshare()) GTEST_SKIP() << "needs root and unshare";
  // The outer process is done once the rerun has finished; the steps below change addresses and
  // mounts and belong to the rerun alone.
  if (test::rerun_in_private_netns()) return;
  // The engine sends client certificates only to registries off loopback, and reads them
  // only from /etc/docker/certs.d: an address of our own, and that directory made ours.
  const std::string ip = "10.213.9.1";
  ASSERT_EQ(std::system(("ip addr add " + ip + "/32 dev lo").c_str()), 0);
  test::TempDir dir;
  const auto certs = dir.path() / "certs.d";
  std::filesystem::create_directories(certs);
  std::filesystem::create_directories("/etc/docker");
  // The tmpfs must be mounted before certs.d is created, so that the directory is made in the
  // tmpfs and not in the machine's real /etc/docker.
  ASSERT_EQ(::mount("tmpfs", "/etc/docker", "tmpfs", 0, nullptr), 0);
  std::filesystem::create_directories("/etc/docker/certs.d");
  // The bind mount makes both paths one directory: what the staging writes under
  // TARN_DOCKER_CERTS_DIR is what the engine reads at its fixed place.
  ASSERT_EQ(::mount(certs.c_str(), "/etc/docker/certs.d", nullptr, MS_BIND, nullptr), 0);
  ScopedEnv certs_dir("TARN_DOCKER_CERTS_DIR", certs.string());

  test::Containerd containerd;
  test::DockerEngine engine;
  if (!containerd.running() || !engine.running() || !engine.busybox_image()) {
    GTEST_SKIP() << "containerd or dockerd cannot run here";
  }
  // The peer holds the image in its containerd; this node's engine does not.
  const auto archive = dir.path() / "busybox.tar";
  // The order matters: the archive must be saved while the engine still has the image, and the
  // image removed last, so that the staging really has to pull it.
  ASSERT_EQ(engine.docker("save -o " + archive.string() + " " + test::kBusyboxImage), 0);
  ASSERT_EQ(containerd.ctr("images import --no-unpack " + archive.string()), 0);
  ASSERT_EQ(engine.docker(std::string("rmi ") + test::kBusyboxImage), 0);
  ScopedEnv socket("TARN_CONTAINERD_SOCKET", containerd.socket().string());
  auto channel = docker::containerd::connect_containerd();
  ASSERT_TRUE(channel);
  // The digest is asked of containerd because the peer serves the image from there; the reference
  // staged below is built on it.
  auto digest = test::run(
      docker::containerd::containerd_image_digest(*channel, "docker.io/tarn-test/busybox:1"));
  ASSERT_TRUE(digest) << digest.error();

  test::TestCa ca;
  // The server certificate names this address, which the engine checks when it connects by IP.
  RegistryPeerNode peer(ca, ip);
  ASSERT_TRUE(peer.listening());
  ScopedEnv identity_dir("TARN_IDENTITY_DIR", (dir.path() / "me").string());
  write_worker_identity(dir.path() / "me", ca, "node-b");
  ScopedEnv host("DOCKER_HOST", "unix://" + engine.socket().string());

  ImageStagingContext ctx;
  ctx.runtime_dir = dir.path() / "run";
  // The grant is valid for node-b, so no renewal should be needed; a request for one fails instead
  // of hiding a refusal.
  ctx.refresh = [](GrantSubject) -> rt::Awaitable<std::expected<std::string, std::string>> {
    co_return std::unexpected(std::string("not expected"));
  };
  int reports = 0;
  ctx.report_local_images = [&reports]() -> rt::Awaitable<void> {
    ++reports;
    co_return;
  };
  const std::string reference = "tarn-test/busybox@" + *digest;
  engine::LanRegistrySource source{ip, peer.port, RegistryPeerNode::grant("node-b"), "node-self"};
  auto staged = test::run(stage_image(ctx, reference, source, std::nullopt));
  ASSERT_TRUE(staged) << staged.error().to_string();
  // A digest reference pulled over the LAN comes back as an image id, unlike the upstream pull,
  // which returns the reference itself.
  EXPECT_TRUE(staged->starts_with("sha256:")) << *staged;
  EXPECT_EQ(reports, 1);
  // Under its canonical tag and id; the LAN name is gone.
  EXPECT_EQ(engine.docker_output("image inspect -f '{{.Id}}' tarn-test/busybox:tarn-digest"),
            *staged);
  // The engine first knows the pulled image under a name that starts with the peer's address; no
  // listed repository may still contain it.
  EXPECT_EQ(engine.docker_output("images --format '{{.Repository}}'").find(ip), std::string::npos);
  auto alias = parse_image_alias(test::read_text(image_alias_path(ctx.runtime_dir, reference)));
  ASSERT_TRUE(alias);
  // The alias ties the exact digest reference to the image id, and that pair is what the next
  // staging looks up.
  EXPECT_EQ(*alias, (ImageAlias{reference, *staged}));

  // The next staging of the digest reference finds the alias and pulls nothing.
  engine.record("/images/create");
  auto again = test::run(stage_image(ctx, reference, source, std::nullopt));
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(*again, *staged);
  EXPECT_TRUE(engine.recorded_lines("/images/create").empty());
}

}  // namespace
}  // namespace tarn::staging
