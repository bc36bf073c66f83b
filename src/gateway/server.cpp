// The data gateway's listener: TLS with the current credentials on every handshake, the
// per-connection HTTP/1.1 loop, and the start-and-restart task around the accept loop.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_cat.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <charconv>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include <fmt/format.h>

#include "core/compiler.hpp"
#include "core/erased_reads.hpp"
#include "core/http_wire.hpp"
#include "core/log.hpp"
#include "gateway/facts.hpp"
#include "gateway/gateway.hpp"
#include "gateway/http_server_internal.hpp"
#include "gateway/registry_v2.hpp"
#include "gateway/tls_internal.hpp"
#include "identity/identity.hpp"

namespace tarn::gateway {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;
using namespace asio::experimental::awaitable_operators;

constexpr std::string_view kServerLog = "gateway::serve";
constexpr auto kServerTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::uint64_t kServerDefaultMaxConnections = 256;
constexpr std::uint64_t kServerMaxConnectionsCeiling = 4096;
constexpr std::size_t kStreamChunk = 64 * 1024;
// How long a closing connection waits for the client's close_notify.
constexpr std::chrono::seconds kShutdownLimit{1};
constexpr unsigned char kAlpnHttp11[] = {8, 'h', 't', 't', 'p', '/', '1', '.', '1'};

using TlsStream = beast::ssl_stream<beast::tcp_stream>;

// The TLS configuration of one start: the context and the handles its callbacks read.
struct TlsServer {
  explicit TlsServer(std::shared_ptr<GatewayHandles> h)
      : handles(std::move(h)), context(ssl::context::tls_server) {}
  std::shared_ptr<GatewayHandles> handles;
  ssl::context context;
};

// Every handshake gets the key current at that moment, whatever the client hello says.
int select_certificate(SSL* ssl, void* arg) {
  const auto* server = static_cast<const TlsServer*>(arg);
  const auto key = server->handles->server_key.load();
  return *key && use_server_key(ssl, **key) ? 1 : 0;
}

// A client certificate is optional; one that is presented must lead to the current worker CA.
int verify_client(X509_STORE_CTX* ctx, void* arg) {
  const auto* server = static_cast<const TlsServer*>(arg);
  const auto inner = server->handles->client_verifier.current();
  X509* leaf = X509_STORE_CTX_get0_cert(ctx);
  if (!inner || leaf == nullptr ||
      !verify_client_chain(*inner, leaf, X509_STORE_CTX_get0_untrusted(ctx))) {
    X509_STORE_CTX_set_error(ctx, X509_V_ERR_CERT_UNTRUSTED);
    return 0;
  }
  return 1;
}

int select_alpn(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
                unsigned inlen, void*) {
  unsigned char* chosen = nullptr;
  if (SSL_select_next_proto(&chosen, outlen, kAlpnHttp11, sizeof kAlpnHttp11, in, inlen) !=
      OPENSSL_NPN_NEGOTIATED) {
    return SSL_TLSEXT_ERR_ALERT_FATAL;
  }
  *out = chosen;
  return SSL_TLSEXT_ERR_OK;
}

std::expected<std::shared_ptr<TlsServer>, std::string> build_tls_server(
    std::shared_ptr<GatewayHandles> handles) {
  auto server = std::make_shared<TlsServer>(std::move(handles));
  SSL_CTX* ctx = server->context.native_handle();
  static constexpr unsigned char kSessionContext[] = "tarn-data-gateway";
  if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1 ||
      SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION) != 1 ||
      SSL_CTX_set_session_id_context(ctx, kSessionContext, sizeof kSessionContext - 1) != 1) {
    return std::unexpected(identity::last_openssl_error());
  }
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
  SSL_CTX_set_cert_cb(ctx, select_certificate, server.get());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  SSL_CTX_set_cert_verify_callback(ctx, verify_client, server.get());
  SSL_CTX_set_alpn_select_cb(ctx, select_alpn, nullptr);
  return server;
}

