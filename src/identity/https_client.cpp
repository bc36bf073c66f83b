/*
 * Sends one JSON POST over a fresh pinned TLS connection and returns status and body, or a
 * transport error sorted by cause. Control runs straight through resolve, connect, handshake,
 * write, head and body; a failed step hands its Boost error code to one classifier, and a second
 * mapping turns the cause into the program's own error type. One deadline bounds the whole
 * exchange, and a nearer one covers everything up to the end of the handshake. Head and body share
 * a single size budget, so the head is read and measured before the body is let in.
 */
#include "identity/https_client.hpp"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl/error.hpp>
#include <boost/asio/ssl/stream.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include <fmt/format.h>

#include "core/erased_reads.hpp"
#include "core/http_wire.hpp"
#include "core/util.hpp"
#include "identity/pinned_tls_impl.hpp"

namespace tarn::identity {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Cause = HttpsTransportError::Cause;
using Clock = std::chrono::steady_clock;

// The first matching test wins, so a timeout during the handshake counts as Timeout, not Tls.
// Callers pass a null outcome for resolve and connect, where no TLS has taken place.
HttpsTransportError classify(const boost::system::error_code& ec, std::string_view stage,
                             const std::string& url, const VerifyOutcome* tls) {
  const std::string prefix = fmt::format("error sending request for url ({})", url);
  if (ec == beast::error::timeout || ec == asio::error::timed_out) {
    return {Cause::Timeout, fmt::format("{}: {}: operation timed out", prefix, stage)};
  }
  if (ec == http::error::body_limit || ec == http::error::header_limit ||
      ec == http::error::buffer_overflow) {
    return {Cause::ResponseTooLarge, std::string(kResponseTooLarge)};
  }
  // A recorded verification failure decides the cause whatever category the error code has, so a
  // refused certificate is not reported as a plain I/O or protocol error.
  if (tls && (tls->failure || ec.category() == asio::error::get_ssl_category())) {
    return {Cause::Tls, fmt::format("{}: {}: {}", prefix, stage, describe_tls_error(ec, *tls))};
  }
  // Resolver failures such as an unknown host arrive in the netdb category, and Asio's end-of-file
  // in the misc category.
  if (ec.category() == boost::system::system_category() ||
      ec.category() == asio::error::get_netdb_category() ||
      ec.category() == asio::error::get_misc_category()) {
    // Only system-category values are errno numbers; for the other two the field stays 0.
    const int os = ec.category() == boost::system::system_category() ? ec.value() : 0;
    return {Cause::Os, fmt::format("{}: {}: {}", prefix, stage, ec.message()), os};
  }
  return {Cause::Protocol, fmt::format("{}: {}: {}", prefix, stage, ec.message())};
}

// Size of the response head as the limit counts it.
std::size_t head_estimate(const http::response_parser<http::string_body>::value_type& res) {
  std::size_t n = 17;
  const auto reason = res.reason();
  // With no reason phrase in the answer, the standard phrase for the status is counted in its
  // place.
  n += reason.empty() ? http::obsolete_reason(res.result()).size() : reason.size();
  // Each field counts name, value and 4 more: content-length with the value 42 adds 14 + 2 + 4 =
  // 20.
  for (const auto& f : res) n += f.name_string().size() + f.value().size() + 4;
  return n;
}

}  // namespace

core::WorkerError map_controller_https_error(const HttpsTransportError& e) {
  switch (e.cause) {
    case Cause::Timeout:
      return core::WorkerError::io(core::IoError(e.message));
    case Cause::ResponseTooLarge:
      return core::WorkerError::io(core::IoError(std::string(kResponseTooLarge)));
    case Cause::Build:
    case Cause::Tls:
      return core::WorkerError::tls(e.message);
    case Cause::Os:
      // A pin refusal may arrive under this cause or under Protocol. Searching the message for the
      // pin text keeps it a TLS error, so rewording that text changes the mapping.
      if (e.message.find(kPinNotFound) != std::string::npos) {
        return core::WorkerError::tls(e.message);
      }
      return core::WorkerError::io(core::IoError(e.message));
    case Cause::Protocol:
      if (e.message.find(kPinNotFound) != std::string::npos) {
        return core::WorkerError::tls(e.message);
      }
      return core::WorkerError::websocket(e.message);
  }
  // Reached only with a value outside the enumeration; it gives every path a return value.
  return core::WorkerError::websocket(e.message);
}

