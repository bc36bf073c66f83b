// The gateway end to end: OpenSSL-made certificates, the real listener, curl as the client
// and a loopback engine behind it.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>
#include <utility>

#include "cache/pacing.hpp"
#include "core/pipe_signal_block.hpp"
#include "engine/routes.hpp"
#include "gateway/engine_stand_in.hpp"
#include "gateway/facts.hpp"
#include "gateway/gateway.hpp"
#include "gateway/raw_socket.hpp"
#include "gateway/streams.hpp"
#include "identity/identity.hpp"
#include "identity/pem.hpp"
#include "support/controller/test_pki.hpp"
#include "support/eventually.hpp"
#include "support/log_capture.hpp"
#include "support/loopback_http.hpp"
#include "support/pending_hold.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarn::gateway {
namespace {

constexpr std::string_view kToken = "data-token-1";
constexpr std::string_view kMetrics = "metrics-token-1";

using tarn::test::eventually;

class GatewayWorld {
 public:
  GatewayWorld() {
    std::filesystem::create_directories(id_dir());
    identity::IdentityMeta meta{"node-self", "org",
                                "worker",    "2030-01-01T00:00:00Z",
                                ca.pin(),    "wss://127.0.0.1:1/ws/worker"};
    const test::IssuedCert own = ca.issue_client("node-self");
    test::write_text(id_dir() / "identity.json", identity::write_identity_meta(meta));
    test::write_text(id_dir() / "cert.pem", own.cert_pem);
    test::write_text(id_dir() / "key.pem", own.key_pem);
    test::write_text(id_dir() / "ca.pem", ca.cert_pem());
    gateway_bound_port().store(0);
    gateway_streams().reset_for_testing();
    cache::reset_traffic_gate_for_testing();
  }
  ~GatewayWorld() {
    // Joined, so that nothing of this runtime stays parked on the process-wide wake-ups.
    runtime.block_on(task.abort_and_join());
    engine::engine_route_table().release_workload_claims("engine-w");
  }
  std::filesystem::path id_dir() const { return dir.path() / "identity"; }

  void write_credentials(std::string_view token = kToken) {
    const test::IssuedCert leaf = ca.issue_server();
    test::write_text(id_dir() / "data_gateway_key.pem", leaf.key_pem);
    test::write_text(id_dir() / "data_gateway_cert.pem", leaf.cert_pem);
    test::write_text(id_dir() / "data_token", std::string(token) + "\n");
    test::write_text(id_dir() / "metrics_scrape_token", std::string(kMetrics));
  }

  void start(std::shared_ptr<ListenerLimits> limits = nullptr) {
    DataGatewayConfig c;
    c.identity_dir = id_dir();
    c.port = port;
    c.limits = std::move(limits);
    c.credential_poll = std::chrono::milliseconds(20);
    c.restart_delay = std::chrono::milliseconds(100);
    task = rt::spawn(runtime.executor(), run_data_gateway(c));
  }
  // Routes the engine's port, writes the credentials, starts, and waits for the bind.
  bool serve(std::uint16_t engine_port, std::shared_ptr<ListenerLimits> limits = nullptr) {
    engine::engine_route_table().record(engine_port, "engine-w", "127.0.0.1");
    write_credentials();
    start(std::move(limits));
    return bound();
  }
  bool serve(const test::EngineStandIn& engine) { return serve(engine.port()); }
  bool bound() {
    return eventually([] { return gateway_bound_port().load() != 0; });
  }

  std::string url(const std::string& path) const {
    return "https://127.0.0.1:" + std::to_string(port) + path;
  }
  // curl's whole answer (status line and headers included).
  std::string curl(const std::string& path, const std::string& options = "") const {
    write_ca();
    return test::capture("curl -sS -i --max-time 120 --cacert " + (dir.path() / "ca.pem").string() +
                         " " + options + " '" + url(path) + "' 2>&1");
  }
  std::string curl_token(const std::string& path, std::string_view token,
                         const std::string& options = "") const {
    return curl(path, "-H 'Authorization: Bearer " + std::string(token) + "' " + options);
  }
  void write_ca() const { test::write_text(dir.path() / "ca.pem", ca.cert_pem()); }

