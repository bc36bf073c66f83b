// Image references: the worker's own grammar for the short references people type, the
// Docker Hub qualification, the (image, tag) pair of Docker's pull call, and the LAN
// registry's hex-encoded repository names. Pure text functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tarn::docker {

// The registry domain Docker's reference normalisation puts before Docker Hub repositories.
inline constexpr std::string_view DOCKER_HUB_DOMAIN = "docker.io";
inline constexpr std::string_view kLanRepositoryPrefix = "tarn/";

struct ImageReference {
  std::string repository;  // qualified
  std::string reference;   // the tag, or the digest after "@"
  bool is_digest = false;
  bool operator==(const ImageReference&) const = default;
};

// "ubuntu" → "docker.io/library/ubuntu", "acme/app" → "docker.io/acme/app"; a first
// component holding "." or ":" or equal to "localhost" names its registry already.
std::string qualify_docker_reference(std::string_view repository);
ImageReference parse_image_reference(std::string_view reference);
// (fromImage, tag) of /images/create: ("{repo}@{digest}", "") for a digest reference.
std::pair<std::string, std::string> canonical_image_reference(std::string_view reference);
// "tarn/" + hex of the repository's UTF-8 bytes (2 to 510 digits, either case).
std::optional<std::string> decode_lan_repository(std::string_view name);

}  // namespace tarn::docker
