/*
 * Measures how fast host memory and chosen GPUs exchange data through the CUDA driver.
 * measure_pcie_bandwidth moves the job to a detached thread, where run_cuda_bandwidth_test opens
 * the driver, lists its devices by normalised PCI address and measures the selected GPUs one after
 * another. For each GPU, measure_one sets up a context and two buffers, has time_direction time
 * both directions, and frees everything again. The two selection helpers at the end work on GPU
 * details alone and never touch the driver.
 */
#include "gpu/copy_bandwidth.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <exception>

#include <boost/asio/error.hpp>
#include <boost/system/system_error.hpp>

#include "core/util.hpp"
#include "gpu/cuda/cuda_api.hpp"

namespace tarn::gpu {

namespace {

using namespace cuda;

// 20 x 256 MiB in units of 10^9 bytes.
constexpr double kTimedGigabytes = 5.36870912;
constexpr std::size_t kBusIdBytes = 32;

// Bare function pointers into the loaded library. run_cuda_bandwidth_test declares the library
// object before this table, so the library object is destroyed after it.
struct Driver {
  FnInit* cuInit;
  FnDeviceGetCount* cuDeviceGetCount;
  FnDeviceGet* cuDeviceGet;
  FnDeviceGetPciBusId* cuDeviceGetPCIBusId;
  FnDevicePrimaryCtxRetain* cuDevicePrimaryCtxRetain;
  FnDevicePrimaryCtxRelease* cuDevicePrimaryCtxRelease;
  FnCtxSetCurrent* cuCtxSetCurrent;
  FnCtxSynchronize* cuCtxSynchronize;
  FnMemAlloc* cuMemAlloc;
  FnMemAllocHost* cuMemAllocHost;
  FnMemFree* cuMemFree;
  FnMemFreeHost* cuMemFreeHost;
  FnMemcpyHtoD* cuMemcpyHtoD;
  FnMemcpyDtoH* cuMemcpyDtoH;
};

// Looks up every entry point by its exported name, which for several differs from the slot name by
// a _v2 suffix. The function type is deduced from the slot and nothing compares it with the name,
// so each pair must be matched by hand.
std::expected<Driver, std::string> resolve_driver(const CudaLibrary& lib) {
  Driver d{};
  std::string error;
  auto need = [&]<class Fn>(const char* name, Fn*& slot) {
    // Once one lookup has failed the rest do nothing, so the text returned names the first
    // failure.
    if (!error.empty()) return;
    if (auto fn = lib.get<Fn>(name)) {
      slot = *fn;
    } else {
      error = std::move(fn.error());
    }
  };
  need("cuInit", d.cuInit);
  need("cuDeviceGetCount", d.cuDeviceGetCount);
  need("cuDeviceGet", d.cuDeviceGet);
  need("cuDeviceGetPCIBusId", d.cuDeviceGetPCIBusId);
  need("cuDevicePrimaryCtxRetain", d.cuDevicePrimaryCtxRetain);
  need("cuDevicePrimaryCtxRelease_v2", d.cuDevicePrimaryCtxRelease);
  need("cuCtxSetCurrent", d.cuCtxSetCurrent);
  need("cuCtxSynchronize", d.cuCtxSynchronize);
  need("cuMemAlloc_v2", d.cuMemAlloc);
  need("cuMemAllocHost_v2", d.cuMemAllocHost);
  need("cuMemFree_v2", d.cuMemFree);
  need("cuMemFreeHost", d.cuMemFreeHost);
  need("cuMemcpyHtoD_v2", d.cuMemcpyHtoD);
  need("cuMemcpyDtoH_v2", d.cuMemcpyDtoH);
  if (!error.empty()) return std::unexpected(std::move(error));
  return d;
}

// Keeps the maximum of each half of the pair on its own: samples (4, 8) and (3, 16) give (4, 16),
// which no single sample showed. Missing samples are skipped, and with none at all the value stays
// empty.
class LinkMax {
 public:
  void add(const std::optional<PcieLink>& sample) {
    if (!sample) return;
    if (!max_) {
      max_ = sample;
    } else {
      max_->first = std::max(max_->first, sample->first);
      max_->second = std::max(max_->second, sample->second);
    }
  }
  const std::optional<PcieLink>& value() const { return max_; }

