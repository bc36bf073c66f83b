// Runs a test against both the fake NVML library and the fake CUDA driver through the real
// loader path: the test binary is started again with only this test selected,
// LD_LIBRARY_PATH finding both fakes and each configuration file named in its variable.
//
//   TEST(Suite, Name) {
//     if (!test::in_fake_gpu_child(kNvml, kCuda)) return;  // the parent checked the child
//     ...
//   }
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

namespace tarn::test {

inline constexpr const char* kFakeGpuChildVar = "TARN_FAKE_GPU_CHILD";

inline bool in_fake_gpu_child(const std::string& nvml_json, const std::string& cuda_json) {
  if (std::getenv(kFakeGpuChildVar)) {
    const char* cfg = std::getenv("TARN_FAKE_NVML_CONFIG");
    if (cfg) std::ofstream(std::filesystem::path(cfg).parent_path() / "child-ran") << "1";
    return true;
  }
  TempDir dir;
  auto expand = [&](std::string text) {
    for (std::size_t at; (at = text.find("${DIR}")) != std::string::npos;)
      text.replace(at, 6, dir.path().string());
    return text;
  };
  write_text(dir / "nvml.json", expand(nvml_json));
  write_text(dir / "cuda.json", expand(cuda_json));

  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::string lib_path =
      std::string("LD_LIBRARY_PATH=") + TARN_FAKE_NVML_DIR + ":" + TARN_FAKE_CUDA_DIR;
  if (const char* old = std::getenv("LD_LIBRARY_PATH"); old && *old)
    lib_path += std::string(":") + old;

  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("LD_LIBRARY_PATH=") || kv.starts_with("TARN_FAKE_") ||
        kv.starts_with("GTEST_OUTPUT=") || kv.starts_with("XML_OUTPUT_FILE="))
      continue;
    env_store.emplace_back(kv);
  }
  env_store.push_back(lib_path);
  env_store.push_back("TARN_FAKE_NVML_CONFIG=" + (dir / "nvml.json").string());
  env_store.push_back("TARN_FAKE_CUDA_CONFIG=" + (dir / "cuda.json").string());
  env_store.push_back(std::string(kFakeGpuChildVar) + "=1");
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
