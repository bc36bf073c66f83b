// Controller addresses: every controller URL the worker meets becomes host and port, and
// from them one canonical "wss://{}:{}/ws/worker" URL.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace tarn::identity {

inline constexpr std::uint16_t kDefaultControllerPort = 8443;

struct ControllerAddress {
  std::string host;
  std::uint16_t port = kDefaultControllerPort;
  bool operator==(const ControllerAddress&) const = default;
};

// Trims, drops a "wss://", "https://", "ws://" or "http://" prefix and any path, splits at
// the first ":" (port 8443 without one). Config "no host in {}" / "bad port in {}".
core::Result<ControllerAddress> parse_controller_authority(std::string_view url);

// "wss://{host}:{port}/ws/worker".
std::string format_controller_ws_url(std::string_view host, std::uint16_t port);
// The canonical URL of any address text; kPlaceholderControllerUrl when it has no usable
// host or port. Never fails.
std::string controller_ws_url(std::string_view address);
// Stands for "no usable address": a reserved name that never resolves, port 0.
inline constexpr std::string_view kPlaceholderControllerUrl =
    "wss://controller-address.invalid:0/ws/worker";

// Accepts authority-only URLs (an empty path or exactly "/ws/worker" is tolerated);
// Config errors name the offending path or the query/fragment.
core::Status validate_controller_url(std::string_view url);

// The release base the controller announced, used by self-update. Trailing "/" are
// dropped; an empty result clears it. A poisoned lock keeps the stored value.
void set_release_base_override(std::optional<std::string> base);
std::optional<std::string> release_base_override();

}  // namespace tarn::identity
