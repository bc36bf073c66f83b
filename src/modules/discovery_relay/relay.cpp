// The relay task: a UDP responder on the host network that follows the controller's latest
// configuration.
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/ip/udp.hpp>

#include <algorithm>
#include <array>
#include <cerrno>

#include "core/compiler.hpp"
#include "core/error.hpp"
#include "core/log.hpp"
#include "core/util.hpp"
#include "discovery/discovery.hpp"
#include "modules/discovery_relay/discovery_relay_module.hpp"

namespace tarn::modules::discovery_relay {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Buffer = std::array<char, discovery::kDatagramBufferSize>;

constexpr std::string_view kTarget = "modules::discovery_relay";

// Codes that are errno values go through `core::IoError` for their wording; other categories,
// whose numbers are not errno values, keep their own message.
std::string error_text(const boost::system::error_code& ec) {
  if (ec.category() == boost::system::system_category() ||
      ec.category() == boost::system::generic_category()) {
    return core::IoError::from_errno(ec.value()).to_string();
  }
  return ec.message();
}

// Only A to Z are changed, so the result does not depend on the locale and bytes outside ASCII
// pass through as they are.
std::string ascii_lower(std::string_view s) {
  std::string out(s);
  std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) {
    return static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
  });
  return out;
}

// This host's IPv4 address on the route to `peer`: connecting a UDP socket sends nothing,
// it only picks the route and with it the local address.
std::optional<std::string> local_address_towards(const udp::endpoint& peer) {
  if (!peer.address().is_v4()) return std::nullopt;
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  sockaddr_in any{};
  any.sin_family = AF_INET;
  std::optional<std::string> out;
  // Address and port are left zero, so the kernel picks the port here and the address at the
  // connect. A failure from here on falls through to the one close below.
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&any), sizeof any) == 0) {
    int rc;
    do {
      rc = ::connect(fd, peer.data(), static_cast<socklen_t>(peer.size()));
    } while (rc != 0 && errno == EINTR);
    sockaddr_in local{};
    socklen_t len = sizeof local;
    // A zero address would mean that no local address was chosen, and it must not be announced.
    if (rc == 0 && ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) == 0 &&
        local.sin_family == AF_INET && local.sin_addr.s_addr != 0) {
      out = asio::ip::address_v4(ntohl(local.sin_addr.s_addr)).to_string();
    }
  }
  ::close(fd);
  return out;
}

// Worked out for each sender, because a host with several networks has a different address towards
// each. When detection gives nothing, the configured host stands in.
std::string announced_host(const LanDiscoveryConfig& c, const udp::endpoint& source) {
  if (c.host_detected) {
    if (auto detected = local_address_towards(source)) return *detected;
  }
  return c.host;
}

struct Datagram {
  std::size_t size = 0;
  udp::endpoint from;
  boost::system::error_code error;
};

// The error comes back as a value instead of an exception. The `||` in `serve` waits for the first
// success, so a thrown receive error would leave it waiting for a configuration change instead of
// ending the race.
rt::Awaitable<Datagram> receive_datagram(udp::socket& s, Buffer& buf) {
  Datagram d;
  auto [ec, n] =
      co_await s.async_receive_from(asio::buffer(buf), d.from, asio::as_tuple(asio::use_awaitable));
  d.error = ec;
  d.size = n;
  co_return d;
}

// Text and endpoint are taken by value so that they live in this coroutine's frame until the send
// completes. The outcome is dropped: one unreachable peer must not stop the responder.
rt::Awaitable<void> send_ignoring_errors(udp::socket& s, std::string bytes, udp::endpoint to) {
  co_await s.async_send_to(asio::buffer(bytes), to, asio::as_tuple(asio::use_awaitable));
}

enum class Change { Changed, SenderGone, Cancelled };

// The configuration wait as a value, so that racing it against a receive never has two
// exceptions to report when the relay is aborted.
rt::Awaitable<Change> wait_change(ConfigWatch::Receiver& rx) {
  try {
    const bool changed = co_await rx.changed();
    co_return changed ? Change::Changed : Change::SenderGone;
  } catch (const boost::system::system_error&) {
    // Also the usual end of this wait when a datagram wins the race and the loser is cancelled;
    // that result is then discarded.
    co_return Change::Cancelled;
  }
}

// Outcome of serving one configuration.
enum class Served { ConfigChanged, Failed, SenderGone };

