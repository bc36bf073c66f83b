// The LAN registry end to end: a real containerd holding the busybox test image (saved from
// a test engine, imported into "moby"), the gateway's registry endpoint over TLS, curl and
// skopeo as peers presenting a worker client certificate and a registry grant.
#include <gtest/gtest.h>

#include <strings.h>

#include <random>
#include <sstream>
#include <thread>

#include "cache/pacing.hpp"
#include "docker/lan_registry.hpp"
#include "gateway/gateway.hpp"
#include "gateway/peer_world.hpp"
#include "gateway/registry_v2.hpp"
#include "gateway/streams.hpp"
#include "support/containerd_fixture.hpp"
#include "support/dockerd_fixture.hpp"
#include "support/loopback_http.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarn::gateway {
namespace {

// One constant serves both sides: SetUp writes it to the gateway's data_token file, with a newline
// after it, and grant() takes it as its default key. Changing only one of them makes every default
// grant a foreign one.
constexpr std::string_view kRegistryToken = "registry-data-token";
constexpr std::string_view kSelf = "node-self";
constexpr std::string_view kPeer = "node-b";
// "docker.io/tarn-test/busybox" byte by byte.
constexpr std::string_view kLanName = "tarn/646f636b65722e696f2f7461726e2d746573742f62757379626f78";

// The text goes into a single-quoted shell word, so it must hold no single quote. printf '%s' adds
// no newline that would be encoded with it, and -w0 keeps a long result on one line.
std::string base64(std::string_view text) {
  return test::capture("printf '%s' '" + std::string(text) + "' | base64 -w0");
}

// The accepted rows show the split at the first ":": "registry:a:b" gives user "registry" and
// password "a:b". An empty password still parses here; it is the endpoint that answers it with
// 401, as the refusal test below checks.
TEST(RegistryBasicAuth, OnlyStrictBasicCredentialsAreRead) {
  struct Case {
    std::string header;
    std::optional<std::pair<std::string, std::string>> want;
  };
  const std::string good = base64("registry:grant");
  for (const Case& c : std::initializer_list<Case>{
           {"Basic " + good, std::pair{"registry", "grant"}},
           {"Basic " + base64("registry:a:b"), std::pair{"registry", "a:b"}},
           {"Basic " + base64("registry:"), std::pair{"registry", ""}},
           {"basic " + good, std::nullopt},   // the scheme is case-sensitive
           {"Basic  " + good, std::nullopt},  // one space exactly
           {"Bearer " + good, std::nullopt},
           {"Basic " + base64("registry"), std::nullopt},       // no ":"
           {"Basic cmVnaXN0cnk6Zw", std::nullopt},              // padding left out
           {"Basic cmVnaXN0cnk6Zx==", std::nullopt},            // non-zero bits under the padding
           {"Basic cmVnaXN0cnk6_w==", std::nullopt},            // URL-safe alphabet
           {"Basic " + base64("registry:\xff"), std::nullopt},  // not UTF-8
           {"Basic \x01" + good, std::nullopt},
       }) {
    SCOPED_TRACE(c.header);
    auto got = basic_credentials({{"Authorization", c.header}});
    // Fatal, so that past this line got and want are both set or both empty, and want can be
    // dereferenced once got is known to hold a value.
    ASSERT_EQ(got.has_value(), c.want.has_value());
    if (got) {
      EXPECT_EQ(got->user, c.want->first);
      EXPECT_EQ(got->password, c.want->second);
    }
  }
  // No Authorization header at all gives no credentials, just as a malformed one does.
  EXPECT_FALSE(basic_credentials({}));
}

// The leftmost marker splits the path, and whatever follows it is the reference, slashes included:
// "/v2/a/manifests/b/blobs/c" is manifest "b/blobs/c" of "a", not blob "c". An empty name or an
// empty reference is refused, while "/v2/" alone gives the default route.
TEST(RegistryPaths, SplitsNameAndReferenceAndRefusesTheRest) {
  using K = RegistryRoute::Kind;
  struct Case {
    std::string_view path;
    std::optional<RegistryRoute> want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {"/v2/", RegistryRoute{}},
           {"/v2/tarn/61/manifests/1", RegistryRoute{K::Manifest, "tarn/61", "1"}},
           {"/v2/tarn/61/blobs/sha256:ab", RegistryRoute{K::Blob, "tarn/61", "sha256:ab"}},
           {"/v2/a/manifests/b/blobs/c", RegistryRoute{K::Manifest, "a", "b/blobs/c"}},
           {"/v2/tarn/61/tags/list", std::nullopt},
           {"/v2/manifests/x", std::nullopt},
           {"/v2//manifests/x", std::nullopt},
           {"/v2/tarn/61/manifests/", std::nullopt},
           {"/v2", std::nullopt},
       }) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(parse_registry_path(c.path), c.want);
  }
}