std::string handshake_error_text(const boost::system::error_code& ec) {
  if (ec == asio::error::eof || ec == ssl::error::stream_truncated) return "tls handshake eof";
  return ec.message();
}

// Everything the connection writes through TLS goes out as one list of buffers, so that the
// TLS stream's write operations are compiled once, not once per buffer sequence and HTTP
// write. The list keeps the pieces as they were, so the TLS layer sees the same buffers.
using WireBuffers = std::vector<asio::const_buffer>;

template <class Buffers>
void append_buffers(WireBuffers& out, const Buffers& buffers) {
  for (const auto b : beast::buffers_range_ref(buffers)) out.push_back(b);
}

template <class... Buffers>
WireBuffers wire_buffers(const Buffers&... buffers) {
  WireBuffers out;
  (append_buffers(out, buffers), ...);
  return out;
}

// The send deadline, armed again before each step of a write: a step is one TLS record, or
// one socket write of records sealed here, so the deadline bounds how long the kernel goes
// without taking a byte of the answer (a client whose receive window stays full), not how
// long the whole answer takes.
struct SendProgress {
  beast::tcp_stream* socket;
  std::chrono::milliseconds limit;
  std::size_t operator()(const boost::system::error_code& ec, std::size_t) const {
    if (ec) return 0;
    socket->expires_after(limit);
    return kStreamChunk;
  }
};

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<boost::system::error_code> write_buffers(TlsStream& stream, WireBuffers buffers,
                                                       std::chrono::milliseconds send_timeout) {
  const WireBuffers pieces = std::move(buffers);
  auto [ec, n] = co_await asio::async_write(
      stream, pieces, SendProgress{&stream.next_layer(), send_timeout}, kServerTuple);
  (void)n;
  co_return ec;
}
TARN_ASIO_FRAME_WARNING_ON

// How long the connection waits on its client at each step.
struct ConnectionDeadlines {
  std::chrono::milliseconds handshake;
  std::chrono::milliseconds header;
  std::chrono::milliseconds send;       // without a byte taken
  std::chrono::milliseconds body_read;  // without a byte received
};

// The request body read on demand from the connection, at most once.
class ConnectionBody final : public RequestBody {
 public:
  ConnectionBody(TlsStream& stream, beast::flat_buffer& buffer,
                 http::request_parser<http::empty_body>& header, bool expect_continue,
                 const ConnectionDeadlines& deadlines)
      : stream_(stream),
        buffer_(buffer),
        header_(header),
        expect_continue_(expect_continue),
        deadlines_(deadlines),
        has_body_(!header.is_done()) {}

  TARN_ASIO_FRAME_WARNING_OFF
  rt::Awaitable<std::expected<std::string, Error>> read_all(std::size_t cap) override {
    auto read = read_body(cap);
    auto got = co_await std::move(read);
    read_ended_ = true;
    settled_.notify_one();
    co_return got;
  }
  TARN_ASIO_FRAME_WARNING_ON

  // Whether the connection can read its next request: no body, or a body read in full.
  bool reusable() const { return consumed_ || (!touched_ && header_.is_done()); }

  // Returns once nothing more of the request is to be read from the client: at once when it
  // has no body, else when a read of the body has ended (however it ended). Until then the
  // client's bytes are the body's, not a sign of anything.
  TARN_ASIO_FRAME_WARNING_OFF
  rt::Awaitable<void> settled() {
    while (has_body_ && !read_ended_) co_await settled_.wait();
  }
  TARN_ASIO_FRAME_WARNING_ON

