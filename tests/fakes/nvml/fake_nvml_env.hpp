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

#include "support/fake_library_child.hpp"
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
  return in_fake_library_child(
      kFakeNvmlChildVar, {{TARN_FAKE_NVML_DIR, "TARN_FAKE_NVML_CONFIG", "nvml.json", config_json}});
}

}  // namespace tarn::test
