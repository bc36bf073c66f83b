// A plain HTTP/1.1 client that only reads the status line: readiness needs nothing more,
// and it keeps the HTTP library's headers out of the engine area.
#include "engine/probe.hpp"

#include <fmt/format.h>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/read_until.hpp>
#include <boost/asio/write.hpp>
#include <mutex>

namespace tarn::engine {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Bounds the read buffer: a peer that sends this much without a line end makes the read fail,
// which counts as no answer.
constexpr std::size_t kMaxStatusLine = 8192;

std::mutex& factory_mutex() {
  static std::mutex m;
  return m;
}
ProbeClientFactory& factory_slot() {
  static ProbeClientFactory f;
  return f;
}

// Bytes that cannot stand in a request line are sent percent-encoded, as a URL parser
// would, so a path can never add a header or a second request.
std::string request_target(std::string_view path) {
  std::string out;
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    // "/a b" is sent as "/a%20b". A "%" passes through unchanged, so a path that is already
    // encoded is not encoded twice.
    if (c <= 0x20 || c >= 0x7f) {
      out += fmt::format("%{:02X}", c);
    } else {
      out.push_back(ch);
    }
  }
  return out.empty() ? "/" : out;
}

// "HTTP/1.1 204 No Content" → 204.
std::optional<unsigned> parse_status_line(std::string_view line) {
  if (!line.starts_with("HTTP/")) return std::nullopt;
  const auto sp = line.find(' ');
  // Three characters must follow the space: "HTTP/1.1 200" has its space at index 8 and needs a
  // length of at least 12, which it just meets.
  if (sp == std::string_view::npos || line.size() < sp + 4) return std::nullopt;
  unsigned status = 0;
  for (std::size_t i = sp + 1; i < sp + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return std::nullopt;
    status = status * 10 + static_cast<unsigned>(line[i] - '0');
  }
  return status;
}

// Opens a new connection for each request and turns each kind of failure into the same empty
// result, so a caller only has to test for a status.
class PlainProbeClient final : public ProbeClient {
 public:
  explicit PlainProbeClient(std::chrono::steady_clock::duration timeout) : timeout_(timeout) {}

  rt::Awaitable<std::optional<unsigned>> get_status(std::string host, std::uint16_t port,
                                                    std::string path) override {
    // One limit spans connect, write and read together, so a peer that accepts the connection but
    // never answers cannot hold the caller.
    auto r = co_await rt::timeout(timeout_, request(std::move(host), port, std::move(path)));
    if (!r) co_return std::nullopt;
    co_return *r;
  }

 private:
  static rt::Awaitable<std::optional<unsigned>> request(std::string host, std::uint16_t port,
                                                        std::string path) {
    auto ex = co_await asio::this_coro::executor;
    const auto tok = asio::as_tuple(asio::use_awaitable);
    boost::system::error_code ec;
    // Only literal addresses are parsed and no name is looked up, so a host such as "localhost"
    // yields no status.
    const auto address = asio::ip::make_address(host, ec);
    if (ec) co_return std::nullopt;
    tcp::socket socket(ex);
    auto [cec] = co_await socket.async_connect(tcp::endpoint(address, port), tok);
    if (cec) co_return std::nullopt;
    // An IPv6 address needs brackets to keep its colons apart from the port's: ::1 on port 8000
    // becomes [::1]:8000.
    const std::string host_header =
        address.is_v6() ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
    const std::string req =
        fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nAccept: */*\r\nConnection: close\r\n\r\n",
                    request_target(path), host_header);
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(req), tok);
    if (wec) co_return std::nullopt;
    std::string buf;
    auto [rec, rn] = co_await asio::async_read_until(
        socket, asio::dynamic_buffer(buf, kMaxStatusLine), "\r\n", tok);
    if (rec) co_return std::nullopt;
    // The buffer may hold bytes past the first line; rn counts up to and including the line end.
    // "HTTP/1.1 200 OK" with its CRLF is 17 bytes, so 15 are parsed.
    co_return parse_status_line(std::string_view(buf).substr(0, rn - 2));
  }

  std::chrono::steady_clock::duration timeout_;
};

}  // namespace

std::expected<std::unique_ptr<ProbeClient>, std::string> make_probe_client(
    std::chrono::steady_clock::duration timeout) {
  // The factory is copied under the lock and called after it is released, so a slow factory does
  // not block others and one that sets a new factory does not deadlock.
  ProbeClientFactory f;
  {
    std::lock_guard l(factory_mutex());
    f = factory_slot();
  }
  if (f) return f(timeout);
  return std::make_unique<PlainProbeClient>(timeout);
}

void set_probe_client_factory_for_testing(ProbeClientFactory factory) {
  std::lock_guard l(factory_mutex());
  factory_slot() = std::move(factory);
}

std::string probe_address(std::string_view host, std::uint16_t port, std::string_view path) {
  return fmt::format("http://{}:{}{}", host, port, path);
}

}  // namespace tarn::engine
