// The model list a started engine answers with, read for the name it serves.
#include "fuzz/harness.hpp"
#include "staging/launch.hpp"

using namespace tarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  // A name is only ever taken from a list the body holds.
  if (auto name = staging::served_model_name_from_body(text))
    TARN_FUZZ_CHECK(text.find("data") != std::string_view::npos);
  return 0;
}
