// One GPU's CUDA test session for the torture and burn-in runs: the device's primary
// context made current on the opening thread, the JIT-compiled test kernels, and the device
// memory the tests work on. Created, used and dropped on one thread; dropping it is the only
// way its memory and context are given back.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "gpu/cuda/cuda_api.hpp"
#include "gpu/cuda/driver_table.hpp"

namespace tarn::gpu::cuda {

// What a run asks of a test session (runs are tested against scripted sessions).
class GpuTestSession {
 public:
  virtual ~GpuTestSession() = default;
  // Bytes of device memory the pattern passes cover.
  virtual std::uint64_t tested_bytes() const = 0;
  // Fills every claimed word, checks it, and returns how many words read back wrong.
  virtual std::expected<std::uint64_t, std::string> pattern_pass(std::uint32_t mode,
                                                                 std::uint32_t pattern) = 0;
  // Burn launches until the duration has passed (checked between launches only).
  virtual std::expected<void, std::string> burn(std::uint64_t seconds,
                                                std::uint32_t nanoseconds) = 0;
};

inline constexpr std::uint64_t kMiB = 1ULL << 20;
// Left free for the driver and other users of the card.
inline constexpr std::uint64_t kFreeReserve = 512 * kMiB;
inline constexpr std::uint64_t kMaxChunk = 1024 * kMiB;
inline constexpr std::uint64_t kMinChunk = 64 * kMiB;
inline constexpr std::uint32_t kInitialBurnIters = 256;
inline constexpr std::uint32_t kMaxBurnIters = 1u << 22;
// A burn output of 2^18 blocks x 1 KiB would reach 256 MiB.
inline constexpr std::uint64_t kMaxBurnBlocks = 1ULL << 18;

class CudaTestSession final : public GpuTestSession {
 public:
  ~CudaTestSession() override;
  CudaTestSession(const CudaTestSession&) = delete;
  CudaTestSession& operator=(const CudaTestSession&) = delete;

  std::uint64_t tested_bytes() const override;
  std::expected<std::uint64_t, std::string> pattern_pass(std::uint32_t mode,
                                                         std::uint32_t pattern) override;
  std::expected<void, std::string> burn(std::uint64_t seconds, std::uint32_t nanoseconds) override;

  const std::vector<std::pair<CUdeviceptr, std::uint64_t>>& chunks() const { return chunks_; }
  std::uint32_t sm_count() const { return sm_count_; }
  std::uint32_t burn_blocks() const { return burn_blocks_; }
  std::uint32_t burn_iters() const { return burn_iters_; }

 private:
  friend std::expected<std::unique_ptr<CudaTestSession>, std::string> open_test_session(
      std::string_view, bool, MonotonicClock);
  CudaTestSession(std::shared_ptr<const CudaDriverTable> table, CUdevice device,
                  MonotonicClock clock);
  std::optional<std::string> check(std::string_view name, CUresult status) const {
    return check_cu_result(*table_, name, status);
  }
  std::optional<std::string> launch(CUfunction fn, unsigned blocks, void** params) const;
  std::optional<std::string> claim_free_memory();

  std::vector<std::pair<CUdeviceptr, std::uint64_t>> chunks_;
  std::shared_ptr<const CudaDriverTable> table_;
  CUmodule module_ = nullptr;
  CUfunction fill_ = nullptr;
  CUfunction check_ = nullptr;
  CUfunction burn_ = nullptr;
  CUdeviceptr error_counter_ = 0;
  CUdeviceptr burn_out_ = 0;
  CUdevice device_ = 0;
  std::uint32_t sm_count_ = 1;
  std::uint32_t burn_blocks_ = 8;
  std::uint32_t burn_iters_ = kInitialBurnIters;
  bool context_retained_ = false;
  MonotonicClock clock_;
};

// Opens a session on the device whose UUID ("GPU-" and 8-4-4-4-12 hex digits) equals the
// requested one ignoring letter case. A burn-in session claims no pattern memory; a torture
// session claims all free memory but 512 MiB in chunks of up to 1 GiB. The clock defaults to
// the steady clock.
std::expected<std::unique_ptr<CudaTestSession>, std::string> open_test_session(
    std::string_view gpu_uuid, bool burn_in, MonotonicClock clock = {});

// The driver's 16 UUID bytes as "GPU-xxxxxxxx-xxxx-xxxx-xxxx-xxxxxxxxxxxx".
std::string render_gpu_uuid(const CUuuid& uuid);

// Steers one burn launch towards 50 ms: the count scaled by 0.05 / max(seconds, 1e-6),
// the factor kept within [0.25, 4], rounded, capped at 2^22 and at least 1.
std::uint32_t next_burn_iters(std::uint32_t iters, double launch_seconds);

}  // namespace tarn::gpu::cuda
