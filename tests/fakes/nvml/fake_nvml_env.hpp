// Runs a test against the fake NVML library through the real loader path.
//
// The dynamic loader reads LD_LIBRARY_PATH once at process start, so a test that wants
// dlopen("libnvidia-ml.so.1") to find the fake runs its body in a child: the same test
// binary started again with only this test selected, LD_LIBRARY_PATH pointing at the fake
// and TARN_FAKE_NVML_CONFIG naming the machine's JSON file.
//
//   TEST(Nvml, CountsDevices) {
//     if (!test::in_fake_nvml_child(kTwoGpus)) return;  // the parent checked the child
//     auto gpu = gpu::make_nvml_backend();
//     EXPECT_EQ(gpu->device_count().value(), 2u);
//   }
//
// "${DIR}" in the configuration text becomes the test's own temporary directory (for
// "writeLog", "callLog" and "eventsFile"); `fake_nvml_dir()` gives it inside the child.
#pragma once

#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.hpp"

extern char** environ;

namespace tarn::test {

inline constexpr const char* kFakeNvmlChildVar = "TARN_FAKE_NVML_CHILD";

// The directory holding the configuration (the child's temporary directory).
inline std::filesystem::path fake_nvml_dir() {
  const char* cfg = std::getenv("TARN_FAKE_NVML_CONFIG");
  return cfg ? std::filesystem::path(cfg).parent_path() : std::filesystem::path();
}

// Replaces the machine while the child runs (the fake re-reads a changed file).
inline void rewrite_fake_nvml_config(const std::string& config_json) {
  auto path = fake_nvml_dir() / "nvml.json";
  auto tmp = fake_nvml_dir() / "nvml.json.tmp";
  std::string text = config_json;
  for (std::size_t at; (at = text.find("${DIR}")) != std::string::npos;)
    text.replace(at, 6, fake_nvml_dir().string());
  {
    std::ofstream out(tmp, std::ios::trunc);
    out << text << "\n";
  }
  std::filesystem::rename(tmp, path);
}

inline std::string read_fake_nvml_log(const std::string& name) {
  std::ifstream in(fake_nvml_dir() / name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// True in the child (run the test body); false in the parent after it has checked that
// the child passed.
inline bool in_fake_nvml_child(const std::string& config_json) {
  if (std::getenv(kFakeNvmlChildVar)) {
    std::ofstream(fake_nvml_dir() / "child-ran") << "1";
    return true;
  }
  TempDir dir;
  std::string text = config_json;
  for (std::size_t at; (at = text.find("${DIR}")) != std::string::npos;)
    text.replace(at, 6, dir.path().string());
  write_text(dir / "nvml.json", text);

  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  std::string filter =
      std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name();
  std::string lib_path = std::string("LD_LIBRARY_PATH=") + TARN_FAKE_NVML_DIR;
  if (const char* old = std::getenv("LD_LIBRARY_PATH"); old && *old)
    lib_path += std::string(":") + old;
  std::string cfg = "TARN_FAKE_NVML_CONFIG=" + (dir / "nvml.json").string();
  std::string child = std::string(kFakeNvmlChildVar) + "=1";

  std::vector<std::string> env_store;
  for (char** e = environ; *e; ++e) {
    std::string_view kv(*e);
    if (kv.starts_with("LD_LIBRARY_PATH=") || kv.starts_with("TARN_FAKE_NVML_CONFIG=") ||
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
