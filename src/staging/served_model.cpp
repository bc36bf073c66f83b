// The model name a started engine serves: one GET of its model list, bounded in time and
// size. The engine's host is an address, never a name to resolve.
#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "core/json.hpp"
#include "staging/launch.hpp"

namespace tarn::staging {

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// A model list names a handful of models; anything larger is not one.
constexpr std::size_t kMaxModelListBody = 1 << 20;

// Each failure, from an unparsable address to a non-2xx status, ends in the same empty result, so
// a caller cannot tell them apart. No deadline is set here: the wait is bounded only by the
// timeout fetch_served_model_name wraps around it.
rt::Awaitable<std::optional<std::string>> get_model_list(std::string host, std::uint16_t port) {
  boost::system::error_code ec;
  // Accepts literals only, so a host such as "localhost" ends here and no name lookup is made.
  const auto address = asio::ip::make_address(host, ec);
  if (ec) co_return std::nullopt;
  auto ex = co_await asio::this_coro::executor;
  // Errors come back as the first tuple element instead of being thrown, hence the check after
  // each await.
  const auto tok = asio::as_tuple(asio::use_awaitable);
  beast::tcp_stream stream(ex);
  auto [cec] = co_await stream.async_connect(tcp::endpoint(address, port), tok);
  if (cec) co_return std::nullopt;
  http::request<http::empty_body> req{http::verb::get, std::string(kServedModelPath), 11};
  // An IPv6 literal needs brackets to keep its colons apart from the port's: "::1" and 8000 give
  // "[::1]:8000".
  req.set(http::field::host,
          address.is_v6() ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port));
  req.set(http::field::accept, "application/json");
  auto [wec, wn] = co_await http::async_write(stream, req, tok);
  if (wec) co_return std::nullopt;
  beast::flat_buffer buffer;
  http::response_parser<http::string_body> parser;
  // A longer body makes the read below fail, so it yields no name rather than a truncated list.
  parser.body_limit(kMaxModelListBody);
  auto [rec, rn] = co_await http::async_read(stream, buffer, parser, tok);
  if (rec) co_return std::nullopt;
  const unsigned status = parser.get().result_int();
  // Redirects are not followed: a 302 counts as no answer.
  if (status < 200 || status > 299) co_return std::nullopt;
  co_return std::move(parser.release().body());
}

}  // namespace

// Only the first entry counts: {"data":[{"id":"a"},{"id":"b"}]} gives "a". An empty list, or a
// first entry without a string id, gives none even if a later one has it.
std::optional<std::string> served_model_name_from_body(std::string_view body) {
  auto doc = json::parse(body);
  if (!doc || !doc->is_object()) return std::nullopt;
  const json::Value* data = doc->as_object().if_contains("data");
  if (!data || !data->is_array() || data->as_array().empty()) return std::nullopt;
  const json::Value& first = data->as_array().front();
  if (!first.is_object()) return std::nullopt;
  const json::Value* id = first.as_object().if_contains("id");
  if (!id || !id->is_string()) return std::nullopt;
  return std::string(id->as_string());
}

rt::Awaitable<std::optional<std::string>> fetch_served_model_name(std::string host,
                                                                  std::uint16_t port) {
  auto body = co_await rt::timeout(kServedModelTimeout, get_model_list(std::move(host), port));
  // The outer level is the timeout's result, the inner one the request's; both must hold a value
  // before the body is parsed.
  if (!body || !*body) co_return std::nullopt;
  co_return served_model_name_from_body(**body);
}

}  // namespace tarn::staging
