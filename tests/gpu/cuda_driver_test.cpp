// CUDA driver access: the opener, the process-wide table with its fallbacks, the result
// texts, and the embedded kernels (assembled by ptxas where it is installed).
#include <gtest/gtest.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include "fake_cuda_env.hpp"
#include "gpu/cuda/driver_table.hpp"
#include "gpu/cuda/kernels.hpp"
#include "gpu/cuda/test_session.hpp"
#include "support/temp_dir.hpp"

namespace tarn::gpu::cuda {
namespace {

using test::in_fake_cuda_child;

constexpr const char* kOneGpu = R"({
  "callLog": "${DIR}/calls.log",
  "devices": [{"uuid": "GPU-0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", "pciBusId": "0000:3B:00.0",
               "smCount": 2, "freeMemory": 1073741824}]
})";

// The loader's own message stands between this prefix and the suffix below and differs between
// systems, so the tests compare the two ends.
constexpr std::string_view kOpenerPrefix = "CUDA driver library (libcuda.so.1) not available: ";
constexpr std::string_view kOpenerSuffix =
    " — the worker needs NVIDIA_DRIVER_CAPABILITIES to include 'compute'";

TEST(CudaDriver, WithoutTheDriverEveryCallerGetsTheOpenerTextNamingTheCapability) {
  if (load_libcuda()) GTEST_SKIP() << "a CUDA driver is installed on this machine";
  auto lib = load_libcuda();
  ASSERT_FALSE(lib);
  EXPECT_TRUE(lib.error().starts_with(kOpenerPrefix)) << lib.error();
  EXPECT_TRUE(lib.error().ends_with(kOpenerSuffix)) << lib.error();
  EXPECT_NE(lib.error().find("libcuda.so.1"), std::string::npos);
  // The table remembers the one failed attempt; sessions answer its text.
  EXPECT_EQ(cuda_driver_table().error(), lib.error());
  EXPECT_EQ(cuda_driver_table().error(), lib.error());
  // The table's error must come back before device matching, otherwise the made-up UUID would give
  // a text about no matching device.
  EXPECT_EQ(open_test_session("GPU-x", false).error(), lib.error());
}

// The table lives as long as the process, so a test with a different fake driver cannot share a
// process with this one. Comparing the raw pointers shows that a second request returns the same
// table and not an equal copy.
TEST(CudaDriver, ResultTextsCarryTheDriversWordsWhenItHasThem) {
  if (!in_fake_cuda_child(kOneGpu)) return;
  auto table = cuda_driver_table();
  ASSERT_TRUE(table) << table.error();
  EXPECT_EQ(table->get(), cuda_driver_table()->get());  // loaded once
  EXPECT_EQ(check_cu_result(**table, "cuMemAlloc", 0), std::nullopt);
  EXPECT_EQ(check_cu_result(**table, "cuMemAlloc", 2),
            "cuMemAlloc failed (CUresult 2: out of memory)");
  // A status the driver has no text for.
  EXPECT_EQ(check_cu_result(**table, "cuLaunchKernel", 4242),
            "cuLaunchKernel failed (CUresult 4242)");
  auto s = open_test_session("GPU-0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", true);
  ASSERT_TRUE(s) << s.error();
  // Opening a session makes the driver report device UUIDs, and the log shows that the newer query
  // is used when the library has it.
  EXPECT_NE(test::read_fake_cuda_file("calls.log").find("cuDeviceGetUuid_v2 0"), std::string::npos);
}

// A missing cuGetErrorString leaves its table slot empty instead of failing the load, and the
// result text then falls back to the bare number. The UUID query falls back to the older entry
// point in the same way.
TEST(CudaDriver, AnOlderDriverUsesTheOlderUuidQueryAndPlainTexts) {
  if (!in_fake_cuda_child(kOneGpu, TARN_FAKE_CUDA_OLD_DIR)) return;
  auto table = cuda_driver_table();
  ASSERT_TRUE(table) << table.error();
  EXPECT_FALSE((*table)->cuGetErrorString.has_value());
  EXPECT_EQ(check_cu_result(**table, "cuMemAlloc", 2), "cuMemAlloc failed (CUresult 2)");
  auto s = open_test_session("GPU-0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", true);
  ASSERT_TRUE(s) << s.error();
  const auto log = test::read_fake_cuda_file("calls.log");
  // The space and device number after the name keep this search from matching the _v2 call, which
  // the next check rules out separately.
  EXPECT_NE(log.find("cuDeviceGetUuid 0"), std::string::npos) << log;
  EXPECT_EQ(log.find("cuDeviceGetUuid_v2"), std::string::npos) << log;
}

// The error is stored like a loaded table would be, and a session opened later gets the same text
// instead of trying again. The text has the number alone, without the driver's words.
TEST(CudaDriver, AFailedInitIsKeptForTheLifeOfTheProcess) {
  if (!in_fake_cuda_child(R"({"initResult": 100, "callLog": "${DIR}/calls.log"})")) return;
  EXPECT_EQ(cuda_driver_table().error(), "cuInit failed (CUresult 100)");
  EXPECT_EQ(cuda_driver_table().error(), "cuInit failed (CUresult 100)");
  EXPECT_EQ(open_test_session("GPU-x", true).error(), "cuInit failed (CUresult 100)");
  const auto log = test::read_fake_cuda_file("calls.log");
  EXPECT_EQ(log, "cuInit 0 -> 100\n");  // one attempt only
}

