#include "docker/client.hpp"

#include <boost/asio/local/stream_protocol.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include <sys/stat.h>

#include <fmt/format.h>

#include "core/util.hpp"

namespace tarn::docker {
namespace {

namespace asio = rt::asio;
namespace http = boost::beast::http;
using Socket = asio::local::stream_protocol::socket;

// Engine answers (image and container listings) stay far below this.
constexpr std::uint64_t kBodyLimit = 64ull << 20;

struct Answer {
  unsigned status = 0;
  std::string body;
};

rt::Awaitable<DockerResult<Answer>> request_once(std::filesystem::path socket, std::string target) {
  auto ex = co_await asio::this_coro::executor;
  Socket sock(ex);
  boost::system::error_code ec;
  co_await sock.async_connect(asio::local::stream_protocol::endpoint(socket.string()),
                              asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(fmt::format("connect {}: {}", socket.string(), ec.message()));
  http::request<http::empty_body> req{http::verb::get, target, 11};
  req.set(http::field::host, "docker");
  req.set(http::field::user_agent, "tarnwell-worker");
  req.keep_alive(false);
  co_await http::async_write(sock, req, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(fmt::format("send request: {}", ec.message()));
  boost::beast::flat_buffer buf;
  http::response_parser<http::string_body> parser;
  parser.body_limit(kBodyLimit);
  co_await http::async_read(sock, buf, parser, asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return std::unexpected(fmt::format("read response: {}", ec.message()));
  auto res = parser.release();
  co_return Answer{res.result_int(), std::move(res.body())};
}

// "status {}: {}" with the engine's "message" when the body carries one.
std::string error_answer_text(const Answer& a) {
  std::string message(core::trim(a.body));
  if (auto v = json::parse(a.body); v && v->is_object()) {
    if (auto* m = v->get_object().if_contains("message"); m && m->is_string()) {
      message = std::string(m->get_string());
    }
  }
  return fmt::format("status {}: {}", a.status, message);
}

}  // namespace

DockerClient::DockerClient(std::filesystem::path socket,
                           std::chrono::steady_clock::duration request_limit)
    : socket_(std::move(socket)), limit_(request_limit) {}

namespace {
rt::Awaitable<DockerResult<Answer>> request(const std::filesystem::path& socket,
                                            std::chrono::steady_clock::duration limit,
                                            std::string_view path) {
  std::string target = fmt::format("/v{}{}", kApiVersion, path);
  auto r = co_await rt::timeout(limit, request_once(socket, std::move(target)));
  if (!r) co_return std::unexpected(std::string("request timed out"));
  co_return std::move(*r);
}
}  // namespace

rt::Awaitable<DockerResult<void>> DockerClient::ping() const {
  auto a = co_await request(socket_, limit_, "/_ping");
  if (!a) co_return std::unexpected(std::move(a.error()));
  if (a->status / 100 != 2) co_return std::unexpected(error_answer_text(*a));
  co_return DockerResult<void>{};
}

rt::Awaitable<DockerResult<json::Value>> DockerClient::get_json(std::string path_and_query) const {
  auto a = co_await request(socket_, limit_, path_and_query);
  if (!a) co_return std::unexpected(std::move(a.error()));
  if (a->status / 100 != 2) co_return std::unexpected(error_answer_text(*a));
  auto v = json::parse(a->body);
  if (!v) co_return std::unexpected(fmt::format("decode answer: {}", v.error()));
  co_return std::move(*v);
}

rt::Awaitable<DockerResult<json::Value>> DockerClient::list_containers(bool all) const {
  return get_json(all ? "/containers/json?all=true" : "/containers/json?all=false");
}

rt::Awaitable<DockerResult<json::Value>> DockerClient::list_images() const {
  return get_json("/images/json?all=false");
}

std::filesystem::path docker_socket_path() {
  if (auto host = core::env_nonempty("DOCKER_HOST"); host && host->starts_with("unix://")) {
    return std::filesystem::path(host->substr(7));
  }
  return std::filesystem::path(kDefaultDockerSocket);
}

DockerResult<DockerClient> connect_docker() {
  auto path = docker_socket_path();
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    return std::unexpected(
        fmt::format("{}socket not found at {}", kSocketUnavailablePrefix, path.string()));
  }
  return DockerClient(std::move(path));
}

}  // namespace tarn::docker