 private:
  TARN_ASIO_FRAME_WARNING_OFF
  rt::Awaitable<std::expected<std::string, Error>> read_body(std::size_t cap) {
    if (header_.is_done()) {
      consumed_ = true;
      co_return std::string();
    }
    touched_ = true;
    http::request_parser<http::string_body> parser(std::move(header_));
    parser.body_limit(cap);
    // A known length above the cap is refused before a byte of the body is read.
    if (auto len = parser.content_length(); len && *len > cap) {
      co_return std::unexpected(Error{Failure::TooLarge, {}});
    }
    if (expect_continue_) {
      static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      auto written = write_buffers(stream_, wire_buffers(asio::buffer(kContinue)), deadlines_.send);
      const auto wec = co_await std::move(written);
      if (wec) co_return std::unexpected(Error{Failure::Read, wec.message()});
    }
    // Each read takes at most the buffer's free room, which the body parser empties. Each
    // has the deadline: an upload that stalls must not keep its relay counted.
    buffer_.reserve(kStreamChunk);
    core::ErasedReads reads(stream_);
    while (!parser.is_done()) {
      stream_.next_layer().expires_after(deadlines_.body_read);
      auto [ec, n] = co_await http::async_read_some(reads, buffer_, parser, kServerTuple);
      (void)n;
      if (ec == http::error::body_limit) co_return std::unexpected(Error{Failure::TooLarge, {}});
      if (ec) co_return std::unexpected(Error{Failure::Read, ec.message()});
    }
    stream_.next_layer().expires_never();
    consumed_ = true;
    co_return std::move(parser.get().body());
  }
  TARN_ASIO_FRAME_WARNING_ON

  TlsStream& stream_;
  beast::flat_buffer& buffer_;
  http::request_parser<http::empty_body>& header_;
  bool expect_continue_;
  ConnectionDeadlines deadlines_;
  bool has_body_;
  bool read_ended_ = false;
  bool touched_ = false;
  bool consumed_ = false;
  rt::Notify settled_;
};

bool may_have_body(const GatewayRequest& req, unsigned status) {
  return req.method != "HEAD" && status >= 200 && status != 204 && status != 304;
}

std::optional<std::uint64_t> parse_length(std::string_view text) {
  std::uint64_t v = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return v;
}

// Exactly `length` bytes of the stream; false when it fails, ends early or runs long (the
// status is sent, so only closing the connection tells the client). Each lot of pieces is
// sealed into TLS records of a buffer of ours and written to the socket in one go (see
// tls_records.cpp), unless the connection still has records of its own to send.
TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<bool> write_fixed_body(TlsStream& stream, ResponseStream& body, std::span<char> buf,
                                     std::uint64_t length, std::chrono::milliseconds send_timeout) {
  std::string sealed;
  std::vector<std::string_view> pieces;
  std::uint64_t sent = 0;
  while (sent < length) {
    auto got = co_await body.next_pieces(buf, pieces);
    if (!got) co_return false;
    std::uint64_t size = 0;
    for (const auto piece : pieces) size += piece.size();
    if (size == 0 || size > length - sent) co_return false;
    SSL* ssl = stream.native_handle();
    if (can_seal_records(ssl)) {
      sealed.clear();
      if (!seal_records(ssl, pieces, sealed)) co_return false;
      auto [ec, n] = co_await asio::async_write(stream.next_layer(), asio::buffer(sealed),
                                                SendProgress{&stream.next_layer(), send_timeout},
                                                kServerTuple);
      (void)n;
      if (ec) co_return false;
    } else {
      for (const auto piece : pieces) {
        auto written = write_buffers(stream, wire_buffers(asio::buffer(piece.data(), piece.size())),
                                     send_timeout);
        if (co_await std::move(written)) co_return false;
      }
    }
    sent += size;
  }
  co_return true;
}
TARN_ASIO_FRAME_WARNING_ON

rt::Awaitable<bool> write_chunks(TlsStream& stream, GatewayResponse& response, std::span<char> buf,
                                 std::chrono::milliseconds send_timeout);

