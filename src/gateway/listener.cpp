/*
 * Bounds how many connections a listener holds at once and tunes the sockets it accepts. A limit
 * read from the environment sizes the semaphore in ListenerLimits; admit_connection takes one
 * permit from it per connection and hands back a guard whose lifetime holds both the permit and
 * the active count. The socket helpers keep no state of their own and work on a descriptor the
 * caller owns.
 */
#include "gateway/listener.hpp"

#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <array>
#include <bit>
#include <cerrno>
#include <cstdlib>
#include <system_error>

#include "core/log.hpp"
#include "core/util.hpp"

namespace tarn::gateway {
namespace {

constexpr std::string_view kLimitTarget = "gateway::serve";

std::optional<std::uint64_t> parse_count(std::string_view t) {
  if (!t.empty() && t.front() == '+') t.remove_prefix(1);
  // Nineteen digits at most, so the sum below cannot overflow: 9999999999999999999 still fits in
  // 64 bits. Leading zeros count toward the nineteen, and a lone "+" is refused as empty.
  if (t.empty() || t.size() > 19) return std::nullopt;
  std::uint64_t n = 0;
  for (char c : t) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<std::uint64_t>(c - '0');
  }
  return n;
}

}  // namespace

ConnectionAdmission::ConnectionAdmission(std::shared_ptr<ListenerStats> stats,
                                         std::shared_ptr<rt::Semaphore> sem,
                                         rt::Semaphore::Permit permit)
    : stats_(std::move(stats)), sem_(std::move(sem)), permit_(std::move(permit)) {
  stats_->active_connections.fetch_add(1);
}

ConnectionAdmission::~ConnectionAdmission() {
  // A move empties the permit, so only the last holder gives back the place and the count drops
  // once per admission.
  if (!permit_) return;  // moved from
  permit_.release();
  stats_->active_connections.fetch_sub(1);
}

std::uint64_t parse_connection_limit(const char* variable, std::uint64_t fallback,
                                     std::uint64_t ceiling) {
  const char* raw = std::getenv(variable);
  if (raw == nullptr || !core::is_valid_utf8(raw)) return fallback;
  // Zero parses but lies outside the range, so "0" gives the fallback with a warning. The fallback
  // itself is not held to the ceiling.
  if (auto v = parse_count(raw); v && *v >= 1 && *v <= ceiling) return *v;
  log::warn(kLimitTarget, "invalid listener connection limit; using default",
            {{"variable", variable}, {"default", fallback}, {"ceiling", ceiling}});
  return fallback;
}

std::optional<ConnectionAdmission> admit_connection(const ListenerLimits& limits,
                                                    std::string_view listener) {
  if (auto permit = limits.permits->try_acquire()) {
    return ConnectionAdmission(limits.stats, limits.permits, std::move(*permit));
  }
  // fetch_add returns the old count, so adding one gives this refusal its own number, even when
  // several threads refuse at once.
  const std::uint64_t n = limits.stats->rejected_connections.fetch_add(1) + 1;
  if (std::has_single_bit(n)) {
    log::warn(kLimitTarget, "listener saturated; connection rejected",
              {{"listener", listener},
               {"rejected_connections", n},
               {"max_connections", limits.max_connections}});
  }
  return std::nullopt;
}

std::error_code set_socket_priority(int fd, bool bulk) {
  const int priority = bulk ? 1 : 6;
  const int tos = bulk ? 0x20 : 0x88;
  // IP_TOS first: on Linux it also resets the socket priority from the TOS bits, which
  // would undo a priority set before it.
  const bool tos_set = ::setsockopt(fd, IPPROTO_IP, IP_TOS, &tos, sizeof tos) == 0;
  const bool priority_set =
      ::setsockopt(fd, SOL_SOCKET, SO_PRIORITY, &priority, sizeof priority) == 0;
  if (tos_set || priority_set) return {};
  // Reached only when both calls failed, so errno is that of the later one, SO_PRIORITY.
  return std::error_code(errno, std::generic_category());
}

void send_without_delay(int fd) {
  const int on = 1;
  (void)::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
}

std::size_t send_now(int fd, std::span<const std::string_view> pieces, std::error_code& ec) {
  std::size_t total = 0;
  for (const auto piece : pieces) total += piece.size();
  std::size_t sent = 0;
  while (sent < total) {
    // The pieces not yet sent, as far as one call takes them.
    std::array<iovec, 8> iov{};
    std::size_t used = 0;
    std::size_t skip = sent;
    for (const auto piece : pieces) {
      if (used == iov.size()) break;
      // Passes over pieces already sent, and empty ones. With pieces of 10 and 20 bytes and 15
      // sent, the first leaves skip at 5, and the entry covers the last 15 bytes of the second.
      if (skip >= piece.size()) {
        skip -= piece.size();
        continue;
      }
      iov[used++] = {const_cast<char*>(piece.data() + skip), piece.size() - skip};
      skip = 0;
    }
    msghdr msg{};
    msg.msg_iov = iov.data();
    msg.msg_iovlen = used;
    // MSG_NOSIGNAL turns a closed peer into EPIPE instead of a SIGPIPE; MSG_DONTWAIT keeps even a
    // blocking socket from waiting.
    const ssize_t n = ::sendmsg(fd, &msg, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n > 0) {
      sent += static_cast<std::size_t>(n);
    } else if (n < 0 && errno == EINTR) {
      continue;
    } else {
      // `ec` is written only here and never cleared, so the caller passes it in empty. Bytes sent
      // before a failure are still returned.
      if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) {
        ec.assign(errno, std::system_category());
      }
      break;
    }
  }
  return sent;
}

}  // namespace tarn::gateway