  test::TempDir dir;
  test::TestCa ca;
  std::uint16_t port = test::free_port();
  rt::Runtime runtime{2, 4};
  rt::Task<void> task;
};

int status_of(const std::string& response) {
  // The last status line (a 100 Continue may come first).
  const auto at = response.rfind("HTTP/1.1 ");
  if (at == std::string::npos) return 0;
  return std::atoi(response.c_str() + at + 9);
}

TEST(DataGateway, WaitsSilentlyForCredentialsThenListens) {
  GatewayWorld w;
  test::LogCapture log(w.dir);
  test::write_text(w.id_dir() / "data_gateway_key.pem", "  \n");
  w.start();
  std::this_thread::sleep_for(std::chrono::milliseconds(200));  // several 20 ms polls
  EXPECT_EQ(gateway_bound_port().load(), 0);
  EXPECT_EQ(log.count("data gateway"), 0u);
  w.write_credentials();
  ASSERT_TRUE(w.bound());
  EXPECT_EQ(gateway_bound_port().load(), w.port);
  EXPECT_TRUE(
      eventually([&] { return log.contains("data gateway listening on https://0.0.0.0"); }));
  EXPECT_TRUE(log.contains(fmt::format(R"("port":{})", w.port)));
}

TEST(DataGateway, DisabledSwitchEndsTheTask) {
  GatewayWorld w;
  test::LogCapture log(w.dir);
  test::ScopedEnv off("TARN_DATA_GATEWAY", "Off");
  w.write_credentials();
  w.start();
  EXPECT_TRUE(eventually([&] { return w.task.is_finished(); }));
  EXPECT_TRUE(log.contains("data gateway disabled (TARN_DATA_GATEWAY=off)"));
  EXPECT_EQ(gateway_bound_port().load(), 0);
}

TEST(DataGateway, RelaysWithTheDataTokenQueryIntactAndStreamsChunksAsTheyCome) {
  GatewayWorld w;
  test::EngineStandIn engine;
  ASSERT_TRUE(w.serve(engine));
  const std::string p = std::to_string(engine.port());

  const std::string r = w.curl_token("/engine/" + p + "/v1/models?x=1", kToken);
  EXPECT_EQ(status_of(r), 200) << r;
  EXPECT_NE(r.find(R"({"target":"/v1/models?x=1"})"), std::string::npos) << r;
  EXPECT_NE(r.find("X-Engine: yes"), std::string::npos) << r;
  ASSERT_EQ(engine.heads().size(), 1u);
  EXPECT_EQ(engine.heads()[0].find("uthorization"), std::string::npos);

  // Each chunk reaches the client before the engine sends the next.
  w.write_ca();
  FILE* out = ::popen(("curl -s -N --max-time 120 --cacert " + (w.dir.path() / "ca.pem").string() +
                       " -H 'Authorization: Bearer " + std::string(kToken) + "' '" +
                       w.url("/engine/" + p + "/stream") + "'")
                          .c_str(),
                      "r");
  ASSERT_NE(out, nullptr);
  char line[128];
  for (int i = 0; i < test::EngineStandIn::kStreamChunks; ++i) {
    ASSERT_NE(std::fgets(line, sizeof line, out), nullptr) << i;
    EXPECT_EQ(std::string(line), "piece-" + std::to_string(i) + "\n");
    engine.release_chunk();
  }
  EXPECT_EQ(std::fgets(line, sizeof line, out), nullptr);
  ::pclose(out);
  EXPECT_TRUE(eventually([] { return active_gateway_streams() == 0; }));
  EXPECT_EQ(cache::traffic_gate_fields().relay_requests, 0u);
}

TEST(DataGateway, TokensRoutesAndTheBodyCapOverTls) {
  GatewayWorld w;
  test::EngineStandIn engine;
  ASSERT_TRUE(w.serve(engine));
  const std::string p = "/engine/" + std::to_string(engine.port());

  EXPECT_EQ(status_of(w.curl_token(p + "/metrics", kMetrics)), 200);
  EXPECT_EQ(status_of(w.curl_token(p + "/metrics", kMetrics, "-X POST")), 401);
  EXPECT_EQ(status_of(w.curl_token(p + "/v1/models", kMetrics)), 401);
  EXPECT_EQ(status_of(w.curl("/files/x")), 404);
  EXPECT_EQ(status_of(w.curl("/v2/")), 404);
  EXPECT_EQ(status_of(w.curl(p + "/v1/models")), 401);

  const auto big = w.dir.path() / "big";
  { std::ofstream f(big, std::ios::binary); }
  std::filesystem::resize_file(big, kRelayBodyCap + 1);
  const std::string refused =
      w.curl_token(p + "/v1/chat", kToken, "--data-binary @" + big.string());
  EXPECT_EQ(status_of(refused), 413) << refused;
  EXPECT_NE(refused.find("payload_too_large"), std::string::npos);
  EXPECT_EQ(cache::traffic_gate_fields().relay_requests, 0u);
  EXPECT_EQ(active_gateway_streams(), 0);
  EXPECT_EQ(engine.heads().size(), 1u);  // only the metrics request got through

  std::filesystem::resize_file(big, kRelayBodyCap);
  EXPECT_EQ(status_of(w.curl_token(p + "/v1/chat", kToken, "--data-binary @" + big.string())), 200);
  ASSERT_EQ(engine.bodies().size(), 2u);
  EXPECT_EQ(engine.bodies()[1].size(), kRelayBodyCap);
}

// A HEAD answer says what a GET would carry and carries nothing: body bytes after it would
// be read as the start of the next answer on the kept-alive connection (curl reports them as
// "excess" and drops them; a stricter client would not).
TEST(DataGateway, AHeadAnswerCarriesNoBodySoTheConnectionServesTheNext) {
  GatewayWorld w;
  test::EngineStandIn engine;
  ASSERT_TRUE(w.serve(engine));
  w.write_ca();
  const std::string curl =
      "curl -v -sS --max-time 120 --cacert " + (w.dir.path() / "ca.pem").string();
  const std::string both = test::capture(curl + " -I '" + w.url("/files/x") + "' --next " + curl +
                                         " '" + w.url("/files/y") + "' 2>&1");
  EXPECT_NE(both.find("Re-using existing connection"), std::string::npos) << both;
  EXPECT_EQ(both.find("Excess found"), std::string::npos) << both;
  EXPECT_NE(both.find("not_found"), std::string::npos) << both;
  // The HEAD answer's length is that of the body a GET gets.
  EXPECT_NE(both.find("Content-Length: 86"), std::string::npos) << both;
}

TEST(DataGateway, RotatedTokenServesTheNextRequestAndABadLeafKeepsTheOldKey) {
  GatewayWorld w;
  test::LogCapture log(w.dir);
  test::EngineStandIn engine;
  ASSERT_TRUE(w.serve(engine));
  const std::string p = "/engine/" + std::to_string(engine.port()) + "/v1/models";
  EXPECT_EQ(status_of(w.curl_token(p, kToken)), 200);

  test::write_text(w.id_dir() / "data_token", "rotated-token");
  credentials_changed().notify_one();
  EXPECT_TRUE(eventually([&] { return log.contains("data gateway: data token rotated"); }));
  EXPECT_EQ(status_of(w.curl_token(p, "rotated-token")), 200);
  EXPECT_EQ(status_of(w.curl_token(p, kToken)), 401);

  test::write_text(w.id_dir() / "data_gateway_cert.pem", "not a certificate");
  credentials_changed().notify_one();
  EXPECT_TRUE(eventually([&] { return log.contains("data gateway: leaf reload failed"); }));
  EXPECT_TRUE(log.contains("no server cert in PEM"));
  EXPECT_EQ(status_of(w.curl_token(p, "rotated-token")), 200);
  EXPECT_EQ(log.count("rotated-token"), 0u);  // tokens never reach the log
}

TEST(DataGateway, ClientCertificatesMustComeFromTheWorkerCa) {
  GatewayWorld w;
  test::EngineStandIn engine;
  ASSERT_TRUE(w.serve(engine));
  const std::string p = "/engine/" + std::to_string(engine.port()) + "/v1/models";
  const test::IssuedCert peer =
      w.ca.issue_client_with_alt_names("peer", {"URI:tarn://worker/node-b"});
  test::TestCa stranger_ca("stranger");
  const test::IssuedCert stranger = stranger_ca.issue_client("stranger");
  test::write_text(w.dir.path() / "peer.pem", peer.cert_pem);
  test::write_text(w.dir.path() / "peer.key", peer.key_pem);
  test::write_text(w.dir.path() / "stranger.pem", stranger.cert_pem);
  test::write_text(w.dir.path() / "stranger.key", stranger.key_pem);
  const auto with = [&](std::string_view name) {
    return "--cert " + (w.dir.path() / (std::string(name) + ".pem")).string() + " --key " +
           (w.dir.path() / (std::string(name) + ".key")).string();
  };
  EXPECT_EQ(status_of(w.curl_token(p, kToken, with("peer"))), 200);
  EXPECT_EQ(status_of(w.curl_token(p, kToken, with("stranger"))), 0);
  EXPECT_EQ(status_of(w.curl_token(p, kToken)), 200);
}

int raw_connect(std::uint16_t port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A client that completes TLS and then says nothing; what its read gets when the server
// closes.
int silent_tls_client(std::uint16_t port) {
  const int fd = raw_connect(port);
  if (fd < 0) return -1;
  // The server may drop the connection while the handshake still writes (its limit is short
  // and a loaded machine slow): the write must fail, not raise SIGPIPE in the test process.
  const core::PipeSignalBlock blocked;
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  const int ok = SSL_connect(ssl);
  char b;
  const int n = ok == 1 ? SSL_read(ssl, &b, 1) : -2;
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  blocked.discard_pending();
  return n;
}

// Whether the server closed the connection (a read sees the end or a reset, not a time-out).
bool closed_by_server(int fd) {
  char b;
  const ssize_t n = ::recv(fd, &b, 1, 0);
  return n == 0 || (n < 0 && errno == ECONNRESET);
}

TEST(DataGateway, SilentClientsAreDroppedAtTheHandshakeAndHeaderLimits) {
  GatewayWorld w;
  auto limits = std::make_shared<ListenerLimits>(8, std::make_shared<ListenerStats>());
  limits->handshake_timeout = std::chrono::milliseconds(300);
  limits->header_timeout = std::chrono::milliseconds(600);
  w.write_credentials();
  w.start(limits);
  ASSERT_TRUE(w.bound());
  const int tcp = raw_connect(w.port);
  ASSERT_GE(tcp, 0);
  EXPECT_TRUE(closed_by_server(tcp));
  ::close(tcp);
  EXPECT_LE(silent_tls_client(w.port), 0);
  EXPECT_TRUE(eventually([&] { return limits->stats->active_connections.load() == 0; }));
}

TEST(DataGateway, FullListenerClosesNewConnectionsAndWarnsAtPowersOfTwo) {
  GatewayWorld w;
  test::LogCapture log(w.dir);
  auto limits = std::make_shared<ListenerLimits>(2, std::make_shared<ListenerStats>());
  w.write_credentials();
  w.start(limits);
  ASSERT_TRUE(w.bound());
  std::vector<int> held;
  for (int i = 0; i < 2; ++i) held.push_back(raw_connect(w.port));
  ASSERT_TRUE(eventually([&] { return limits->stats->active_connections.load() == 2; }));
  for (int i = 0; i < 8; ++i) {
    const int fd = raw_connect(w.port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(closed_by_server(fd)) << i;
    ::close(fd);
  }
  EXPECT_TRUE(eventually([&] { return limits->stats->rejected_connections.load() == 8; }));
  EXPECT_EQ(log.count("listener saturated; connection rejected"), 4u);
  for (int n : {1, 2, 4, 8}) {
    EXPECT_TRUE(log.contains(fmt::format(R"("rejected_connections":{},)", n))) << n;
  }
  for (int fd : held) ::close(fd);
}

// An engine that answers nothing, or only its header and a first piece, and then stays
// silent until its connection is closed; or one that sends without end while its client
// takes it. It notes each request and each connection the gateway closes.
class SilentEngine {
 public:
  SilentEngine() {
    fd_ = test::listen_tcp(port_);
    thread_ = std::thread([this] { accept_loop(); });
  }
  ~SilentEngine() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    {
      std::lock_guard l(m_);
      for (int c : connections_) ::shutdown(c, SHUT_RDWR);
    }
    for (auto& t : clients_) t.join();
  }
  std::uint16_t port() const { return port_; }
  int requests() const { return requests_.load(); }
  int closed() const { return closed_.load(); }

 private:
  void accept_loop() {
    for (;;) {
      const int c = ::accept(fd_, nullptr, nullptr);
      if (c < 0) return;
      if (stop_) {
        ::close(c);
        return;
      }
      {
        std::lock_guard l(m_);
        connections_.push_back(c);
      }
      clients_.emplace_back([this, c] { serve(c); });
    }
  }
  void serve(int c) {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      head.append(buf, static_cast<std::size_t>(n));
    }
    ++requests_;
    const std::string target =
        head.substr(head.find(' ') + 1, head.find(" HTTP/") - head.find(' ') - 1);
    const std::string start =
        "HTTP/1.1 200 OK\r\nContent-Type: text/plain\r\nTransfer-Encoding: chunked\r\n\r\n"
        "6\r\npiece\n\r\n";
    if (target == "/piece-then-silence") {
      (void)::send(c, start.data(), start.size(), MSG_NOSIGNAL);
    } else if (target == "/flood") {
      (void)::send(c, start.data(), start.size(), MSG_NOSIGNAL);
      const std::string chunk = "4000\r\n" + std::string(0x4000, 'f') + "\r\n";
      while (!stop_ && ::send(c, chunk.data(), chunk.size(), MSG_NOSIGNAL) > 0) {
      }
    }
    // Silent until the gateway closes its side.
    while (!stop_ && ::recv(c, buf, sizeof buf, 0) > 0) {
    }
    ++closed_;
    std::lock_guard l(m_);
    std::erase(connections_, c);
    ::close(c);
  }

  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::atomic<int> closed_{0};
  std::mutex m_;
  std::vector<int> connections_;  // under m_
  std::vector<std::thread> clients_;
};

// A TLS client on a raw socket.
class RawTlsClient {
 public:
  explicit RawTlsClient(std::uint16_t port, bool small_window = false)
      : socket_(port, small_window) {
    ctx_ = SSL_CTX_new(TLS_client_method());
    ssl_ = SSL_new(ctx_);
    connected_ =
        socket_.connected() && SSL_set_fd(ssl_, socket_.fd()) == 1 && SSL_connect(ssl_) == 1;
  }
  ~RawTlsClient() {
    SSL_free(ssl_);
    SSL_CTX_free(ctx_);
  }
  bool connected() const { return connected_; }
  int fd() const { return socket_.fd(); }
  bool send(std::string_view text) {
    return SSL_write(ssl_, text.data(), static_cast<int>(text.size())) ==
           static_cast<int>(text.size());
  }
  // Reads until `text` has arrived; false when the connection ends first.
  bool read_until(std::string_view text) {
    char b[4096];
    while (received_.find(text) == std::string::npos) {
      const int n = SSL_read(ssl_, b, sizeof b);
      if (n <= 0) return false;
      received_.append(b, static_cast<std::size_t>(n));
    }
    return true;
  }
  void reset() { socket_.reset(); }
  // The alert that tells the server the client is done, as a client that leaves in good
  // order sends it before closing.
  bool send_close_alert() { return SSL_shutdown(ssl_) >= 0; }
  void close() { socket_.close(); }
  bool closed_by_server() const { return socket_.closed_by_server(); }

