// The model-transfer listener end to end: the real task on a loopback port, curl and raw
// sockets as peers, grants from the test signer.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <functional>
#include <memory>
#include <thread>

#include "cache/pacing.hpp"
#include "gateway/facts.hpp"
#include "gateway/listener.hpp"
#include "gateway/peer_world.hpp"
#include "gateway/raw_socket.hpp"
#include "gateway/transfer_listener.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_http.hpp"

namespace tarn::gateway {
namespace {

using namespace std::chrono_literals;

using tarn::test::eventually;

ModelTransferStatus status_now() {
  return *model_transfer_status().lock();
}

class ListenerWorld {
 public:
  // The status is process-wide: each world begins from its first value and leaves it so,
  // whatever an earlier listener of this process published last.
  ListenerWorld() {
    reset_model_transfer_status_for_testing();
    test::write_node_identity(id_dir(), ca, test::kPeerNode);
  }
  ~ListenerWorld() {
    runtime.block_on(task.abort_and_join());
    reset_model_transfer_status_for_testing();
  }

  std::filesystem::path id_dir() const { return peers.dir().path() / "identity"; }
  void write_token(std::string_view token = test::kPeerToken) {
    test::write_text(id_dir() / "model_transfer_token", "  " + std::string(token) + "\n");
  }
  ModelTransferConfig config() {
    ModelTransferConfig c;
    c.identity_dir = id_dir();
    c.manifest_path = peers.manifest_path();
    c.port = port;
    c.limits = limits;
    c.token_poll = 20ms;
    c.identity_retry = 50ms;
    c.bind_retry = 50ms;
    return c;
  }
  void start() { task = rt::spawn(runtime.executor(), run_model_transfer_listener(config())); }
  // Ready on this world's port.
  bool ready() {
    return eventually([this] {
      const ModelTransferStatus s = status_now();
      return s.state == kStateReady && s.bound_port == port;
    });
  }
  std::string curl(const std::string& path, const std::string& options = "") const {
    return test::curl(port, path, options);
  }
  std::string curl_grant(const std::string& path, const std::string& grant,
                         const std::string& options = "") const {
    return curl(path, "-H 'Authorization: Bearer " + grant + "' " + options);
  }

