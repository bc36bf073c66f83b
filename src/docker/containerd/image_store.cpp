/*
 * Asks the engine's /info whether a containerd snapshotter is in use, and probes containerd itself
 * only when it is.
 */
#include "docker/containerd/image_store.hpp"

#include "docker/client.hpp"
#include "docker/containerd/containerd.hpp"

namespace tarn::docker::containerd {

bool uses_containerd_snapshotter(const json::Value& info) {
  if (!info.is_object()) return false;
  const auto* status = info.as_object().if_contains("DriverStatus");
  if (!status || !status->is_array()) return false;
  for (const auto& pair : status->as_array()) {
    if (!pair.is_array()) continue;
    // Either element of a pair may match, and entries of another shape are passed over.
    for (const auto& text : pair.as_array()) {
      if (text.is_string() &&
          std::string_view(text.as_string()).starts_with("io.containerd.snapshotter.")) {
        return true;
      }
    }
  }
  return false;
}

rt::Awaitable<std::expected<std::string, std::string>> check_containerd_image_store() {
  auto client = connect_docker();
  if (!client) co_return std::unexpected(std::string(kNotContainerdStore));
  auto info = co_await client->get_json("/info");
  // A failed request and an answer without the snapshotter give the same text, so the request's
  // own error is not passed on.
  if (!info || !uses_containerd_snapshotter(*info)) {
    co_return std::unexpected(std::string(kNotContainerdStore));
  }
  co_return co_await probe_containerd_namespace();
}

}  // namespace tarn::docker::containerd
