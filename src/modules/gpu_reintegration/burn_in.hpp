// The burn-in of one GPU: compute load in half-second slices for as long as nobody else
// wants the GPU. It steps aside for a torture test, a workload or any other process, and
// holds a CUDA context and a GPU claim only while it burns.
#pragma once

#include <atomic>
#include <chrono>
#include <memory>
#include <string>

#include "modules/gpu_reintegration/host.hpp"
#include "modules/gpu_reintegration/torture.hpp"

namespace tarn::modules::gpu_reintegration {

inline constexpr std::chrono::milliseconds kBurnSlice{500};
inline constexpr std::chrono::milliseconds kBurnIdlePoll{250};
inline constexpr std::chrono::seconds kBurnListRetry{1};
inline constexpr std::chrono::seconds kBurnHoldOff{30};

// The body of a "gpu-burn-in" thread; returns once the stop flag is set. holds_gpu is true
// from just before the run opens the GPU until it has closed it again (or the open failed).
void run_burn_in(std::shared_ptr<ReintegrationHost> host, std::string gpu_uuid, std::string run_id,
                 std::shared_ptr<std::atomic<bool>> stop,
                 std::shared_ptr<std::atomic<bool>> holds_gpu, SharedTortureGpus torture_gpus);

}  // namespace tarn::modules::gpu_reintegration