// Writes the response; false when the connection must end (a write failed or a streamed
// body broke off).
TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<bool> write_response(TlsStream& stream, const GatewayRequest& req,
                                   GatewayResponse response, bool keep_alive,
                                   std::unique_ptr<char[]>& stream_buffer,
                                   std::chrono::milliseconds send_timeout) {
  if (!response.stream) {
    http::response<http::string_body> res;
    res.version(11);
    res.result(response.status);
    copy_headers(res, response.headers);
    res.keep_alive(keep_alive);
    res.body() = std::move(response.body);
    res.prepare_payload();
    // For HEAD, the header with the length a GET would get; the body stays here.
    std::string head;
    auto written = write_buffers(stream, core::http_wire_buffers(res, req.method == "HEAD", head),
                                 send_timeout);
    co_return !co_await std::move(written);
  }
  http::response<http::empty_body> res;
  res.version(11);
  res.result(response.status);
  copy_headers(res, response.headers);
  res.keep_alive(keep_alive);
  const bool body = may_have_body(req, response.status);
  // A body of known length (a registry blob) goes out as it is, so a client sees its size
  // up front; any other streamed body is chunked.
  std::optional<std::uint64_t> length;
  if (auto declared = find_header(response.headers, "content-length")) {
    length = parse_length(*declared);
  }
  if (body && !length) res.chunked(true);
  // The connection's, made at its first streamed answer and kept for the next ones; every
  // byte of it is written over before it is read.
  if (!stream_buffer) stream_buffer = std::make_unique_for_overwrite<char[]>(kStreamChunk);
  const std::span<char> buf(stream_buffer.get(), kStreamChunk);
  if (body && !length && response.stream->ready()) {
    // The engine's answer came with its header, as a short one does: the header, that piece
    // and, when it was all, the body's end leave in one write.
    auto got = co_await response.stream->next(buf);
    const std::string head = header_text(res.base());
    if (!got) {
      // The status goes out before the connection is aborted, as it would have anyway.
      auto written = write_buffers(stream, wire_buffers(asio::buffer(head)), send_timeout);
      co_await std::move(written);
      co_return false;
    }
    const bool whole = *got == 0 || response.stream->ended();
    const auto last = http::make_chunk_last();
    if (whole) {
      // The guards go once the last byte is written: a drain that saw the stream count
      // reach 0 may end this process, and whatever was still unsent would be lost. (The
      // chunk's size line lives in the chunk object, which must outlive the write.)
      std::optional<decltype(http::make_chunk(asio::const_buffer()))> piece;
      WireBuffers out = wire_buffers(asio::buffer(head));
      if (*got > 0) {
        piece.emplace(http::make_chunk(asio::const_buffer(buf.data(), *got)));
        append_buffers(out, *piece);
      }
      append_buffers(out, last);
      auto written = write_buffers(stream, std::move(out), send_timeout);
      const bool sent = !co_await std::move(written);
      response.stream.reset();
      co_return sent;
    }
    const auto piece = http::make_chunk(asio::buffer(buf.data(), *got));
    auto written = write_buffers(stream, wire_buffers(asio::buffer(head), piece), send_timeout);
    if (co_await std::move(written)) co_return false;
    co_return co_await write_chunks(stream, response, buf, send_timeout);
  }
  const std::string head = core::http_wire_text(res, true);
  auto head_written = write_buffers(stream, wire_buffers(asio::buffer(head)), send_timeout);
  const auto hec = co_await std::move(head_written);
  if (hec || !body) co_return !hec;
  if (length) {
    co_return co_await write_fixed_body(stream, *response.stream, buf, *length, send_timeout);
  }
  co_return co_await write_chunks(stream, response, buf, send_timeout);
}
TARN_ASIO_FRAME_WARNING_ON

