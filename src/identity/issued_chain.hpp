// The check every certificate chain the controller issues to this node passes before it is
// written (enrollment and renewal): a chain that cannot serve the node's next connection
// would replace a working identity, or make a fresh one, that never reaches the controller.
#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "core/rt.hpp"
#include "identity/identity.hpp"

namespace tarn::identity {

// Whether `chain_pem` (leaf first) can serve as the node's client certificate:
// - the TLS client set-up accepts it with `key_pem`, exactly as the next connection would
//   (so a text without certificates, or a first certificate for another key, is refused);
// - its first certificate verifies for TLS client use with every CERTIFICATE block of
//   `ca_pem` as an anchor (self-signed or not), the chain's other certificates as
//   intermediates: a leaf without extended key usage passes, a leaf or intermediate whose
//   extended key usage leaves out client use does not;
// - the notAfter of every certificate of the verified chain below the CA certificate it
//   reached (the leaf and each intermediate) has not passed on this node's wall clock; the
//   refusal names the depth (the leaf as "the issued certificate") and both times. No other
//   time is judged (not notBefore, not the CA's certificates'): a certificate issued a
//   little ahead of this node's clock is good.
// What did not fit, as text, otherwise.
std::expected<void, std::string> check_issued_chain(std::string_view chain_pem,
                                                    std::string_view key_pem,
                                                    std::string_view ca_pem);

// Enrollment's last step on every path: the issued chain is checked with the generated key
// and the returned CA, and only then is the identity persisted. A chain that does not fit
// writes nothing and fails as IdentityStore "enroll response: {}".
Status persist_enrollment(const fs::path& dir, std::string_view controller_host,
                          std::uint16_t controller_port, const EnrollResponse& response,
                          std::string_view key_pem);
// persist_enrollment on the blocking pool, as every enrolment path runs it: it waits for the
// identity's write lock, which other writers hold across their file syncs. A pool that starts
// no thread for it fails the enrolment as a write that failed does.
rt::Awaitable<Status> persist_enrollment_on_pool(fs::path dir, std::string controller_host,
                                                 std::uint16_t controller_port,
                                                 EnrollResponse response, std::string key_pem);

}  // namespace tarn::identity
