// The local images report: the tags of the engine's images as `worker:images_event`, at
// most 256 entries.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "core/rt.hpp"
#include "docker/client.hpp"

namespace tarn::docker {

inline constexpr std::string_view kImagesEventType = "worker:images_event";
inline constexpr std::size_t kMaxReportedImages = 256;

struct LocalImage {
  std::string ref;  // one repository tag, exactly as listed
  std::string image_id;
  std::optional<std::string> manifest_digest;
  std::uint64_t size_bytes = 0;  // a negative engine size counts as 0
  bool operator==(const LocalImage&) const = default;
};

struct LocalImagesReport {
  std::vector<LocalImage> images;
  bool truncated = false;
};

// False exactly for the placeholder "<none>:<none>".
bool is_real_image_tag(std::string_view tag);

// The report from a GET /images/json answer: images in the engine's order, tags in order,
// placeholder tags skipped, cut at 256 entries (then marked truncated).
LocalImagesReport local_images_from_listing(const json::Value& listing);

// {nodeId, images, truncated (only when set)}; entries {ref, imageId, manifestDigest
// (only when found), sizeBytes}.
json::Value images_event_payload(std::string_view node_id, const LocalImagesReport& report);

// Pulls an image reference (by tag or digest) with POST /images/create, reading the
// engine's progress to its end; the first failure's text (a failed request or an error
// item of the stream).
rt::Awaitable<std::expected<void, std::string>> pull_image(const DockerClient& client,
                                                           std::string reference);

// Marks an image as recently used for the image age sweep: "{base}/image-use/{fnv1a_hex of
// the reference}" holding the reference, parents created. Failures are ignored.
void mark_image_used(const std::filesystem::path& base, std::string_view reference);

// Lists the images of the engine; nothing when the listing fails.
rt::Awaitable<std::optional<LocalImagesReport>> collect_local_images(const DockerClient& client);

}  // namespace tarn::docker
