// Enrollment: turning a machine without an identity into a node the controller knows, with
// an enrollment token (the `enroll` command, the self-enroll file at start-up, local
// re-enrollment after the controller refused the node's certificate).
#pragma once

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/rt.hpp"
#include "identity/identity.hpp"

namespace tarn::identity {

// The most the self-enroll token file may hold; a token is a few hundred bytes.
inline constexpr std::size_t kSelfEnrollFileMaxBytes = 64 * 1024;

struct EnrollmentToken {
  std::string pin;
  std::string secret;  // never logged, never shown
};

// Prefix, 43 base64url pin characters, "_", 43 base64url secret characters; not trimmed.
core::Result<EnrollmentToken> parse_enrollment_token(std::string_view text);

// Parses the controller's /enroll answer (unknown members ignored).
std::expected<EnrollResponse, std::string> parse_enroll_response(std::string_view body);

// Token enrollment against the controller URL; persists the identity into `dir` on
// success. The TLS connection trusts only the CA whose pin the token carries, and the
// returned CA must carry that pin too.
rt::Awaitable<core::Status> enroll_with_token(std::string controller_url, std::string token,
                                              fs::path dir);
inline rt::Awaitable<core::Status> enroll_with_token(std::string controller_url,
                                                     std::string token) {
  return enroll_with_token(std::move(controller_url), std::move(token), identity_dir());
}

// Controller-managed local re-enrollment from the token file the controller publishes on
// the node. True when a new identity was persisted; never fails (failures are logged).
// With a dead pin, a published token still carrying it is not tried.
rt::Awaitable<bool> reenroll_from_local_file(std::optional<fs::path> self_enroll_file,
                                             std::string controller_url,
                                             std::optional<std::string> dead_pin,
                                             fs::path dir = identity_dir());

// Waits of the start-up enrollment loops: 2 s doubling to 30 s (tests scale them down).
struct EnrollBackoff {
  std::chrono::milliseconds initial{2000};
  std::chrono::milliseconds max{30000};
};

// The start-up loop with a self-enroll file: until a token from the file enrolls against
// the first controller URL. Config error when no controller URL is configured.
rt::Awaitable<core::Status> run_self_enroll_loop(fs::path self_enroll_file,
                                                 std::vector<std::string> controller_urls,
                                                 EnrollBackoff backoff = {},
                                                 fs::path dir = identity_dir());

}  // namespace tarn::identity
