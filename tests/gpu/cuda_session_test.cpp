// CudaTestSession against the fake driver: device choice by UUID, memory claims and
// chunking, the JIT log, pattern passes, burn steering and the close order.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <span>

#include "fake_cuda_env.hpp"
#include "gpu/cuda/test_session.hpp"

namespace tarn::gpu::cuda {
namespace {

using test::in_fake_cuda_child;
using test::read_fake_cuda_file;

constexpr std::uint64_t MiB = 1ULL << 20;

// Counts matches that do not overlap, moving past each one by its full length. The needle must not
// be empty, or the position would stay where it is and the loop would not end.
std::size_t count_of(const std::string& text, const std::string& needle) {
  std::size_t n = 0;
  for (std::size_t at = 0; (at = text.find(needle, at)) != std::string::npos; at += needle.size())
    ++n;
  return n;
}

// Also checks modules, which a session loads in addition to its memory and its context. To be
// called after the sessions have gone out of scope, because an open one still holds all three.
void expect_everything_released() {
  EXPECT_EQ(test::fake_cuda_live_allocations(), 0);
  EXPECT_EQ(test::fake_cuda_live_modules(), 0);
  for (int d = 0; d < 4; ++d) EXPECT_LE(test::fake_cuda_context_refs(d), 0) << "device " << d;
}

// Device 0 has a UUID of its own but cannot be opened, and devices 1 and 2 share one UUID, so the
// tests can tell which of two matches is taken.
constexpr const char* kTwoGpus = R"({
  "callLog": "${DIR}/calls.log",
  "devices": [
    {"uuid": "GPU-11111111-2222-3333-4444-555555555555", "smCount": 4,
     "fail": {"cuDeviceGet": 101}},
    {"uuid": "GPU-0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", "smCount": 4},
    {"uuid": "GPU-0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", "smCount": 4}
  ]
})";

TEST(CudaTestSession, AnUpperCaseUuidMatchesTheFirstDeviceTheDriverReportsInLowerCase) {
  if (!in_fake_cuda_child(kTwoGpus)) return;
  {
    auto s = open_test_session("GPU-0A1B2C3D-4E5F-6071-8293-A4B5C6D7E8F9", true);
    ASSERT_TRUE(s) << s.error();
    // One reference on device 1 and none on device 2 show that the first match wins and that the
    // search leaves nothing retained on the other.
    EXPECT_EQ(test::fake_cuda_context_refs(1), 1);
    EXPECT_EQ(test::fake_cuda_context_refs(2), 0);
  }
  expect_everything_released();
}

TEST(CudaTestSession, ADeviceThatCannotBeOpenedIsSkippedAndNothingMatches) {
  if (!in_fake_cuda_child(kTwoGpus)) return;
  // Device 0 carries this UUID but cuDeviceGet fails for it.
  EXPECT_EQ(open_test_session("GPU-11111111-2222-3333-4444-555555555555", false).error(),
            "no CUDA device matches GPU-11111111-2222-3333-4444-555555555555");
  EXPECT_EQ(open_test_session("GPU-nope", true).error(), "no CUDA device matches GPU-nope");
  expect_everything_released();
}

// One device per case; each session is opened and dropped before the next.
struct ClaimCase {
  std::string_view name;
  std::string device;  // JSON members of the device
  // Expected sizes in the order of allocation; the session's small buffers are not among them.
  std::vector<std::uint64_t> chunks;
  // An empty text means that the session must open.
  std::string error;
};

