// Engine image staging: makes one engine image present in the local Docker Engine before an
// engine container starts from it. Sources in order: the image already there (by its
// reference, or by the alias an earlier LAN pull recorded), a LAN peer's registry (mutual
// TLS with this node's identity, a registry grant as the password), the upstream registry
// the reference names. Also owns the image-use markers the age sweep reads.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cache/activity.hpp"
#include "core/event_sink.hpp"
#include "core/json.hpp"
#include "core/rt.hpp"
#include "docker/image_ref.hpp"
#include "docker/images.hpp"
#include "engine/recipe.hpp"
#include "health/command_error.hpp"
#include "staging/grants.hpp"

namespace tarn::staging {

inline constexpr std::string_view kImageLogTarget = "staging::image";
inline constexpr std::string_view kLanPullPhase = "pulling from LAN image registry";
inline constexpr std::string_view kUpstreamPullPhase = "pulling from registry";
inline constexpr std::string_view kPullingLayersText = "pulling image layers";
inline constexpr std::string_view kLanPullFailedWarning =
    "LAN image pull failed; falling back upstream";
inline constexpr std::string_view kAliasNotPersistedWarning = "could not persist LAN image alias";
inline constexpr std::string_view kDefaultDockerCertsDir = "/etc/docker/certs.d";
inline constexpr std::size_t kMaxLanRepositoryName = 255;

// What a staging hands over to image staging.
struct ImageStagingContext {
  std::filesystem::path runtime_dir;
  core::EventTarget target;
  // Renewal of a refused registry grant through the controller (the link's).
  GrantRefreshFn refresh;
  // Sends the local images report (the link's); may be empty.
  std::function<rt::Awaitable<void>()> report_local_images;
};

// The image to run: the reference itself when the image was present or came from upstream,
// the image id when it came from a LAN peer or an alias. Unavailable ("docker socket
// unavailable: …") without an engine socket; "All engine image sources failed for …"
// when every source failed.
rt::Awaitable<std::expected<std::string, health::CommandError>> stage_image(
    ImageStagingContext context, std::string reference,
    std::optional<engine::LanRegistrySource> source, std::optional<std::string> operation_id);

// runtime dir / "image-aliases" / lower-hex SHA-256 of the reference + ".json".
std::filesystem::path image_alias_path(const std::filesystem::path& runtime_dir,
                                       std::string_view reference);

struct ImageAlias {
  std::string canonical;
  std::string image_id;
  bool operator==(const ImageAlias&) const = default;
};
// Compact {"canonical","image_id"}.
std::string image_alias_json(const ImageAlias& alias);
// Both keys as strings, or nothing.
std::optional<ImageAlias> parse_image_alias(std::string_view text);

// The references earlier LAN pulls recorded, by image id: every alias file whose content
// names the reference its name is made of; at most kMaxAliasFilesRead files. Blocking.
inline constexpr std::size_t kMaxAliasFilesRead = 4096;
std::map<std::string, std::vector<std::string>> alias_references_by_image(
    const std::filesystem::path& runtime_dir);

// "[host]:port" for an IPv6 host not yet in brackets, else "host:port"; "invalid registry
// host" when the host holds "/", "\" or NUL.
std::expected<std::string, std::string> registry_address(std::string_view host, std::uint16_t port);
// TARN_DOCKER_CERTS_DIR as it is, else /etc/docker/certs.d.
std::filesystem::path docker_certs_root();
// One certificate file replaced atomically through ".{name}.{pid}.{counter}.tmp"; a private
// file is 0600 from its creation. The error text on failure; the target stays as it was.
std::expected<void, std::string> write_registry_client_certs(const std::filesystem::path& target,
                                                             std::string_view content,
                                                             bool private_file);

// "tarn/" and the lower-case hex of the repository's bytes; nothing past 255 characters.
std::optional<std::string> lan_repository_name(std::string_view repository);
// "{address}/{name}@{digest}" for a digest reference, else "{address}/{name}:{tag}".
std::string lan_image_reference(std::string_view address, std::string_view lan_name,
                                const docker::ImageReference& parsed);
// (repository, tag) a LAN-pulled image is tagged with.
using docker::canonical_image_tag;
docker::RegistryCredentials lan_registry_credentials(std::string grant);

// The event's status, id and progress that are present and non-empty, joined with " · ";
// "pulling image layers" when none is.
std::string image_pull_progress_text(const json::Value& event);
// An update labelled `text` when a whole second has passed since the reporter's last one.
void report_pull_progress(const cache::ActivityReporter& reporter, std::string_view text);

}  // namespace tarn::staging