 private:
  test::RawSocket socket_;
  SSL_CTX* ctx_ = nullptr;
  SSL* ssl_ = nullptr;
  bool connected_ = false;
  std::string received_;
};

std::string relay_request(std::uint16_t engine_port, std::string_view path,
                          std::string_view extra = "") {
  return "GET /engine/" + std::to_string(engine_port) + std::string(path) +
         " HTTP/1.1\r\nHost: gateway\r\nAuthorization: Bearer " + std::string(kToken) + "\r\n" +
         std::string(extra) + "\r\n";
}

// Nothing of the relay is held: no stream for a drain to wait for, no inference traffic.
bool relay_released() {
  return active_gateway_streams() == 0 && cache::traffic_gate_fields().relay_requests == 0 &&
         cache::inference_pressure_state().kind == cache::PressureKind::Clear;
}

TEST(DataGateway, AClientThatResetsWhileTheEngineIsSilentReleasesTheRelay) {
  struct Case {
    std::string path;
    bool answer_started;  // whether the engine sent its header and a first piece
  };
  for (const Case& c :
       std::initializer_list<Case>{{"/piece-then-silence", true}, {"/silence", false}}) {
    SCOPED_TRACE(c.path);
    GatewayWorld w;
    SilentEngine engine;
    ASSERT_TRUE(w.serve(engine.port()));
    RawTlsClient client(w.port);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.send(relay_request(engine.port(), c.path)));
    if (c.answer_started) {
      ASSERT_TRUE(client.read_until("piece\n"));
    } else {
      ASSERT_TRUE(eventually([&] { return engine.requests() == 1; }));
    }
    EXPECT_EQ(active_gateway_streams(), 1);
    EXPECT_EQ(cache::inference_pressure_state().kind, cache::PressureKind::Paused);

    client.reset();
    // The engine stays silent throughout: only the client's departure can end the relay.
    EXPECT_TRUE(eventually(relay_released));
    EXPECT_TRUE(eventually([&] { return engine.closed() == 1; }));
  }
}