// The rest of a chunked body after its header, then its end.
TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<bool> write_chunks(TlsStream& stream, GatewayResponse& response, std::span<char> buf,
                                 std::chrono::milliseconds send_timeout) {
  for (;;) {
    auto got = co_await response.stream->next(buf);
    // The status is sent: an engine that fails mid-body aborts the connection.
    if (!got) co_return false;
    if (*got == 0) break;
    const auto chunk = http::make_chunk(asio::buffer(buf.data(), *got));
    auto written = write_buffers(stream, wire_buffers(chunk), send_timeout);
    if (co_await std::move(written)) co_return false;
  }
  // The guards go once the body's end is written (see write_response).
  const auto last = http::make_chunk_last();
  auto written = write_buffers(stream, wire_buffers(last), send_timeout);
  const bool sent = !co_await std::move(written);
  response.stream.reset();
  co_return sent;
}
TARN_ASIO_FRAME_WARNING_ON

TARN_ASIO_FRAME_WARNING_OFF
// The request's end, then the client's departure.
rt::Awaitable<void> client_leaves_after_request(TlsStream& stream, ConnectionBody& body) {
  co_await body.settled();
  co_await wait_until_client_leaves(stream.next_layer().socket());
}

rt::Awaitable<void> close_tls(TlsStream& stream) {
  stream.next_layer().expires_after(kShutdownLimit);
  co_await stream.async_shutdown(kServerTuple);
  boost::system::error_code ignored;
  stream.next_layer().socket().close(ignored);
}

rt::Awaitable<void> serve_gateway_connection(tcp::socket socket, ConnectionDeadlines deadlines,
                                             std::shared_ptr<TlsServer> tls,
                                             std::shared_ptr<const GatewayState> state,
                                             ConnectionAdmission admission) {
  // Moved into locals so they go in this order: the stream first, the admission last.
  ConnectionAdmission held = std::move(admission);
  const ConnectionDeadlines limits = deadlines;
  const std::shared_ptr<const GatewayState> st = std::move(state);
  const std::shared_ptr<TlsServer> server = std::move(tls);
  send_without_delay(socket.native_handle());
  TlsStream stream(std::move(socket), server->context);

  // 1-3. The handshake within its limit.
  stream.next_layer().expires_after(limits.handshake);
  auto [hec] = co_await stream.async_handshake(ssl::stream_base::server, kServerTuple);
  if (hec == beast::error::timeout) {
    log::debug(kServerLog, "data-gateway TLS handshake timed out");
    co_return;
  }
  if (hec) {
    log::debug(kServerLog, "data-gateway TLS handshake failed",
               {{"error", handshake_error_text(hec)}});
    co_return;
  }

  // 4-5. Who is calling, and the socket's traffic class by it.
  std::optional<std::string> peer =
      peer_node_id_of(SSL_get0_peer_certificate(stream.native_handle()));
  ERR_clear_error();
  if (auto ec =
          set_socket_priority(stream.next_layer().socket().native_handle(), peer.has_value())) {
    log::debug(kServerLog, "could not apply data-gateway socket priority",
               {{"error", ec.message()}});
  }

  // 6. HTTP/1.1 with keep-alive; the header limit also bounds an idle connection.
  beast::flat_buffer buffer;
  std::unique_ptr<char[]> stream_buffer;
  core::ErasedReads reads(stream);
  for (;;) {
    http::request_parser<http::empty_body> header;
    header.header_limit(kRequestHeaderLimit);
    // The body's cap belongs to the handler that reads it (the header parser would refuse a
    // large declared length before the route is known).
    header.body_limit(boost::none);
    stream.next_layer().expires_after(limits.header);
    auto [rec, rn] = co_await http::async_read_header(reads, buffer, header, kServerTuple);
    (void)rn;
    if (rec) break;
    stream.next_layer().expires_never();
    const GatewayRequest req = plain_request(header);
    const auto expect = find_header(req.headers, "expect");
    ConnectionBody body(stream, buffer, header, expect && header_name_is(*expect, "100-continue"),
                        limits);
    const bool wants_keep_alive = header.get().keep_alive();
    // The answer is awaited, and then written, while the client is watched: one that leaves
    // meanwhile (while an engine is silent, or its receive window full) ends the connection at
    // once, and the request lets go of its engine connection, stream count and traffic gate.
    auto routed = route_gateway_request(req, body, st, peer);
    auto left_early = client_leaves_after_request(stream, body);
    auto answer = co_await (std::move(routed) || std::move(left_early));
    if (answer.index() == 1) break;
    const bool keep_alive = wants_keep_alive && body.reusable();
    auto written = write_response(stream, req, std::move(std::get<0>(answer)), keep_alive,
                                  stream_buffer, limits.send);
    auto left = wait_until_client_leaves(stream.next_layer().socket());
    auto outcome = co_await (std::move(written) || std::move(left));
    if (outcome.index() == 1 || !std::get<0>(outcome)) break;
    if (!keep_alive) {
      co_await close_tls(stream);
      break;
    }
  }
  // 7. The admission goes with the task.
}