TEST(CudaTestSession, ClaimsAllFreeMemoryButTheReserveInChunksHalvedOnRefusal) {
  // The claim is the free memory in whole MiB less a reserve of 512 MiB, and at least 64 MiB must
  // remain: 576 leaves exactly 64, 575 leaves 63 and is refused. Chunks start at 1 GiB at most, so
  // 4096 MiB free leaves 3584, taken as three of 1024 and one of 512. A refusal halves the size:
  // with a 128 MiB limit, 512 goes to 256, then 128, four times. "after": 2 lets the two small
  // buffers through, so the failure falls on the chunks.
  const std::vector<ClaimCase> cases{
      {"600 MiB free claims 88 MiB in one chunk", R"("freeMemory": 629145600)", {88 * MiB}, ""},
      {"575 MiB free is too little",
       R"("freeMemory": 602931200)",
       {},
       "only 575 MiB of VRAM free — too little to test"},
      {"576 MiB free claims one 64 MiB chunk", R"("freeMemory": 603979776)", {64 * MiB}, ""},
      {"a card refusing 1 GiB allocations gets 512 MiB chunks",
       R"("freeMemory": 2147483648, "allocMaxBytes": 536870912)",
       {512 * MiB, 512 * MiB, 512 * MiB},
       ""},
      {"3.5 GiB to claim gives three 1 GiB chunks and the rest",
       R"("freeMemory": 4294967296, "totalMemory": 8589934592)",
       {1024 * MiB, 1024 * MiB, 1024 * MiB, 512 * MiB},
       ""},
      {"free memory is rounded down to whole MiB", R"("freeMemory": 629146111)", {88 * MiB}, ""},
      {"every chunk refused fails with the last allocation's text",
       R"("freeMemory": 1073741824, "fail": {"cuMemAlloc_v2": {"code": 2, "after": 2}})",
       {},
       "cuMemAlloc failed (CUresult 2: out of memory)"},
      {"halving goes on down to the size the card takes",
       R"("freeMemory": 1073741824, "allocMaxBytes": 134217728)",
       {128 * MiB, 128 * MiB, 128 * MiB, 128 * MiB},
       ""},
  };
  std::string devices;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    devices +=
        fmt::format(R"({}{{"uuid": "GPU-00000000-0000-0000-0000-{:012x}", "smCount": 2, {}}})",
                    i ? "," : "", i, cases[i].device);
  }
  if (!in_fake_cuda_child(R"({"devices": [)" + devices + "]}")) return;
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const auto& c = cases[i];
    SCOPED_TRACE(c.name);
    // The second argument is false, the mode that claims memory; with true a session holds no
    // chunks.
    auto s = open_test_session(fmt::format("GPU-00000000-0000-0000-0000-{:012x}", i), false);
    if (!c.error.empty()) {
      // Turns an unexpected success into a text, because error() may not be read from a result
      // that holds a session.
      EXPECT_EQ(s ? std::string("opened") : s.error(), c.error);
      continue;
    }
    ASSERT_TRUE(s) << s.error();
    std::vector<std::uint64_t> sizes;
    std::uint64_t sum = 0;
    for (const auto& [ptr, size] : (*s)->chunks()) {
      sizes.push_back(size);
      sum += size;
    }
    EXPECT_EQ(sizes, c.chunks);
    // The tested size counts the chunks alone, without the burn output and the counter.
    EXPECT_EQ((*s)->tested_bytes(), sum);
  }
  expect_everything_released();
}

