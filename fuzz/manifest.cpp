// The host manifest: a file an operator (or a controller through the host module) writes.
#include "manifest/manifest.hpp"
#include "fuzz/harness.hpp"
#include "manifest/store.hpp"

using namespace tarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  auto m = manifest::decode_manifest_text(text);
  if (!m) {
    TARN_FUZZ_CHECK(!m.error().to_string().empty());
    return 0;
  }
  (void)manifest::validate_manifest(*m);
  (void)manifest::is_controller_manifest(*m);
  // The file the worker writes for this manifest reads back as the same manifest.
  const std::string written = manifest::manifest_to_text(*m);
  auto again = manifest::decode_manifest_text(written);
  TARN_FUZZ_CHECK(again.has_value());
  TARN_FUZZ_CHECK(*again == *m);
  return 0;
}