TEST(CudaDriver, ReplacementOfInvalidUtf8KeepsValidText) {
  EXPECT_EQ(utf8_lossy("plain"), "plain");
  // The literal is split because a hexadecimal escape takes in as many digits as follow: "\xffb"
  // would be read as one escape. The bytes EF BF BD are U+FFFD, the replacement character.
  EXPECT_EQ(utf8_lossy("a\xff"
                       "b"),
            "a\xEF\xBF\xBD"
            "b");
  EXPECT_EQ(utf8_lossy("\xC3\xA9t\xC3\xA9"), "\xC3\xA9t\xC3\xA9");
  // Each of the two bytes gets its own replacement.
  EXPECT_EQ(utf8_lossy("\xC0\xAF"), "\xEF\xBF\xBD\xEF\xBF\xBD");  // overlong form
}

// Mode 0 returns the pattern whatever the index. Mode 1 adds index and base, XORs the low 32 bits
// of the sum with the high 32 bits times 0x9E3779B9, then XORs the pattern. For index 5 and base
// 2^32 the halves are 5 and 1, giving 5 ^ 0x9E3779B9. In the last row the product wraps to 32 bits
// and the all-ones pattern inverts the result.
TEST(CudaKernels, ExpectedWordsFollowTheAddressDerivedFormula) {
  struct Case {
    std::uint64_t i, base;
    std::uint32_t pattern, mode, want;
  };
  for (const Case& c : std::initializer_list<Case>{
           {7, 0, 0xAAAAAAAA, 0, 0xAAAAAAAA},
           {5, 0, 0, 1, 5},
           {5, (1ULL << 32), 0, 1, 5u ^ 0x9E3779B9u},
           {0, (3ULL << 32) + 9, 0xFFFFFFFF, 1,
            ~(9u ^ static_cast<std::uint32_t>(3u * 0x9E3779B9u))},
       }) {
    SCOPED_TRACE(c.i + c.base);
    EXPECT_EQ(expected_word(c.i, c.base, c.pattern, c.mode), c.want);
  }
}

// ptxas from PATH, else the toolkit's usual place.
std::string find_ptxas() {
  std::vector<std::string> dirs;
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    while (!rest.empty()) {
      const auto colon = rest.find(':');
      // Empty PATH entries are stored too and skipped in the search below, so they are not taken
      // as the current directory.
      dirs.emplace_back(rest.substr(0, colon));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    }
  }
  dirs.emplace_back("/usr/local/cuda/bin");
  for (const auto& dir : dirs) {
    // The error_code overload makes a directory that cannot be examined count as a miss instead of
    // throwing.
    std::error_code ec;
    auto p = std::filesystem::path(dir) / "ptxas";
    if (!dir.empty() && std::filesystem::is_regular_file(p, ec) && access(p.c_str(), X_OK) == 0)
      return p.string();
  }
  return {};
}

// A typo in the embedded kernels fails here rather than on a customer's GPU.
TEST(CudaKernels, TheEmbeddedPtxAssemblesForACurrentArchitecture) {
  const std::string ptxas = find_ptxas();
  if (ptxas.empty()) GTEST_SKIP() << "ptxas is not installed; the PTX is not assembled";
  test::TempDir dir;
  test::write_text(dir / "kernels.ptx", kKernelsPtx);
  for (const char* arch : {"sm_80", "sm_90"}) {
    SCOPED_TRACE(arch);
    std::string out = (dir / (std::string(arch) + ".cubin")).string();
    std::string in = (dir / "kernels.ptx").string();
    std::string arch_flag = std::string("-arch=") + arch;
    // The argument array points into the strings above, so they must stay alive and unchanged
    // until the spawn returns; the null pointer ends the list.
    std::vector<char*> argv{const_cast<char*>(ptxas.c_str()), arch_flag.data(), in.data(),
                            const_cast<char*>("-o"),          out.data(),       nullptr};
    pid_t pid = -1;
    // posix_spawn returns an error number directly, with 0 for success.
    ASSERT_EQ(posix_spawn(&pid, ptxas.c_str(), nullptr, nullptr, argv.data(), environ), 0);
    int status = 0;
    // A signal can interrupt the wait before the child ends, so EINTR means trying again.
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "ptxas status " << status;
    EXPECT_GT(std::filesystem::file_size(out), 0u);
  }
  const std::string_view text = kKernelsPtx;
  // Assembling would succeed with a renamed kernel, so the entry names and the header directives
  // are looked up in the text itself.
  for (auto entry :
       {".visible .entry tarn_fill(", ".visible .entry tarn_check(", ".visible .entry tarn_burn(",
        ".version 7.0", ".target sm_52", ".address_size 64"})
    EXPECT_NE(text.find(entry), std::string_view::npos) << entry;
}

}  // namespace
}  // namespace tarn::gpu::cuda
