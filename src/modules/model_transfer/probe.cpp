/*
 * Checks whether a peer's listener answers by sending one HTTP GET and judging the status line,
 * with 204 as the only success. probe_model_transfer checks the host, fixes the address text and
 * the time limit, and runs probe_steps under that limit; probe_steps resolves, connects, writes,
 * reads and returns a Finding. The numbered steps run through both coroutines: 2 to 5 are in the
 * outer one, 6 onwards in the inner one. Latency is measured in the outer one, so refused hosts
 * and timeouts carry it too.
 */
#include "modules/model_transfer/probe.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "core/compiler.hpp"
#include "core/util.hpp"

namespace tarn::modules::model_transfer {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
// Makes asio operations return their error code as a value instead of throwing, so each step can
// turn a failure into a Finding of its own.
constexpr auto kTuple = asio::as_tuple(asio::use_awaitable);
constexpr std::string_view kProbePath = "/__tarn_model_transfer_probe__";
// Counted in bytes, after trimming and without brackets: 253 bytes pass, 254 are refused.
constexpr std::size_t kMaxHostBytes = 253;

// What steps 6-11 found; the latency is added by the caller.
struct Finding {
  // http_status is set only when a number could be read from the response, so it stays empty for
  // failures before that point.
  std::string code;
  std::string detail;
  std::optional<std::uint16_t> http_status;
};

// Moves on by the decoded length, so a white space character of several bytes is recognised and
// never split.
bool has_unicode_space(std::string_view s) {
  for (std::size_t i = 0; i < s.size();) {
    const auto [c, len] = core::decode_utf8_at(s, i);
    if (core::is_unicode_space(c)) return true;
    i += len;
  }
  return false;
}

// Whitespace-separated words of the text, as Unicode defines white space.
std::vector<std::string_view> words_of(std::string_view s) {
  // The words are views into s, so the text must outlive the returned vector.
  std::vector<std::string_view> out;
  // npos means "not inside a word". In "HTTP/1.1 204 No" the word starts at 0 and is stored at the
  // space at 8; the next starts at 9 and is stored at 12 as "204".
  std::size_t start = std::string_view::npos;
  for (std::size_t i = 0; i < s.size();) {
    const auto [c, len] = core::decode_utf8_at(s, i);
    if (core::is_unicode_space(c)) {
      if (start != std::string_view::npos) out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = i;
    }
    i += len;
  }
  // Stores a last word that no white space follows.
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

// Takes the second word of the first line: "HTTP/1.1 204 No Content" gives 204. The first word is
// not checked, and the reason phrase may be missing.
std::optional<std::uint16_t> status_of(std::string_view head) {
  // Without a newline, find returns npos and substr takes the whole text, so a response cut off
  // within its first line is still examined.
  std::string_view line = head.substr(0, head.find('\n'));
  // An invalid line is emptied, which leaves fewer than two words and so no status.
  if (!core::is_valid_utf8(line)) line = {};
  const auto words = words_of(line);
  if (words.size() < 2) return std::nullopt;
  return core::parse_u16(words[1]);
}

// A connect attempt timed out by the system gets the same code as the probe's own limit. Errors
// without a code of their own, such as an unreachable host, become network_error.
std::string connect_code(const boost::system::error_code& ec) {
  if (ec == asio::error::timed_out) return "timeout";
  if (ec == asio::error::connection_refused) return "connection_refused";
  return "network_error";
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<Finding> probe_steps(std::string host_text, std::uint16_t peer_port,
                                   std::string address_text, ProbeResolver resolver) {
  const std::string host = std::move(host_text);
  const std::uint16_t port = peer_port;
  const std::string address = std::move(address_text);
  const ProbeResolver resolve = std::move(resolver);

  // 6. Resolve.
  auto resolved = co_await resolve(host, port);
  if (!resolved) {
    co_return Finding{"dns_error", fmt::format("cannot resolve {}: {}", address, resolved.error()),
                      std::nullopt};
  }
  // Handled separately because the connect loop would not run at all for an empty list, and its
  // error code would still say success.
  if (resolved->empty()) {
    co_return Finding{"dns_error", fmt::format("{} resolved to no address", address), std::nullopt};
  }
  // 7. Connect to each in turn; the last failure names the outcome.
  tcp::socket socket(co_await asio::this_coro::executor);
  boost::system::error_code last;
  bool connected = false;
  for (const tcp::endpoint& ep : *resolved) {
    boost::system::error_code ignored;
    // async_connect opens the socket for the endpoint's protocol only if it is closed. Without
    // this, a failed IPv6 attempt would leave an IPv6 socket behind for a following IPv4 address.
    socket.close(ignored);
    auto [ec] = co_await socket.async_connect(ep, kTuple);
    if (!ec) {
      connected = true;
      break;
    }
    // Each failure replaces the one before: refused by the first address and unreachable at the
    // second is reported as network_error.
    last = ec;
  }
  if (!connected) {
    co_return Finding{connect_code(last),
                      fmt::format("cannot connect to {}: {}", address, last.message()),
                      std::nullopt};
  }
  // 8. The request.
  const std::string request =
      fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", kProbePath, address);
  // Completes only when the whole request is written or an error occurs. The buffer merely refers
  // to request, which therefore has to live until then.
  auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(request), kTuple);
  (void)wn;
  if (wec) {
    co_return Finding{"network_error",
                      fmt::format("cannot write to {}: {}", address, wec.message()), std::nullopt};
  }
  // 9. The header, bounded.
  std::string head;
  head.reserve(256);
  std::array<char, kProbeHeaderLimit> chunk;
  for (;;) {
    // Searches all of head, not just the newest chunk, because the blank line may be split between
    // two reads.
    if (head.find("\r\n\r\n") != std::string::npos) break;
    // Tested before each read, so head can grow past the limit once: 4095 bytes plus a full chunk
    // make 8191. If that last chunk brings the blank line, the loop has already ended by the check
    // above.
    if (head.size() >= kProbeHeaderLimit) {
      co_return Finding{
          "unexpected_http",
          fmt::format("HTTP response header from {} exceeds {} bytes", address, kProbeHeaderLimit),
          std::nullopt};
    }
    auto [rec, n] = co_await socket.async_read_some(asio::buffer(chunk), kTuple);
    // Appended before the error is examined, so bytes that were delivered are kept in every case.
    head.append(chunk.data(), n);
    // A peer closing early is not a network error: what has arrived is judged by its status line,
    // and an empty response ends up as unexpected_http.
    if (rec == asio::error::eof) break;
    if (rec) {
      co_return Finding{"network_error",
                        fmt::format("cannot read from {}: {}", address, rec.message()),
                        std::nullopt};
    }
  }
  // 10-12.
  boost::system::error_code ignored;
  // Errors are ignored while closing, since the outcome rests only on the header already read.
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  const auto status = status_of(head);
  // An empty optional does not equal 204, so an unreadable status falls through to
  // unexpected_http.
  if (status == 204) {
    co_return Finding{"available",
                      fmt::format("{} returned the model-transfer probe response", address), 204};
  }
  const std::string got = status ? std::to_string(*status) : "an invalid HTTP response";
  co_return Finding{"unexpected_http",
                    fmt::format("{} returned {} instead of HTTP 204", address, got), status};
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace

// httpStatus is written as null when no status was read, so the reply has the same four keys for
// every outcome.
json::Value ProbeOutcome::to_json() const {
  json::Object o;
  o["code"] = code;
  o["detail"] = detail;
  o["latencyMs"] = latency_ms;
  o["httpStatus"] = http_status ? json::Value(*http_status) : json::Value(nullptr);
  return o;
}

ProbeResolver system_probe_resolver() {
  return [](std::string host, std::uint16_t port)
             -> rt::Awaitable<std::expected<std::vector<tcp::endpoint>, std::string>> {
    const std::string name = std::move(host);
    boost::system::error_code ec;
    const auto literal = asio::ip::make_address(name, ec);
    // An address literal gives exactly one endpoint without a lookup. A name fails to parse as an
    // address and goes to the resolver instead.
    if (!ec) co_return std::vector<tcp::endpoint>{tcp::endpoint(literal, port)};
    tcp::resolver resolver(co_await asio::this_coro::executor);
    auto [rec, results] = co_await resolver.async_resolve(name, std::to_string(port), kTuple);
    if (rec) co_return std::unexpected(rec.message());
    std::vector<tcp::endpoint> out;
    // Keeps the resolver's order, which is the order in which probe_steps tries to connect.
    for (const auto& r : results) out.push_back(r.endpoint());
    co_return out;
  };
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<ProbeOutcome> probe_model_transfer(ProbeRequest request, ProbeResolver resolver) {
  const ProbeRequest req = std::move(request);
  ProbeResolver resolve = std::move(resolver);
  // 2. The latency counts from here.
  const auto started = std::chrono::steady_clock::now();
  // Each call measures the time up to that moment, so it belongs at the point of return. It refers
  // to started in this coroutine's frame and must not outlive it.
  const auto outcome = [&started](std::string code, std::string detail,
                                  std::optional<std::uint16_t> status) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
        std::chrono::steady_clock::now() - started);
    return ProbeOutcome{std::move(code), std::move(detail), static_cast<std::uint64_t>(ms.count()),
                        status};
  };
  // 3. A bare address or name, nothing of a URL.
  std::string_view host = core::trim_unicode(req.host);
  // Accepts the bracketed form of an IPv6 address: "[::1]" becomes "::1". "[]" becomes empty and
  // is refused by the next check.
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  if (host.empty() || host.size() > kMaxHostBytes || has_unicode_space(host) ||
      host.find_first_of("/?#") != std::string_view::npos) {
    co_return outcome("invalid_address", "host must be a bare IP address or DNS name",
                      std::nullopt);
  }
  // 4. The address every detail names.
  const std::string address = host.find(':') != std::string_view::npos
                                  ? fmt::format("[{}]:{}", host, req.port)
                                  : fmt::format("{}:{}", host, req.port);
  // 5. One limit over the rest.
  const auto limit = std::clamp(
      std::chrono::milliseconds(std::min<std::uint64_t>(req.timeout_ms, kMaxProbeTimeout.count())),
      kMinProbeTimeout, kMaxProbeTimeout);
  // The requested time is capped as an unsigned number before it becomes a signed duration, so a
  // huge value cannot turn negative. A request of 0 ms gives 100 ms, and 60000 ms gives 10000 ms.
  auto steps = probe_steps(std::string(host), req.port, address, std::move(resolve));
  auto found = co_await rt::timeout(limit, std::move(steps));
  // The limit covers resolving, connecting, writing and reading together, so the code does not
  // tell which step was pending. The detail names the clamped limit, not the requested one.
  if (!found) {
    co_return outcome("timeout",
                      fmt::format("{} did not answer within {} ms", address, limit.count()),
                      std::nullopt);
  }
  co_return outcome(std::move(found->code), std::move(found->detail), found->http_status);
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::modules::model_transfer
