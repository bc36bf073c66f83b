// The scraping client: a plain HTTP/1.1 GET of "/metrics" with a 1 s limit on the whole
// request and the body capped at 1 MiB as it arrives.
#include <fmt/format.h>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>

#include "core/erased_reads.hpp"
#include "core/http_wire.hpp"
#include "core/util.hpp"
#include "health/engine_metrics.hpp"

namespace tarn::health {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

using Body = std::expected<std::string, std::string>;

rt::Awaitable<Body> get_metrics(std::string host, std::uint16_t port) {
  auto ex = co_await asio::this_coro::executor;
  const auto tok = asio::as_tuple(asio::use_awaitable);
  tcp::resolver resolver(ex);
  auto [rec, endpoints] = co_await resolver.async_resolve(host, std::to_string(port), tok);
  if (rec) co_return std::unexpected(rec.message());
  beast::tcp_stream stream(ex);
  auto [cec, ep] = co_await stream.async_connect(endpoints, tok);
  if (cec) co_return std::unexpected(cec.message());

  http::request<http::empty_body> req{http::verb::get, "/metrics", 11};
  req.set(http::field::host, fmt::format("{}:{}", host, port));
  req.set(http::field::accept, "*/*");
  const std::string request_text = core::http_wire_text(req);
  auto [wec, wn] = co_await asio::async_write(stream, asio::buffer(request_text), tok);
  if (wec) co_return std::unexpected(wec.message());

  beast::flat_buffer buffer;
  core::ErasedReads reads(stream);
  http::response_parser<http::string_body> parser;
  // No limit while the header is read: the parser would refuse a large Content-Length
  // before the status is known, and an error status must be reported as such.
  parser.body_limit(boost::none);
  auto [hec, hn] = co_await http::async_read_header(reads, buffer, parser, tok);
  if (hec) co_return std::unexpected(hec.message());
  const unsigned status = parser.get().result_int();
  if (status < 200 || status > 299)
    co_return std::unexpected(
        fmt::format("HTTP {} {}", status,
                    std::string_view(http::obsolete_reason(static_cast<http::status>(status)))));
  // A declared length is checked here (the parser checks it only with the header); chunked
  // and read-to-close bodies are counted by the parser as they arrive.
  if (auto length = parser.content_length(); length && *length > kMaxMetricsBody)
    co_return std::unexpected(std::string(kMetricsBodyTooLarge));
  parser.body_limit(kMaxMetricsBody);
  auto [bec, bn] = co_await http::async_read(reads, buffer, parser, tok);
  if (bec == http::error::body_limit) co_return std::unexpected(std::string(kMetricsBodyTooLarge));
  if (bec) co_return std::unexpected(bec.message());
  std::string body = std::move(parser.release().body());
  if (!core::is_valid_utf8(body)) co_return std::unexpected(std::string(kMetricsBodyNotUtf8));
  co_return body;
}

}  // namespace

rt::Awaitable<std::expected<std::string, std::string>> fetch_metrics_body(std::string host,
                                                                          std::uint16_t port) {
  auto r = co_await rt::timeout(kScrapeTimeLimit, get_metrics(std::move(host), port));
  if (!r) co_return std::unexpected(std::string("operation timed out"));
  co_return std::move(*r);
}

}  // namespace tarn::health