TEST(DataGateway, AClientThatStopsReadingIsDroppedAtTheSendDeadline) {
  GatewayWorld w;
  SilentEngine engine;
  auto limits = std::make_shared<ListenerLimits>(8, std::make_shared<ListenerStats>());
  limits->send_timeout = std::chrono::milliseconds(300);
  ASSERT_TRUE(w.serve(engine.port(), limits));
  RawTlsClient client(w.port, true);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(relay_request(engine.port(), "/flood")));
  ASSERT_TRUE(client.read_until("piece\n"));
  // From here on the client reads nothing; the engine sends for as long as it is taken.
  ASSERT_TRUE(eventually(relay_released));
  ASSERT_TRUE(eventually([&] { return limits->stats->active_connections.load() == 0; }));
  EXPECT_TRUE(eventually([&] { return engine.closed() == 1; }));
  EXPECT_TRUE(client.closed_by_server());
}

// Once the deadline has closed the client's socket, with the engine silent (it never hears
// of the request), the client's watch sees a client that has left at its first look instead
// of looking again and again at a closed descriptor (a poll that ignores it, a wait that
// fails at once) until the request ends.
TEST(DataGateway, AStalledUploadIsDroppedAtTheBodyReadDeadlineAndItsWatchEnds) {
  GatewayWorld w;
  SilentEngine engine;
  auto limits = std::make_shared<ListenerLimits>(8, std::make_shared<ListenerStats>());
  limits->body_read_timeout = std::chrono::milliseconds(300);
  ASSERT_TRUE(w.serve(engine.port(), limits));
  RawTlsClient client(w.port);
  ASSERT_TRUE(client.connected());
  std::string request = relay_request(engine.port(), "/silence", "Content-Length: 1000\r\n");
  request.replace(0, 3, "POST");
  const std::uint64_t rounds_before = client_watch_rounds();
  ASSERT_TRUE(client.send(request + "only part of the body"));
  EXPECT_TRUE(client.closed_by_server());
  EXPECT_TRUE(eventually(relay_released));
  ASSERT_TRUE(eventually([&] { return limits->stats->active_connections.load() == 0; }));
  EXPECT_EQ(engine.requests(), 0);
  // The connection is over, and its watch with it.
  EXPECT_LE(client_watch_rounds() - rounds_before, 2u);
}

