// The local images report: the tags of the engine's images as `worker:images_event`, at
// most 256 entries.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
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

// The registry log-in the engine passes on to the registry of one pull.
struct RegistryCredentials {
  std::string username;
  std::string password;
};
// The "X-Registry-Auth" value: URL-safe base64 (padded) of {"username","password"}.
std::string registry_auth_value(const RegistryCredentials& credentials);

// Called with every item of a pull's progress stream, in order.
using PullEventFn = std::function<void(const json::Value&)>;

// Pulls an image reference (by tag or digest) with POST /images/create, reading the
// engine's progress to its end; the first failure's text (a failed request or an error
// item of the stream).
rt::Awaitable<std::expected<void, std::string>> pull_image(
    const DockerClient& client, std::string reference,
    std::optional<RegistryCredentials> credentials = std::nullopt, PullEventFn on_event = {});

// GET /images/{reference}/json.
rt::Awaitable<DockerResult<json::Value>> inspect_image(const DockerClient& client,
                                                       std::string reference);
// POST /images/{source}/tag with the query keys repo and tag.
rt::Awaitable<DockerResult<void>> tag_image(const DockerClient& client, std::string source,
                                            std::string repo, std::string tag);
// DELETE /images/{reference} with the engine's default options.
rt::Awaitable<DockerResult<void>> remove_image(const DockerClient& client, std::string reference);

// "{base}/image-use/{fnv1a_hex of the name}": a marker whose modification time is an image's
// last use (the age sweep reads it). An image's names are the references it was used by, the
// tags the engine lists for it and its id.
std::filesystem::path image_use_marker_path(const std::filesystem::path& base,
                                            std::string_view name);
// Marks an image as recently used, under the reference as given and under the tag the engine
// lists for it (engine_listed_tag), each marker holding its name, parents created. Failures
// are ignored. Blocking.
void mark_image_used(const std::filesystem::path& base, std::string_view reference);
// The same under the image's id ("sha256:…"), which every spelling of its tags shares.
void mark_image_id_used(const std::filesystem::path& base, std::string_view image_id);

// Lists the images of the engine; nothing when the listing fails.
rt::Awaitable<std::optional<LocalImagesReport>> collect_local_images(const DockerClient& client);

}  // namespace tarn::docker
