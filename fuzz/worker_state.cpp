// The worker state file: read at start-up and before every change, after whatever a crash,
// an operator or a torn write left in it. Read through the production loader from a file.
#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/harness.hpp"
#include "manifest/worker_state.hpp"

using namespace tarn;

namespace {

const std::filesystem::path& state_file() {
  static const std::filesystem::path path = fuzz::make_temp_dir() / "worker-state.json";
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& path = state_file();
  fuzz::write_file(path, fuzz::as_text(data, size));
  auto state = manifest::load_worker_state(path);
  if (!state) return 0;
  // The text the worker writes for this state loads as the same state.
  fuzz::write_file(path, manifest::worker_state_to_text(*state));
  auto again = manifest::load_worker_state(path);
  TARN_FUZZ_CHECK(again.has_value());
  TARN_FUZZ_CHECK(again->eq(*state));
  return 0;
}
