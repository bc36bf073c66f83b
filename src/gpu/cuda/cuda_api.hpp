// Our own declarations of the CUDA driver entry points the worker calls. The driver is
// opened at run time (no toolkit headers at build time); only the handful of types and
// constants these calls need are written down here.
#pragma once

#include <cstddef>
#include <cstdint>

namespace tarn::gpu::cuda {

using CUresult = int;
using CUdevice = int;
using CUdeviceptr = std::uint64_t;
// Declared but not defined here, because the driver owns these objects and the worker only passes
// pointers to them. Separate struct types make the handles distinct, so the compiler rejects a
// module where a context is expected.
struct CUctx_opaque;
struct CUmod_opaque;
struct CUfunc_opaque;
// In CUDA a null stream handle stands for the default stream.
struct CUstream_opaque;
using CUcontext = CUctx_opaque*;
using CUmodule = CUmod_opaque*;
using CUfunction = CUfunc_opaque*;
using CUstream = CUstream_opaque*;

// The driver fills this through a pointer, so it has to stay exactly 16 raw bytes, with no further
// members. The bytes are binary, not text, and carry no terminator.
struct CUuuid {
  unsigned char bytes[16];
};

// Any other status is a failure. CUresult is a plain int, so codes not listed here can still be
// carried and printed as numbers.
inline constexpr CUresult kCudaSuccess = 0;

// cuCtxSetLimit limits.
inline constexpr int kLimitStackSize = 0;
// The value passed with this limit is a size in bytes, as for the stack and heap limits.
inline constexpr int kLimitPrintfFifoSize = 1;
// Sizes the heap that device code allocates from with malloc.
inline constexpr int kLimitMallocHeapSize = 2;
// cuModuleLoadDataEx JIT options.
inline constexpr int kJitErrorLogBuffer = 5;
// Goes with the log buffer option. The size itself is stored in the void* option slot, not a
// pointer to it, and the driver replaces it with the number of bytes written.
inline constexpr int kJitErrorLogBufferSizeBytes = 6;
// cuDeviceGetAttribute.
inline constexpr int kAttributeMultiprocessorCount = 16;

using FnInit = CUresult(unsigned flags);
using FnDeviceGetCount = CUresult(int* count);
using FnDeviceGet = CUresult(CUdevice* device, int ordinal);
using FnDeviceGetUuid = CUresult(CUuuid* uuid, CUdevice device);
using FnDeviceGetPciBusId = CUresult(char* bus_id, int len, CUdevice device);
using FnDeviceGetAttribute = CUresult(int* value, int attribute, CUdevice device);
using FnDevicePrimaryCtxRetain = CUresult(CUcontext* ctx, CUdevice device);
using FnDevicePrimaryCtxRelease = CUresult(CUdevice device);
using FnCtxSetCurrent = CUresult(CUcontext ctx);
using FnCtxSynchronize = CUresult();
using FnCtxSetLimit = CUresult(int limit, std::size_t value);
using FnMemGetInfo = CUresult(std::size_t* free, std::size_t* total);
using FnMemAlloc = CUresult(CUdeviceptr* ptr, std::size_t bytes);
using FnMemFree = CUresult(CUdeviceptr ptr);
using FnMemAllocHost = CUresult(void** ptr, std::size_t bytes);
using FnMemFreeHost = CUresult(void* ptr);
using FnMemsetD32 = CUresult(CUdeviceptr ptr, unsigned value, std::size_t count);
using FnMemcpyDtoH = CUresult(void* dst, CUdeviceptr src, std::size_t bytes);
using FnMemcpyHtoD = CUresult(CUdeviceptr dst, const void* src, std::size_t bytes);
using FnModuleLoadDataEx = CUresult(CUmodule* module, const void* image, unsigned num_options,
                                    int* options, void** option_values);
using FnModuleUnload = CUresult(CUmodule module);
using FnModuleGetFunction = CUresult(CUfunction* fn, CUmodule module, const char* name);
using FnLaunchKernel = CUresult(CUfunction fn, unsigned grid_x, unsigned grid_y, unsigned grid_z,
                                unsigned block_x, unsigned block_y, unsigned block_z,
                                unsigned shared_bytes, CUstream stream, void** params,
                                void** extra);
using FnGetErrorString = CUresult(CUresult status, const char** text);

}  // namespace tarn::gpu::cuda
