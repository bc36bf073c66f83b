/*
 * Answers two PCIe commands: one reads error counters, the other measures copy bandwidth and
 * shapes the outcome as JSON. Blocking driver and sysfs work is handed to other threads and
 * awaited. A bandwidth request reads the GPU details first, since they supply the default GPU
 * list, the labels to measure and the marks for GPUs already in use. A failure on the way becomes
 * an error text inside a normal reply, and only an unknown command gives a module error.
 */
#include "modules/pcie/pcie_module.hpp"

#include <fmt/format.h>

#include <algorithm>

#include "gpu/async.hpp"
#include "gpu/copy_bandwidth.hpp"

namespace tarn::modules::pcie {

namespace {

using link::HandlerResult;
using link::ModuleError;

// The reply for a request that produced no measurement at all. The results key is still there as
// an empty array, so a reader can loop over it without a special case.
json::Value unmeasured(std::string error) {
  json::Object o;
  o["image"] = "";
  o["results"] = json::Array{};
  o["error"] = std::move(error);
  return o;
}

// Unmeasured values are left out, not written as 0, so a missing rate cannot be taken for a slow
// link. An error may stand beside a rate, for example when only one direction was measured.
json::Value result_json(const gpu::PcieBandwidthResult& r, bool under_load) {
  json::Object o;
  o["gpu"] = r.gpu;
  if (r.h2d_gbps) o["h2d_gbps"] = *r.h2d_gbps;
  if (r.d2h_gbps) o["d2h_gbps"] = *r.d2h_gbps;
  if (r.link_under_load) {
    o["link_gen_under_load"] = r.link_under_load->first;
    o["link_width_under_load"] = r.link_under_load->second;
  }
  if (under_load) o["under_load"] = true;
  if (r.error) o["error"] = *r.error;
  return o;
}

}  // namespace

PcieModule::PcieModule(std::filesystem::path sysfs_root, gpu::cuda::MonotonicClock clock)
    : sysfs_root_(std::move(sysfs_root)), clock_(std::move(clock)) {}

const std::vector<std::string_view>& PcieModule::commands() const {
  static const std::vector<std::string_view> kCommands{kPcieAer, kPcieBandwidth};
  return kCommands;
}

rt::Awaitable<HandlerResult> PcieModule::handle(std::string_view command, json::Value payload,
                                                const link::CommandContext& ctx) {
  std::shared_ptr<const gpu::GpuBackend> backend = ctx.gpu;
  if (command == kPcieAer) {
    // The inventory query and the sysfs reads both block: they run on the pool.
    auto job = [backend, root = sysfs_root_] { return gpu::read_pcie_aer(backend.get(), root); };
    json::Value reply = co_await rt::spawn_blocking_detached(gpu::driver_lane(), std::move(job));
    co_return reply;
  }
  if (command == kPcieBandwidth) {
    json::Value reply = co_await pcie_bandwidth(std::move(payload), backend, clock_);
    co_return reply;
  }
  co_return std::unexpected(ModuleError::unavailable(link::owns_no_command(kName, command)));
}

// A fixed answer that touches no device, which is why the header can declare that status does not
// block.
link::ModuleStatus PcieModule::status(const link::CommandContext&) const {
  return {kName, true, std::string(kStatusDetail)};
}

// Repeated ids and ids that match no GPU are passed on unchanged; nothing here compares them with
// the real devices.
std::vector<std::uint64_t> requested_gpu_ids(const json::Value& payload) {
  std::vector<std::uint64_t> ids;
  const json::Value* list =
      payload.is_object() ? payload.get_object().if_contains("gpuIds") : nullptr;
  if (!list || !list->is_array()) return ids;
  for (const auto& v : list->get_array()) {
    // Whole JSON numbers without sign only: 1.0, -1 and "1" are skipped.
    if (v.is_uint64()) {
      ids.push_back(v.get_uint64());
    } else if (v.is_int64() && v.get_int64() >= 0) {
      ids.push_back(static_cast<std::uint64_t>(v.get_int64()));
    }
  }
  return ids;
}

rt::Awaitable<json::Value> pcie_bandwidth(json::Value payload,
                                          std::shared_ptr<const gpu::GpuBackend> backend,
                                          gpu::cuda::MonotonicClock clock) {
  // Starts out as an error, so a missing backend and a failed query share the one check below.
  gpu::GpuResult<std::vector<gpu::GpuDetails>> details =
      std::unexpected(std::string("NVML unavailable"));
  if (backend) {
    auto query = [](const gpu::GpuBackend& g) { return g.details(); };
    // The backend is copied, not moved, because the measurement needs it again.
    details = co_await gpu::blocking(backend, query);
  }
  if (!details) {
    co_return unmeasured(
        fmt::format("GPU telemetry unavailable, cannot measure bandwidth: {}", details.error()));
  }
  std::vector<std::uint64_t> ids = requested_gpu_ids(payload);
  // An empty list means every GPU. A list in which no element was usable, such as ["0"], ends up
  // here too.
  if (ids.empty()) {
    for (const auto& d : *details) ids.push_back(d.index);
  }
  // GPUs already holding memory are measured all the same; the reply only marks them.
  const auto busy = gpu::gpus_with_memory_in_use(*details, ids);
  auto selection = gpu::select_gpu_labels(*details, ids);

  auto measured =
      co_await gpu::measure_pcie_bandwidth(std::move(selection), backend, std::move(clock));
  if (!measured) co_return unmeasured(std::move(measured.error()));

  json::Array results;
  // Points into the measured list, which must stay unchanged until the reply is built.
  const gpu::PcieBandwidthResult* first_error = nullptr;
  bool any_rate = false;
  for (const auto& r : *measured) {
    results.push_back(result_json(r, busy.contains(r.gpu)));
    any_rate = any_rate || r.h2d_gbps || r.d2h_gbps;
    if (!first_error && r.error) first_error = &r;
  }
  json::Object reply;
  reply["image"] = kBandwidthImage;
  reply["results"] = std::move(results);
  reply["isolated"] = busy.empty();
  // The reply gets an error of its own only when no GPU gave a rate, and then it is the first
  // GPU's error in result order. If GPU 0 fails and GPU 1 gives one rate, the failure stays in GPU
  // 0's result.
  if (!any_rate) {
    reply["error"] =
        first_error ? *first_error->error : std::string("no GPU produced a bandwidth measurement");
  }
  co_return reply;
}

}  // namespace tarn::modules::pcie
