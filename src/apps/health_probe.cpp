/*
 * Decides whether a freshly started application container is up, by polling docker's view of it
 * and an HTTP GET of /health until one settles the matter or the deadline passes. Each round
 * inspects the container first, since an exit or a docker healthcheck verdict ends the wait
 * without any network traffic. Otherwise a fresh TCP connection is made to the address docker
 * reports, and one response is read for its status code. Failed attempts are not errors: their
 * text is kept as the note for the final result. Everything here blocks the calling thread,
 * including the pauses between rounds.
 */
#include "apps/health_probe.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <optional>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "apps/docker_cli.hpp"
#include "core/error.hpp"
#include "core/unique_fd.hpp"
#include "core/util.hpp"

namespace tarn::apps {

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kConnectTimeoutMs = 2000;
constexpr int kIoTimeoutSecs = 3;
// Only the status line matters, so a longer response is cut here and its rest is never read.
constexpr std::size_t kMaxResponseBytes = 256;

std::string probe_os_error(int e) {
  return core::IoError::from_errno(e).to_string();
}

// Zeroed storage leaves fields the parser doesn't set, such as the IPv6 scope id, at 0; length
// must match the family, as connect() takes both.
struct SocketAddress {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

// "a.b.c.d:port" or "[v6]:port", as a socket address literal reads.
std::optional<SocketAddress> parse_socket_address(std::string_view text) {
  SocketAddress out;
  std::string host;
  std::string_view port_text;
  bool v6 = false;
  if (!text.empty() && text.front() == '[') {
    // For "[::1]:80" the "]:" is at index 4, so the host is the 3 characters from index 1 and the
    // port starts at index 6.
    const auto close = text.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = std::string(text.substr(1, close - 1));
    port_text = text.substr(close + 2);
    v6 = true;
  } else {
    const auto colon = text.find(':');
    // Exactly one colon is accepted: an unbracketed IPv6 address such as "::1:80" is refused, as
    // its port can't be told from its last group.
    if (colon == std::string_view::npos || text.find(':', colon + 1) != std::string_view::npos) {
      return std::nullopt;
    }
    host = std::string(text.substr(0, colon));
    port_text = text.substr(colon + 1);
  }
  const auto port = core::parse_u16(port_text);
  if (!port) return std::nullopt;
  if (v6) {
    auto* a = reinterpret_cast<sockaddr_in6*>(&out.storage);
    a->sin6_family = AF_INET6;
    a->sin6_port = htons(*port);
    if (::inet_pton(AF_INET6, host.c_str(), &a->sin6_addr) != 1) return std::nullopt;
    out.length = sizeof(sockaddr_in6);
  } else {
    auto* a = reinterpret_cast<sockaddr_in*>(&out.storage);
    a->sin_family = AF_INET;
    a->sin_port = htons(*port);
    if (::inet_pton(AF_INET, host.c_str(), &a->sin_addr) != 1) return std::nullopt;
    out.length = sizeof(sockaddr_in);
  }
  return out;
}

// Connects within the limit; the error number on failure.
std::expected<core::UniqueFd, int> connect_within(const SocketAddress& addr, int timeout_ms) {
  core::UniqueFd fd(
      ::socket(addr.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd) return std::unexpected(errno);
  if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr.storage), addr.length) != 0) {
    if (errno != EINPROGRESS) return std::unexpected(errno);
    pollfd p{fd.get(), POLLOUT, 0};
    int n;
    // A signal restarts the wait with the full timeout, so interruptions can stretch it past
    // timeout_ms.
    do {
      n = ::poll(&p, 1, timeout_ms);
    } while (n < 0 && errno == EINTR);
    if (n < 0) return std::unexpected(errno);
    if (n == 0) return std::unexpected(ETIMEDOUT);
    int err = 0;
    socklen_t len = sizeof err;
    // A socket turns writable when the connect fails too; only SO_ERROR tells the outcomes apart.
    if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0)
      return std::unexpected(errno);
    if (err != 0) return std::unexpected(err);
  }
  // Back to blocking, with the read and write limits as socket timeouts.
  const int flags = ::fcntl(fd.get(), F_GETFL);
  ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK);
  // These limits apply to each send or recv call, not to the exchange as a whole.
  timeval tv{kIoTimeoutSecs, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  return fd;
}

// Takes the second word of the first line: "HTTP/1.1 200 OK" gives 200. The first word is not
// checked, and an empty response gives nothing.
std::optional<std::uint16_t> status_code(std::string_view response) {
  const std::string text = core::utf8_lossy(response);
  const std::string line = text.substr(0, text.find('\n'));
  std::istringstream pieces(line);
  std::string version, code;
  if (!(pieces >> version >> code)) return std::nullopt;
  return core::parse_u16(code);
}

}  // namespace

