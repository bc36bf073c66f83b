/*
 * Loads the CUDA driver once per process and hands out a shared, read-only table of its entry
 * points. load_cuda_driver_table does the work and cuda_driver_table remembers its outcome,
 * success or failure. check_cu_result turns a status from a call made through the table into a
 * failure text, using the driver's own wording where it can.
 */
#include "gpu/cuda/driver_table.hpp"

#include <fmt/format.h>

#include <cstring>
#include <mutex>

namespace tarn::gpu::cuda {

DriverTableResult load_cuda_driver_table() {
  auto lib = load_libcuda();
  if (!lib) return std::unexpected(std::move(lib.error()));
  // The table owns the library its pointers lead into, so a holder of the table keeps both.
  auto table = std::make_shared<CudaDriverTable>(std::move(*lib));
  const CudaLibrary& l = table->library;

  if (auto v2 = l.get<FnDeviceGetUuid>("cuDeviceGetUuid_v2")) {
    table->cuDeviceGetUuid = *v2;
  } else if (auto v1 = l.get<FnDeviceGetUuid>("cuDeviceGetUuid")) {
    table->cuDeviceGetUuid = *v1;
  } else {
    // With neither name present, the error is the one for the older entry point.
    return std::unexpected(std::move(v1.error()));
  }

  auto init = l.get<FnInit>("cuInit");
  if (!init) return std::unexpected(std::move(init.error()));
  // Initialisation comes before the remaining lookups, so a driver that cannot start reports this
  // text even if entry points are missing too.
  if (CUresult rc = (*init)(0); rc != kCudaSuccess)
    return std::unexpected(fmt::format("cuInit failed (CUresult {})", rc));

  // A failed lookup is ignored here; the slot stays empty and check_cu_result does without it.
  if (auto s = l.get<FnGetErrorString>("cuGetErrorString")) table->cuGetErrorString = *s;

  std::string error;
  auto need = [&]<class Fn>(const char* name, Fn*& slot) {
    // Keeps the first failure and skips the lookups after it.
    if (!error.empty()) return;
    auto fn = l.get<Fn>(name);
    if (fn) {
      slot = *fn;
    } else {
      error = std::move(fn.error());
    }
  };
  need("cuDeviceGetCount", table->cuDeviceGetCount);
  need("cuDeviceGet", table->cuDeviceGet);
  need("cuDeviceGetAttribute", table->cuDeviceGetAttribute);
  need("cuDevicePrimaryCtxRetain", table->cuDevicePrimaryCtxRetain);
  need("cuDevicePrimaryCtxRelease_v2", table->cuDevicePrimaryCtxRelease);
  need("cuCtxSetCurrent", table->cuCtxSetCurrent);
  need("cuCtxSynchronize", table->cuCtxSynchronize);
  need("cuCtxSetLimit", table->cuCtxSetLimit);
  need("cuMemGetInfo_v2", table->cuMemGetInfo);
  need("cuMemAlloc_v2", table->cuMemAlloc);
  need("cuMemFree_v2", table->cuMemFree);
  need("cuMemsetD32_v2", table->cuMemsetD32);
  need("cuMemcpyDtoH_v2", table->cuMemcpyDtoH);
  need("cuModuleLoadDataEx", table->cuModuleLoadDataEx);
  need("cuModuleUnload", table->cuModuleUnload);
  need("cuModuleGetFunction", table->cuModuleGetFunction);
  need("cuLaunchKernel", table->cuLaunchKernel);
  if (!error.empty()) return std::unexpected(std::move(error));
  return std::shared_ptr<const CudaDriverTable>(std::move(table));
}

DriverTableResult cuda_driver_table() {
  // If the load throws, call_once does not count it as done and the next caller tries again.
  static std::once_flag once;
  static DriverTableResult* outcome = nullptr;
  // Never destroyed: run threads may still hold the driver while the process exits.
  std::call_once(once, [] { outcome = new DriverTableResult(load_cuda_driver_table()); });
  return *outcome;
}

std::optional<std::string> check_cu_result(const CudaDriverTable& table, std::string_view name,
                                           CUresult status) {
  if (status == kCudaSuccess) return std::nullopt;
  if (table.cuGetErrorString && *table.cuGetErrorString) {
    const char* text = nullptr;
    // Used only if the call succeeds and sets the pointer. For status 2 with the text "out of
    // memory" the result reads "cuMemAlloc failed (CUresult 2: out of memory)".
    if ((*table.cuGetErrorString)(status, &text) == kCudaSuccess && text) {
      return fmt::format("{} failed (CUresult {}: {})", name, status,
                         utf8_lossy(std::string_view(text, std::strlen(text))));
    }
  }
  return cuda_failed_text(name, status);
}

}  // namespace tarn::gpu::cuda