// Races a receive against the configuration wait, once per datagram, and returns when the
// configuration changes, its sender goes or a receive fails. The wait does not mark the new value
// as seen, so the caller's next `borrow_and_update` picks it up. The references stay valid because
// the caller awaits this coroutine while holding what they refer to.
TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<Served> serve(udp::socket& socket, const LanDiscoveryConfig& config,
                            ConfigWatch::Receiver& config_rx, StatusWatch::Sender& status,
                            std::uint64_t generation, const AnnouncedBuild& build) {
  using namespace asio::experimental::awaitable_operators;
  Buffer buf;
  for (;;) {
    auto datagram = receive_datagram(socket, buf);
    auto change = wait_change(config_rx);
    auto first = co_await (std::move(datagram) || std::move(change));
    if (first.index() == 1) {
      switch (std::get<1>(first)) {
        case Change::Changed:
          co_return Served::ConfigChanged;
        case Change::SenderGone:
          co_return Served::SenderGone;
        case Change::Cancelled:
          // Thrown rather than returned, so that an abort ends the whole relay instead of looking
          // like an outcome to carry on from.
          throw boost::system::system_error(asio::error::operation_aborted);
      }
    }
    const Datagram& d = std::get<0>(first);
    // An abort of the relay is not a receive failure to report.
    if (d.error == asio::error::operation_aborted) {
      throw boost::system::system_error(asio::error::operation_aborted);
    }
    if (d.error) {
      // Reuses the generation being served: it was reported active before, and this status
      // replaces that.
      status.send(RelayStatus{generation, false, error_text(d.error)});
      co_return Served::Failed;
    }
    // Needed before the query is judged, since a directed query may name exactly this address.
    const std::string host = announced_host(config, d.from);
    auto answer = answer_discovery_query(std::string_view(buf.data(), d.size), config, host, build);
    if (!answer) continue;
    // The answer is sent before the next receive begins; a configuration change arriving meanwhile
    // is noticed in the next round.
    auto send = send_ignoring_errors(socket, std::move(*answer), d.from);
    co_await std::move(send);
  }
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace

std::optional<std::string> answer_discovery_query(std::string_view datagram,
                                                  const LanDiscoveryConfig& config,
                                                  std::string_view host,
                                                  const AnnouncedBuild& build) {
  auto query = discovery::read_discovery_query(datagram);
  if (!query) return std::nullopt;
  // A query that does not fit gets silence, not an error reply. The cluster must match exactly,
  // with no trimming or change of case.
  if (query->v != discovery::kProtocolVersion || query->kind != discovery::kQueryKind ||
      query->cluster != config.cluster) {
    return std::nullopt;
  }
  if (query->directed_to) {
    const std::string wanted = ascii_lower(core::trim(*query->directed_to));
    bool match =
        std::any_of(config.directed_authorities.begin(), config.directed_authorities.end(),
                    [&](const std::string& a) { return ascii_lower(core::trim(a)) == wanted; });
    match = match || ascii_lower(core::trim(host)) == wanted;
    if (!match) return std::nullopt;
  }
  auto mode = discovery::parse_enrollment_mode(config.enrollment_mode);
  if (!mode) return std::nullopt;
  discovery::Announce a;
  a.cluster = config.cluster;
  a.host = std::string(host);
  a.mtls_port = config.mtls_port;
  a.spki_pin = config.spki_pin;
  a.enrollment_mode = *mode;
  a.enrollment_expires_at = config.enrollment_expires_at;
  json::Object extra;
  extra["managerVersion"] = build.manager_version;
  extra["managerBuildInfo"] = build.manager_build_info;
  extra["ts"] = core::now_epoch_ms();
  return discovery::build_discovery_announce(a, extra);
}

// A build info that fails is dropped without a message and stays null, so it never prevents an
// announce.
AnnouncedBuild resolve_build_facts(const BuildFacts& facts) {
  AnnouncedBuild out;
  if (facts.build_id) out.manager_version = facts.build_id();
  if (facts.build_info) {
    if (auto v = facts.build_info()) out.manager_build_info = std::move(*v);
  }
  return out;
}

// Each round takes the latest configuration, publishes a status for its generation and then serves
// or waits. Returning destroys the status sender, which wakes commands still waiting so that they
// can fail at once.
rt::Awaitable<void> run_discovery_relay(ConfigWatch::Receiver config_rx, StatusWatch::Sender status,
                                        BuildFacts facts) {
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    // Copies the value and marks it as seen, so the later waits react only to newer ones. If
    // generations 3 and 4 arrive during one round, only 4 is acted on, and its status answers both
    // commands.
    const GenerationConfig current = config_rx.borrow_and_update();
    const LanDiscoveryConfig& c = current.config;
    if (c.enabled) {
      // Lives for one round only: leaving this block closes the socket, which frees the port
      // before the next round binds it again.
      udp::socket socket(ex);
      boost::system::error_code ec;
      socket.open(udp::v4(), ec);
      // Skipped when opening failed, so that `ec` keeps the first error.
      if (!ec) socket.bind(udp::endpoint(asio::ip::address_v4::any(), c.discovery_port), ec);
      if (ec) {
        const std::string text = error_text(ec);
        log::warn(kTarget, "LAN discovery relay bind failed",
                  {{"port", c.discovery_port}, {"error", text}});
        status.send(RelayStatus{current.generation, false, text});
      } else {
        // Sent before the build facts are resolved, so a slow lookup does not use up the waiting
        // command's time. Queries arriving meanwhile can queue in the bound socket.
        status.send(RelayStatus{current.generation, true, std::nullopt});
        log::info(kTarget, "LAN discovery relay active",
                  {{"port", c.discovery_port},
                   {"cluster", c.cluster},
                   {"host", c.host},
                   {"host_detected", c.host_detected}});
        // The build facts do not change while the process runs; ask them once per bind, off
        // the runtime's threads, rather than on every answer.
        // The job gets its own copy: an abort ends this wait, not the job.
        auto resolving = rt::spawn_blocking([facts] { return resolve_build_facts(facts); });
        const AnnouncedBuild build = co_await std::move(resolving);
        auto serving = serve(socket, c, config_rx, status, current.generation, build);
        const Served how = co_await std::move(serving);
        if (how == Served::SenderGone) co_return;
        // A new configuration always means a fresh bind, even of the same port.
        if (how == Served::ConfigChanged) continue;
        // After a receive failure the socket stays bound but is no longer read.
        auto change = config_rx.changed();
        // Serving resumes only with a new configuration; the failure was already published by
        // `serve`.
        if (!co_await std::move(change)) co_return;
        continue;
      }
    } else {
      status.send(RelayStatus{current.generation, false, std::nullopt});
    }
    // Reached when discovery is disabled or the bind failed. A failed bind is not retried by
    // itself: the next attempt needs another command, even one with the same content.
    auto change = config_rx.changed();
    const bool changed = co_await std::move(change);
    if (!changed) co_return;
  }
}

}  // namespace tarn::modules::discovery_relay
