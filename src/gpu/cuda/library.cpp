#include "gpu/cuda/library.hpp"

#include <dlfcn.h>
#include <fmt/format.h>

#include <utility>

namespace tarn::gpu::cuda {

CudaLibrary::CudaLibrary(CudaLibrary&& other) noexcept
    : handle_(std::exchange(other.handle_, nullptr)) {}

CudaLibrary& CudaLibrary::operator=(CudaLibrary&& other) noexcept {
  if (this != &other) {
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
    const char* err = dlerror();
    return std::unexpected(
        fmt::format("CUDA driver library (libcuda.so.1) not available: {} — the worker needs "
                    "NVIDIA_DRIVER_CAPABILITIES to include 'compute'",
                    err ? err : "cannot open shared object file"));
  }
  return CudaLibrary(handle);
}

std::string utf8_lossy(std::string_view in) {
  std::string out;
  out.reserve(in.size());
  std::size_t i = 0;
  while (i < in.size()) {
    const auto c = static_cast<unsigned char>(in[i]);
    std::size_t len = c < 0x80           ? 1
                      : (c >> 5) == 0x6  ? 2
                      : (c >> 4) == 0xE  ? 3
                      : (c >> 3) == 0x1E ? 4
                                         : 0;
    bool ok = len != 0 && i + len <= in.size();
    for (std::size_t k = 1; ok && k < len; ++k)
      ok = (static_cast<unsigned char>(in[i + k]) & 0xC0) == 0x80;
    if (ok && len > 1) {
      // Refuse overlong forms, surrogates and values past U+10FFFF.
      std::uint32_t cp = c & (0x7F >> len);
      for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (in[i + k] & 0x3F);
      ok = !(len == 2 && cp < 0x80) && !(len == 3 && cp < 0x800) && !(len == 4 && cp < 0x10000) &&
           !(cp >= 0xD800 && cp <= 0xDFFF) && cp <= 0x10FFFF;
    }
    if (ok) {
      out.append(in.substr(i, len));
      i += len;
    } else {
      out.append("\xEF\xBF\xBD");
      ++i;
    }
  }
  return out;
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
