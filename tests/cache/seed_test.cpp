// Seeding the shared origin: an NFS origin on ganesha (publish, already present, a staging
// directory without identity, a repository in the way, a revision already in place) and a
// path origin; the payload's cases.
#include "cache/seed.hpp"

#include <gtest/gtest.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <mutex>
#include <thread>

#include "cache/hub_fixture.hpp"
#include "manifest/store.hpp"
#include "support/log_capture.hpp"
#include "support/nfs/nfs_peer.hpp"
#include "support/runtime_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarn::cache {
namespace {

namespace hf = hub_fixture;

struct SeedWorld {
  test::TempDir tmp;
  test::ScopedEnv cache{"TARN_CACHE_HOST_PATH", (tmp / "cache").string()};
  test::ScopedEnv manifest_env{"TARN_MANIFEST_PATH", (tmp / "manifest.json").string()};
  boost::asio::io_context io;
  link::CommandContext ctx;
  int phases = 0;
  int refreshes = 0;
  std::vector<std::string> verified;

  explicit SeedWorld(std::optional<manifest::SharedOrigin> origin, std::uint32_t mibps = 0) {
    ctx.worker_id = "node-9";
    ctx.manifest_path = tmp / "manifest.json";
    ctx.events = link::EventSender::make_queue(io.get_executor(), 64);
    manifest::Manifest m;
    m.data_root = "/data";
    m.shared_origin = std::move(origin);
    m.peer_serve.aggregate_mibps = mibps;
    auto written = manifest::write_manifest(m, ctx.manifest_path);
    if (!written) throw std::runtime_error("manifest not written");
  }
  fs::path local_hub() const { return tmp / "cache" / "hub"; }
  SeedHooks hooks() {
    SeedHooks h;
    h.verify_weights = [this](std::string id, WeightsManifest, std::optional<std::string>,
                              fs::path) -> rt::Awaitable<std::expected<void, std::string>> {
      verified.push_back(id);
      co_return std::expected<void, std::string>{};
    };
    h.send_phase_activity = [this](const std::string&) { ++phases; };
    h.refresh_inventory = [this](CacheRoots) -> rt::Awaitable<void> {
      ++refreshes;
      co_return;
    };
    return h;
  }
  link::HandlerResult seed(const std::string& payload) {
    return test::run(
        seed_model_to_origin(ctx, link::RawPayload(*json::parse(payload), payload), hooks()));
  }
  // The activity events queued so far.
  std::vector<json::Value> activities() {
    std::vector<json::Value> out;
    for (bool got = true; got;) {
      got = false;
      ctx.events.queue()->try_receive([&](boost::system::error_code, link::WsMessage m) {
        got = true;
        if (m.type == "worker:activity") out.push_back(std::move(m.payload));
      });
    }
    return out;
  }
};

const hf::Files kFiles = {{"config.json", "{}"}, {"w/model.safetensors", "weights"}};

class SeedOnGanesha : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!peer().running()) GTEST_SKIP() << "no NFS server (ganesha) here";
    sub_ = peer().make_subdir(::testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  static test::NfsPeer& peer() { return test::NfsPeer::shared(); }
  fs::path origin_dir() const { return peer().export_dir() / sub_; }
  manifest::SharedOrigin origin() const { return manifest::SharedOrigin{peer().origin(sub_)}; }
  std::string sub_;
};

