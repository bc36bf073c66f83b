// What an application apply reads back: its own record file (after a crash it may hold
// anything a torn or tampered write left) and the docker client's container inspect output.
// The first input byte picks which; the rest is the text.
#include "apps/apply_record.hpp"
#include "apps/docker_cli.hpp"
#include "fuzz/harness.hpp"

using namespace tarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string text(fuzz::as_text(data + 1, size - 1));
  if (data[0] % 2 == 0) {
    auto r = apps::parse_apply_record(text);
    if (!r) {
      TARN_FUZZ_CHECK(!r.error().empty());
      return 0;
    }
    const std::string once = apps::apply_record_text(*r);
    auto again = apps::parse_apply_record(once);
    TARN_FUZZ_CHECK(again.has_value());
    TARN_FUZZ_CHECK(*again == *r);
    return 0;
  }
  auto state = apps::container_state_from_inspect(text);
  if (!state) {
    TARN_FUZZ_CHECK(!state.error().empty());
    return 0;
  }
  TARN_FUZZ_CHECK(state->exists || state->id.empty());
  return 0;
}
