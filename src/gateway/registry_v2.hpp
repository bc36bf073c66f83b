// The LAN image registry: a read-only registry v2 subset under "/v2/" of the data gateway,
// serving manifests and blobs straight from containerd's content store (namespace "moby")
// to a peer worker holding a controller-signed grant of kind "registry" made out to it.
// Answers only while LAN_REGISTRY_ENABLED is on; every failure past authentication is 404.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/rt.hpp"
#include "gateway/http.hpp"
#include "gateway/router.hpp"

namespace tarn::gateway {

inline constexpr std::string_view kRegistryApiVersionHeader = "docker-distribution-api-version";
inline constexpr std::string_view kRegistryApiVersion = "registry/2.0";
inline constexpr std::string_view kOciManifestType = "application/vnd.oci.image.manifest.v1+json";
inline constexpr std::size_t kMaxServedManifestBytes = 4194304;

struct BasicCredentials {
  std::string user;
  std::string password;
};

// The first "authorization" header as visible ASCII, exactly "Basic " then canonical padded
// standard base64 of UTF-8 "user:password" (split at the first ":"); nothing otherwise.
std::optional<BasicCredentials> basic_credentials(const HeaderList& headers);

// "sha256:" and 64 hexadecimal digits of either case.
bool is_registry_digest(std::string_view text);

// A path below "/v2/": the version check, or a name and a reference.
struct RegistryRoute {
  enum class Kind { Version, Manifest, Blob };
  Kind kind = Kind::Version;
  std::string name;
  std::string reference;
  bool operator==(const RegistryRoute&) const = default;
};
// Split at the first "/manifests/", else at the first "/blobs/"; nothing when neither
// applies or the name or reference is empty.
std::optional<RegistryRoute> parse_registry_path(std::string_view path);

// The manifest's own `mediaType` when its JSON is an object holding it as a string, else
// the OCI manifest type.
std::string manifest_media_type(std::string_view manifest);

// The registry handler of the data gateway (see GatewayState::registry).
rt::Awaitable<GatewayResponse> serve_registry_v2(const GatewayRequest& request,
                                                 std::shared_ptr<const GatewayState> state,
                                                 std::optional<std::string> peer_node_id);

}  // namespace tarn::gateway
