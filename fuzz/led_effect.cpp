// LED effect records: the payload the controller sends (`cmd:led_*`) and the persisted
// entries of the worker state file.
#include "manifest/led_effect.hpp"
#include "fuzz/harness.hpp"
#include "led/request.hpp"

using namespace tarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  auto v = json::parse(text);
  if (!v) return 0;

  if (auto e = manifest::parse_persisted_led_effect(*v)) {
    // The entry the worker writes back reads as the same entry.
    auto again = manifest::parse_persisted_led_effect(manifest::persisted_led_effect_to_value(*e));
    TARN_FUZZ_CHECK(again.has_value());
    TARN_FUZZ_CHECK(*again == *e);
  }
  if (v->is_object()) {
    (void)led::parse_effect_request(v->get_object());
    (void)led::read_gpu_indices(v->get_object());
  }
  return 0;
}