// Three SMs give 24 blocks, eight for each, and the burn output takes 1024 bytes a block, which is
// the 24576-byte allocation. The 8 bytes after it are the mismatch counter, and 92274688 bytes are
// the 88 MiB left of 600 after the reserve.
TEST(CudaTestSession, OpensWithSmallReservationsAndClosesInOrder) {
  if (!in_fake_cuda_child(R"({"callLog": "${DIR}/calls.log", "devices": [
        {"uuid": "GPU-0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", "smCount": 3,
         "freeMemory": 629145600}]})"))
    return;
  {
    auto s = open_test_session("GPU-0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", false);
    ASSERT_TRUE(s) << s.error();
    EXPECT_EQ((*s)->sm_count(), 3u);
    EXPECT_EQ((*s)->burn_blocks(), 24u);
    EXPECT_EQ((*s)->burn_iters(), 256u);
  }
  // The whole log is compared, so an added or reordered driver call fails here. The fake hands out
  // addresses 0, 65536 and 131072 in the order of allocation, so the free of 0 is the burn output
  // and not a null pointer. Closing runs backwards through the opening: memory and module belong
  // to the context and must be gone before it is released.
  EXPECT_EQ(read_fake_cuda_file("calls.log"),
            "cuInit 0 -> 0\n"
            "cuDeviceGetUuid_v2 0 -> 0\n"
            "cuDevicePrimaryCtxRetain 0 -> 0\n"
            "cuCtxSetCurrent 0 -> 0\n"
            "cuCtxSetLimit 0 256 -> 0\n"
            "cuCtxSetLimit 1 4096 -> 0\n"
            "cuCtxSetLimit 2 4096 -> 0\n"
            "cuModuleLoadDataEx 0 -> 0\n"
            "cuMemAlloc_v2 0 24576 -> 0\n"
            "cuMemAlloc_v2 0 8 -> 0\n"
            "cuMemAlloc_v2 0 92274688 -> 0\n"
            // close: chunks, counter, burn output, module, context
            "cuMemFree_v2 131072 -> 0\n"
            "cuMemFree_v2 65536 -> 0\n"
            "cuMemFree_v2 0 -> 0\n"
            "cuModuleUnload -> 0\n"
            "cuDevicePrimaryCtxRelease_v2 0 -> 0\n");
  expect_everything_released();
}

TEST(CudaTestSession, AJitFailureCarriesTheCompilerLog) {
  if (!in_fake_cuda_child(R"({"devices": [
        {"uuid": "GPU-0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9",
         "jitError": "  ptxas fatal   : Unresolved extern function 'x'\n"}]})"))
    return;
  // The log is trimmed at both ends, so the leading spaces and the final newline are gone, while
  // the spaces inside the message stay. The release check after it shows that a failed module load
  // also gives back the context.
  EXPECT_EQ(open_test_session("GPU-0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", true).error(),
            "cuModuleLoadDataEx failed (CUresult 218: a PTX JIT compilation failed): ptxas fatal   "
            ": Unresolved extern function 'x'");
  expect_everything_released();
}

TEST(CudaTestSession, BurnInIsRefusedOnAGridOf2To18BlocksButTortureIsNot) {
  if (!in_fake_cuda_child(R"({"devices": [
        {"uuid": "GPU-0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", "smCount": 32768,
         "freeMemory": 1073741824},
        {"uuid": "GPU-0a1b2c3d-4e5f-6071-8293-000000000001", "smCount": 32767}]})"))
    return;
  // Eight blocks for each SM make 32768 × 8 = 262144 blocks, exactly 2^18, which is refused. The
  // other device stays just under the limit with 32767 × 8 = 262136.
  EXPECT_EQ(open_test_session("GPU-0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", true).error(),
            "burn-in buffers exceed GPU_BURN_IN_VRAM_MIB");
  // A refused session must leave nothing behind, and this is checked before the same device is
  // opened again below.
  expect_everything_released();
  {
    auto torture = open_test_session("GPU-0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", false);
    EXPECT_TRUE(torture) << torture.error();
    auto burn = open_test_session("GPU-0a1b2c3d-4e5f-6071-8293-000000000001", true);
    ASSERT_TRUE(burn) << burn.error();
    // A burn-in session claims no test memory, so a pattern pass would have no chunks to work on.
    EXPECT_EQ((*burn)->tested_bytes(), 0u);
    EXPECT_TRUE((*burn)->chunks().empty());
  }
  expect_everything_released();
}