TEST(RegistryDigests, SixtyFourHexDigitsOfEitherCase) {
  // Each refused digest breaks a single rule: 63 digits, 65 digits, 64 characters with a "g" among
  // them, and another algorithm's prefix before 64 good digits.
  const std::string hex(64, 'a');
  EXPECT_TRUE(is_registry_digest("sha256:" + hex));
  EXPECT_TRUE(is_registry_digest("sha256:" + std::string(64, 'F')));
  EXPECT_FALSE(is_registry_digest("sha256:" + hex.substr(1)));
  EXPECT_FALSE(is_registry_digest("sha256:" + hex + "a"));
  EXPECT_FALSE(is_registry_digest("sha256:" + hex.substr(1) + "g"));
  EXPECT_FALSE(is_registry_digest("sha512:" + hex));
  EXPECT_EQ(manifest_media_type(R"({"mediaType":"application/x"})"), "application/x");
  // A missing field, a field that is not a string, JSON that is not an object and text that is not
  // JSON all fall back to the OCI type, so a caller gets a usable content type for any bytes.
  for (std::string_view m : {R"({"schemaVersion":2})", R"({"mediaType":1})", "[]", "not json"}) {
    EXPECT_EQ(manifest_media_type(m), kOciManifestType) << m;
  }
}

// A containerd holding the busybox test image under "docker.io/tarn-test/busybox:1", shared
// by the suite (saved from the run's shared test engine).
struct ImageStore {
  test::Containerd containerd;
  // Turns true only when the last step of SetUpTestSuite succeeds. Every early return there leaves
  // it false, and SetUp then skips the test instead of failing it.
  bool ready = false;
  test::TempDir dir;
};
// Made before the first fixture object and deleted after the last one. The fixture's socket member
// reads it during construction, so it cannot be filled in as late as SetUp.
ImageStore* store = nullptr;

class RegistryEndpoint : public ::testing::Test {
 public:
  static void SetUpTestSuite() {
    store = new ImageStore();
    if (!store->containerd.running()) return;
    // The engine object lives only for this function. The tar archive carries the image across, so
    // the tests themselves need containerd alone.
    test::DockerEngine engine(test::shared_engine());
    if (!engine.running() || !engine.busybox_image()) return;
    const auto archive = store->dir.path() / "busybox.tar";
    if (engine.docker("save -o " + archive.string() + " " + test::kBusyboxImage) != 0) return;
    // With --no-unpack the import stores the image and its content without building a root
    // filesystem from the layers, and these tests only read content.
    store->ready = store->containerd.ctr("images import --no-unpack " + archive.string()) == 0;
  }
  static void TearDownTestSuite() {
    delete store;
    store = nullptr;
  }