TEST(DataGateway, AKeyThatIsNotTheLeafsIsRefusedOnReloadAndAtStart) {
  test::TestCa ca;
  const test::IssuedCert a = ca.issue_server();
  const test::IssuedCert b = ca.issue_server();
  ASSERT_TRUE(parse_gateway_identity(a.cert_pem, a.key_pem));
  const auto mismatched = parse_gateway_identity(b.cert_pem, a.key_pem);
  ASSERT_FALSE(mismatched);
  EXPECT_TRUE(mismatched.error().starts_with(kServerKeyMismatch)) << mismatched.error();

  {
    // A reload with another key's certificate keeps the pair that serves.
    GatewayWorld w;
    test::LogCapture log(w.dir);
    test::EngineStandIn engine;
    ASSERT_TRUE(w.serve(engine));
    const std::string p = "/engine/" + std::to_string(engine.port()) + "/v1/models";
    const test::IssuedCert other = w.ca.issue_server();
    test::write_text(w.id_dir() / "data_gateway_cert.pem", other.cert_pem);
    credentials_changed().notify_one();
    EXPECT_TRUE(eventually([&] { return log.contains("data gateway: leaf reload failed"); }));
    EXPECT_TRUE(log.contains(kServerKeyMismatch));
    EXPECT_FALSE(log.contains("data gateway: server leaf reloaded"));
    EXPECT_EQ(status_of(w.curl_token(p, kToken)), 200);
  }
  {
    // A start with a mismatched pair does not listen; it restarts until the pair is right.
    GatewayWorld w;
    test::LogCapture log(w.dir);
    w.write_credentials();
    const test::IssuedCert other = w.ca.issue_server();
    test::write_text(w.id_dir() / "data_gateway_cert.pem", other.cert_pem);
    w.start();
    EXPECT_TRUE(eventually([&] { return log.contains("data gateway failed — restarting in 5s"); }));
    EXPECT_TRUE(log.contains(kServerKeyMismatch));
    EXPECT_EQ(gateway_bound_port().load(), 0);
    test::write_text(w.id_dir() / "data_gateway_key.pem", other.key_pem);
    EXPECT_TRUE(w.bound());
  }
}