// Start steps 1-10; the listening acceptor, or the error text of the step that failed.
struct Started {
  tcp::acceptor acceptor;
  std::shared_ptr<TlsServer> tls;
  std::shared_ptr<GatewayHandles> handles;
  std::string cert_pem;  // the texts the watcher compares with
  std::string ca_pem;
};

rt::Awaitable<std::expected<Started, std::string>> start_gateway(const DataGatewayConfig& config) {
  auto creds = load_gateway_credentials(config.identity_dir);
  if (!creds) co_return std::unexpected(std::string("no data-gateway identity on disk"));
  auto key = parse_gateway_identity(creds->cert_pem, creds->key_pem);
  if (!key) co_return std::unexpected(std::move(key.error()));
  auto id = identity::load_identity(config.identity_dir);
  if (!id) co_return std::unexpected("load worker identity: " + id.error().to_string());
  auto verifier = build_worker_ca_verifier(id->ca_pem);
  if (!verifier) co_return std::unexpected(std::move(verifier.error()));
  auto handles = std::make_shared<GatewayHandles>(std::move(*key), creds->data_token,
                                                  creds->metrics_scrape_token, id->meta.worker_id,
                                                  std::move(*verifier));
  auto tls = build_tls_server(handles);
  if (!tls) co_return std::unexpected(std::move(tls.error()));

  auto ex = co_await asio::this_coro::executor;
  const tcp::endpoint wanted(asio::ip::address_v4::any(), config.port);
  tcp::acceptor acceptor(ex);
  boost::system::error_code ec;
  acceptor.open(wanted.protocol(), ec);
  if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
  if (!ec) acceptor.bind(wanted, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) co_return std::unexpected(fmt::format("bind 0.0.0.0:{}: {}", config.port, ec.message()));
  const tcp::endpoint bound = acceptor.local_endpoint(ec);
  if (ec) co_return std::unexpected("inspect bound data gateway address: " + ec.message());

  gateway_bound_port().store(bound.port(), std::memory_order_release);
  data_gateway_bound().notify_one();
  log::info(kServerLog, "data gateway listening on https://0.0.0.0", {{"port", bound.port()}});
  co_return Started{std::move(acceptor), std::move(*tls), std::move(handles),
                    std::move(creds->cert_pem), std::move(id->ca_pem)};
}

