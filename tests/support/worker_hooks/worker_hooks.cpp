// The test hooks of the test-key worker, set from its environment as it starts, so that a
// test of the built worker can hold it in the middle of a step. The shipped worker has none.
//
//   TARN_TEST_HASH_STEP_PAUSE_MS  every file a weights hash opens (a description, a
//                                 verification) and every chunk a private import hashes first
//                                 waits this many milliseconds: a hash of a few hundred files
//                                 or chunks lasts minutes, while each step still ends soon
//   TARN_TEST_HASH_BEGUN_FILE     made at each of those steps: a hash is under way
//   TARN_TEST_COPY_HELD_FILE      made when a tree copy's byte move is held (below)
//   TARN_TEST_COPY_RELEASE_FILE   every byte move a tree copy asks of the kernel
//                                 (copy_file_range, sendfile) waits until this file exists,
//                                 deaf to aborts and stop flags, as an open of a FIFO without
//                                 a writer waits in the kernel
#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>

#include "cache/publish.hpp"
#include "cache/weights.hpp"
#include "import/private_import.hpp"

namespace tarn::test {
namespace {

void touch(const std::string& file) {
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) ::close(fd);
}

struct HashStep {
  std::chrono::milliseconds pause{0};
  std::string begun_file;

  void operator()() const {
    if (!begun_file.empty()) touch(begun_file);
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

// The tree copies' byte moves, each held until the release file exists.
class HeldCopyOps final : public cache::FsOps {
 public:
  HeldCopyOps(std::string held, std::string release)
      : held_(std::move(held)), release_(std::move(release)) {}

  ssize_t copy_file_range(int in, off_t* in_off, int out, off_t* out_off,
                          std::size_t len) override {
    hold();
    return FsOps::copy_file_range(in, in_off, out, out_off, len);
  }
  ssize_t sendfile(int out, int in, off_t* in_off, std::size_t len) override {
    hold();
    return FsOps::sendfile(out, in, in_off, len);
  }

 private:
  void hold() const {
    if (::access(release_.c_str(), F_OK) == 0) return;
    if (!held_.empty()) touch(held_);
    while (::access(release_.c_str(), F_OK) != 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  std::string held_;
  std::string release_;
};

void install_copy_hold_hook() {
  const char* release = std::getenv("TARN_TEST_COPY_RELEASE_FILE");
  if (release == nullptr) return;
  const char* held = std::getenv("TARN_TEST_COPY_HELD_FILE");
  cache::FsOps::install_for_testing(
      std::make_shared<HeldCopyOps>(held != nullptr ? held : "", release));
}

// Before main: the hooks are in place before the worker's runtime starts any job.
const bool kInstalled = (install_hash_step_hooks(), install_copy_hold_hook(), true);

}  // namespace tarn::test
}  // namespace tarn::test
