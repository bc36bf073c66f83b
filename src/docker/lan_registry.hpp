// The LAN image registry switch: whether this node lends its locally stored images to
// peers. Off at start, kept across controller sessions; written only by
// `cmd:registry_config` (release stores), read by the registry module's status and the data
// gateway's registry endpoint (acquire loads).
#pragma once

#include <atomic>
#include <string_view>

namespace tarn::docker {

inline std::atomic<bool> LAN_REGISTRY_ENABLED{false};

// The Basic user name of LAN registry requests; the password is a registry grant.
inline constexpr std::string_view kLanRegistryUser = "registry";

}  // namespace tarn::docker