// The listener's end of a client's loopback connection, among this process's descriptors.
int server_end_of(int client_fd) {
  sockaddr_in local{}, peer{};
  socklen_t len = sizeof local;
  if (::getsockname(client_fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return -1;
  len = sizeof peer;
  if (::getpeername(client_fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return -1;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::atoi(entry.path().filename().c_str());
    if (fd == client_fd) continue;
    sockaddr_in a{}, b{};
    len = sizeof a;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0 || a.sin_family != AF_INET ||
        a.sin_port != peer.sin_port) {
      continue;
    }
    len = sizeof b;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&b), &len) == 0 &&
        b.sin_port == local.sin_port) {
      return fd;
    }
  }
  return -1;
}

// Holds the first relay watch that looks behind bytes left unread, until released.
class HeldLook {
 public:
  HeldLook() { set_client_watch_look_hook_for_testing(hold_.hook()); }
  HeldLook(const HeldLook&) = delete;
  HeldLook& operator=(const HeldLook&) = delete;
  ~HeldLook() {
    release();
    set_client_watch_look_hook_for_testing(nullptr);
  }
  bool held() { return hold_.wait_reached(); }
  void release() { hold_.release(); }

 private:
  test::PendingHold hold_;
};

// A client that sends something the relay leaves unread and then closes, its FIN landing
// after the watch's look found the client still there and before the watch's next step:
// with the engine silent throughout, only the watch can end the relay.
TEST(DataGateway, AClientThatLeavesBehindUnreadBytesWhileTheWatchLooksReleasesTheRelay) {
  struct Case {
    std::string_view name;
    bool close_alert;  // else a pipelined request
  };
  for (const Case& c :
       std::initializer_list<Case>{{"close alert", true}, {"pipelined request", false}}) {
    SCOPED_TRACE(c.name);
    GatewayWorld w;
    SilentEngine engine;
    ASSERT_TRUE(w.serve(engine.port()));
    RawTlsClient client(w.port);
    ASSERT_TRUE(client.connected());
    const int server_end = server_end_of(client.fd());
    ASSERT_GE(server_end, 0);
    ASSERT_TRUE(client.send(relay_request(engine.port(), "/silence")));
    ASSERT_TRUE(eventually([&] { return engine.requests() == 1; }));

    HeldLook look;
    ASSERT_TRUE(c.close_alert ? client.send_close_alert()
                              : client.send(relay_request(engine.port(), "/silence")));
    ASSERT_TRUE(look.held());
    client.close();
    ASSERT_TRUE(eventually([&] {
      pollfd p{server_end, POLLRDHUP, 0};
      return ::poll(&p, 1, 0) == 1 && (p.revents & POLLRDHUP) != 0;
    }));
    EXPECT_EQ(active_gateway_streams(), 1);
    look.release();
    EXPECT_TRUE(eventually(relay_released));
    EXPECT_TRUE(eventually([&] { return engine.closed() == 1; }));
    EXPECT_EQ(engine.requests(), 1);
  }
}

