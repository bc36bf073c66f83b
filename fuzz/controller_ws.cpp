// What the controller's end of the WebSocket sends, as the worker's connection reads it:
// the answer to the opening handshake, then frames (text, binary, fragments, pings, pongs,
// the Close frame with its code and reason, masking and lengths of every size), through
// mutual TLS on loopback, read by the production socket until its final frame. The input is
// the controller's whole answer after the upgrade request; each "@ACCEPT@" in it becomes
// the Sec-WebSocket-Accept value of that request's key, so the handshake can succeed.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/sha.h>
#include <openssl/ssl.h>
#include <sys/socket.h>

#include <csignal>
#include <mutex>
#include <string>

#include "core/rt.hpp"
#include "core/util.hpp"
#include "fuzz/harness.hpp"
#include "fuzz/support/answer_peer.hpp"
#include "identity/controller_address.hpp"
#include "identity/pem.hpp"
#include "identity/pinned_tls.hpp"
#include "support/controller/test_pki.hpp"
#include "wsconn/controller_socket.hpp"

using namespace tarn;

namespace {

constexpr std::string_view kAcceptPlaceholder = "@ACCEPT@";
constexpr std::string_view kWebSocketGuid = "258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
constexpr std::size_t kMaxUpgradeHead = 16 * 1024;
// Texts the worker writes back per connection: enough to meet a controller that has gone.
constexpr int kMaxReplies = 4;

std::mutex controller_input_mutex;
std::string controller_answer_bytes;

std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(bytes.data()),
                                static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string accept_value(std::string_view head) {
  std::string lower(head);
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  constexpr std::string_view kKey = "\r\nsec-websocket-key:";
  const auto at = lower.find(kKey);
  if (at == std::string::npos) return {};
  const auto from = at + kKey.size();
  const std::string key(core::trim(head.substr(from, head.find("\r\n", from) - from)));
  const std::string joined = key + std::string(kWebSocketGuid);
  unsigned char digest[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const unsigned char*>(joined.data()), joined.size(), digest);
  return base64(std::string_view(reinterpret_cast<const char*>(digest), sizeof digest));
}

// The controller's end: TLS with a certificate of the test CA, the upgrade request read,
// the input sent with the accept value filled in, TLS closed, then everything the worker
// writes (pongs, its Close reply, texts) read until it lets go of the connection.
struct Controller {
  test::TestCa ca;
  SSL_CTX* ctx = nullptr;

  Controller() {
    const auto server = ca.issue_server();
    ctx = SSL_CTX_new(TLS_server_method());
    TARN_FUZZ_CHECK(ctx != nullptr);
    BIO* certs = BIO_new_mem_buf(server.cert_pem.data(), static_cast<int>(server.cert_pem.size()));
    X509* leaf = PEM_read_bio_X509(certs, nullptr, nullptr, nullptr);
    BIO_free(certs);
    BIO* ca_bio = BIO_new_mem_buf(ca.cert_pem().data(), static_cast<int>(ca.cert_pem().size()));
    X509* ca_cert = PEM_read_bio_X509(ca_bio, nullptr, nullptr, nullptr);
    BIO_free(ca_bio);
    BIO* key_bio = BIO_new_mem_buf(server.key_pem.data(), static_cast<int>(server.key_pem.size()));
    EVP_PKEY* key = PEM_read_bio_PrivateKey(key_bio, nullptr, nullptr, nullptr);
    BIO_free(key_bio);
    TARN_FUZZ_CHECK(leaf != nullptr && ca_cert != nullptr && key != nullptr);
    TARN_FUZZ_CHECK(SSL_CTX_use_certificate(ctx, leaf) == 1);
    TARN_FUZZ_CHECK(SSL_CTX_add_extra_chain_cert(ctx, ca_cert) == 1);  // takes ca_cert
    TARN_FUZZ_CHECK(SSL_CTX_use_PrivateKey(ctx, key) == 1);
    X509_free(leaf);
    EVP_PKEY_free(key);
  }