 protected:
  void SetUp() override {
    // The skip returns from SetUp at once, so nothing below it runs: no switch is turned on and no
    // gateway is started.
    if (!store->ready) GTEST_SKIP() << "containerd or the test engine cannot run here";
    std::filesystem::create_directories(id_dir());
    test::write_node_identity(id_dir(), ca, kSelf);
    // The server's certificate comes from the same test CA that is written to ca.pem and
    // certs/ca.crt, which is how curl and skopeo can verify the gateway.
    const test::IssuedCert leaf = ca.issue_server();
    test::write_text(id_dir() / "data_gateway_key.pem", leaf.key_pem);
    test::write_text(id_dir() / "data_gateway_cert.pem", leaf.cert_pem);
    test::write_text(id_dir() / "data_token", std::string(kRegistryToken) + "\n");
    test::write_text(dir.path() / "ca.pem", ca.cert_pem());
    // The URI in the certificate names the peer as kPeer, the same node that grant() puts in dest
    // by default. The "foreign destination" case below breaks just this match.
    const test::IssuedCert peer =
        ca.issue_client_with_alt_names("peer", {"URI:tarn://worker/" + std::string(kPeer)});
    // The names follow the certificate directory layout skopeo reads: a .crt file is a CA, and a
    // client's .cert needs a .key of the same base name beside it.
    test::write_text(dir.path() / "certs/ca.crt", ca.cert_pem());
    test::write_text(dir.path() / "certs/client.cert", peer.cert_pem);
    test::write_text(dir.path() / "certs/client.key", peer.key_pem);
    docker::LAN_REGISTRY_ENABLED.store(true);
    // The port, the streams and the traffic gate outlive a single test. The port must be zeroed
    // before the spawn, or the wait below could end at once on the value an earlier gateway left.
    gateway_bound_port().store(0);
    gateway_streams().reset_for_testing();
    cache::reset_traffic_gate_for_testing();
    DataGatewayConfig c = data_gateway_config(id_dir(), std::nullopt, dir.path() / "none.toml");
    c.port = port;
    c.credential_poll = std::chrono::milliseconds(20);
    // Spawned only after the identity, key, certificate and token files are in place, so the
    // gateway finds them all on its first read.
    task = rt::spawn(runtime.executor(), run_data_gateway(c));
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // The gateway runs on the runtime's threads, so this thread polls until a port is published,
    // for 20 seconds at most. The assertion after the loop tells a bound port from a wait that ran
    // out.
    while (gateway_bound_port().load() == 0 && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_NE(gateway_bound_port().load(), 0);
  }
  // GoogleTest calls this after a skipped SetUp too, when task is still the default one. Otherwise
  // it waits here for the gateway to end, before the members it depends on are destroyed.
  void TearDown() override {
    docker::LAN_REGISTRY_ENABLED.store(false);
    runtime.block_on(task.abort_and_join());
  }

  std::filesystem::path id_dir() const { return dir.path() / "identity"; }
  std::string address() const { return "127.0.0.1:" + std::to_string(port); }
  // Each argument spoils one property of an otherwise good grant: the kind, the destination or the
  // key. The source is the gateway's own node, and repo and revision are cleared because a
  // registry grant here names neither.
  std::string grant(std::string_view kind = "registry", std::string_view dest = kPeer,
                    std::string_view key = kRegistryToken) const {
    test::GrantFields f;
    f.source = std::string(kSelf);
    f.dest = std::string(dest);
    f.kind = std::string(kind);
    f.repo.reset();
    f.revision.reset();
    return test::grant_for(f, key);
  }
  std::string client_cert() const {
    return "--cert " + (dir.path() / "certs/client.cert").string() + " --key " +
           (dir.path() / "certs/client.key").string();
  }
  // curl's whole answer, headers included.
  std::string curl(const std::string& path, const std::string& options,
                   bool with_head = true) const {
    // The caller's options come after the defaults, so a later --max-time 1 overrides the 20
    // seconds. Standard error joins the output, which puts curl's own complaint into the string
    // that a failing assertion prints.
    return test::capture(std::string("curl -sS ") + (with_head ? "-i " : "") +
                         "--max-time 20 --cacert " + (dir.path() / "ca.pem").string() + " " +
                         options + " 'https://" + address() + path + "' 2>&1");
  }
  std::string as_peer(const std::string& path, const std::string& extra = "",
                      bool with_head = true) const {
    return curl(path, client_cert() + " -u 'registry:" + grant() + "' " + extra, with_head);
  }
  std::string skopeo(const std::string& args) const {
    // timeout ends a hung skopeo after 60 seconds, and --insecure-policy spares the machine a
    // signature policy file. It does not turn off the TLS checks.
    return test::capture("timeout 60 skopeo --insecure-policy " + args + " 2>&1");
  }
  std::string skopeo_source() const {
    return "--src-cert-dir " + (dir.path() / "certs").string() +
           " --src-creds 'registry:" + grant() + "' docker://" + address() + "/" +
           std::string(kLanName) + ":1";
  }

  test::TempDir dir;
  test::TestCa ca;
  std::uint16_t port = test::free_port();
  // Set while the fixture is constructed, hence before SetUp starts the gateway. Members are
  // destroyed in reverse order, so task and runtime are gone before this variable is put back.
  test::ScopedEnv socket{"TARN_CONTAINERD_SOCKET",
                         store ? store->containerd.socket().string() : ""};
  rt::Runtime runtime{2, 4};
  rt::Task<void> task;
};

// The last status line's code, or 0 when curl got no answer.
int answer_status(const std::string& response) {
  // The search runs from the end, so an interim answer printed before the final one is passed
  // over. The 9 is the length of "HTTP/1.1 ", and atoi stops at the space after the code. An
  // answer in another HTTP version counts as 0.
  const auto at = response.rfind("HTTP/1.1 ");
  return at == std::string::npos ? 0 : std::atoi(response.c_str() + at + 9);
}

std::string answer_header(const std::string& response, std::string_view name) {
  std::istringstream lines(response);
  std::string line;
  while (std::getline(lines, line)) {
    // The size check comes first so that line[name.size()] is a character of the line. The colon
    // at exactly that place keeps "content-type" from matching a longer header name, and the
    // comparison ignores case as HTTP does.
    if (line.size() > name.size() && line[name.size()] == ':' &&
        strncasecmp(line.c_str(), name.data(), name.size()) == 0) {
      std::string v = line.substr(name.size() + 1);
      while (!v.empty() && (v.front() == ' ')) v.erase(0, 1);
      while (!v.empty() && (v.back() == '\r' || v.back() == ' ')) v.pop_back();
      return v;
    }
  }
  // An absent header and one with an empty value look the same to the caller.
  return "";
}

TEST_F(RegistryEndpoint, SkopeoInspectsAndCopiesTheImageByteForByte) {
  // `inspect` takes the plain --cert-dir/--creds spelling.
  const std::string raw = skopeo("inspect --raw --cert-dir " + (dir.path() / "certs").string() +
                                 " --creds 'registry:" + grant() + "' docker://" + address() + "/" +
                                 std::string(kLanName) + ":1");
  ASSERT_NE(raw.find("\"layers\""), std::string::npos) << raw;
  // Without --no-tags skopeo would also ask for the tag list, and this registry answers tags/list
  // with 404.
  const std::string summary =
      skopeo("inspect --no-tags --cert-dir " + (dir.path() / "certs").string() +
             " --creds 'registry:" + grant() + "' docker://" + address() + "/" +
             std::string(kLanName) + ":1");
  EXPECT_NE(summary.find("\"Digest\": \"sha256:"), std::string::npos) << summary;

  const auto out = dir.path() / "copy";
  const std::string copied = skopeo("copy " + skopeo_source() + " dir:" + out.string());
  ASSERT_TRUE(std::filesystem::exists(out / "manifest.json")) << copied;
  int blobs = 0;
  for (const auto& e : std::filesystem::directory_iterator(out)) {
    const std::string name = e.path().filename().string();
    // skopeo's dir: layout names each blob by its bare 64 hex digits, so the length alone leaves
    // out manifest.json and the other small files beside it.
    if (name.size() != 64) continue;
    ++blobs;
    // Content-addressed: the bytes hash to their name exactly as containerd holds them.
    EXPECT_EQ(test::capture("sha256sum " + e.path().string()).substr(0, 64), name);
  }
  EXPECT_GE(blobs, 2);  // the config and the layer
}

TEST_F(RegistryEndpoint, ManifestByTagAndBlobsWithTheirDigestsAndHeadsWithoutBodies) {
  const std::string path = "/v2/" + std::string(kLanName) + "/manifests/1";
  const std::string get = as_peer(path);
  ASSERT_EQ(answer_status(get), 200) << get;
  const std::string digest = answer_header(get, "docker-content-digest");
  ASSERT_TRUE(is_registry_digest(digest)) << get;
  // -I sends HEAD. The answer must carry the same digest, length and type as the GET, yet none of
  // the manifest's text.
  const std::string head = as_peer(path, "-I");
  EXPECT_EQ(answer_status(head), 200);
  EXPECT_EQ(answer_header(head, "docker-content-digest"), digest);
  EXPECT_EQ(answer_header(head, "content-length"), answer_header(get, "content-length"));
  EXPECT_EQ(answer_header(head, "content-type"), answer_header(get, "content-type"));
  EXPECT_EQ(head.find("\"layers\""), std::string::npos);

  // The manifest by its digest, the digest in upper case, and a blob it names.
  const std::string by_digest = as_peer("/v2/" + std::string(kLanName) + "/manifests/" + digest,
                                        "-o /dev/null -w '%{http_code}'");
  EXPECT_NE(by_digest.find("200"), std::string::npos);
  // The body begins four characters on, after the blank line that ends the headers curl -i
  // printed.
  const auto body_at = get.find("\r\n\r\n");
  auto manifest = json::parse(std::string_view(get).substr(body_at + 4));
  ASSERT_TRUE(manifest) << get;
  const std::string config = std::string(manifest->at("config").at("digest").as_string());
  std::string upper = config;
  // Starts at 7, the length of "sha256:", because only the hex digits may come in either case; the
  // prefix stays in lower case.
  for (std::size_t i = 7; i < upper.size(); ++i)
    upper[i] = static_cast<char>(std::toupper(upper[i]));
  const auto blob_file = dir.path() / "config.json";
  // The head is left out because -i would write the headers into the file and spoil its hash.
  // "tarn/61" is not the name the image was imported under, so this also shows that a blob is
  // found by its digest, whatever repository the path names.
  as_peer("/v2/tarn/61/blobs/" + upper, "-o " + blob_file.string(), false);
  EXPECT_EQ(test::capture("sha256sum " + blob_file.string()).substr(0, 64), config.substr(7));
  const std::string blob_head = as_peer("/v2/tarn/61/blobs/" + config, "-I");
  EXPECT_EQ(answer_status(blob_head), 200);
  EXPECT_EQ(answer_header(blob_head, "content-length"),
            std::to_string(std::filesystem::file_size(blob_file)));
  EXPECT_EQ(answer_header(blob_head, "content-type"), "application/octet-stream");
  EXPECT_EQ(answer_header(blob_head, "docker-content-digest"), config);
}

TEST_F(RegistryEndpoint, RefusesWithoutAValidRegistryGrantForThisPeer) {
  const std::string v2 = "/v2/";
  const std::string bare = curl(v2, client_cert());
  EXPECT_EQ(answer_status(bare), 401);
  EXPECT_EQ(answer_header(bare, "www-authenticate"), R"(Basic realm="tarn")");
  EXPECT_EQ(answer_status(as_peer(v2)), 200);
  EXPECT_EQ(answer_header(as_peer(v2), "docker-distribution-api-version"), "registry/2.0");
  struct Case {
    std::string name;
    std::string options;
  };
  // Each row changes one thing in a request that is otherwise accepted. The row without a client
  // certificate also expects an HTTP 401, so the TLS handshake must succeed without one and the
  // refusal must come from the endpoint.
  for (const Case& c : std::initializer_list<Case>{
           {"models grant", client_cert() + " -u 'registry:" + grant("models") + "'"},
           {"foreign destination",
            client_cert() + " -u 'registry:" + grant("registry", "node-c") + "'"},
           {"other key", client_cert() + " -u 'registry:" + grant("registry", kPeer, "k2") + "'"},
           {"no client certificate", "-u 'registry:" + grant() + "'"},
           {"other user", client_cert() + " -u 'admin:" + grant() + "'"},
           {"empty password", client_cert() + " -u 'registry:'"},
       }) {
    SCOPED_TRACE(c.name);
    const std::string answer = curl(v2, c.options);
    EXPECT_EQ(answer_status(answer), 401);
    EXPECT_EQ(answer_header(answer, "www-authenticate"), R"(Basic realm="tarn")");
  }
  // The credentials are good here, so 405 speaks of the method alone.
  EXPECT_EQ(answer_status(as_peer(v2, "-X POST")), 405);
}

// A blob of many Content/Read messages, more than the gateway reads ahead of a client: it
// comes whole to a fast client twice over one connection, to a slow one whose reading ahead
// fills up and starts again, and after a client that left halfway the gateway still serves.
TEST_F(RegistryEndpoint, ABlobLargerThanTheReadAheadComesWholeToFastSlowAndLaterClients) {
  const auto blob_file = dir.path() / "large.bin";
  // 9437187 bytes: the odd 3 make the last piece a short one, so a reader that handles only full
  // pieces would lose the tail. The fixed seed below gives the same bytes on every run.
  std::string bytes((9 << 20) + 3, '\0');
  std::mt19937 random(63);
  for (char& c : bytes) c = static_cast<char>(random());
  test::write_text(blob_file, bytes);
  const std::string sum = test::capture("sha256sum " + blob_file.string()).substr(0, 64);
  // containerd checks the size and the digest as it takes the blob in, so a wrong file fails here
  // and not later as a puzzling download.
  ASSERT_EQ(store->containerd.ctr("content ingest --expected-size " + std::to_string(bytes.size()) +
                                  " --expected-digest sha256:" + sum + " large-ref < " +
                                  blob_file.string()),
            0);
  const std::string blob = "/v2/tarn/61/blobs/sha256:" + sum;
  // A download that left no file gives an empty string, which never equals the expected sum, so
  // the comparison fails plainly.
  const auto sum_of = [](const std::filesystem::path& p) {
    return test::capture("sha256sum " + p.string() + " 2>/dev/null").substr(0, 64);
  };
  const auto first = dir.path() / "first.bin";
  const auto second = dir.path() / "second.bin";
  const auto slow = dir.path() / "slow.bin";
  const auto after = dir.path() / "after.bin";
  // curl names the same URL twice and keeps its connection for the second.
  as_peer(blob,
          "-o " + first.string() + " 'https://" + address() + blob + "' -o " + second.string(),
          false);
  EXPECT_EQ(sum_of(first), sum);
  EXPECT_EQ(sum_of(second), sum);
  // At 12 MiB a second the blob takes about three quarters of a second, slower than the loopback
  // could deliver it but well inside the 20 second limit.
  as_peer(blob, "--limit-rate 12M -o " + slow.string(), false);
  EXPECT_EQ(sum_of(slow), sum);
  // At 2 MiB a second for one second curl leaves with roughly 2 of the 9 MiB. Its output is not
  // checked; the full download that follows shows the gateway still serves.
  as_peer(blob, "--limit-rate 2M --max-time 1 -o /dev/null", false);
  as_peer(blob, "-o " + after.string(), false);
  EXPECT_EQ(sum_of(after), sum);
}

TEST_F(RegistryEndpoint, MissingThingsAndASwitchedOffRegistryAreNotFound) {
  const std::string name(kLanName);
  // The credentials are valid in every row, so each 404 is about the path: a digest one digit
  // short, an unknown tag, an absent blob, a tag where a blob needs a digest, a name with an odd
  // number of hex digits, and the tag list.
  for (const std::string& path : std::vector<std::string>{
           "/v2/" + name + "/manifests/sha256:" + std::string(63, 'a'),
           "/v2/" + name + "/manifests/2",
           "/v2/" + name + "/blobs/sha256:" + std::string(64, '0'),
           "/v2/" + name + "/blobs/latest",
           "/v2/tarn/616/manifests/1",
           "/v2/" + name + "/tags/list",
       }) {
    SCOPED_TRACE(path);
    EXPECT_EQ(answer_status(as_peer(path)), 404);
  }
  // A manifest without mediaType, asked for by its digest.
  const std::string manifest = R"({"schemaVersion":2,"layers":[]})";
  test::write_text(dir.path() / "m.json", manifest);
  const std::string sum =
      test::capture("sha256sum " + (dir.path() / "m.json").string()).substr(0, 64);
  // Only the content is stored, with no image record pointing at it, so the request below can
  // reach this manifest by digest but not by a tag.
  ASSERT_EQ(store->containerd.ctr("content ingest --expected-size " +
                                  std::to_string(manifest.size()) + " --expected-digest sha256:" +
                                  sum + " m-ref < " + (dir.path() / "m.json").string()),
            0);
  const std::string typed = as_peer("/v2/" + name + "/manifests/sha256:" + sum);
  EXPECT_EQ(answer_status(typed), 200);
  EXPECT_EQ(answer_header(typed, "content-type"), kOciManifestType);

  // The gateway is already running, so the 404 shows that the switch is consulted for requests and
  // not just at the start. The same request with the switch on is answered with 200 in the grant
  // test.
  docker::LAN_REGISTRY_ENABLED.store(false);
  EXPECT_EQ(answer_status(as_peer("/v2/")), 404);
}

}  // namespace
}  // namespace tarn::gateway