  test::PeerWorld peers;
  test::TestCa ca;
  std::uint16_t port = test::free_port();
  std::shared_ptr<ListenerLimits> limits =
      std::make_shared<ListenerLimits>(8, std::make_shared<ListenerStats>());
  rt::Runtime runtime{2, 4};
  rt::Task<void> task;
};

const std::string kTenPath = "/files/models/models--org--model/ten.bin";

TEST(ModelTransferListener, WaitsForTheTokenThenListens) {
  ListenerWorld w;
  test::LogCapture log(w.peers.dir());
  w.start();
  // Once the listener has published its own port it runs, and has found no token.
  ASSERT_TRUE(eventually([&] { return status_now().configured_port == w.port; }, 60s));
  const ModelTransferStatus waiting = status_now();
  EXPECT_EQ(waiting.state, kStateWaitingForCredentials);
  EXPECT_EQ(waiting.configured_port, w.port);
  EXPECT_FALSE(waiting.bound_port);
  EXPECT_FALSE(waiting.detail);
  EXPECT_EQ(test::connect_loopback(w.port), -1);

  w.write_token();
  ASSERT_TRUE(w.ready());
  const ModelTransferStatus ready = status_now();
  EXPECT_EQ(ready.bound_port, w.port);
  EXPECT_FALSE(ready.detail);
  EXPECT_EQ(ready.max_connections, model_transfer_limits()->max_connections);
  // The listener publishes its state before it logs the line.
  EXPECT_TRUE(eventually(
      [&] { return log.contains("model transfer listener listening on http://0.0.0.0"); }, 60s));
  EXPECT_TRUE(log.contains(fmt::format(R"("port":{})", w.port)));
}

TEST(ModelTransferListener, ProbeAnswersBareAndHeadIsNotFound) {
  ListenerWorld w;
  w.write_token();
  w.start();
  ASSERT_TRUE(w.ready());
  EXPECT_EQ(w.curl("/__tarn_model_transfer_probe__"), "HTTP/1.1 204 No Content\r\n\r\n");
  const std::string head = w.curl("/__tarn_model_transfer_probe__", "-I");
  EXPECT_EQ(head.rfind("HTTP/1.1 404", 0), 0u) << head;
  EXPECT_EQ(head.find("gateway_error"), std::string::npos) << head;
}

TEST(ModelTransferListener, ServesRangesOnOneKeptAliveConnection) {
  ListenerWorld w;
  w.write_token();
  w.start();
  ASSERT_TRUE(w.ready());
  const std::string grant = test::grant_for({});
  const std::string r = w.curl_grant(kTenPath, grant, "-r 5-100");
  EXPECT_EQ(r.rfind("HTTP/1.1 206", 0), 0u) << r;
  EXPECT_NE(r.find("accept-ranges: bytes\r\ncontent-length: 5\r\ncontent-range: bytes 5-9/10\r\n"),
            std::string::npos)
      << r;
  EXPECT_EQ(r.find("content-type"), std::string::npos) << r;
  EXPECT_TRUE(r.ends_with("\r\n\r\n56789")) << r;

  // Two requests through curl's one connection.
  const std::string url = "http://127.0.0.1:" + std::to_string(w.port) + kTenPath;
  const std::string both = test::capture("curl -s -v --max-time 5 -H 'Authorization: Bearer " +
                                         grant + "' " + url + " " + url + " 2>&1");
  EXPECT_NE(both.find("0123456789"), both.rfind("0123456789")) << both;
  EXPECT_NE(both.find("Re-using existing connection"), std::string::npos) << both;
}

TEST(ModelTransferListener, ABusyPortIsReportedAndRetried) {
  ListenerWorld w;
  test::LogCapture log(w.peers.dir());
  const int taken = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(w.port);
  a.sin_addr.s_addr = htonl(INADDR_ANY);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(taken, 4), 0);
  w.write_token();
  w.start();
  ASSERT_TRUE(eventually([] { return status_now().state == kStateBindFailed; }));
  EXPECT_EQ(status_now().detail, fmt::format("bind 0.0.0.0:{}: Address already in use", w.port));
  EXPECT_FALSE(status_now().bound_port);
  // The listener publishes its state before it logs the line.
  EXPECT_TRUE(eventually(
      [&] { return log.contains("model transfer listener bind failed — retrying in 5s"); }));
  ::close(taken);
  EXPECT_TRUE(w.ready());
}

TEST(ModelTransferListener, AMissingIdentityKeepsItStarting) {
  ListenerWorld w;
  test::LogCapture log(w.peers.dir());
  std::filesystem::remove(w.id_dir() / "identity.json");
  w.write_token();
  w.start();
  ASSERT_TRUE(eventually([] {
    const auto s = status_now();
    return s.state == kStateStarting && s.detail;
  }));
  EXPECT_TRUE(status_now().detail->starts_with("worker identity unavailable: "));
  EXPECT_TRUE(eventually([&] { return log.contains("model transfer identity unavailable"); }));
  test::write_node_identity(w.id_dir(), w.ca, test::kPeerNode);
  EXPECT_TRUE(w.ready());
}

TEST(ModelTransferListener, TheWatcherSwapsTokenAndNodeIdOnTheChangeSignal) {
  ListenerWorld w;
  test::LogCapture log(w.peers.dir());
  w.write_token();
  w.start();
  ASSERT_TRUE(w.ready());
  const auto status = [&](const std::string& grant) {
    const std::string r = w.curl_grant(kTenPath, grant);
    return r.size() > 12 ? std::atoi(r.c_str() + 9) : 0;
  };
  const std::string old_grant = test::grant_for({});
  const std::string new_grant = test::grant_for({}, "transfer-token-2");
  EXPECT_EQ(status(old_grant), 200);
  EXPECT_EQ(status(new_grant), 401);

  w.write_token("transfer-token-2");
  model_transfer_token_changed().notify_one();
  ASSERT_TRUE(eventually([&] { return status(new_grant) == 200; }));
  EXPECT_EQ(status(old_grant), 401);
  // The watcher swaps the token before it logs the line.
  ASSERT_TRUE(eventually([&] { return log.contains("model transfer token rotated"); }));
  EXPECT_EQ(log.count("model transfer token rotated"), 1u);

  // The same text again changes nothing; a new worker id is taken without a token change.
  w.write_token("transfer-token-2");
  test::write_node_identity(w.id_dir(), w.ca, "node-renamed");
  model_transfer_token_changed().notify_one();
  test::GrantFields renamed;
  renamed.source = "node-renamed";
  ASSERT_TRUE(
      eventually([&] { return status(test::grant_for(renamed, "transfer-token-2")) == 200; }));
  // The token is looked at before the identity, so a second rotation would be logged first.
  EXPECT_TRUE(eventually([&] { return log.contains("model transfer source identity reloaded"); }));
  EXPECT_EQ(log.count("model transfer token rotated"), 1u);
  EXPECT_EQ(status_now().state, kStateReady);
}

TEST(ModelTransferListener, AFullListenerClosesNewConnectionsAndCountsThem) {
  ListenerWorld w;
  w.limits = std::make_shared<ListenerLimits>(1, std::make_shared<ListenerStats>());
  w.write_token();
  w.start();
  ASSERT_TRUE(w.ready());
  const int first = test::connect_loopback(w.port);
  ASSERT_GE(first, 0);
  ASSERT_TRUE(eventually([&] { return w.limits->stats->active_connections.load() == 1; }));
  const int second = test::connect_loopback(w.port);
  ASSERT_GE(second, 0);
  char c;
  EXPECT_EQ(::recv(second, &c, 1, 0), 0);  // closed unanswered
  EXPECT_EQ(w.limits->stats->rejected_connections.load(), 1u);
  ::close(second);
  ::close(first);
  EXPECT_TRUE(eventually([&] { return w.limits->stats->active_connections.load() == 0; }));
}

TEST(ModelTransferListener, ARestartLetsGoOfThePortAndKeepsTheStats) {
  ListenerWorld w;
  w.write_token();
  auto listener = std::make_shared<ModelTransferListenerTask>(w.config());
  listener->spawn();
  ASSERT_TRUE(w.ready());
  ASSERT_EQ(w.curl("/__tarn_model_transfer_probe__").rfind("HTTP/1.1 204", 0), 0u);
  const auto stats = w.limits->stats;

  bool port_was_free = false;
  std::function<rt::Awaitable<void>()> between = [&w, &port_was_free]() -> rt::Awaitable<void> {
    const int fd = test::connect_loopback(w.port);
    port_was_free = fd < 0;
    if (fd >= 0) ::close(fd);
    co_return;
  };
  w.runtime.block_on(restart_model_transfer_listener(listener, between));
  EXPECT_TRUE(port_was_free);
  ASSERT_TRUE(eventually([&] { return test::connect_loopback(w.port) >= 0; }));
  EXPECT_EQ(w.curl("/__tarn_model_transfer_probe__").rfind("HTTP/1.1 204", 0), 0u);
  EXPECT_EQ(w.limits->stats, stats);
  w.runtime.block_on(listener->abort_and_join());
}

// A peer on a raw socket, its request and its answer's status as plain HTTP.
class RawPeer : public test::RawSocket {
 public:
  using RawSocket::RawSocket;
  bool get(const std::string& path, const std::string& grant) {
    const std::string r =
        "GET " + path + " HTTP/1.1\r\nHost: peer\r\nAuthorization: Bearer " + grant + "\r\n\r\n";
    return connected() && ::send(fd(), r.data(), r.size(), MSG_NOSIGNAL) == ssize_t(r.size());
  }
  // Whether an answer has begun to arrive, without waiting.
  bool answered() const {
    char c;
    return ::recv(fd(), &c, 1, MSG_PEEK | MSG_DONTWAIT) > 0;
  }
  // The status of the answer once its header has arrived; 0 when the connection ends first.
  int status() {
    std::string in;
    char b[4096];
    while (in.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd(), b, sizeof b, 0);
      if (n <= 0) return 0;
      in.append(b, static_cast<std::size_t>(n));
    }
    return in.starts_with("HTTP/1.1 ") ? std::atoi(in.c_str() + 9) : 0;
  }
};