// The strings are taken by value because the coroutine frame must keep them alive across its
// suspensions.
rt::Awaitable<std::expected<HttpResponse, HttpsTransportError>> ControllerHttpsClient::post_json(
    std::string host, std::uint16_t port, std::string path, std::string body) const {
  const std::string url = fmt::format("https://{}:{}{}", host, port, path);
  if (!config_)
    co_return std::unexpected(HttpsTransportError{Cause::Build, "no TLS configuration"});
  const auto start = Clock::now();
  // The shorter limit wins: with 10 s and 30 s the handshake must end 10 s after the start, while
  // a request limit of 5 s would cut connecting to 5 s as well.
  const auto connect_deadline =
      start + std::min<Clock::duration>(connect_timeout_, request_timeout_);
  const auto deadline = start + request_timeout_;
  auto ex = co_await asio::this_coro::executor;

  tcp::resolver resolver(ex);
  boost::system::error_code ec;
  // The resolver has no deadline of its own, so the timeout wrapper bounds it; an empty result
  // means that the time ran out.
  auto resolved =
      co_await rt::timeout(connect_deadline - Clock::now(),
                           resolver.async_resolve(host, std::to_string(port),
                                                  asio::redirect_error(asio::use_awaitable, ec)));
  if (!resolved)
    co_return std::unexpected(classify(beast::error::timeout, "resolve", url, nullptr));
  if (ec) co_return std::unexpected(classify(ec, "resolve", url, nullptr));
  if (resolved->empty()) {
    co_return std::unexpected(HttpsTransportError{
        Cause::Os,
        fmt::format("error sending request for url ({}): could not resolve to any address", url)});
  }

  asio::ssl::stream<beast::tcp_stream> stream(ex, config_->context());
  VerifyOutcome outcome;
  // This and the server name must be set before the handshake, which uses both. The outcome is
  // filled through a plain pointer and therefore lives in this frame across all the awaits below.
  attach_verify_outcome(stream.native_handle(), &outcome);
  set_server_name(stream.native_handle(), host);

  auto& tcp_layer = beast::get_lowest_layer(stream);
  // A tcp_stream deadline holds until it is replaced, so this one covers both the connect and the
  // handshake.
  tcp_layer.expires_at(connect_deadline);
  co_await tcp_layer.async_connect(*resolved, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(classify(ec, "connect", url, nullptr));
  co_await stream.async_handshake(asio::ssl::stream_base::client,
                                  asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(classify(ec, "tls handshake", url, &outcome));

  // An absolute time, not a new span: if connecting took 4 s of a 30 s limit, 26 s remain for
  // sending and reading.
  tcp_layer.expires_at(deadline);
  http::request<http::string_body> req{http::verb::post, path, 11};
  req.set(http::field::host, fmt::format("{}:{}", host, port));
  req.set(http::field::content_type, "application/json");
  // The connection serves one exchange, so the server is told not to keep it open.
  req.keep_alive(false);
  req.body() = std::move(body);
  // Sets Content-Length from the body, so it has to come after the body is assigned.
  req.prepare_payload();
  // Buffer sequences do not own their bytes, so this string and the request must both outlive the
  // write.
  std::string request_head;
  const auto request_buffers = core::http_wire_buffers(req, false, request_head);
  co_await asio::async_write(stream, request_buffers,
                             asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(classify(ec, "send", url, &outcome));

  beast::flat_buffer buf;
  core::ErasedReads reads(stream);
  http::response_parser<http::string_body> parser;
  // Slightly above the budget, so that an oversized head is refused by the estimate below.
  parser.header_limit(static_cast<std::uint32_t>(kMaxControllerResponseBytes + 64 * 1024));
  // Only the head is read here, because the body limit depends on its size and must be set before
  // the body is parsed.
  co_await http::async_read_header(reads, buf, parser,
                                   asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(classify(ec, "read", url, &outcome));
  const std::size_t head = head_estimate(parser.get());
  if (head > kMaxControllerResponseBytes) {
    co_return std::unexpected(
        HttpsTransportError{Cause::ResponseTooLarge, std::string(kResponseTooLarge)});
  }
  // Cannot wrap, since a larger head has just been refused. A head counted as 300 bytes leaves
  // 1048576 - 300 = 1048276 for the body.
  const std::size_t budget = kMaxControllerResponseBytes - head;
  // The declared length was checked against the default limit while the head was read;
  // check it against the budget here, and let body_limit catch undeclared lengths.
  if (auto declared = parser.content_length(); declared && *declared > budget) {
    co_return std::unexpected(
        HttpsTransportError{Cause::ResponseTooLarge, std::string(kResponseTooLarge)});
  }
  parser.body_limit(budget);
  // Goes on with the same buffer and parser, because the first read may already have taken in part
  // of the body.
  co_await http::async_read(reads, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
  // A server that closes without close_notify still delivered its whole response.
  if (ec && ec != asio::ssl::error::stream_truncated) {
    co_return std::unexpected(classify(ec, "read", url, &outcome));
  }
  auto res = parser.release();
  tcp_layer.expires_after(std::chrono::seconds(1));
  // Shuts down the TCP socket without a TLS closing exchange, so there is nothing further to
  // await. An error is dropped, because the response has already been read.
  stream.next_layer().socket().shutdown(tcp::socket::shutdown_both, ec);
  // Any HTTP status counts as success at this level; callers judge the code themselves.
  co_return HttpResponse{static_cast<std::uint16_t>(res.result_int()), utf8_lossy(res.body())};
}

rt::Awaitable<core::Result<HttpResponse>> post_enrollment_json(std::string host, std::uint16_t port,
                                                               std::string path, std::string body,
                                                               PinnedTlsConfigPtr config) {
  ControllerHttpsClient client =
      build_controller_https_client(std::move(config), kControllerRequestTimeout);
  auto r = co_await client.post_json(std::move(host), port, std::move(path), std::move(body));
  if (!r) co_return core::fail(map_controller_https_error(r.error()));
  co_return std::move(*r);
}

}  // namespace tarn::identity
