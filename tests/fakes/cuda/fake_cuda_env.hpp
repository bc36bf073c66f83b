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
  if (std::getenv(kFakeCudaChildVar)) {
    std::ofstream(fake_cuda_dir() / "child-ran") << "1";
    return true;
  }
  TempDir dir;
  std::string text = config_json;
  for (std::size_t at; (at = text.find("${DIR}")) != std::string::npos;)
    text.replace(at, 6, dir.path().string());
  write_text(dir / "cuda.json", text);

  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::string lib_path = std::string("LD_LIBRARY_PATH=") + lib_dir;
  if (const char* old = std::getenv("LD_LIBRARY_PATH"); old && *old)
    lib_path += std::string(":") + old;
  std::string cfg = "TARN_FAKE_CUDA_CONFIG=" + (dir / "cuda.json").string();
  std::string child = std::string(kFakeCudaChildVar) + "=1";

  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("LD_LIBRARY_PATH=") || kv.starts_with("TARN_FAKE_CUDA_CONFIG=") ||
        kv.starts_with("GTEST_OUTPUT=") || kv.starts_with("XML_OUTPUT_FILE="))
      continue;
    env_store.emplace_back(kv);
  }
  env_store.push_back(lib_path);
  env_store.push_back(cfg);
  env_store.push_back(child);
  std::vector<char*> envp;
  for (auto& s : env_store) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string exe = std::filesystem::read_symlink("/proc/self/exe").string();
  std::vector<char*> argv{exe.data(), filter.data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawn(&pid, exe.c_str(), nullptr, nullptr, argv.data(), envp.data());
  EXPECT_EQ(rc, 0) << "could not start the child test process";
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
      << "the test failed in its child process (output above), status " << status;
  EXPECT_TRUE(std::filesystem::exists(dir / "child-ran")) << "the child did not run " << filter;
  return false;
}

}  // namespace tarn::test