// A request that comes while the one before it waits on a silent engine stays unread, and
// is neither a departure nor something to look at again and again for as long as the
// engine is silent.
TEST(DataGateway, APipelinedRequestIsNotADepartureAndIsNotLookedAtRoundAndRound) {
  GatewayWorld w;
  SilentEngine engine;
  ASSERT_TRUE(w.serve(engine.port()));
  RawTlsClient client(w.port);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.send(relay_request(engine.port(), "/silence")));
  ASSERT_TRUE(eventually([&] { return engine.requests() == 1; }));
  const std::uint64_t before = client_watch_rounds();
  ASSERT_TRUE(client.send(relay_request(engine.port(), "/silence")));
  // The watch has looked past the new bytes.
  ASSERT_TRUE(eventually([&] { return client_watch_rounds() - before >= 2; }));
  const std::uint64_t looked = client_watch_rounds();
  std::this_thread::sleep_for(std::chrono::seconds(2));
  // A look a second at most, where a watch that span took tens of thousands.
  EXPECT_LE(client_watch_rounds() - looked, 12u);
  EXPECT_EQ(active_gateway_streams(), 1);
  EXPECT_EQ(engine.closed(), 0);
  EXPECT_EQ(engine.requests(), 1);
  client.reset();
  EXPECT_TRUE(eventually(relay_released));
  EXPECT_TRUE(eventually([&] { return engine.closed() == 1; }));
}

