// Image references as the controller sends them (launch payloads, app containers, pulls)
// and LAN registry repository names as a peer's request path carries them.
#include <fmt/format.h>

#include "docker/image_ref.hpp"
#include "fuzz/harness.hpp"

using namespace tarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);

  const auto ref = docker::parse_image_reference(text);
  const auto [image, tag] = docker::canonical_image_reference(text);
  if (ref.is_digest) TARN_FUZZ_CHECK(tag.empty());
  (void)image;
  (void)docker::qualify_docker_reference(text);
  // The names the sweep looks a listed image up by start with the listing's own text.
  const auto spellings = docker::reference_spellings(text);
  TARN_FUZZ_CHECK(!spellings.empty() && spellings.front() == text);
  (void)docker::engine_listed_tag(text);

  if (auto repo = docker::decode_lan_repository(text)) {
    // The name is exactly the prefix and the hex of the repository's bytes.
    std::string hex;
    for (unsigned char c : *repo) hex += fmt::format("{:02x}", c);
    std::string lower(text.substr(docker::kLanRepositoryPrefix.size()));
    for (char& c : lower) c = static_cast<char>(c >= 'A' && c <= 'F' ? c - 'A' + 'a' : c);
    TARN_FUZZ_CHECK(text.starts_with(docker::kLanRepositoryPrefix));
    TARN_FUZZ_CHECK(hex == lower);
  }
  return 0;
}