TEST(CudaTestSession, PatternPassesCountWordsThatReadBackWrong) {
  // 128 MiB to claim with 64 MiB allocations: two chunks backed by host memory.
  if (!in_fake_cuda_child(R"({"callLog": "${DIR}/calls.log", "backedMaxBytes": 67108864,
        "devices": [
          {"uuid": "GPU-0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", "smCount": 2,
           "freeMemory": 671088640, "allocMaxBytes": 67108864},
          {"uuid": "GPU-0a1b2c3d-4e5f-6071-8293-000000000001", "smCount": 2,
           "freeMemory": 671088640, "allocMaxBytes": 67108864, "corruptWords": 3},
          {"uuid": "GPU-0a1b2c3d-4e5f-6071-8293-000000000002", "smCount": 2,
           "freeMemory": 1677721600, "corruptWords": 5}]})"))
    return;
  // Mode and pattern of each pass: four constant fills, then the address-derived words plain and
  // inverted. The damaged devices run just the first two rows.
  const std::pair<std::uint32_t, std::uint32_t> rows[] = {
      {0, 0x00000000}, {0, 0xFFFFFFFF}, {0, 0xAAAAAAAA}, {0, 0x55555555}, {1, 0}, {1, 0xFFFFFFFF}};
  struct Case {
    std::string_view uuid;
    std::size_t passes;
    std::uint64_t mismatches_per_pass;
  };
  for (const Case& c : {Case{"GPU-0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", 6, 0},
                        Case{"GPU-0a1b2c3d-4e5f-6071-8293-000000000001", 2, 6},
                        // A 1 GiB chunk emulated without backing memory, then a 64 MiB one.
                        Case{"GPU-0a1b2c3d-4e5f-6071-8293-000000000002", 2, 10}}) {
    SCOPED_TRACE(c.uuid);
    auto s = open_test_session(c.uuid, false);
    ASSERT_TRUE(s) << s.error();
    for (auto [mode, pattern] : std::span(rows).first(c.passes)) {
      // Mismatches are a normal result, not an error; an error here means that a driver call
      // failed. The same count on each pass also shows that the counter starts again from zero.
      auto bad = (*s)->pattern_pass(mode, pattern);
      ASSERT_TRUE(bad) << bad.error();
      EXPECT_EQ(*bad, c.mismatches_per_pass) << "mode " << mode << " pattern " << pattern;
    }
  }
  const auto log = read_fake_cuda_file("calls.log");
  // Every fill of a pass before any check; the second chunk continues the word space.
  EXPECT_NE(
      log.find(
          "cuLaunchKernel tarn_fill 0 grid=32 words=16777216 base=0 pattern=0 mode=1 -> 0\n"
          "cuLaunchKernel tarn_fill 0 grid=32 words=16777216 base=16777216 pattern=0 mode=1 -> 0\n"
          "cuLaunchKernel tarn_check 0 grid=32 words=16777216 base=0 pattern=0 mode=1 -> 0\n"
          "cuLaunchKernel tarn_check 0 grid=32 words=16777216 base=16777216 pattern=0 mode=1 -> "
          "0\n"),
      std::string::npos)
      << log;
  expect_everything_released();
}

// The 128 MiB claim fits in one chunk, so a pass makes two launches. The fill is the one launch
// let through and the check fails.
TEST(CudaTestSession, ALaunchFailureEndsThePassWithItsText) {
  if (!in_fake_cuda_child(R"({"devices": [
        {"uuid": "GPU-0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", "freeMemory": 671088640,
         "fail": {"cuLaunchKernel": {"code": 719, "after": 1}}}]})"))
    return;
  auto s = open_test_session("GPU-0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", false);
  ASSERT_TRUE(s) << s.error();
  EXPECT_EQ((*s)->pattern_pass(0, 0).error(),
            "cuLaunchKernel failed (CUresult 719: unspecified launch failure)");
  // The fault stays on after the first failure, so the first burn launch reports the same text.
  EXPECT_EQ((*s)->burn(1, 0).error(),
            "cuLaunchKernel failed (CUresult 719: unspecified launch failure)");
}

