// The relay's HTTP client: one plain-HTTP connection per relayed request, straight to the
// engine's address. Nothing of the environment (proxies) applies and a redirect goes back
// to the client as it came: the engine is on this node and the controller decides.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include "core/compiler.hpp"
#include "gateway/router.hpp"

namespace tarn::gateway {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr auto kRelayTuple = asio::as_tuple(asio::use_awaitable);
// Engines answer with modest headers; this bounds what one may make the gateway hold.
constexpr std::uint32_t kResponseHeaderLimit = 64 * 1024;
constexpr std::size_t kBodyReadBytes = 64 * 1024;

// The engine's body, read straight into the caller's buffer.
class EngineBody final : public ResponseStream {
 public:
  EngineBody(beast::tcp_stream stream, beast::flat_buffer buffer,
             std::unique_ptr<http::response_parser<http::buffer_body>> parser)
      : stream_(std::move(stream)), buffer_(std::move(buffer)), parser_(std::move(parser)) {
    // A read takes at most the buffer's free room, and the body parser empties the buffer after
    // every read: left at its size after the header, each read would bring 512 bytes.
    buffer_.reserve(kBodyReadBytes);
  }

  TARN_ASIO_FRAME_WARNING_OFF
  rt::Awaitable<std::expected<std::size_t, std::string>> next(std::span<char> buf) override {
    while (!parser_->is_done()) {
      auto& body = parser_->get().body();
      body.data = buf.data();
      body.size = buf.size();
      // read_some: a frame goes on as soon as it arrives, not once the buffer is full.
      auto [ec, n] = co_await http::async_read_some(stream_, buffer_, *parser_, kRelayTuple);
      (void)n;
      if (ec && ec != http::error::need_buffer) co_return std::unexpected(ec.message());
      const std::size_t filled = buf.size() - parser_->get().body().size;
      if (filled > 0) co_return filled;
    }
    co_return 0;
  }
  TARN_ASIO_FRAME_WARNING_ON

 private:
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::unique_ptr<http::response_parser<http::buffer_body>> parser_;
};

class BeastRelayClient final : public RelayClient {
 public:
  TARN_ASIO_FRAME_WARNING_OFF
  rt::Awaitable<std::expected<RelayResponse, std::string>> send(RelayRequest in) override {
    RelayRequest r = std::move(in);
    auto ex = co_await asio::this_coro::executor;
    beast::tcp_stream stream(ex);
    boost::system::error_code cec;
    // Engine routes name addresses; only a name goes through the resolver (and its thread).
    boost::system::error_code literal_ec;
    const auto address = asio::ip::make_address(r.host, literal_ec);
    if (!literal_ec) {
      std::tie(cec) = co_await stream.async_connect(tcp::endpoint(address, r.port), kRelayTuple);
    } else {
      tcp::resolver resolver(ex);
      auto [rec, endpoints] = co_await resolver.async_resolve(
          r.host, std::to_string(r.port), tcp::resolver::numeric_service, kRelayTuple);
      if (rec) co_return std::unexpected(rec.message());
      tcp::endpoint chosen;
      std::tie(cec, chosen) = co_await stream.async_connect(endpoints, kRelayTuple);
    }
    if (cec) co_return std::unexpected(cec.message());
    // The request's header and body may leave in two writes; neither should wait for an ack.
    boost::system::error_code nodelay_ec;
    stream.socket().set_option(tcp::no_delay(true), nodelay_ec);

    http::request<http::string_body> req;
    req.version(11);
    req.method_string(r.method);
    req.target(r.target);
    for (auto& [name, value] : r.headers) req.insert(name, value);
    req.set(http::field::host, r.host.find(':') == std::string::npos
                                   ? r.host + ":" + std::to_string(r.port)
                                   : "[" + r.host + "]:" + std::to_string(r.port));
    const bool head = r.method == "HEAD";
    req.body() = std::move(r.body);
    req.prepare_payload();
    auto [wec, written] = co_await http::async_write(stream, req, kRelayTuple);
    (void)written;
    if (wec) co_return std::unexpected(wec.message());

    beast::flat_buffer buffer;
    auto parser = std::make_unique<http::response_parser<http::buffer_body>>();
    parser->header_limit(kResponseHeaderLimit);
    parser->body_limit(boost::none);
    if (head) parser->skip(true);
    auto [hec, hn] = co_await http::async_read_header(stream, buffer, *parser, kRelayTuple);
    (void)hn;
    if (hec) co_return std::unexpected(hec.message());

    RelayResponse out;
    const auto& res = parser->get();
    out.status = res.result_int();
    for (const auto& f : res) {
      out.headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    }
    out.body =
        std::make_unique<EngineBody>(std::move(stream), std::move(buffer), std::move(parser));
    co_return out;
  }
  TARN_ASIO_FRAME_WARNING_ON
};

}  // namespace

std::shared_ptr<RelayClient> make_relay_client() {
  return std::make_shared<BeastRelayClient>();
}

}  // namespace tarn::gateway
