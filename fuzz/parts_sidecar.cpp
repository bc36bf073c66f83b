// The parts sidecar of a multi-part download, as a later attempt finds it after a crash, a
// torn write or someone else's hand in the staging directory: read through the production
// reader from a file beside a destination, and the text parser on its own. A state the
// worker would write reads back the same, and a trusted one never claims more bytes done
// than its parts hold.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/harness.hpp"
#include "staging/sidecar.hpp"

using namespace tarn;

namespace {

const std::filesystem::path& destination() {
  static const std::filesystem::path path = fuzz::make_temp_dir() / "model.safetensors";
  return path;
}

void check_trusted(const staging::SidecarState& s) {
  for (const staging::PartState& p : s.parts) {
    TARN_FUZZ_CHECK(p.done <= (p.end > p.start ? p.end - p.start : 0));
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);
  auto state = staging::parse_parts_sidecar(text);
  if (!state) {
    // A text that does not parse is never taken from a file either.
    fuzz::write_file(staging::parts_sidecar_path(destination()), text);
    TARN_FUZZ_CHECK(!staging::read_parts_sidecar_blocking(destination(), 0));
    return 0;
  }
  // What the worker writes for this state parses as the same state.
  auto again = staging::parse_parts_sidecar(staging::sidecar_json(*state));
  TARN_FUZZ_CHECK(again.has_value() && *again == *state);

  // The file reader agrees with the parser and the trust rule, for the size it plans.
  fuzz::write_file(staging::parts_sidecar_path(destination()), text);
  auto read = staging::read_parts_sidecar_blocking(destination(), state->size);
  const bool trusted = staging::sidecar_trusted(*state, state->size);
  TARN_FUZZ_CHECK(read.has_value() == (trusted && text.size() <= staging::kMaxSidecarBytes));
  if (read) {
    TARN_FUZZ_CHECK(*read == *state);
    check_trusted(*read);
  }
  TARN_FUZZ_CHECK(!staging::read_parts_sidecar_blocking(destination(), state->size + 1));
  return 0;
}
