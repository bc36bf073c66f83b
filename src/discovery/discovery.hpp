// LAN discovery: the two datagrams of protocol version 2 and the probes a worker runs to find
// its controller on the local network.
//
// A worker sends a "tarnwell.query" naming its cluster (and, for a directed probe, the host
// it aims at); a responder speaking for the controller answers with a "tarnwell.announce"
// giving the controller's host, mutual-TLS port, CA pin and enrollment mode. Every probe
// owns one UDP socket for its window and never fails: anything that goes wrong ends with
// nothing found, silently (the callers log the outcome).
//
// This header holds plain types only besides the declarations, so areas that merely pass a
// `DiscoveredController` around need not link this library.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/rt.hpp"

namespace tarn::discovery {

inline constexpr std::uint32_t kProtocolVersion = 2;
inline constexpr std::string_view kQueryKind = "tarnwell.query";
inline constexpr std::string_view kAnnounceKind = "tarnwell.announce";
inline constexpr std::uint16_t kDefaultDiscoveryPort = 48700;
// Receive buffer of every discovery socket; a longer datagram is cut and then fails to parse.
inline constexpr std::size_t kDatagramBufferSize = 4096;

// Whether and how the controller accepts tokenless enrollment.
enum class EnrollmentMode { Disabled, Approval, Automatic };

// "disabled", "approval", "automatic".
inline std::string_view to_string(EnrollmentMode m) {
  switch (m) {
    case EnrollmentMode::Disabled:
      return "disabled";
    case EnrollmentMode::Approval:
      return "approval";
    case EnrollmentMode::Automatic:
      return "automatic";
  }
  return "disabled";
}

// Exact, case-sensitive match of the three texts.
inline std::optional<EnrollmentMode> parse_enrollment_mode(std::string_view text) {
  if (text == "disabled") return EnrollmentMode::Disabled;
  if (text == "approval") return EnrollmentMode::Approval;
  if (text == "automatic") return EnrollmentMode::Automatic;
  return std::nullopt;
}

// A query as the relay reads it. `directed_to` is present only in a directed query; `ts` is
// written by the sender and ignored by readers.
struct Query {
  std::uint32_t v = kProtocolVersion;
  std::string kind{kQueryKind};
  std::string cluster;
  std::optional<std::string> directed_to;
  std::uint64_t ts = 0;
};

// An announce as the worker reads it (members in wire order). Other members are ignored.
struct Announce {
  std::uint32_t v = kProtocolVersion;
  std::string kind{kAnnounceKind};
  std::string cluster;
  std::string host;
  std::uint16_t mtls_port = 0;
  std::string spki_pin;
  EnrollmentMode enrollment_mode = EnrollmentMode::Disabled;
  // Held as the controller states it; never interpreted by the worker.
  std::optional<std::string> enrollment_expires_at;
};

// What a probe returns for an accepted announce: the announce without `v`, `kind` and
// `cluster`, which only serve the acceptance checks.
struct DiscoveredController {
  std::string host;
  std::uint16_t mtls_port = 0;
  std::string spki_pin;
  EnrollmentMode enrollment_mode = EnrollmentMode::Disabled;
  std::optional<std::string> enrollment_expires_at;
  bool operator==(const DiscoveredController&) const = default;
};

// ---- datagrams ----

// Compact query bytes: `v`, `kind`, `cluster`, [`directed_to`], `ts` (now_epoch_ms). A
// broadcast query has no `directed_to` member at all. The error means nothing to send.
std::expected<std::string, std::string> build_discovery_query(
    std::string_view cluster, std::optional<std::string_view> directed_to = std::nullopt);

// Strict reader of a query datagram: one JSON object, `v` (unsigned 32-bit), `kind`,
// `cluster` required, `directed_to` string or null; a duplicate member or a wrong type
// makes it unreadable. Version, kind and cluster are not checked here.
std::expected<Query, std::string> read_discovery_query(std::string_view bytes);

// Strict reader of an announce datagram (types, ranges, duplicates, the three modes); the
// acceptance checks of `parse_discovery_announce` are not applied.
std::expected<Announce, std::string> read_discovery_announce(std::string_view bytes);

// Reads and accepts an announce for the asked cluster: `v` 2, `kind` "tarnwell.announce",
// `cluster` equal byte for byte, `host` and `spki_pin` non-empty, `mtls_port` non-zero.
// Nothing when the datagram is unreadable or fails a check.
std::optional<DiscoveredController> parse_discovery_announce(std::string_view bytes,
                                                             std::string_view cluster);

// The announce object in wire order (`v`, `kind`, `cluster`, `host`, `mtls_port`,
// `spki_pin`, `enrollment_mode`, `enrollment_expires_at` as null when absent), followed by
// `extra` members in their order (a responder's `managerVersion`, `managerBuildInfo`, `ts`).
json::Object announce_object(const Announce& a, const json::Object& extra = {});
// Its compact bytes.
std::string build_discovery_announce(const Announce& a, const json::Object& extra = {});

// ---- probes ----

// Where broadcast queries go. The defaults are the real ones; tests on the host network
// narrow them to loopback so nothing leaves the machine.
struct BroadcastTargets {
  // The limited broadcast address, sent to with SO_BROADCAST set.
  std::string broadcast = "255.255.255.255";
  // A second copy reaching a responder on this machine.
  std::string local = "127.0.0.1";
};

struct Collecting {};
struct FirstAnswer {};
inline constexpr Collecting kCollecting{};
inline constexpr FirstAnswer kFirstAnswer{};

// Directed probe: queries each (address, host text) of the controller URLs' hosts (resolved
// at the discovery port; unparseable URLs and unresolvable hosts are skipped) about once a
// second, and accepts only an answer whose source address is one of those addresses. The
// first accepted announce, or nothing when the window ends or no address was found (then no
// socket is opened).
rt::Awaitable<std::optional<DiscoveredController>> probe_lan_discovery(
    std::chrono::steady_clock::duration window, std::string cluster,
    std::vector<std::string> controller_urls, std::uint16_t discovery_port);

// Collecting broadcast: queries the broadcast and local targets about once a second for the
// whole window and returns every accepted announce, one per `spki_pin` in the order pins first
// answered; a "disabled" entry is replaced in place by a later non-disabled one of its pin.
rt::Awaitable<std::vector<DiscoveredController>> broadcast_lan_discovery(
    std::chrono::steady_clock::duration window, std::string cluster, std::uint16_t discovery_port,
    Collecting, BroadcastTargets targets = {});

// First-answer broadcast: the first accepted announce, or nothing when the window ends.
rt::Awaitable<std::optional<DiscoveredController>> broadcast_lan_discovery(
    std::chrono::steady_clock::duration window, std::string cluster, std::uint16_t discovery_port,
    FirstAnswer, BroadcastTargets targets = {});

}  // namespace tarn::discovery