const std::string kEmptyPath = "/files/models/models--org--model/empty.bin";

// The status another destination gets for an empty file: 429 while the one session allowed
// is held, 200 once it is free (an empty body is never paced, so its own session goes at once).
int other_destination_status(std::uint16_t port) {
  test::GrantFields other;
  other.dest = "node-other";
  RawPeer probe(port);
  if (!probe.get(kEmptyPath, test::grant_for(other))) return 0;
  return probe.status();
}

// A peer paused for inference traffic that leaves frees its session, also when it sent
// another request first: that request waits unread, and is neither a departure nor
// something to look at again and again while the pause lasts.
TEST(ModelTransferListener, APausedPeerThatLeavesFreesItsSession) {
  for (const bool another_request : {false, true}) {
    SCOPED_TRACE(another_request ? "another request sent" : "nothing more sent");
    ListenerWorld w;
    w.peers.manifest().peer_serve.max_sessions = 1;
    w.peers.write_manifest();
    w.write_token();
    w.start();
    ASSERT_TRUE(w.ready());
    // Inference traffic for the whole test: peer transfers pause.
    struct Pressure {
      Pressure() {
        cache::reset_traffic_gate_for_testing();
        cache::begin_relay_request();
      }
      ~Pressure() { cache::reset_traffic_gate_for_testing(); }
    } pressure;
    test::GrantFields first;
    first.dest = "node-a";
    auto paused = std::make_unique<RawPeer>(w.port);
    ASSERT_TRUE(paused->get(kTenPath, test::grant_for(first)));
    // The paused peer holds the one session (sent again should a probe have taken it first).
    ASSERT_TRUE(eventually([&] {
      if (paused->answered()) {
        paused = std::make_unique<RawPeer>(w.port);
        paused->get(kTenPath, test::grant_for(first));
        return false;
      }
      return other_destination_status(w.port) == 429;
    }));
    if (another_request) {
      const std::uint64_t before = client_watch_rounds();
      ASSERT_TRUE(paused->get(kTenPath, test::grant_for(first)));
      ASSERT_TRUE(eventually([&] { return client_watch_rounds() - before >= 2; }));
      const std::uint64_t looked = client_watch_rounds();
      std::this_thread::sleep_for(2s);
      // A look a second at most, where a watch that span took tens of thousands.
      EXPECT_LE(client_watch_rounds() - looked, 12u);
      EXPECT_EQ(other_destination_status(w.port), 429);
    }
    paused->reset();
    // The pressure stays: only the peer's departure can free its session.
    EXPECT_TRUE(eventually([&] { return other_destination_status(w.port) == 200; }));
  }
}

