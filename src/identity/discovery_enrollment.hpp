// Enrollment through LAN discovery: no token; the worker trusts the CA pin a controller
// announced on the LAN and waits (claim polling) until an administrator approves the request
// or the controller approves it at once. Also the start-up loop that finds a controller and
// enrolls a node without identity when no self-enroll file is configured.
//
// Callers hand in the probes (`DiscoveryProbes`), so that tests can script what the LAN
// answers; link/ca_recovery.hpp gives the real ones.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"
#include "core/rt.hpp"
#include "discovery/discovery.hpp"
#include "identity/enrollment.hpp"
#include "identity/identity.hpp"

namespace tarn::identity {

// What the controller shows the administrator who approves the request.
struct DiscoveryMetadata {
  std::string hostname;
  std::string display_name;
  std::string gpu_summary;  // "{} GPU(s)"
};

// {hostname, display_name, gpu_summary}.
json::Object metadata_json(const DiscoveryMetadata& metadata);
// The display name when not empty, else the host name; the count as "{} GPU(s)".
DiscoveryMetadata make_discovery_metadata(std::string hostname, std::string_view display_name,
                                          std::uint32_t gpu_count);

// Waits between claims: 1 s doubling to 10 s (tests scale them down).
struct ClaimPolling {
  std::chrono::milliseconds initial{1000};
  std::chrono::milliseconds max{10000};
};

// The wait after `delay`: twice it, at most the maximum (1, 2, 4, 8, 10, 10, ... s).
std::chrono::milliseconds next_claim_delay(std::chrono::milliseconds delay,
                                           const ClaimPolling& polling);

// The controller's 202 answer to /enroll/discovery.
struct PendingEnrollResponse {
  std::string request_id;
  std::string claim_secret;  // never logged, never shown
  std::string status;
  std::string expires_at;
  std::string spki_pin;
};
std::expected<PendingEnrollResponse, std::string> parse_pending_enroll_response(
    std::string_view body);

// The answer to a claim that is not the certificate yet.
struct ClaimStatusResponse {
  std::string status;
  std::optional<std::string> reason;
};
std::expected<ClaimStatusResponse, std::string> parse_claim_status_response(std::string_view body);

// The claim path of a request; the id is percent-encoded as one path segment (dots too, so
// no ".." segment), so that a controller's answer cannot steer the claim to another path.
std::string claim_path(std::string_view request_id);

// The certificate answer of a discovery enrollment, checked against the announced pin (the
// `spki_pin` text and the hash of the returned CA).
core::Result<EnrollResponse> verify_discovery_enrollment(std::string_view body,
                                                         std::string_view pin);

// Enrolls with the announced controller: POST /enroll/discovery, then claim polling until
// the request is approved, rejected or expired (no deadline of its own). On success the
// identity is persisted into `dir` with the announced host and mTLS port. A rejection, or a
// refusal of this source address, is TokenlessEnrollmentRefused.
rt::Awaitable<core::Status> enroll_via_discovery(discovery::DiscoveredController announce,
                                                 std::string cluster, DiscoveryMetadata metadata,
                                                 ClaimPolling polling = {},
                                                 fs::path dir = identity_dir());

// ---- the start-up loop ----

// Which announce start-up enrolls with.
struct NoController {};    // nothing answered (or, broadcast, every answer is disabled)
struct EnrollmentClosed {  // the chosen controller does not take tokenless enrollment
  discovery::DiscoveredController controller;
};
struct AmbiguousAutomatic {  // several controllers, the first open one automatic
  std::size_t count;
};
using AnnounceChoice = std::variant<NoController, EnrollmentClosed, AmbiguousAutomatic,
                                    discovery::DiscoveredController>;

// A directed probe's single answer is taken whatever its mode. Among a broadcast's answers
// the first one whose mode is not disabled is taken, unless two or more answered and that one
// is automatic: nothing authenticates an announce, so an automatic choice between several
// controllers is left to the operator.
AnnounceChoice choose_announce(const std::vector<discovery::DiscoveredController>& found,
                               bool directed);

struct DiscoveryProbes {
  // Directed at the hosts of the URLs (window, cluster, URLs, discovery port).
  std::function<rt::Awaitable<std::optional<discovery::DiscoveredController>>(
      std::chrono::steady_clock::duration, std::string, std::vector<std::string>, std::uint16_t)>
      directed;
  // Collecting broadcast (window, cluster, discovery port).
  std::function<rt::Awaitable<std::vector<discovery::DiscoveredController>>(
      std::chrono::steady_clock::duration, std::string, std::uint16_t)>
      broadcast;
};

struct DiscoveryEnrollSettings {
  std::vector<std::string> controller_urls;
  bool discovery_enabled = true;
  std::string cluster = "default";
  std::uint16_t discovery_port = discovery::kDefaultDiscoveryPort;
  std::chrono::steady_clock::duration window = std::chrono::seconds(5);
  EnrollBackoff backoff;
  ClaimPolling polling;
  fs::path dir = identity_dir();
};

enum class DiscoveryEnrollEnd {
  Enrolled,  // an identity was persisted
  Refused,   // tokenless enrollment was rejected; the health status asks for a token
};

// Start-up without a self-enroll file: probe, choose, enroll, retry with 2 s doubling to
// 30 s waits. Config error when there is neither a controller URL nor discovery. On a
// refusal it returns Refused at once; the caller then waits for the shutdown signal.
rt::Awaitable<core::Result<DiscoveryEnrollEnd>> run_discovery_enroll_loop(
    DiscoveryEnrollSettings settings, DiscoveryMetadata metadata, DiscoveryProbes probes);

}  // namespace tarn::identity