TEST(DataGateway, TheStreamIsCountedUntilTheLastByteOfItsAnswerIsWritten) {
  GatewayWorld w;
  test::EngineStandIn engine;
  ASSERT_TRUE(w.serve(engine));
  RawTlsClient client(w.port, true);
  ASSERT_TRUE(client.connected());
  // Both ends' buffers as small as they go, so that a client that reads nothing soon leaves
  // the gateway with an answer it cannot write.
  const int server_end = server_end_of(client.fd());
  ASSERT_GE(server_end, 0);
  const int size = 4096;
  ASSERT_EQ(::setsockopt(server_end, SOL_SOCKET, SO_SNDBUF, &size, sizeof size), 0);
  // Answers that come whole with the engine's header, many of them, none read.
  const std::string path = "/v1/" + std::string(150, 'p');
  std::string requests;
  for (int i = 0; i < 200; ++i) requests += relay_request(engine.port(), path);
  ASSERT_TRUE(client.send(requests));
  // Stalled: the gateway's end takes no more, and an answer is under way. The relay it
  // answers stays counted while its bytes wait (a drain must not see 0 and end the process).
  const auto stalled = [&] {
    pollfd p{server_end, POLLOUT, 0};
    return ::poll(&p, 1, 0) == 0 && active_gateway_streams() == 1;
  };
  ASSERT_TRUE(eventually([&] {
    const std::size_t answered = engine.heads().size();
    for (int i = 0; i < 3; ++i) {
      if (!stalled()) return false;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return stalled() && engine.heads().size() == answered;
  }));
  begin_gateway_drain();
  EXPECT_EQ(active_gateway_streams(), 1);
  client.reset();
  EXPECT_TRUE(eventually(relay_released));
  end_gateway_drain();
}

TEST(PeerNodeId, ReadsTheSingleSubjectAltNameOfWorkerUris) {
  test::TestCa ca;
  struct Case {
    std::vector<std::string> extensions;
    std::optional<std::string> id;
  };
  for (const Case& c : std::initializer_list<Case>{
           {{"URI:tarn://worker/node-a?x=1,URI:tarn://worker/node-a"}, "node-a"},
           {{"URI:tarn://worker/node-a,URI:tarn://worker/node-b"}, std::nullopt},
           {{"URI:tarn://worker/a%2Fb"}, std::nullopt},
           {{"URI:tarn://worker/a%5Cb"}, std::nullopt},
           {{"URI:tarn://worker/"}, std::nullopt},
           {{"URI:tarn://worker/%ff"}, std::nullopt},
           {{"URI:tarn://worker/node%2Dc"}, "node-c"},
           {{"DNS:example.test,URI:https://x/y,URI:tarn://worker/node-d"}, "node-d"},
           {{"DNS:example.test,URI:https://x/y"}, std::nullopt},
           {{"URI:tarn://worker/node-a", "URI:tarn://worker/node-a"}, std::nullopt},
           {{}, std::nullopt},
       }) {
    SCOPED_TRACE(c.extensions.empty() ? "<none>" : c.extensions.front());
    const test::IssuedCert cert = ca.issue_client_with_alt_names("peer", c.extensions);
    const auto ders = identity::read_pem_certificates(cert.cert_pem);
    ASSERT_EQ(ders.size(), 1u);
    EXPECT_EQ(peer_node_id_from_der(ders[0]), c.id);
  }
  EXPECT_FALSE(peer_node_id_from_der("not der"));
}

}  // namespace
}  // namespace tarn::gateway
