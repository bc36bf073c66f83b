// Opening the CUDA driver library. Each caller gets a handle of its own, closed when the
// handle is dropped.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace tarn::gpu::cuda {

inline constexpr const char* kLibcudaName = "libcuda.so.1";

class CudaLibrary {
 public:
  CudaLibrary(CudaLibrary&& other) noexcept;
  CudaLibrary& operator=(CudaLibrary&& other) noexcept;
  CudaLibrary(const CudaLibrary&) = delete;
  CudaLibrary& operator=(const CudaLibrary&) = delete;
  ~CudaLibrary();

  // The entry point's address (null is a valid answer when the loader found the symbol),
  // or "libcuda missing {name}: {loader message}".
  std::expected<void*, std::string> resolve(const char* name) const;

  // Typed form of resolve.
  template <class Fn>
  std::expected<Fn*, std::string> get(const char* name) const {
    auto sym = resolve(name);
    if (!sym) return std::unexpected(std::move(sym.error()));
    return reinterpret_cast<Fn*>(*sym);
  }

 private:
  friend std::expected<CudaLibrary, std::string> load_libcuda();
  explicit CudaLibrary(void* handle) : handle_(handle) {}
  void* handle_ = nullptr;
};

// Opens "libcuda.so.1" through the loader's normal search path. On failure: "CUDA driver
// library (libcuda.so.1) not available: {loader message} — the worker needs
// NVIDIA_DRIVER_CAPABILITIES to include 'compute'" (a container started without the compute
// capability has no driver library mounted).
std::expected<CudaLibrary, std::string> load_libcuda();

// Monotonic time for the measurements (copy timing, burn steering); tests hand in the fake
// driver's own clock so that durations are exact.
using MonotonicClock = std::function<std::chrono::nanoseconds()>;
MonotonicClock steady_monotonic_clock();

// Text from the driver: invalid UTF-8 becomes U+FFFD, one replacement per bad byte.
std::string utf8_lossy(std::string_view in);

// "{name} failed (CUresult {status})", or nothing for status 0.
std::string cuda_failed_text(std::string_view name, int status);

}  // namespace tarn::gpu::cuda
