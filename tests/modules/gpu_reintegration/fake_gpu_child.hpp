// Runs a test against both the fake NVML library and the fake CUDA driver through the real
// loader path: the test binary is started again with only this test selected,
// LD_LIBRARY_PATH finding both fakes and each configuration file named in its variable.
//
//   TEST(Suite, Name) {
//     if (!test::in_fake_gpu_child(kNvml, kCuda)) return;  // the parent checked the child
//     ...
//   }
#pragma once

#include <string>

#include "support/fake_library_child.hpp"

namespace tarn::test {

inline constexpr const char* kFakeGpuChildVar = "TARN_FAKE_GPU_CHILD";

inline bool in_fake_gpu_child(const std::string& nvml_json, const std::string& cuda_json) {
  return in_fake_library_child(
      kFakeGpuChildVar, {{TARN_FAKE_NVML_DIR, "TARN_FAKE_NVML_CONFIG", "nvml.json", nvml_json},
                         {TARN_FAKE_CUDA_DIR, "TARN_FAKE_CUDA_CONFIG", "cuda.json", cuda_json}});
}

}  // namespace tarn::test
