// Host–device copy bandwidth of chosen GPUs, measured in this process through the CUDA
// driver: per GPU a 256 MiB pinned host buffer and a 256 MiB device buffer, three warm-up
// and twenty timed copies per direction, and the PCIe link sampled after each warm-up copy.
#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/rt.hpp"
#include "gpu/backend.hpp"
#include "gpu/cuda/library.hpp"

namespace tarn::gpu {

// (GPU index, PCI bus id as the GPU backend reports it), in measuring order.
using GpuSelection = std::vector<std::pair<std::uint32_t, std::string>>;

struct PcieBandwidthResult {
  std::uint32_t gpu = 0;
  std::optional<double> h2d_gbps;
  std::optional<double> d2h_gbps;
  // Highest generation and, separately, highest width seen after the warm-up copies.
  std::optional<PcieLink> link_under_load;
  // The host-to-device failure when there is one, else the device-to-host one.
  std::optional<std::string> error;
  bool operator==(const PcieBandwidthResult&) const = default;
};

using LinkSampler = std::function<std::optional<PcieLink>(std::uint32_t index)>;
using BandwidthOutcome = std::expected<std::vector<PcieBandwidthResult>, std::string>;

inline constexpr std::uint64_t kBandwidthBufferBytes = 268435456;  // 256 MiB
inline constexpr int kWarmupCopies = 3;
inline constexpr int kTimedCopies = 20;

// Blocks the calling thread for the whole measurement. Fails as a whole only when the
// driver cannot be opened, an entry point is missing, cuInit fails or the devices cannot be
// counted; every other failure belongs to its GPU's result.
BandwidthOutcome run_cuda_bandwidth_test(const GpuSelection& selection, const LinkSampler& sampler,
                                         cuda::MonotonicClock clock = {});

// Runs the measurement on the blocking pool with the backend's `pcie_link` as the sampler.
// A task that cannot deliver gives "bandwidth measurement task failed: {}".
rt::Awaitable<BandwidthOutcome> measure_pcie_bandwidth(GpuSelection selection,
                                                       std::shared_ptr<const GpuBackend> gpu,
                                                       cuda::MonotonicClock clock = {});

// Comparison form of a bus id: trimmed, lower case, domain cut or padded to four digits
// (with fewer than three ':'-parts, the trimmed lower-case text as it is).
std::string normalize_cuda_pci_bus_id(std::string_view bus_id);

// Nothing for 0, else "{name} failed (CUresult {status})".
std::optional<std::string> check_cuda_status(std::string_view name, int status);

// GB/s of twenty 256 MiB copies in `seconds`, one decimal, halves away from zero.
double copy_rate_gbps(double seconds);

// For each requested id, in order, the first entry with that index: (index, bus id).
// Ids without an entry are left out.
GpuSelection select_gpu_labels(const std::vector<GpuDetails>& details,
                               const std::vector<std::uint64_t>& ids);
// The requested ids whose first matching entry has more than 1024 MiB of memory in use.
std::set<std::uint64_t> gpus_with_memory_in_use(const std::vector<GpuDetails>& details,
                                                const std::vector<std::uint64_t>& ids);

}  // namespace tarn::gpu
