// Transfer grants: the controller's signed permission for one peer transfer, checked (never
// made) by the serving node, and the two small helpers around them.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn::gateway {

struct TransferGrant {
  std::string source_node_id;
  std::string dest_node_id;
  std::string kind;  // "models" or "registry"; the caller checks it
  std::optional<std::string> hf_repo;
  std::optional<std::string> revision;
  std::uint64_t expires_at = 0;  // Unix epoch milliseconds
  bool operator==(const TransferGrant&) const = default;
};

// Request headers as received: names as sent, every value of a repeated header in order.
using HeaderList = std::vector<std::pair<std::string, std::string>>;

// The grant when `token` is "<payload>.<signature>" in unpadded base64url, the signature is
// the HMAC-SHA256 (keyed by `key`) of the payload characters as sent, the payload names
// `expected_source` as its source, a non-blank destination and an expiry after `now_ms`.
// A refusal carries no reason, on purpose: callers answer every one the same way.
std::optional<TransferGrant> verify_transfer_grant(std::string_view token, std::string_view key,
                                                   std::string_view expected_source,
                                                   std::uint64_t now_ms);

// The bearer token of the first "authorization" header, trimmed; nothing when absent, not
// visible ASCII, or not of the "bearer" scheme.
std::optional<std::string> bearer_token(const HeaderList& headers);

// Wall-clock time in Unix epoch milliseconds (0 before the epoch).
std::uint64_t unix_time_ms();

// Equal lengths and equal bytes; the time does not depend on where a difference is.
bool constant_time_eq(std::string_view a, std::string_view b);

// Strict unpadded base64url: no "=", only the URL-safe alphabet, zero trailing bits.
std::optional<std::string> decode_base64url_strict(std::string_view text);

}  // namespace tarn::gateway
