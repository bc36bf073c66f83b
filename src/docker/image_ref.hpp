// Image references: the worker's own grammar for the short references people type, the
// Docker Hub qualification, the (image, tag) pair of Docker's pull call, and the LAN
// registry's hex-encoded repository names. Pure text functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tarn::docker {

// The registry domain Docker's reference normalisation puts before Docker Hub repositories.
inline constexpr std::string_view DOCKER_HUB_DOMAIN = "docker.io";
inline constexpr std::string_view kLanRepositoryPrefix = "tarn/";
// The tag a LAN pull of a digest reference without a tag of its own is kept under.
inline constexpr std::string_view kDigestTag = "tarn-digest";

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
// (repository, tag) a LAN-pulled image is kept under: the parsed tag; for a digest
// reference the tag written before "@" when there is one, else kDigestTag.
std::pair<std::string, std::string> canonical_image_tag(std::string_view reference);
// A qualified repository as the engine lists it: Docker Hub's domain and its "library/"
// namespace left out ("docker.io/library/ubuntu" → "ubuntu"); other registries unchanged.
std::string familiar_repository(std::string_view qualified);
// "{familiar repository}:{tag}" of canonical_image_tag: the RepoTags entry of the image a
// staging of the reference keeps ("docker.io/acme/app:1" → "acme/app:1").
std::string engine_listed_tag(std::string_view reference);
// The spellings of one RepoTags or RepoDigests entry a reference may have used: the entry,
// its qualified form, a Docker Hub library image with "library/", and for the tag "latest"
// each repository alone. The entry first, no repeats.
std::vector<std::string> reference_spellings(std::string_view listed);
// "tarn/" + hex of the repository's UTF-8 bytes (2 to 510 digits, either case).
std::optional<std::string> decode_lan_repository(std::string_view name);

}  // namespace tarn::docker
