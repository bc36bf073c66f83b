// The data gateway's listener: TLS with the current credentials on every handshake, the
// per-connection HTTP/1.1 loop, and the start-and-restart task around the accept loop.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/ssl/ssl_stream.hpp>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <charconv>
#include <cstring>
#include <memory>
#include <span>
#include <utility>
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

// The send deadline, armed again before each step of a write that had to wait: a step is one
// socket write of records sealed here (or one TLS record of the TLS stream), so the deadline
// bounds how long the kernel goes without taking a byte of the answer (a client whose
// receive window stays full), not how long the whole answer takes.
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

// The request body read on demand from the connection, at most once. Once its read has
// ended, however it ended, nothing more of the request is to be read from the client, and
// the client's watch is armed: until then the client's bytes are the body's, not a sign of
// anything.
class ConnectionBody final : public RequestBody {
 public:
  ConnectionBody(TlsStream& stream, beast::flat_buffer& buffer,
                 http::request_parser<http::empty_body>& header, bool expect_continue,
                 const ConnectionDeadlines& deadlines, ClientWatch& watch)
      : stream_(stream),
        buffer_(buffer),
        header_(header),
        expect_continue_(expect_continue),
        deadlines_(deadlines),
        watch_(watch) {
    if (header_.is_done()) watch_.arm();
  }

  TARN_ASIO_FRAME_WARNING_OFF
  rt::Awaitable<std::expected<std::string, Error>> read_all(std::size_t cap) override {
    auto read = read_body(cap);
    auto got = co_await std::move(read);
    watch_.arm();
    co_return got;
  }
  TARN_ASIO_FRAME_WARNING_ON

  // Whether the connection can read its next request: no body, or a body read in full.
  bool reusable() const { return consumed_ || (!touched_ && header_.is_done()); }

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
  ClientWatch& watch_;
  bool touched_ = false;
  bool consumed_ = false;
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

// What the connection's answers go out through. Each lot of plain pieces is sealed into TLS
// records of a buffer of ours (see tls_records.cpp) and written straight to the socket, as
// far as the kernel takes it at once: a lot the kernel takes whole, as it does while the
// client keeps up, costs no asynchronous operation and no timer. What it cannot take yet is
// left to flush(), under the send deadline. A connection whose own TLS buffer still holds
// records (see can_seal_records) writes that lot through the TLS stream instead.
class AnswerWriter {
 public:
  AnswerWriter(TlsStream& stream, std::chrono::milliseconds send_timeout)
      : stream_(stream), send_timeout_(send_timeout) {}

  // Takes a lot (its pieces are not read again once this returns) and writes what the
  // kernel takes now; false when the connection broke.
  bool put(std::span<const std::string_view> pieces) {
    out_.clear();
    written_ = 0;
    SSL* ssl = stream_.native_handle();
    via_stream_ = !can_seal_records(ssl);
    if (via_stream_) {
      for (const auto piece : pieces) out_.append(piece);
      return true;
    }
    if (!seal_records(ssl, pieces, out_)) return false;
    const std::string_view records(out_);
    std::error_code ec;
    written_ = send_now(stream_.next_layer().socket().native_handle(), std::span(&records, 1), ec);
    return !ec;
  }

  // Whether the last lot still has bytes to write.
  bool pending() const { return via_stream_ || written_ < out_.size(); }

  // Writes the rest of the last lot; false when the connection broke or the client let the
  // send deadline pass without taking a byte.
  TARN_ASIO_FRAME_WARNING_OFF
  rt::Awaitable<bool> flush() {
    const asio::const_buffer rest(out_.data() + written_, out_.size() - written_);
    written_ = out_.size();
    if (std::exchange(via_stream_, false)) {
      auto written = write_buffers(stream_, wire_buffers(rest), send_timeout_);
      co_return !co_await std::move(written);
    }
    auto [ec, n] = co_await asio::async_write(stream_.next_layer(), rest,
                                              SendProgress{&stream_.next_layer(), send_timeout_},
                                              kServerTuple);
    (void)n;
    co_return !ec;
  }
  TARN_ASIO_FRAME_WARNING_ON

