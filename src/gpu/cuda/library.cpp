/*
 * Opens the CUDA driver library at run time and looks up entry points in it, turning loader
 * failures into text for the caller. The handle has one owner at a time: load_libcuda wraps a
 * successful dlopen, a move takes the handle and leaves null behind, and the destructor closes
 * what is still held.
 */
#include "gpu/cuda/library.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <utility>

#include "core/util.hpp"

namespace tarn::gpu::cuda {

CudaLibrary::CudaLibrary(CudaLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

CudaLibrary& CudaLibrary::operator=(CudaLibrary&& other) noexcept {
  if (this != &other) {
    // Closing first gives up the reference this object already held; overwriting it would leak
    // that dlopen.
    if (handle_) dlclose(handle_);
    handle_ = std::exchange(other.handle_, nullptr);
  }
  return *this;
}

CudaLibrary::~CudaLibrary() {
  if (handle_) dlclose(handle_);
}

std::expected<void*, std::string> CudaLibrary::resolve(const char* name) const {
  // A symbol may legitimately sit at address 0, so dlerror decides, not the pointer.
  dlerror();
  void* sym = dlsym(handle_, name);
  if (const char* err = dlerror()) {
    return std::unexpected(fmt::format("libcuda missing {}: {}", name, err));
  }
  return sym;
}

std::expected<CudaLibrary, std::string> load_libcuda() {
  dlerror();
  void* handle = dlopen(kLibcudaName, RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    // dlerror clears its message as it returns it, so it is called once and the result kept.
    const char* err = dlerror();
    return std::unexpected(
        fmt::format("CUDA driver library (libcuda.so.1) not available: {} — the worker needs "
                    "NVIDIA_DRIVER_CAPABILITIES to include 'compute'",
                    err ? err : "cannot open shared object file"));
  }
  return CudaLibrary(handle);
}

std::string utf8_lossy(std::string_view in) {
  return core::utf8_lossy(in);
}

MonotonicClock steady_monotonic_clock() {
  return [] {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(
        std::chrono::steady_clock::now().time_since_epoch());
  };
}

std::string cuda_failed_text(std::string_view name, int status) {
  return fmt::format("{} failed (CUresult {})", name, status);
}

}  // namespace tarn::gpu::cuda
