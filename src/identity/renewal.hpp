// Certificate renewal: one task per process that renews the node's client certificate
// when two thirds of its remaining life have passed, and ends the process when the
// controller refuses (the node then has to enroll again).
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string_view>

#include "core/error.hpp"
#include "core/rt.hpp"
#include "identity/identity.hpp"

namespace tarn::identity {

inline constexpr std::string_view kRenewalRefused =
    "cert renewal refused — exiting, re-enroll required";
inline constexpr std::string_view kExpiryForm = "YYYY-MM-DDTHH:MM:SS[.SSS]Z";

// "YYYY-MM-DDTHH:MM:SSZ" or with ".SSS" before the Z, as Unix seconds; nothing otherwise.
std::optional<std::int64_t> parse_expiry(std::string_view text);
// floor(2/3 of the remaining life), at least 1 s.
std::chrono::seconds renewal_wait(std::int64_t expiry, std::int64_t now);
// 30 s × 2^min(n − 1, 10), at most 600 s; n = 0 counts as 1.
std::chrono::seconds renewal_retry_delay(std::uint32_t failed_attempts);
// Whether a failed attempt is worth retrying (transport trouble, 408, 429, non-4xx).
bool renewal_failure_is_transient(const core::WorkerError& e);

// The renewed certificate as the controller answers /renew.
struct RenewResponse {
  std::string certificate;
  std::string not_after;
};

// One renewal request with the given identity (mutual TLS with the certificate about to be
// replaced, same key); nothing is written and the answer is not judged.
rt::Awaitable<core::Result<RenewResponse>> request_renewal(Identity identity);

// A renewal attempt that wrote nothing, and whether it is worth another.
struct RenewalFailure {
  core::WorkerError error;
  bool transient = false;
};
// One attempt: the identity is loaded from `dir` (a failure is transient) and its controller
// asked. The answer is judged only where it is written (persist_renewal).
rt::Awaitable<std::expected<RenewResponse, RenewalFailure>> attempt_renewal(fs::path dir);
// Renewal's write, synchronous and whole under the identity's write lock: the identity on
// disk is loaded, the answer checked against its key and CA (check_issued_chain), and only
// an answer that fits is written: cert.pem, then identity.json with the new expiry. No
// enrolment can replace the key between the check and the writes.
// - A misfit (Tls "renewal answer refused: {}") or an identity that cannot be loaded writes
//   nothing and is transient, retried like transport trouble.
// - A wait for the lock that ended without it (another writer held it for `lock_wait`, or a
//   stop was asked) writes nothing and is transient too.
// - A lock file that is not the writers' own, or a write that failed, is not transient.
// It waits for the lock, which other writers hold across their file syncs: never on a
// runtime thread.
std::expected<void, RenewalFailure> persist_renewal(
    const fs::path& dir, const RenewResponse& renewed,
    std::chrono::milliseconds lock_wait = kIdentityLockWait);
// Tests only: runs inside persist_renewal while the lock is held, between the check and the
// first write (none when empty).
void set_renewal_write_hook_for_testing(std::function<void()> hook);

// What the task needs of the process; tests replace the clock, the sleeps, the exit and the
// bound of the write's wait for the identity lock.
struct RenewalDeps {
  std::function<std::int64_t()> now_seconds;                       // wall clock
  std::function<rt::Awaitable<void>(std::chrono::seconds)> sleep;  // monotonic
  std::function<void(int)> exit_process;                           // never returns in production
  std::chrono::milliseconds identity_lock_wait = kIdentityLockWait;
};
RenewalDeps default_renewal_deps();

// Runs until the process ends; ends the process with status 1 on a refusal, an unreadable
// identity or a failed write. With an exit_process that returns, the task returns too.
rt::Awaitable<void> run_cert_renewal(fs::path dir, RenewalDeps deps = default_renewal_deps());

}  // namespace tarn::identity
