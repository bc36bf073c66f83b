// The three test kernels, carried as PTX text that the driver JIT-compiles for whatever
// card is present (PTX ISA 7.0, target sm_52, 64-bit addresses).
//
//   tarn_fill(u64 buffer, u64 words, u64 base, u32 pattern, u32 mode)
//   tarn_check(u64 buffer, u64 words, u64 base, u32 pattern, u32 mode, u64 counter)
//   tarn_burn(u64 out, u32 iterations)
//
// Word i of a fill holds E(i): the pattern for mode 0, else, with g = i + base,
// lo32(g) ^ (hi32(g) * 0x9E3779B9 mod 2^32) ^ pattern. The check counts words that differ
// from E(i) into the 64-bit counter. The burn runs eight FMA chains per thread and stores
// their sum in out[gid], one float per thread.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarn::gpu::cuda {

inline constexpr std::string_view kFillKernel = "tarn_fill";
inline constexpr std::string_view kCheckKernel = "tarn_check";
inline constexpr std::string_view kBurnKernel = "tarn_burn";

inline constexpr unsigned kThreadsPerBlock = 256;
inline constexpr unsigned kPatternBlocksPerSm = 16;
inline constexpr unsigned kBurnBlocksPerSm = 8;

// NUL-terminated: the driver reads the image as a C string.
extern const char kKernelsPtx[];

// The value word i of a fill holds (what the kernels compute, for host-side checks).
constexpr std::uint32_t expected_word(std::uint64_t i, std::uint64_t base, std::uint32_t pattern,
                                      std::uint32_t mode) {
  if (mode == 0) return pattern;
  const std::uint64_t g = i + base;
  const auto lo = static_cast<std::uint32_t>(g);
  const auto hi = static_cast<std::uint32_t>(g >> 32);
  return lo ^ static_cast<std::uint32_t>(hi * 0x9E3779B9u) ^ pattern;
}

}  // namespace tarn::gpu::cuda
