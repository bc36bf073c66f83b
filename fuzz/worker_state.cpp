// The worker state file: read at start-up and before every change, after whatever a crash,
// an operator or a torn write left in it. Read through the production loader from a file.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "fuzz/harness.hpp"
#include "manifest/worker_state.hpp"

using namespace tarn;

namespace {

const std::filesystem::path& state_file() {
  static const std::filesystem::path path = [] {
    std::string dir = (std::filesystem::temp_directory_path() / "tarn-fuzz-XXXXXX").string();
    TARN_FUZZ_CHECK(::mkdtemp(dir.data()) != nullptr);
    return std::filesystem::path(dir) / "worker-state.json";
  }();
  return path;
}

void write_file(const std::filesystem::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  TARN_FUZZ_CHECK(fd >= 0);
  TARN_FUZZ_CHECK(::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size()));
  ::close(fd);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto& path = state_file();
  write_file(path, fuzz::as_text(data, size));
  auto state = manifest::load_worker_state(path);
  if (!state) return 0;
  // The text the worker writes for this state loads as the same state.
  write_file(path, manifest::worker_state_to_text(*state));
  auto again = manifest::load_worker_state(path);
  TARN_FUZZ_CHECK(again.has_value());
  TARN_FUZZ_CHECK(again->eq(*state));
  return 0;
}