TEST(CudaTestSession, BurnLaunchesUntilTheDurationAndSteersTowards50Ms) {
  // 256 iterations take 100 ms on the fake's clock; the first device's kernels take no time.
  if (!in_fake_cuda_child(R"({"callLog": "${DIR}/calls.log", "devices": [
        {"uuid": "GPU-0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", "smCount": 2},
        {"uuid": "GPU-0a1b2c3d-4e5f-6071-8293-000000000001", "smCount": 2,
         "burnNsPerIter": 390625}]})"))
    return;
  auto clock = test::fake_cuda_clock();
  // The first device's kernels take no time: its clock moves by 1 ns per reading instead.
  auto ticks = std::make_shared<std::int64_t>(0);
  // The closure shares ownership of the counter, so it lives as long as the session's clock does.
  // Each reading moves time on by itself; with a clock that stood still, a burn of non-zero
  // duration would not reach its end.
  auto fast = open_test_session("GPU-0a1b2c3d-4e5f-6071-8293-a4b5c6d7e8f9", true,
                                [ticks] { return std::chrono::nanoseconds((*ticks)++); });
  ASSERT_TRUE(fast) << fast.error();
  auto slow = open_test_session("GPU-0a1b2c3d-4e5f-6071-8293-000000000001", true, clock);
  ASSERT_TRUE(slow) << slow.error();

  // A duration of zero succeeds without a launch. The log is shared by both devices, but the fast
  // one has not burned yet.
  ASSERT_TRUE((*slow)->burn(0, 0));
  EXPECT_EQ(count_of(read_fake_cuda_file("calls.log"), "tarn_burn"), 0u);
  // Shorter than one launch: exactly one launch, then the count halves (100 ms → 50 ms).
  ASSERT_TRUE((*slow)->burn(0, 1'000'000));
  EXPECT_EQ(count_of(read_fake_cuda_file("calls.log"), "tarn_burn"), 1u);
  // The launch took 100 ms against a target of 50 ms, so 256 × 50 / 100 = 128.
  EXPECT_EQ((*slow)->burn_iters(), 128u);
  // At 50 ms per launch, 200 ms take four launches and the count holds.
  ASSERT_TRUE((*slow)->burn(0, 200'000'000));
  // The device number and the iteration count are part of the search, so the earlier launch with
  // 256 iterations is not counted.
  EXPECT_EQ(count_of(read_fake_cuda_file("calls.log"), "tarn_burn 1 grid=16 iters=128"), 4u);
  EXPECT_EQ((*slow)->burn_iters(), 128u);

  // A launch measured at (nearly) 0 s counts as 1 µs: the count grows by the largest factor.
  ASSERT_TRUE((*fast)->burn(0, 2));
  // One step by four from 256; a second launch would have raised the count again.
  EXPECT_EQ((*fast)->burn_iters(), 1024u);
}

TEST(CudaTestSession, BurnStepsAreBoundedToAFactorOfFourAndTheCap) {
  struct Case {
    std::uint32_t iters;
    double seconds;
    std::uint32_t want;
  };
  // The next count is iters × 0.05 / seconds, with the change held between a quarter and four
  // times, then rounded and kept between 1 and 4194304. At 1.0 s, 256 would fall to 12.8 but stops
  // at 64. At 0.01 s, 2000000 asks for five times as much, is held to 8000000 by the factor and
  // then to 4194304 by the cap.
  for (const Case& c : std::initializer_list<Case>{{256, 0.0, 1024},
                                                   {256, 0.1, 128},
                                                   {256, 0.05, 256},
                                                   {256, 1.0, 64},
                                                   {256, 0.0125, 1024},
                                                   {3, 0.1, 2},  // 1.5 rounds away from zero
                                                   {1, 1.0, 1},  // 0.25 rounds to 0, raised to 1
                                                   {4194304, 0.0, 4194304},
                                                   {2000000, 0.01, 4194304}}) {
    SCOPED_TRACE(testing::Message() << c.iters << " " << c.seconds);
    EXPECT_EQ(next_burn_iters(c.iters, c.seconds), c.want);
  }
}

TEST(CudaTestSession, UuidsRenderAsLowerCaseGroups) {
  CUuuid u{};
  // The sixteen bytes are all different and ascending, from a0 to af, so a swapped or dropped byte
  // would show in the text. The groups take 4, 2, 2, 2 and 6 bytes.
  for (int i = 0; i < 16; ++i) u.bytes[i] = static_cast<unsigned char>(0xA0 + i);
  EXPECT_EQ(render_gpu_uuid(u), "GPU-a0a1a2a3-a4a5-a6a7-a8a9-aaabacadaeaf");
}

}  // namespace
}  // namespace tarn::gpu::cuda
