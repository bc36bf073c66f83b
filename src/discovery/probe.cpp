// The three probes: directed, collecting broadcast and first-answer broadcast. Each owns one
// UDP socket bound to 0.0.0.0:0 for its window; every wait lasts at most a second and is
// followed by a fresh round of queries, so a lost answer is simply asked for again.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/socket_base.hpp>

#include <algorithm>
#include <array>
#include <utility>

#include "core/host_port.hpp"
#include "discovery/discovery.hpp"

namespace tarn::discovery {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;
using Buffer = std::array<char, kDatagramBufferSize>;

constexpr auto kRoundLimit = std::chrono::seconds(1);

// g++ 12 at -O1 thinks moving a disengaged optional<Received> through Asio's parallel group
// may read `size` uninitialised; the member is always initialised.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
struct Received {
  std::size_t size = 0;
  udp::endpoint from;
};
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif

// Where a directed query goes and the host text it names.
struct Destination {
  udp::endpoint address;
  std::string host;
  bool operator==(const Destination&) const = default;
};

std::optional<udp::socket> bind_probe_socket(const rt::Executor& ex) {
  udp::socket s(ex);
  boost::system::error_code ec;
  s.open(udp::v4(), ec);
  if (ec) return std::nullopt;
  s.bind(udp::endpoint(asio::ip::address_v4::any(), 0), ec);
  if (ec) return std::nullopt;
  return std::optional<udp::socket>(std::move(s));
}

rt::Awaitable<void> send_ignoring_errors(udp::socket& s, std::string_view bytes,
                                         const udp::endpoint& to) {
  co_await s.async_send_to(asio::buffer(bytes.data(), bytes.size()), to,
                           asio::as_tuple(asio::use_awaitable));
}

rt::Awaitable<std::optional<Received>> receive_one(udp::socket& s, Buffer& buf) {
  Received r;
  auto [ec, n] =
      co_await s.async_receive_from(asio::buffer(buf), r.from, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return std::nullopt;
  r.size = n;
  co_return r;
}

// One datagram, waiting at most the time left before the deadline or one second, whichever
// is shorter; nothing when none arrived or the receive failed.
rt::Awaitable<std::optional<Received>> receive_within_round(udp::socket& s, Buffer& buf,
                                                            Clock::time_point deadline) {
  const auto left = deadline - Clock::now();
  if (left <= Clock::duration::zero()) co_return std::nullopt;
  auto receive = receive_one(s, buf);
  auto got = co_await rt::timeout(std::min<Clock::duration>(left, kRoundLimit), std::move(receive));
  if (!got) co_return std::nullopt;
  co_return std::move(*got);
}

// Every (address, host text) of the URLs' hosts at the discovery port. The same address
// under two host texts is kept twice: each text gets its own directed query.
rt::Awaitable<std::vector<Destination>> resolve_destinations(const std::vector<std::string>& urls,
                                                             std::uint16_t port) {
  std::vector<Destination> out;
  udp::resolver resolver(co_await asio::this_coro::executor);
  for (const auto& url : urls) {
    // Only the host counts: every query goes to the discovery port.
    auto authority = core::parse_host_port(url, port);
    if (!authority) continue;
    auto [ec, results] = co_await resolver.async_resolve(authority->host, std::to_string(port),
                                                         asio::as_tuple(asio::use_awaitable));
    if (ec) continue;
    for (const auto& entry : results) {
      Destination d{entry.endpoint(), authority->host};
      if (std::find(out.begin(), out.end(), d) == out.end()) out.push_back(std::move(d));
    }
  }
  co_return out;
}

std::vector<udp::endpoint> broadcast_endpoints(const BroadcastTargets& targets,
                                               std::uint16_t port) {
  std::vector<udp::endpoint> out;
  for (const auto& text : {targets.broadcast, targets.local}) {
    boost::system::error_code ec;
    auto addr = asio::ip::make_address_v4(text, ec);
    if (!ec) out.emplace_back(addr, port);
  }
  return out;
}

// Shared loop of both broadcast forms; `first_only` returns after the first accepted answer.
rt::Awaitable<std::vector<DiscoveredController>> run_broadcast(Clock::duration window,
                                                               std::string cluster,
                                                               std::uint16_t port, bool first_only,
                                                               BroadcastTargets targets) {
  std::vector<DiscoveredController> found;
  auto query = build_discovery_query(cluster);
  if (!query) co_return found;
  auto socket = bind_probe_socket(co_await asio::this_coro::executor);
  if (!socket) co_return found;
  boost::system::error_code ec;
  socket->set_option(asio::socket_base::broadcast(true), ec);
  if (ec) co_return found;
  const auto destinations = broadcast_endpoints(targets, port);
  const auto deadline = Clock::now() + window;
  Buffer buf;
  for (;;) {
    for (const auto& to : destinations) co_await send_ignoring_errors(*socket, *query, to);
    if (Clock::now() >= deadline) co_return found;
    auto got = co_await receive_within_round(*socket, buf, deadline);
    if (!got) continue;
    auto announce = parse_discovery_announce(std::string_view(buf.data(), got->size), cluster);
    if (!announce) continue;
    if (first_only) {
      found.push_back(std::move(*announce));
      co_return found;
    }
    auto same_pin = std::find_if(found.begin(), found.end(), [&](const DiscoveredController& d) {
      return d.spki_pin == announce->spki_pin;
    });
    if (same_pin == found.end()) {
      found.push_back(std::move(*announce));
    } else if (same_pin->enrollment_mode == EnrollmentMode::Disabled &&
               announce->enrollment_mode != EnrollmentMode::Disabled) {
      // An open answer beats a closed one from the same controller; otherwise the first wins.
      *same_pin = std::move(*announce);
    }
  }
}

}  // namespace

rt::Awaitable<std::optional<DiscoveredController>> probe_lan_discovery(
    Clock::duration window, std::string cluster, std::vector<std::string> controller_urls,
    std::uint16_t discovery_port) {
  const auto destinations = co_await resolve_destinations(controller_urls, discovery_port);
  if (destinations.empty()) co_return std::nullopt;
  auto socket = bind_probe_socket(co_await asio::this_coro::executor);
  if (!socket) co_return std::nullopt;
  const auto deadline = Clock::now() + window;
  Buffer buf;
  for (;;) {
    for (const auto& d : destinations) {
      auto query = build_discovery_query(cluster, d.host);
      if (query) co_await send_ignoring_errors(*socket, *query, d.address);
    }
    if (Clock::now() >= deadline) co_return std::nullopt;
    auto got = co_await receive_within_round(*socket, buf, deadline);
    if (!got) continue;
    // Only the probed controller's own addresses may answer a directed probe.
    const bool from_destination =
        std::any_of(destinations.begin(), destinations.end(),
                    [&](const Destination& d) { return d.address == got->from; });
    if (!from_destination) continue;
    auto announce = parse_discovery_announce(std::string_view(buf.data(), got->size), cluster);
    if (announce) co_return announce;
  }
}

rt::Awaitable<std::vector<DiscoveredController>> broadcast_lan_discovery(
    Clock::duration window, std::string cluster, std::uint16_t discovery_port, Collecting,
    BroadcastTargets targets) {
  auto run = run_broadcast(window, std::move(cluster), discovery_port, false, std::move(targets));
  co_return co_await std::move(run);
}

rt::Awaitable<std::optional<DiscoveredController>> broadcast_lan_discovery(
    Clock::duration window, std::string cluster, std::uint16_t discovery_port, FirstAnswer,
    BroadcastTargets targets) {
  auto run = run_broadcast(window, std::move(cluster), discovery_port, true, std::move(targets));
  auto found = co_await std::move(run);
  if (found.empty()) co_return std::nullopt;
  co_return std::move(found.front());
}

}  // namespace tarn::discovery