TEST_F(SeedOnGanesha, PublishesOnceThenFindsItPresent) {
  SeedWorld w(origin());
  const std::string rev = hf::revision_of(5);
  hf::make_repo(w.local_hub(), "a/b", rev, kFiles);
  auto r = w.seed(R"({"hfRepo":" a/b "})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(json::write(*r), R"({"seeded":true,"hfRepo":"a/b","revision":")" + rev +
                                 R"(","originPath":"nfs://127.0.0.1/export/)" + sub_ + R"("})");
  const fs::path repo = origin_dir() / "hub" / "models--a--b";
  EXPECT_EQ(test::read_text(repo / "refs" / "main"), rev + "\n");
  EXPECT_EQ(test::read_text(repo / "blobs" / "1"), "weights");
  EXPECT_EQ(fs::read_symlink(repo / "snapshots" / rev / "w" / "model.safetensors"),
            "../../../blobs/1");
  auto record = json::parse(test::read_text(origin_dir() / "hub" / "models--a--b.tarn.lock"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->at("source"), json::Value("seed"));
  EXPECT_EQ(record->at("node_id"), json::Value("node-9"));
  EXPECT_FALSE(fs::exists(origin_dir() / "hub" / ("models--a--b.staging-tmp-" + rev)));
  EXPECT_FALSE(fs::exists(origin_dir() / ".tarn-write-probe"));
  EXPECT_EQ(w.phases, 1);
  EXPECT_EQ(w.refreshes, 1);
  auto activities = w.activities();
  ASSERT_EQ(activities.size(), 1u);  // one clear
  EXPECT_TRUE(activities[0].at("activity").is_null());

  auto again = w.seed(R"({"hfRepo":"a/b"})");
  ASSERT_TRUE(again) << again.error().to_string();
  EXPECT_EQ(json::write(*again),
            R"({"seeded":false,"reason":"already present in the shared origin","hfRepo":"a/b"})");
  EXPECT_EQ(w.phases, 1);
}

TEST_F(SeedOnGanesha, AnotherCompleteRevisionCountsAsPresent) {
  SeedWorld w(origin());
  hf::make_repo(w.local_hub(), "a/b", hf::revision_of(1), kFiles);
  hf::make_repo(origin_dir() / "hub", "a/b", hf::revision_of(2), kFiles);
  auto r = w.seed(R"({"hfRepo":"a/b"})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->at("seeded"), json::Value(false));
}

TEST_F(SeedOnGanesha, AStagingDirectoryWithoutIdentityIsDiscarded) {
  SeedWorld w(origin());
  const std::string rev = hf::revision_of(3);
  hf::make_repo(w.local_hub(), "a/b", rev, kFiles);
  const fs::path staging = origin_dir() / "hub" / ("models--a--b.staging-tmp-" + rev);
  test::write_text(staging / "left-over", "junk");
  auto r = w.seed(R"({"hfRepo":"a/b"})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(fs::exists(origin_dir() / "hub" / "models--a--b" / "left-over"));
  EXPECT_TRUE(fs::exists(origin_dir() / "hub" / "models--a--b" / "blobs" / "0"));
}

TEST_F(SeedOnGanesha, ARepositoryWithoutRevisionInTheWayFailsEveryRun) {
  SeedWorld w(origin());
  hf::make_repo(w.local_hub(), "a/b", hf::revision_of(4), kFiles);
  test::write_text(origin_dir() / "hub" / "models--a--b" / "stray", "x");
  auto r = w.seed(R"({"hfRepo":"a/b"})");
  ASSERT_FALSE(r);
  EXPECT_TRUE(
      r.error().to_string().starts_with("nfs origin: seed failed after 3 attempts: "
                                        "nfs origin rename "))
      << r.error().to_string();
  EXPECT_EQ(w.activities().size(), 1u);  // the clear, once
}

TEST_F(SeedOnGanesha, ARevisionAlreadyInPlaceEndsTheRunWithoutWriting) {
  SeedWorld w(origin());
  const std::string rev = hf::revision_of(6);
  const fs::path local = hf::make_repo(w.local_hub(), "a/b", rev, kFiles);
  hf::make_repo(origin_dir() / "hub", "a/b", rev, kFiles);
  auto r = test::run(seed_nfs_attempt(peer().origin(sub_), local, "a/b", "{}", nullptr));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_FALSE(fs::exists(origin_dir() / "hub" / "models--a--b.tarn.lock"));
}

// Forwards a loopback port to another; the first connection whose client has sent more than
// `cut_after` bytes is closed on both sides, once.
class CuttingProxy {
 public:
  CuttingProxy(std::uint16_t target, std::uint64_t cut_after)
      : target_(target), cut_after_(cut_after) {
    listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a = loopback(0);
    ::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(listen_, 16);
    socklen_t len = sizeof a;
    ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    acceptor_ = std::thread([this] { accept_loop(); });
  }
  ~CuttingProxy() {
    stop_ = true;
    ::shutdown(listen_, SHUT_RDWR);
    ::close(listen_);
    acceptor_.join();
    {
      std::lock_guard l(m_);
      for (int fd : fds_) ::shutdown(fd, SHUT_RDWR);
    }
    for (auto& t : pumps_) t.join();
    for (int fd : fds_) ::close(fd);
  }
  std::uint16_t port() const { return port_; }
  std::uint64_t client_bytes() const { return client_bytes_; }
  bool cut() const { return cut_; }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return a;
  }
  void pump(int from, int to, bool upstream) {
    std::vector<char> buf(1 << 16);
    std::uint64_t sent = 0;
    for (;;) {
      ssize_t n = ::read(from, buf.data(), buf.size());
      if (n <= 0) break;
      if (upstream) {
        sent += static_cast<std::uint64_t>(n);
        client_bytes_ += static_cast<std::uint64_t>(n);
        if (sent > cut_after_ && !cut_.exchange(true)) {
          ::shutdown(from, SHUT_RDWR);
          ::shutdown(to, SHUT_RDWR);
          return;
        }
      }
      for (ssize_t done = 0; done < n;) {
        ssize_t w = ::send(to, buf.data() + done, static_cast<std::size_t>(n - done), MSG_NOSIGNAL);
        if (w <= 0) return;
        done += w;
      }
    }
    ::shutdown(to, SHUT_WR);
  }
  void accept_loop() {
    while (!stop_) {
      int client = ::accept(listen_, nullptr, nullptr);
      if (client < 0) continue;
      int server = ::socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a = loopback(target_);
      if (::connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
        ::close(client);
        ::close(server);
        continue;
      }
      std::lock_guard l(m_);
      fds_.push_back(client);
      fds_.push_back(server);
      pumps_.emplace_back([this, client, server] { pump(client, server, true); });
      pumps_.emplace_back([this, client, server] { pump(server, client, false); });
    }
  }
  std::uint16_t target_;
  std::uint64_t cut_after_;
  std::uint16_t port_ = 0;
  int listen_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<bool> cut_{false};
  std::atomic<std::uint64_t> client_bytes_{0};
  std::thread acceptor_;
  std::mutex m_;
  std::vector<int> fds_;
  std::vector<std::thread> pumps_;
};

TEST_F(SeedOnGanesha, AnUploadCutShortIsResumedByTheNextAttempt) {
  constexpr std::size_t kBlob = 8u << 20;
  CuttingProxy proxy(peer().state().nfs_port, 3u << 20);
  manifest::SharedOrigin::Nfs nfs = peer().origin(sub_);
  nfs.nfs_port = proxy.port();
  SeedWorld w(manifest::SharedOrigin{nfs}, 1000);
  std::string blob(kBlob, '\0');
  for (std::size_t i = 0; i < blob.size(); ++i) blob[i] = static_cast<char>(i * 131 + 7);
  const std::string rev = hf::revision_of(9);
  hf::make_repo(w.local_hub(), "a/b", rev, {{"model.bin", blob}});
  test::TempDir logs;
  test::LogCapture capture(logs);
  auto r = w.seed(R"({"hfRepo":"a/b"})");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_TRUE(proxy.cut());
  EXPECT_EQ(capture.count("nfs origin: seed interrupted; resuming from the remote staging dir"),
            1u);
  EXPECT_TRUE(capture.contains(R"("attempt":2)"));
  EXPECT_EQ(test::read_text(origin_dir() / "hub" / "models--a--b" / "blobs" / "0"), blob);
  // The second attempt continued the partial file instead of sending it again.
  EXPECT_LT(proxy.client_bytes(), kBlob + (4u << 20));
}

TEST(SeedToPath, PublishesThroughItsStagingSibling) {
  test::TempDir origin;
  SeedWorld w(manifest::SharedOrigin{manifest::SharedOrigin::Path{origin.path().string()}});
  const std::string rev = hf::revision_of(7);
  hf::make_repo(w.local_hub(), "a/b", rev, kFiles);
  auto r = w.seed(R"(["a/b",")" + rev + R"("])");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(r->at("originPath"), json::Value(origin.path().string()));
  EXPECT_EQ(test::read_text(origin / "hub" / "models--a--b" / "blobs" / "1"), "weights");
  EXPECT_TRUE(fs::exists(origin / "hub" / "models--a--b.tarn.lock"));
  EXPECT_FALSE(fs::exists(origin / "hub" / ("models--a--b.staging-tmp-" + rev)));
}

TEST(SeedPayload, RefusalsAndTheManifestPath) {
  test::TempDir origin;
  SeedWorld w(manifest::SharedOrigin{manifest::SharedOrigin::Path{origin.path().string()}});
  hf::make_repo(w.local_hub(), "a/b", hf::revision_of(8), kFiles);
  struct Case {
    std::string payload;
    std::string error;
  };
  const std::vector<Case> cases = {
      {R"({"hfRepo":"   "})", "bad payload: hfRepo is required"},
      {R"({"hfRepo":"a/b","hfRepo":"a/b"})", "bad payload: duplicate field `hfRepo`"},
      {R"({"revision":"x"})", "bad payload: missing field `hfRepo`"},
      {R"({"hfRepo":"a/b","revision":"abc"})",
       "Refusing to publish \"a/b\": this node holds revision " + hf::revision_of(8) +
           " but abc was requested."},
      {R"({"hfRepo":"c/d"})", "This node does not hold a complete copy of \"c/d\"."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    auto r = w.seed(c.payload);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // With a manifest the revision is not compared: the verification decides.
  const std::string manifest =
      R"({"version":1,"files":[],"total_size":0,"root_sha256":")" + std::string(64, '0') + R"("})";
  auto r = w.seed(R"({"hfRepo":"a/b","revision":"abc","manifest":)" + manifest + "}");
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(w.verified, std::vector<std::string>{"a/b"});
}

TEST(SeedPayload, ThePaceFollowsThePeerServingRate) {
  for (std::uint32_t mibps : {0u, 1u, 40u}) {
    SeedWorld w(std::nullopt, mibps);
    EXPECT_EQ(seed_upload_rate(w.ctx.manifest_path), std::max(mibps, 1u) * 1048576ull) << mibps;
  }
  test::TempDir none;
  EXPECT_EQ(seed_upload_rate(none / "no-manifest.json"), 1048576u);
}

TEST(SeedPayload, NoOriginAndAnUnreachableOne) {
  SeedWorld none(std::nullopt);
  auto r = none.seed(R"({"hfRepo":"a/b"})");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().to_string().starts_with(
      "This node has no shared cache origin distinct from its own cache, so \"a/b\""));
  manifest::SharedOrigin::Nfs nfs;
  nfs.host = "127.0.0.1";
  nfs.export_path = "/export";
  nfs.nfs_port = 1;
  nfs.mount_port = 1;
  SeedWorld far(manifest::SharedOrigin{nfs});
  r = far.seed(R"({"hfRepo":"a/b"})");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(),
            "The shared cache origin \"nfs://127.0.0.1/export\" is not writable by this node.");
}

}  // namespace
}  // namespace tarn::cache
