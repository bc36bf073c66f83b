// What a peer's request to the LAN registry carries into its readers: the Basic
// "authorization" header, the path below "/v2/" with its repository name and reference, and
// the manifest bytes whose media type is served. The input is the header and the path,
// split at the first line feed; the whole input is also read as a manifest.
#include <cstdint>
#include <string>

#include "core/util.hpp"
#include "docker/image_ref.hpp"
#include "fuzz/harness.hpp"
#include "gateway/http.hpp"
#include "gateway/registry_v2.hpp"

using namespace tarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);
  const auto nl = input.find('\n');
  const std::string_view authorization = input.substr(0, nl);
  const std::string_view path = nl == std::string_view::npos ? "" : input.substr(nl + 1);

  gateway::HeaderList headers{{"Authorization", std::string(authorization)}};
  if (auto credentials = gateway::basic_credentials(headers)) {
    TARN_FUZZ_CHECK(authorization.starts_with("Basic "));
    TARN_FUZZ_CHECK(credentials->user.find(':') == std::string::npos);
    TARN_FUZZ_CHECK(core::is_valid_utf8(credentials->user));
    TARN_FUZZ_CHECK(core::is_valid_utf8(credentials->password));
    TARN_FUZZ_CHECK(credentials->user.size() + credentials->password.size() < authorization.size());
  }

  if (auto route = gateway::parse_registry_path(path)) {
    if (route->kind == gateway::RegistryRoute::Kind::Version) {
      TARN_FUZZ_CHECK(path == "/v2/");
    } else {
      TARN_FUZZ_CHECK(!route->name.empty() && !route->reference.empty());
      TARN_FUZZ_CHECK(route->name.size() + route->reference.size() < path.size());
      if (auto repository = docker::decode_lan_repository(route->name)) {
        TARN_FUZZ_CHECK(core::is_valid_utf8(*repository));
        TARN_FUZZ_CHECK(repository->size() * 2 + 5 == route->name.size());
      }
      if (gateway::is_registry_digest(route->reference)) {
        TARN_FUZZ_CHECK(route->reference.size() == 71);
      }
    }
  }

  TARN_FUZZ_CHECK(!gateway::manifest_media_type(input).empty());
  return 0;
}