 private:
  TlsStream& stream_;
  std::chrono::milliseconds send_timeout_;
  std::string out_;  // the lot's records, or its plain bytes for the TLS stream
  std::size_t written_ = 0;
  bool via_stream_ = false;
};

// The connection's, reused by each of its answers.
struct AnswerScratch {
  AnswerScratch(TlsStream& stream, std::chrono::milliseconds send_timeout)
      : out(stream, send_timeout) {}
  AnswerWriter out;
  // Made at the first streamed answer; every byte of it is written over before it is read.
  std::unique_ptr<char[]> buffer;
  std::vector<std::string_view> pieces;  // what the body lends
  std::vector<std::string_view> lot;     // what goes out in one write
};

// Writes the response; false when the connection must end (a write failed, or a streamed
// body broke off, ran short or ran long: the status is sent, so only closing the connection
// tells the client). A streamed body goes out piece by piece as the stream yields it, each
// piece with its chunk framing in one write; a body of known length (a registry blob) goes
// out as it is, so a client sees its size up front.
TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<bool> write_response(const GatewayRequest& req, GatewayResponse response,
                                   bool keep_alive, AnswerScratch& scratch) {
  AnswerWriter& out = scratch.out;
  std::vector<std::string_view>& lot = scratch.lot;
  lot.clear();
  std::string head;
  if (!response.stream) {
    http::response<http::string_body> res;
    res.version(11);
    res.result(response.status);
    copy_headers(res, response.headers);
    res.keep_alive(keep_alive);
    res.body() = std::move(response.body);
    res.prepare_payload();
    // For HEAD, the header with the length a GET would get; the body stays here.
    for (const auto b : core::http_wire_buffers(res, req.method == "HEAD", head)) {
      lot.emplace_back(static_cast<const char*>(b.data()), b.size());
    }
    if (!out.put(lot)) co_return false;
    if (!out.pending()) co_return true;
    auto flushed = out.flush();
    co_return co_await std::move(flushed);
  }
  const bool body = may_have_body(req, response.status);
  std::optional<std::uint64_t> length;
  if (auto declared = find_header(response.headers, "content-length")) {
    length = parse_length(*declared);
  }
  head = streamed_answer_head(response.status, response.headers, keep_alive, body && !length);
  if (!scratch.buffer) scratch.buffer = std::make_unique_for_overwrite<char[]>(kStreamChunk);
  const std::span<char> buf(scratch.buffer.get(), kStreamChunk);

  // The header goes alone unless the engine's first piece came with the engine's header, as
  // a short answer does: then the header, that piece and, when it was all, the body's end
  // leave in one write.
  bool head_out = false;
  bool end = !body || (length && *length == 0);
  const bool first_ready = !end && response.stream->ready();
  std::uint64_t sent = 0;
  char size_line[24];
  for (;;) {
    lot.clear();
    if (!head_out) lot.emplace_back(head);
    bool broke = false;
    if (!end && (head_out || first_ready)) {
      auto got = co_await response.stream->next_pieces(buf, scratch.pieces);
      std::uint64_t size = 0;
      for (const auto piece : scratch.pieces) size += piece.size();
      if (!got || (length && (size == 0 || size > *length - sent))) {
        broke = true;
      } else if (length) {
        lot.insert(lot.end(), scratch.pieces.begin(), scratch.pieces.end());
        sent += size;
        end = sent == *length;
      } else {
        if (size > 0) {
          const auto line = fmt::format_to_n(size_line, sizeof size_line, "{:x}\r\n", size);
          lot.emplace_back(size_line, line.out);
          lot.insert(lot.end(), scratch.pieces.begin(), scratch.pieces.end());
          lot.emplace_back("\r\n");
        }
        end = size == 0 || response.stream->ended();
        if (end) lot.emplace_back("0\r\n\r\n");
      }
    }
    // A broken body still lets the status out before the connection is aborted, as it
    // would have gone anyway.
    if (!lot.empty()) {
      if (!out.put(lot)) co_return false;
      if (out.pending()) {
        auto flushed = out.flush();
        if (!co_await std::move(flushed)) co_return false;
      }
    }
    head_out = true;
    if (broke) co_return false;
    if (end) break;
  }
  // The guards go once the last byte is written: a drain that saw the stream count reach 0
  // may end this process, and whatever was still unsent would be lost.
  response.stream.reset();
  co_return true;
}
TARN_ASIO_FRAME_WARNING_ON

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<void> close_tls(TlsStream& stream) {
  stream.next_layer().expires_after(kShutdownLimit);
  co_await stream.async_shutdown(kServerTuple);
  boost::system::error_code ignored;
  stream.next_layer().socket().close(ignored);
}

// The connection's requests, one after another, while its client is watched whenever a
// request waits on something other than the client.
rt::Awaitable<void> serve_requests(TlsStream& stream, const ConnectionDeadlines& limits,
                                   const std::shared_ptr<const GatewayState>& st,
                                   const std::optional<std::string>& peer, ClientWatch& watch) {
  beast::flat_buffer buffer;
  AnswerScratch scratch(stream, limits.send);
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
    const bool wants_keep_alive = header.get().keep_alive();
    // The answer is awaited, and then written, while the client is watched (from the end of
    // the request's body on): one that leaves meanwhile (while an engine is silent, or its
    // receive window full) ends the connection at once, and the request lets go of its
    // engine connection, stream count and traffic gate.
    ConnectionBody body(stream, buffer, header, expect && header_name_is(*expect, "100-continue"),
                        limits, watch);
    GatewayResponse response = co_await route_gateway_request(req, body, st, peer);
    const bool keep_alive = wants_keep_alive && body.reusable();
    const bool written = co_await write_response(req, std::move(response), keep_alive, scratch);
    watch.disarm();
    if (!written) break;
    if (!keep_alive) {
      co_await close_tls(stream);
      break;
    }
  }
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
  // The TLS stream has OpenSSL free its record buffers whenever they run empty, which is
  // after every request and every answer: two allocations of 17 KiB and two frees per
  // request, made and freed on whichever threads the connection's steps ran on, so that the
  // allocator's arena locks became the relay's busiest lock. The connection keeps them.
  SSL_clear_mode(stream.native_handle(), SSL_MODE_RELEASE_BUFFERS);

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
  const std::optional<std::string> peer =
      peer_node_id_of(SSL_get0_peer_certificate(stream.native_handle()));
  ERR_clear_error();
  if (auto ec =
          set_socket_priority(stream.next_layer().socket().native_handle(), peer.has_value())) {
    log::debug(kServerLog, "could not apply data-gateway socket priority",
               {{"error", ec.message()}});
  }

