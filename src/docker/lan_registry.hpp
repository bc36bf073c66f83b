// The LAN image registry switch: whether this node lends its locally stored images to
// peers. Off at start, kept across controller sessions; written only by
// `cmd:registry_config` (release stores), read by the registry module's status and the data
// gateway's registry endpoint (acquire loads).
#pragma once

#include <atomic>

namespace tarn::docker {

inline std::atomic<bool> LAN_REGISTRY_ENABLED{false};

}  // namespace tarn::docker