rt::Awaitable<void> accept_connections(tcp::acceptor acceptor,
                                       std::shared_ptr<ListenerLimits> listener_limits,
                                       std::shared_ptr<TlsServer> tls_server,
                                       std::shared_ptr<const GatewayState> gateway_state) {
  tcp::acceptor listening = std::move(acceptor);
  const std::shared_ptr<ListenerLimits> limits = std::move(listener_limits);
  const std::shared_ptr<TlsServer> tls = std::move(tls_server);
  const std::shared_ptr<const GatewayState> state = std::move(gateway_state);
  for (;;) {
    auto [aec, socket] = co_await listening.async_accept(kServerTuple);
    if (aec == asio::error::operation_aborted) {
      throw boost::system::system_error(aec);  // the task was aborted
    }
    if (aec) {
      if (accept_resources_exhausted(aec)) co_await rt::sleep(kExhaustedAcceptPause);
      continue;
    }
    auto admission = admit_connection(*limits, "data_gateway");
    if (!admission) {
      boost::system::error_code ignored;
      socket.close(ignored);
      continue;
    }
    const ConnectionDeadlines deadlines{limits->handshake_timeout, limits->header_timeout,
                                        limits->send_timeout, limits->body_read_timeout};
    rt::spawn(
        serve_gateway_connection(std::move(socket), deadlines, tls, state, std::move(*admission)));
  }
}

}  // namespace

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<std::expected<void, std::string>> ResponseStream::next_pieces(
    std::span<char> buf, std::vector<std::string_view>& pieces) {
  pieces.clear();
  auto got = co_await next(buf);
  if (!got) co_return std::unexpected(std::move(got.error()));
  if (*got > 0) pieces.emplace_back(buf.data(), *got);
  co_return std::expected<void, std::string>();
}
TARN_ASIO_FRAME_WARNING_ON

std::shared_ptr<ListenerLimits> data_gateway_limits() {
  static const std::shared_ptr<ListenerLimits> limits = std::make_shared<ListenerLimits>(
      parse_connection_limit("TARN_DATA_GATEWAY_MAX_CONNS", kServerDefaultMaxConnections,
                             kServerMaxConnectionsCeiling),
      std::make_shared<ListenerStats>());
  return limits;
}

DataGatewayConfig data_gateway_config(const std::filesystem::path& identity_dir,
                                      std::optional<std::uint16_t> handover_port,
                                      std::filesystem::path manifest_path) {
  DataGatewayConfig c;
  c.identity_dir = identity_dir;
  c.port = data_gateway_port(handover_port);
  c.manifest_path = std::move(manifest_path);
  c.registry = serve_registry_v2;
  return c;
}

rt::Awaitable<void> run_data_gateway(DataGatewayConfig config) {
  const DataGatewayConfig cfg = std::move(config);
  if (!data_gateway_enabled()) {
    log::info(kServerLog, "data gateway disabled (TARN_DATA_GATEWAY=off)");
    co_return;
  }
  for (;;) {
    // 3. Credentials appear when the controller has issued them; waiting is silent.
    while (!load_gateway_credentials(cfg.identity_dir)) co_await rt::sleep(cfg.credential_poll);
    auto started = co_await start_gateway(cfg);
    if (!started) {
      log::error(kServerLog, "data gateway failed — restarting in 5s",
                 {{"port", cfg.port}, {"error", started.error()}});
      co_await rt::sleep(cfg.restart_delay);
      continue;
    }
    // 11. Limits and the relay client.
    const std::shared_ptr<ListenerLimits> limits = cfg.limits ? cfg.limits : data_gateway_limits();
    auto state = std::make_shared<GatewayState>();
    state->handles = started->handles;
    state->relay = make_relay_client();
    state->manifest_path = cfg.manifest_path;
    state->registry = cfg.registry;
    std::shared_ptr<const GatewayState> shared_state = std::move(state);

    // 5. Accept for ever, beside the credential watcher: the two end together, so aborting
    // the gateway also ends its watcher before the task is over.
    auto accept = accept_connections(std::move(started->acceptor), limits, started->tls,
                                     std::move(shared_state));
    auto watch =
        watch_gateway_credentials(cfg.identity_dir, std::move(started->cert_pem),
                                  std::move(started->ca_pem), started->handles, cfg.watch_interval);
    co_await (std::move(accept) || std::move(watch));
    gateway_bound_port().store(0, std::memory_order_release);
  }
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::gateway