 private:
  std::optional<PcieLink> max_;
};

// Three warm-up copies (each followed by a link sample), then twenty timed ones between
// two synchronisations, so the clock covers exactly the timed copies.
template <class Copy>
std::expected<double, std::string> time_direction(const Driver& d, Copy copy,
                                                  const MonotonicClock& clock,
                                                  const std::function<void()>& sample) {
  for (int i = 0; i < kWarmupCopies; ++i) {
    if (auto e = check_cuda_status("warmup memcpy", copy())) return std::unexpected(*e);
    sample();
  }
  if (auto e = check_cuda_status("cuCtxSynchronize", d.cuCtxSynchronize()))
    return std::unexpected(*e);
  const auto start = clock();
  for (int i = 0; i < kTimedCopies; ++i) {
    if (auto e = check_cuda_status("timed memcpy", copy())) return std::unexpected(*e);
  }
  if (auto e = check_cuda_status("cuCtxSynchronize", d.cuCtxSynchronize()))
    return std::unexpected(*e);
  const auto elapsed = clock() - start;
  // The clock is supplied by the caller and may stand still; a zero interval would otherwise reach
  // the division in copy_rate_gbps.
  if (elapsed.count() <= 0) return std::unexpected(std::string("non-positive elapsed time"));
  return copy_rate_gbps(std::chrono::duration<double>(elapsed).count());
}

// Failures are written into the result instead of being returned separately, so one GPU's trouble
// does not stop the measurement of the next.
PcieBandwidthResult measure_one(const Driver& d, CUdevice device, std::uint32_t index,
                                const LinkSampler& sampler, const MonotonicClock& clock) {
  PcieBandwidthResult r{.gpu = index};
  CUcontext ctx = nullptr;
  if (auto e =
          check_cuda_status("cuDevicePrimaryCtxRetain", d.cuDevicePrimaryCtxRetain(&ctx, device))) {
    r.error = std::move(e);
    return r;
  }
  // After a successful retain every path releases the context; results are ignored.
  CUdeviceptr dev_buf = 0;
  void* host_buf = nullptr;
  // Frees only the buffers that exist, and does so before giving up the context they were
  // allocated in. The initial null and 0 therefore let any early exit use it.
  auto release = [&] {
    if (host_buf) d.cuMemFreeHost(host_buf);
    if (dev_buf) d.cuMemFree(dev_buf);
    d.cuDevicePrimaryCtxRelease(device);
  };
  if (auto e = check_cuda_status("cuCtxSetCurrent", d.cuCtxSetCurrent(ctx))) {
    r.error = std::move(e);
    release();
    return r;
  }
  if (auto e = check_cuda_status("cuMemAlloc", d.cuMemAlloc(&dev_buf, kBandwidthBufferBytes))) {
    // Cleared so that release does not free whatever the failed call may have left in the handle.
    dev_buf = 0;
    r.error = std::move(e);
    release();
    return r;
  }
  if (CUresult rc = d.cuMemAllocHost(&host_buf, kBandwidthBufferBytes); rc != kCudaSuccess) {
    // Cleared for the same reason; the device buffer is valid by now and release frees it.
    host_buf = nullptr;
    r.error = fmt::format("cuMemAllocHost failed (CUresult {})", rc);
    release();
    return r;
  }

  LinkMax link;
  // An empty sampler is allowed and leaves link_under_load without a value.
  auto sample = [&] {
    if (sampler) link.add(sampler(index));
  };
  auto h2d = time_direction(
      d, [&] { return d.cuMemcpyHtoD(dev_buf, host_buf, kBandwidthBufferBytes); }, clock, sample);
  // Runs even when the first direction failed, so a result can hold one rate together with the
  // other direction's error. Both directions feed the same link maximum.
  auto d2h = time_direction(
      d, [&] { return d.cuMemcpyDtoH(host_buf, dev_buf, kBandwidthBufferBytes); }, clock, sample);
  release();

  if (h2d) r.h2d_gbps = *h2d;
  if (d2h) r.d2h_gbps = *d2h;
  r.link_under_load = link.value();
  if (!h2d) {
    r.error = std::move(h2d.error());
  } else if (!d2h) {
    r.error = std::move(d2h.error());
  }
  return r;
}

}  // namespace

std::optional<std::string> check_cuda_status(std::string_view name, int status) {
  if (status == 0) return std::nullopt;
  return cuda_failed_text(name, status);
}

// Needs seconds above zero. For 0.25 s, 5.36870912 / 0.25 is 21.47483648; times ten and rounded
// that is 215, so the result is 21.5.
double copy_rate_gbps(double seconds) {
  return std::round(kTimedGigabytes / seconds * 10.0) / 10.0;
}

// Lets ids written with different domain widths compare equal: "00000000:3B:00.0" and
// "0000:3b:00.0" both become "0000:3b:00.0". "3B:00.0" has a single colon and becomes just
// "3b:00.0", with no domain added.
std::string normalize_cuda_pci_bus_id(std::string_view bus_id) {
  std::string text(core::trim(bus_id));
  std::transform(text.begin(), text.end(), text.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  const auto first = text.find(':');
  if (first == std::string::npos || text.find(':', first + 1) == std::string::npos) return text;
  std::string domain = text.substr(0, first);
  if (domain.size() > 4) domain = domain.substr(domain.size() - 4);
  if (domain.size() < 4) domain.insert(0, 4 - domain.size(), '0');
  return domain + text.substr(first);
}

// On success there is one result per selection entry, in the same order; a GPU listed twice is
// measured twice.
BandwidthOutcome run_cuda_bandwidth_test(const GpuSelection& selection, const LinkSampler& sampler,
                                         MonotonicClock clock) {
  // The default argument is an empty function, and calling that would throw.
  if (!clock) clock = steady_monotonic_clock();
  auto lib = load_libcuda();
  if (!lib) return std::unexpected(std::move(lib.error()));
  auto resolved = resolve_driver(*lib);
  if (!resolved) return std::unexpected(std::move(resolved.error()));
  const Driver& d = *resolved;
  // CUDA requires cuInit before any other driver call, so it precedes the device count.
  if (CUresult rc = d.cuInit(0); rc != kCudaSuccess)
    return std::unexpected(fmt::format("cuInit failed (CUresult {})", rc));
  int count = 0;
  if (d.cuDeviceGetCount(&count) != kCudaSuccess)
    return std::unexpected(std::string("cuDeviceGetCount failed"));

  std::vector<std::pair<std::string, CUdevice>> devices;
  for (int ordinal = 0; ordinal < count; ++ordinal) {
    CUdevice dev = 0;
    // A device that cannot be queried is left out of the list; a selection entry naming it then
    // gets the "no CUDA device matches" error.
    if (d.cuDeviceGet(&dev, ordinal) != kCudaSuccess) continue;
    char buf[kBusIdBytes] = {};
    if (d.cuDeviceGetPCIBusId(buf, static_cast<int>(kBusIdBytes), dev) != kCudaSuccess) continue;
    // strnlen stops at the end of the buffer even if no terminator was written.
    std::string_view text(buf, strnlen(buf, kBusIdBytes));
    if (!core::is_valid_utf8(text)) continue;
    devices.emplace_back(normalize_cuda_pci_bus_id(text), dev);
  }

  std::vector<PcieBandwidthResult> results;
  for (const auto& [index, bus_id] : selection) {
    const std::string wanted = normalize_cuda_pci_bus_id(bus_id);
    auto it = std::find_if(devices.begin(), devices.end(),
                           [&](const auto& dev) { return dev.first == wanted; });
    if (it == devices.end()) {
      results.push_back(
          {.gpu = index, .error = fmt::format("no CUDA device matches PCI {}", bus_id)});
      continue;
    }
    results.push_back(measure_one(d, it->second, index, sampler, clock));
  }
  return results;
}

rt::Awaitable<BandwidthOutcome> measure_pcie_bandwidth(GpuSelection selection,
                                                       std::shared_ptr<const GpuBackend> gpu,
                                                       MonotonicClock clock) {
  // The job takes ownership of the selection, the backend handle and the clock, so it can outlive
  // the coroutine that started it.
  auto job = [selection = std::move(selection), gpu = std::move(gpu), clock = std::move(clock)] {
    // The sampler refers to the job's own copy of the handle and is used only within the job's
    // body. It may call pcie_link directly because it already runs on a detached thread.
    LinkSampler sampler = [&gpu](std::uint32_t index) -> std::optional<PcieLink> {
      if (!gpu) return std::nullopt;
      return gpu->pcie_link(index);
    };
    return run_cuda_bandwidth_test(selection, sampler, clock);
  };
  // The awaited result is kept in a local: returning straight out of the try block trips
  // g++ 12's coroutine lowering.
  std::optional<BandwidthOutcome> outcome;
  std::string failure;
  try {
    // GPU-library calls may not return for long: an aborted command stops waiting and the
    // job, which owns what it reads, runs on alone to its end.
    // Runs in the CUDA driver's lane: a driver that stops answering holds its threads only.
    static const rt::DetachedLane cuda_lane(2);
    outcome.emplace(co_await rt::spawn_blocking_detached(&cuda_lane, std::move(job)));
  } catch (const boost::system::system_error& e) {
    // The command itself was cancelled: that is not the measurement's failure.
    if (e.code() == boost::asio::error::operation_aborted) throw;
    failure = e.what();
  } catch (const std::exception& e) {
    failure = e.what();
  }
  // The outcome may itself carry a failure text, such as a missing library, and is passed on
  // unchanged; the text below is for a job that threw or could not be run.
  if (outcome) co_return std::move(*outcome);
  co_return std::unexpected(fmt::format("bandwidth measurement task failed: {}", failure));
}

GpuSelection select_gpu_labels(const std::vector<GpuDetails>& details,
                               const std::vector<std::uint64_t>& ids) {
  GpuSelection out;
  for (std::uint64_t id : ids) {
    auto it = std::find_if(details.begin(), details.end(),
                           [&](const GpuDetails& g) { return g.index == id; });
    // A repeated id gives a repeated entry, and the order follows ids rather than details.
    if (it != details.end()) out.emplace_back(it->index, it->pci_bus_id);
  }
  return out;
}

std::set<std::uint64_t> gpus_with_memory_in_use(const std::vector<GpuDetails>& details,
                                                const std::vector<std::uint64_t>& ids) {
  std::set<std::uint64_t> busy;
  for (std::uint64_t id : ids) {
    auto it = std::find_if(details.begin(), details.end(),
                           [&](const GpuDetails& g) { return g.index == id; });
    // The bound is exclusive: 1024 does not count as busy, 1025 does. Ids without an entry are not
    // reported as busy.
    if (it != details.end() && it->vram_used > 1024) busy.insert(id);
  }
  return busy;
}

}  // namespace tarn::gpu
