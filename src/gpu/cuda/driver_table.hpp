// The process-wide table of CUDA driver entry points used by the torture and burn-in runs.
// It is loaded once, on first use; the outcome (table or failure text) is kept for the life
// of the process, so a host without the driver answers the same text until a restart.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "gpu/cuda/cuda_api.hpp"
#include "gpu/cuda/library.hpp"

namespace tarn::gpu::cuda {

struct CudaDriverTable {
  explicit CudaDriverTable(CudaLibrary lib) : library(std::move(lib)) {}

  CudaLibrary library;
  FnDeviceGetCount* cuDeviceGetCount = nullptr;
  FnDeviceGet* cuDeviceGet = nullptr;
  FnDeviceGetUuid* cuDeviceGetUuid = nullptr;  // the _v2 entry point when the driver has it
  FnDeviceGetAttribute* cuDeviceGetAttribute = nullptr;
  FnDevicePrimaryCtxRetain* cuDevicePrimaryCtxRetain = nullptr;
  FnDevicePrimaryCtxRelease* cuDevicePrimaryCtxRelease = nullptr;
  FnCtxSetCurrent* cuCtxSetCurrent = nullptr;
  FnCtxSynchronize* cuCtxSynchronize = nullptr;
  FnCtxSetLimit* cuCtxSetLimit = nullptr;
  FnMemGetInfo* cuMemGetInfo = nullptr;
  FnMemAlloc* cuMemAlloc = nullptr;
  FnMemFree* cuMemFree = nullptr;
  FnMemsetD32* cuMemsetD32 = nullptr;
  FnMemcpyDtoH* cuMemcpyDtoH = nullptr;
  FnModuleLoadDataEx* cuModuleLoadDataEx = nullptr;
  FnModuleUnload* cuModuleUnload = nullptr;
  FnModuleGetFunction* cuModuleGetFunction = nullptr;
  FnLaunchKernel* cuLaunchKernel = nullptr;
  // Optional: without it, failure texts carry only the numeric status.
  std::optional<FnGetErrorString*> cuGetErrorString;
};

using DriverTableResult = std::expected<std::shared_ptr<const CudaDriverTable>, std::string>;

// The shared table, loaded on the first call of the process (concurrent first callers wait
// for that one load); later calls get the same table or a copy of the same failure text.
DriverTableResult cuda_driver_table();

// One load, not remembered: opens the library, resolves the entry points (the _v2 UUID
// query, else the older one), calls cuInit(0). cuda_driver_table runs this once.
DriverTableResult load_cuda_driver_table();

// Nothing for status 0; else "{name} failed (CUresult {status}: {driver text})" when the
// table has cuGetErrorString and it answers, or "{name} failed (CUresult {status})".
std::optional<std::string> check_cu_result(const CudaDriverTable& table, std::string_view name,
                                           CUresult status);

}  // namespace tarn::gpu::cuda
