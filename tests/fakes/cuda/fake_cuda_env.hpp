// Runs a test against the fake CUDA driver through the real loader path.
//
// The dynamic loader reads LD_LIBRARY_PATH once at process start, so a test that wants
// dlopen("libcuda.so.1") to find the fake runs its body in a child: the same test binary
// started again with only this test selected, LD_LIBRARY_PATH pointing at the fake and
// TARN_FAKE_CUDA_CONFIG naming the JSON file. Each test thus also gets a fresh process, so
// the process-wide driver table is loaded anew.
//
//   TEST(Cuda, Opens) {
//     if (!test::in_fake_cuda_child(kOneGpu)) return;  // the parent checked the child
//     ...
//   }
//
// "${DIR}" in the configuration becomes the test's temporary directory; `fake_cuda_dir()`
// gives it inside the child.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "support/fake_library_child.hpp"
#include "support/temp_dir.hpp"

extern char** environ;

namespace tarn::test {

inline constexpr const char* kFakeCudaChildVar = "TARN_FAKE_CUDA_CHILD";

inline std::filesystem::path fake_cuda_dir() {
  const char* cfg = std::getenv("TARN_FAKE_CUDA_CONFIG");
  return cfg ? std::filesystem::path(cfg).parent_path() : std::filesystem::path();
}

inline std::string read_fake_cuda_file(const std::string& name) {
  std::ifstream in(fake_cuda_dir() / name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// A helper the fake exports for tests, looked up in the already loaded library.
template <class Fn>
Fn* fake_cuda_helper(const char* name) {
  void* lib = dlopen("libcuda.so.1", RTLD_NOW | RTLD_NOLOAD);
  if (!lib) return nullptr;
  auto* fn = reinterpret_cast<Fn*>(dlsym(lib, name));
  dlclose(lib);
  return fn;
}

// Keeps the fake loaded while it lives, so its state outlasts the handles of the code
// under test (the bandwidth test closes its own handle when it ends).
class FakeCudaHold {
 public:
  FakeCudaHold() : lib_(dlopen("libcuda.so.1", RTLD_NOW)) {}
  ~FakeCudaHold() {
    if (lib_) dlclose(lib_);
  }
  FakeCudaHold(const FakeCudaHold&) = delete;
  FakeCudaHold& operator=(const FakeCudaHold&) = delete;

 private:
  void* lib_;
};

// The fake's virtual clock, advanced only by the configured copy and kernel durations.
inline std::function<std::chrono::nanoseconds()> fake_cuda_clock() {
  return [] {
    auto* fn = fake_cuda_helper<unsigned long long()>("tarn_fake_cuda_clock_ns");
    return std::chrono::nanoseconds(fn ? fn() : 0);
  };
}

inline int fake_cuda_live_allocations() {
  auto* fn = fake_cuda_helper<int()>("tarn_fake_cuda_live_allocations");
  return fn ? fn() : -1;
}
inline int fake_cuda_context_refs(int device) {
  auto* fn = fake_cuda_helper<int(int)>("tarn_fake_cuda_context_refs");
  return fn ? fn(device) : -1;
}
inline int fake_cuda_live_modules() {
  auto* fn = fake_cuda_helper<int()>("tarn_fake_cuda_live_modules");
  return fn ? fn() : -1;
}

// True in the child (run the test body); false in the parent after it has checked that the
// child passed. lib_dir: TARN_FAKE_CUDA_DIR or TARN_FAKE_CUDA_OLD_DIR.
inline bool in_fake_cuda_child(const std::string& config_json,
                               const char* lib_dir = TARN_FAKE_CUDA_DIR) {
  return in_fake_library_child(kFakeCudaChildVar,
                               {{lib_dir, "TARN_FAKE_CUDA_CONFIG", "cuda.json", config_json}});
}

}  // namespace tarn::test
