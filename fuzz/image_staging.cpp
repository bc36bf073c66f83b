// What image staging reads from outside: a reference as the controller sends it (its
// canonical tag, its LAN name), a peer's host, a pull progress item as the engine streams
// it, and an alias file from the runtime directory. The whole input is each of them.
#include <cstdint>
#include <string>

#include "core/json.hpp"
#include "core/util.hpp"
#include "docker/image_ref.hpp"
#include "fuzz/harness.hpp"
#include "staging/image.hpp"

using namespace tarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzz::as_text(data, size);

  const auto [repo, tag] = staging::canonical_image_tag(input);
  (void)tag;
  if (auto name = staging::lan_repository_name(repo)) {
    TARN_FUZZ_CHECK(name->size() <= staging::kMaxLanRepositoryName);
    if (core::is_valid_utf8(repo) && !repo.empty()) {
      TARN_FUZZ_CHECK(docker::decode_lan_repository(*name) == repo);
    }
  }

  if (auto address = staging::registry_address(input, 8300)) {
    TARN_FUZZ_CHECK(address->find('/') == std::string::npos);
    TARN_FUZZ_CHECK(address->find('\\') == std::string::npos);
    TARN_FUZZ_CHECK(address->find('\0') == std::string::npos);
  }

  if (auto event = json::parse(input)) {
    TARN_FUZZ_CHECK(!staging::image_pull_progress_text(*event).empty());
  }
  if (auto alias = staging::parse_image_alias(input)) {
    TARN_FUZZ_CHECK(staging::parse_image_alias(staging::image_alias_json(*alias)) == alias);
  }
  return 0;
}