std::uint16_t app_health_port(const manifest::Manifest& m) {
  auto first_u16 = [&](std::initializer_list<const char*> keys) -> std::optional<std::uint16_t> {
    for (const char* key : keys) {
      const auto it = m.env.find(key);
      if (it == m.env.end()) continue;
      // A value that doesn't parse is passed over like a missing one, so the next key, then the
      // default, gets its turn.
      if (auto port = core::parse_u16(it->second)) return port;
    }
    return std::nullopt;
  };
  if (m.mode == "worker") return first_u16({"TARN_WORKER_HEALTH_PORT"}).value_or(8001);
  return first_u16({"TARN_PORT", "PORT"}).value_or(8080);
}

ProbeResult http_health_attempt(const std::string& host, std::uint16_t port) {
  const std::string address = fmt::format("{}:{}", host, port);
  const auto addr = parse_socket_address(address);
  if (!addr) return {false, fmt::format("bad address {}: invalid socket address syntax", address)};
  auto fd = connect_within(*addr, kConnectTimeoutMs);
  if (!fd) return {false, fmt::format("connect {}: {}", address, probe_os_error(fd.error()))};
  const std::string request =
      fmt::format("GET {} HTTP/1.0\r\nHost: {}\r\nConnection: close\r\n\r\n", "/health", host);
  for (std::size_t at = 0; at < request.size();) {
    // MSG_NOSIGNAL turns a peer that has closed into an EPIPE error here, instead of a SIGPIPE
    // that would by default end the process.
    const ssize_t n = ::send(fd->get(), request.data() + at, request.size() - at, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return {false, fmt::format("write: {}", probe_os_error(errno))};
    at += static_cast<std::size_t>(n);
  }
  char buf[kMaxResponseBytes];
  ssize_t got;
  do {
    // One successful read is enough to judge by; a status line split across segments may therefore
    // fail to parse, and the caller simply tries again next round.
    got = ::recv(fd->get(), buf, sizeof buf, 0);
  } while (got < 0 && errno == EINTR);
  if (got < 0) return {false, fmt::format("read: {}", probe_os_error(errno))};
  const auto code = status_code(std::string_view(buf, static_cast<std::size_t>(got)));
  if (!code) return {false, "could not parse HTTP status line"};
  if (*code == 200) return {true, fmt::format("HTTP 200 on {}:{}/health", host, port)};
  return {false, fmt::format("HTTP {} on {}:{}/health", *code, host, port)};
}

ProbeResult probe_app_health(const manifest::Manifest& m, const std::string& name,
                             ProbeTimings timings) {
  const std::uint16_t port = app_health_port(m);
  const auto start = Clock::now();
  std::string note;
  bool seen_restarting = false;
  bool last_running = false;
  // The deadline is checked only between rounds, so a slow inspect or connect can overrun it.
  while (Clock::now() - start < timings.deadline) {
    const ContainerState state = inspect_container_state(name);
    last_running = state.running;
    // A container that isn't found, or an engine that doesn't answer, has an empty status and
    // matches none of these cases, so polling goes on.
    if (state.status == "exited" || state.status == "dead") {
      return {false, fmt::format("container exited (status: {})", state.status)};
    }
    if (state.status == "restarting") seen_restarting = true;
    // With no healthcheck, or one still starting, neither comparison holds and the HTTP probe
    // decides.
    if (state.health == "healthy") return {true, "docker healthcheck: healthy"};
    if (state.health == "unhealthy") return {false, "docker healthcheck reports unhealthy"};
    std::optional<std::string> host;
    // On the host network the application listens on the host's own interfaces, so loopback is
    // probed rather than a container address.
    if (m.network_mode == "host") {
      host = "127.0.0.1";
    } else {
      host = state.ip;
    }
    if (host) {
      ProbeResult attempt = http_health_attempt(*host, port);
      if (attempt.healthy) return attempt;
      note = std::move(attempt.detail);
    }
    std::this_thread::sleep_for(timings.pause);
  }
  // A container running at the last inspect and never seen restarting passes even though /health
  // never returned 200; one sighting of a restart rules this out for good. The note is empty when
  // no address was ever there to probe.
  if (last_running && !seen_restarting) {
    return {true, fmt::format("running but health probe inconclusive ({}); accepted as up", note)};
  }
  return {false, fmt::format("timed out after {}s ({})", timings.deadline.count(), note)};
}

}  // namespace tarn::apps
