// The "config.json" of a raw weights folder, written by whoever made the folder: whatever it
// holds, the architecture facts are each unknown or a count from 1 to 2^31 − 1.
#include <string>

#include "fuzz/harness.hpp"
#include "import/private_config.hpp"

using namespace tarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto a = import::private_architecture_from_config(fuzz::as_text(data, size));
  for (const auto& fact : {a.num_attention_heads, a.num_key_value_heads, a.max_position_embeddings,
                           a.hidden_size, a.num_hidden_layers}) {
    TARN_FUZZ_CHECK(!fact || (*fact >= 1 && *fact <= 2147483647));
  }
  // Key/value heads are known whenever attention heads are.
  TARN_FUZZ_CHECK(!a.num_attention_heads || a.num_key_value_heads);
  return 0;
}
