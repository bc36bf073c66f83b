/*
 * Finds and holds TCP host ports for engine starts, using one process-wide map guarded by a single
 * mutex. A search walks upward from a candidate, skips held and taken ports, and tests the rest
 * with a real bind and listen. Reserving a free port searches and inserts under one lock, so two
 * launches at once cannot be given the same port. A restart instead claims a known port by owner
 * and may share it. Destroying a reservation gives back one start.
 */
#include "engine/port_reservations.hpp"

#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <map>
#include <mutex>

#include "core/unique_fd.hpp"

namespace tarn::engine {
namespace {

// Ports of engine starts that have not ended, process-wide: who holds each (empty for a
// launch, which never shares) and how many starts of that holder do.
struct PortReservations {
  struct Holder {
    std::string owner;
    unsigned starts = 0;
  };
  std::mutex mutex;
  std::map<std::uint16_t, Holder> ports;
};
PortReservations& port_reservations() {
  static PortReservations r;
  return r;
}

// Called with the reservations locked.
std::optional<std::uint16_t> search_free_host_port(const PortReservations& r,
                                                   const std::set<std::uint16_t>& taken,
                                                   std::uint16_t candidate) {
  // Computed in unsigned so a high candidate cannot wrap: 65000 gives min(66000, 65535), so 65000
  // to 65534 are tried.
  const unsigned end = std::min<unsigned>(unsigned{candidate} + kPortSearchSpan, 65535);
  for (unsigned p = candidate; p < end; ++p) {
    const auto port = static_cast<std::uint16_t>(p);
    if (r.ports.contains(port) || taken.contains(port)) continue;
    core::UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    // Without a socket no port can be tested, so the whole search ends; a failed bind or listen
    // only moves on to the next port.
    if (!fd) return std::nullopt;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_ANY);
    addr.sin_port = htons(port);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0 &&
        ::listen(fd.get(), 1) == 0)
      return port;
  }
  return std::nullopt;
}

}  // namespace

HostPortReservation::~HostPortReservation() {
  // A moved-from reservation has port 0 and must not give the port back a second time.
  if (port_ == 0) return;
  auto& r = port_reservations();
  std::lock_guard lock(r.mutex);
  if (auto it = r.ports.find(port_); it != r.ports.end() && --it->second.starts == 0) {
    r.ports.erase(it);
  }
}

std::optional<std::uint16_t> find_free_host_port(std::uint16_t candidate,
                                                 const std::set<std::uint16_t>& taken) {
  auto& r = port_reservations();
  std::lock_guard lock(r.mutex);
  return search_free_host_port(r, taken, candidate);
}

std::optional<HostPortReservation> reserve_free_host_port(std::uint16_t candidate,
                                                          const std::set<std::uint16_t>& taken) {
  auto& r = port_reservations();
  std::lock_guard lock(r.mutex);
  auto port = search_free_host_port(r, taken, candidate);
  if (!port) return std::nullopt;
  // The empty owner can never match a restart, because reserve_host_port refuses empty owners.
  r.ports.emplace(*port, PortReservations::Holder{{}, 1});
  return HostPortReservation(*port);
}

std::optional<HostPortReservation> reserve_host_port(std::uint16_t port, std::string_view owner) {
  if (port == 0 || owner.empty()) return std::nullopt;
  auto& r = port_reservations();
  std::lock_guard lock(r.mutex);
  // A new entry begins at 0 so that the increment below serves both cases: the first start makes
  // it 1, a second by the same owner 2.
  auto [it, inserted] = r.ports.try_emplace(port, PortReservations::Holder{std::string(owner), 0});
  if (!inserted && it->second.owner != owner) return std::nullopt;
  ++it->second.starts;
  return HostPortReservation(port);
}

}  // namespace tarn::engine