TEST(ModelTransferListener, APeerThatStopsReadingIsDroppedAtTheSendDeadline) {
  ListenerWorld w;
  w.limits->send_timeout = 300ms;
  w.peers.manifest().peer_serve.max_sessions = 1;
  w.peers.write_manifest();
  const auto big = w.peers.repo_dir() / "blobs" / "big";
  { std::ofstream f(big, std::ios::binary); }
  std::filesystem::resize_file(big, 64 << 20);
  std::filesystem::create_symlink("../../blobs/big", w.peers.snapshot_dir() / "big.bin");
  cache::reset_traffic_gate_for_testing();
  w.write_token();
  w.start();
  ASSERT_TRUE(w.ready());
  test::GrantFields first;
  first.dest = "node-a";
  RawPeer stalled(w.port, true);
  ASSERT_TRUE(stalled.get("/files/models/models--org--model/big.bin", test::grant_for(first)));
  // It reads nothing from here on.
  ASSERT_TRUE(eventually([&] { return stalled.answered(); }));
  ASSERT_TRUE(eventually([&] { return w.limits->stats->active_connections.load() == 0; }));
  EXPECT_TRUE(eventually([&] { return other_destination_status(w.port) == 200; }));
  EXPECT_TRUE(stalled.closed_by_server());
}

// A connection stays on the listener's runtime while another runtime is the newest of the
// process, and is still served once that one has ended.
TEST(ModelTransferListener, ItsConnectionsStayOnItsOwnRuntime) {
  ListenerWorld w;
  w.write_token();
  w.start();
  ASSERT_TRUE(w.ready());
  const std::string probe = "/__tarn_model_transfer_probe__";
  std::unique_ptr<RawPeer> peer;
  {
    const rt::Runtime newer(1, 1);
    peer = std::make_unique<RawPeer>(w.port);
    ASSERT_TRUE(peer->get(probe, test::grant_for({})));
    ASSERT_EQ(peer->status(), 204);
  }
  ASSERT_TRUE(peer->get(probe, test::grant_for({})));
  EXPECT_EQ(peer->status(), 204);
}

TEST(ModelTransferSettings, PortAndConnectionLimitFromTheEnvironment) {
  struct Case {
    std::optional<std::string> value;
    std::uint16_t port;
  };
  for (const Case& c : std::initializer_list<Case>{
           {std::nullopt, 8301}, {"0", 8301}, {"70000", 8301}, {"word", 8301}, {"9000", 9000}}) {
    test::ScopedEnv env("TARN_MODEL_TRANSFER_PORT", c.value);
    EXPECT_EQ(model_transfer_port(), c.port) << c.value.value_or("(unset)");
  }
  struct Limit {
    std::optional<std::string> value;
    std::uint64_t limit;
    bool warns;
  };
  test::TempDir dir;
  for (const Limit& c : std::initializer_list<Limit>{
           {std::nullopt, 64, false}, {"0", 64, true}, {"1025", 64, true}, {"1024", 1024, false}}) {
    test::LogCapture log(dir);
    test::ScopedEnv env("TARN_MODEL_TRANSFER_MAX_CONNS", c.value);
    EXPECT_EQ(parse_connection_limit("TARN_MODEL_TRANSFER_MAX_CONNS", 64, 1024), c.limit);
    EXPECT_EQ(log.contains("invalid listener connection limit; using default"), c.warns);
  }
  test::ScopedEnv env("TARN_MODEL_TRANSFER_MAX_CONNS", "1025");
  EXPECT_EQ(model_transfer_limits()->max_connections, 64u);
  EXPECT_EQ(status_now().max_connections, 64u);
}

}  // namespace
}  // namespace tarn::gateway