  void answer(int fd) const {
    timeval limit{10, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
    // Small TLS records go out at once instead of waiting for the worker's delayed ACKs.
    const int on = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    if (SSL_accept(ssl) == 1) converse(ssl);
    SSL_free(ssl);
    ERR_clear_error();
  }

  void converse(SSL* ssl) const {
    std::string head;
    char buf[4096];
    while (head.find("\r\n\r\n") == std::string::npos && head.size() < kMaxUpgradeHead) {
      const int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) return;
      head.append(buf, static_cast<std::size_t>(n));
    }
    std::string bytes;
    {
      std::lock_guard lock(controller_input_mutex);
      bytes = controller_answer_bytes;
    }
    const std::string accept = accept_value(head);
    for (auto at = bytes.find(kAcceptPlaceholder); at != std::string::npos;
         at = bytes.find(kAcceptPlaceholder, at + accept.size())) {
      bytes.replace(at, kAcceptPlaceholder.size(), accept);
    }
    std::string_view rest = bytes;
    while (!rest.empty()) {
      const int n = SSL_write(ssl, rest.data(), static_cast<int>(rest.size()));
      if (n <= 0) return;
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    SSL_shutdown(ssl);
    while (SSL_read(ssl, buf, sizeof buf) > 0) {
    }
  }
};

struct Setup {
  Setup() : peer([this](int fd) { controller.answer(fd); }) {
    // A worker that gives up the connection while the controller still writes must not
    // end the harness.
    std::signal(SIGPIPE, SIG_IGN);
    auto cert = controller.ca.issue_client("fuzz-worker");
    auto key = identity::read_pem_pkcs8_key(cert.key_pem);
    TARN_FUZZ_CHECK(key.has_value());
    identity::ClientCertificate client{identity::read_pem_certificates(cert.cert_pem), *key};
    auto config = identity::pinned_tls_client_config(controller.ca.pin(), client);
    TARN_FUZZ_CHECK(config.has_value());
    tls = *config;
  }
  rt::Runtime runtime{1, 1};
  Controller controller;
  fuzz::AnswerPeer peer;
  identity::PinnedTlsConfigPtr tls;
};

Setup& setup() {
  static auto* s = new Setup;
  return *s;
}

// Close codes a peer may send: never below 1000, and never one of those reserved for the
// protocol (1004-1006, 1014-2999), which stand for "no code" or an abnormal end locally.
// Codes past 4999 are undefined rather than forbidden and arrive as sent.
bool receivable_close_code(std::uint16_t code) {
  return code >= 1000 && !(code >= 1004 && code <= 1006) && !(code >= 1014 && code <= 2999);
}

rt::Awaitable<void> read_session(std::size_t sent_bound) {
  Setup& s = setup();
  const std::uint16_t port = s.peer.port();
  identity::ControllerAddress address{"127.0.0.1", port};
  auto attempt = wsconn::connect_controller_websocket(
      identity::format_controller_ws_url("127.0.0.1", port), address, s.tls);
  auto ws = co_await std::move(attempt);
  if (!ws) {
    TARN_FUZZ_CHECK(!ws.error().to_string().empty());
    co_return;
  }
  auto [reader, writer] = std::move(*ws).split();
  std::size_t received = 0;
  int replies = 0;
  for (;;) {
    auto frame = co_await reader->read_frame();
    if (!frame) {
      TARN_FUZZ_CHECK(!frame.error().empty());
      break;
    }
    received += frame->data.size();
    // Nothing is handed out that the controller did not send.
    TARN_FUZZ_CHECK(received <= sent_bound);
    if (frame->kind == wsconn::WsFrame::Kind::Text) {
      TARN_FUZZ_CHECK(core::is_valid_utf8(frame->data));
      if (replies++ < kMaxReplies) (void)co_await writer->write_text("{}");
    }
    if (frame->kind == wsconn::WsFrame::Kind::Close) {
      TARN_FUZZ_CHECK(frame->data.size() <= 123 && core::is_valid_utf8(frame->data));
      TARN_FUZZ_CHECK(!frame->close_code || receivable_close_code(*frame->close_code));
      TARN_FUZZ_CHECK(frame->close_code || frame->data.empty());
      // The Close frame is the last one.
      auto after = co_await reader->read_frame();
      TARN_FUZZ_CHECK(!after.has_value());
      break;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Setup& s = setup();
  const std::string_view text = fuzz::as_text(data, size);
  std::size_t placeholders = 0;
  for (auto at = text.find(kAcceptPlaceholder); at != std::string_view::npos;
       at = text.find(kAcceptPlaceholder, at + 1)) {
    ++placeholders;
  }
  {
    std::lock_guard lock(controller_input_mutex);
    controller_answer_bytes.assign(text);
  }
  // An accept value is 28 characters where its placeholder had 8.
  s.runtime.block_on(read_session(size + 20 * placeholders));
  return 0;
}
