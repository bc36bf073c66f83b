// Recovery after the controller stopped presenting the pinned CA (its CA was replaced):
// local re-enrollment from the controller-published token first, then a directed LAN probe
// of the controller and re-enrollment through discovery.
//
// An enrolled node already trusts a CA; replacing that trust anchor on the word of an
// unauthenticated announce alone would let anyone on the LAN take the node over. So the
// discovery route here goes only through "approval" mode, where an administrator admits
// the node; an "automatic" announce is refused and recorded as an error report.
//
// Also the real probes and the enrollment metadata that start-up enrollment uses.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "core/rt.hpp"
#include "discovery/discovery.hpp"
#include "identity/discovery_enrollment.hpp"
#include "identity/identity.hpp"
#include "link/run_config.hpp"

namespace tarn::gpu {
class GpuBackend;
}

namespace tarn::link {

enum class CaRecovery {
  Recovered,  // a new identity was persisted: reconnect at once
  Failed,     // keep the existing identity; the caller waits 30 s and tries again
  Rejected,   // LAN re-enrollment was rejected: the caller makes no further attempt
};

inline constexpr std::string_view kAutomaticCaReplacementRefused =
    "the controller's CA changed and its LAN announce offers automatic enrollment; an "
    "unauthenticated announce cannot replace the pinned CA of an enrolled node — keeping the "
    "existing identity until the controller is switched to approval mode or a fresh token is "
    "used";

struct CaRecoveryDeps {
  std::function<rt::Awaitable<bool>(std::optional<std::filesystem::path>, std::string,
                                    std::optional<std::string>)>
      reenroll;
  std::function<rt::Awaitable<std::optional<discovery::DiscoveredController>>(
      std::chrono::steady_clock::duration, std::string, std::vector<std::string>, std::uint16_t)>
      probe;
  std::function<rt::Awaitable<core::Status>(discovery::DiscoveredController, std::string,
                                            identity::DiscoveryMetadata)>
      enroll;
  std::function<rt::Awaitable<identity::DiscoveryMetadata>()> metadata;
  std::chrono::steady_clock::duration window = std::chrono::seconds(5);
};

// The real dependencies: local re-enrollment and discovery enrollment into `identity_dir`,
// the directed probe, metadata from the GPU backend and the host.
CaRecoveryDeps default_ca_recovery_deps(std::filesystem::path identity_dir,
                                        std::shared_ptr<const gpu::GpuBackend> gpu,
                                        std::string display_name);

// The procedure after a handshake failed with "SPKI pin not found in server chain" on `url`.
// The dead pin is that of the first certificate of the identity's ca.pem, else its recorded
// pin. Logs every outcome, including the final error lines of Failed (without a self-enroll
// file) and Rejected; leaves the health status awaiting enrollment unless Recovered.
rt::Awaitable<CaRecovery> ca_replacement_recovery(const RunConfig& run, std::string url,
                                                  const identity::Identity& id,
                                                  CaRecoveryDeps deps);

// Enrollment metadata: the GPU count (0 when the backend fails), the host name registration
// reports, and the display name when not empty.
rt::Awaitable<identity::DiscoveryMetadata> build_enrollment_metadata(
    std::shared_ptr<const gpu::GpuBackend> gpu, std::string display_name);

// The discovery area's directed probe and collecting broadcast.
identity::DiscoveryProbes discovery_probes();

}  // namespace tarn::link
