// The test hooks of the test-key worker, set from its environment as it starts, so that a
// test of the built worker can hold it in the middle of a step. The shipped worker has none.
//
//   TARN_TEST_HASH_STEP_PAUSE_MS  every file a weights hash opens (a description, a
//                                 verification) and every chunk a private import hashes first
//                                 waits this many milliseconds: a hash of a few hundred files
//                                 or chunks lasts minutes, while each step still ends soon
//   TARN_TEST_HASH_BEGUN_FILE     made at each of those steps: a hash is under way
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "cache/weights.hpp"
#include "import/private_import.hpp"

namespace tarn::test {
namespace {

struct HashStep {
  std::chrono::milliseconds pause{0};
  std::string begun_file;

  void operator()() const {
    if (!begun_file.empty()) {
      const int fd = ::open(begun_file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
      if (fd >= 0) ::close(fd);
    }
    std::this_thread::sleep_for(pause);
  }
};

void install_hash_step_hooks() {
  const char* pause = std::getenv("TARN_TEST_HASH_STEP_PAUSE_MS");
  const char* begun = std::getenv("TARN_TEST_HASH_BEGUN_FILE");
  if (pause == nullptr && begun == nullptr) return;
  HashStep step;
  if (pause != nullptr) step.pause = std::chrono::milliseconds(std::strtoul(pause, nullptr, 10));
  if (begun != nullptr) step.begun_file = begun;
  cache::set_weight_open_hook_for_testing([step](const std::filesystem::path&) { step(); });
  import::set_private_hash_chunk_hook_for_testing(
      [step](const std::filesystem::path&, std::uint64_t) { step();
});
}  // namespace

// Before main: the hooks are in place before the worker's runtime starts any job.
const bool kInstalled = (install_hash_step_hooks(), true);

}  // namespace tarn::test
}  // namespace tarn::test