  // 6. HTTP/1.1 with keep-alive, in a step of its own that the client's watch cancels when
  // the client leaves: one cancellation signal for the whole connection, where racing each
  // request's wait against a watching task cost a parallel group, a task and a thrown
  // cancellation per request. This task's own cancellation (an abort) is handed on to the
  // step as rt::run_on does, and the step has always ended when this task goes on.
  const rt::Executor ex = co_await asio::this_coro::executor;
  auto cut = std::make_shared<asio::cancellation_signal>();
  ClientWatch watch(ex, stream.next_layer().socket(),
                    [cut] { cut->emit(asio::cancellation_type::terminal); });
  auto own = (co_await asio::this_coro::cancellation_state).slot();
  if (own.is_connected()) own.template emplace<rt::detail::ForwardCancellation>(ex, cut);
  auto requests = asio::co_spawn(ex, serve_requests(stream, limits, st, peer, watch),
                                 asio::bind_cancellation_slot(cut->slot(), kServerTuple));
  auto [error] = co_await std::move(requests);
  if (own.is_connected()) own.clear();
  // A client that left ends the connection by that cancellation; anything else goes on up.
  if (error && !watch.left()) std::rethrow_exception(error);
  // 7. The admission goes with the task.
}
TARN_ASIO_FRAME_WARNING_ON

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
    // Each connection's socket belongs to the strand its task runs on: its stream's deadline
    // handlers run there, beside the connection's own steps, instead of queueing every
    // connection's behind this loop's strand. The strand is made on the listener's own
    // context: in a process running more than one runtime the current one may be another.
    auto& io = static_cast<asio::io_context&>(listening.get_executor().context());
    const rt::Executor strand = asio::make_strand(io);
    auto [aec, socket] = co_await listening.async_accept(strand, kServerTuple);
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
    rt::spawn(strand, serve_gateway_connection(std::move(socket), deadlines, tls, state,
                                               std::move(*admission)));
  }
}

}  // namespace

// Unless a header of the answer's own speaks of the connection or the framing, the text is
// written straight from the list: the fields of an HTTP library's message cost an
// allocation each, on every answer.
std::string streamed_answer_head(unsigned status, const HeaderList& headers, bool keep_alive,
                                 bool chunked) {
  const bool plain = std::ranges::none_of(headers, [](const auto& h) {
    return header_name_is(h.first, "connection") || header_name_is(h.first, "transfer-encoding");
  });
  if (!plain) {
    http::response<http::empty_body> res;
    res.version(11);
    res.result(status);
    copy_headers(res, headers);
    res.keep_alive(keep_alive);
    if (chunked) res.chunked(true);
    return header_text(res.base());
  }
  const std::string_view reason = http::obsolete_reason(http::int_to_status(status));
  std::string text;
  text.reserve(reason.size() + header_lines_size(headers) + 64);
  text.append("HTTP/1.1 ").append(std::to_string(status)).append(" ").append(reason).append("\r\n");
  append_header_lines(text, headers);
  if (!keep_alive) text.append("Connection: close\r\n");
  if (chunked) text.append("Transfer-Encoding: chunked\r\n");
  text.append("\r\n");
  return text;
}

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
