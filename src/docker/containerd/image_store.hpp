// Whether the local Docker engine keeps its images in the containerd image store and the
// worker can read them there.
#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "core/json.hpp"
#include "core/rt.hpp"

namespace tarn::docker::containerd {

inline constexpr std::string_view kNotContainerdStore =
    "Docker is not using the containerd image store";

// Some text of the /info answer's DriverStatus pairs starts with "io.containerd.snapshotter.".
bool uses_containerd_snapshotter(const json::Value& info);

// /info of the engine (by the `connect_docker` rule), then `probe_containerd_namespace`:
// the probe's detail, or "Docker is not using the containerd image store" / the probe's error.
rt::Awaitable<std::expected<std::string, std::string>> check_containerd_image_store();

}  // namespace tarn::docker::containerd
