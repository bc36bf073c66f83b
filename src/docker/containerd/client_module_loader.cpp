// Loading the gRPC client module the executable carries. The module's bytes are linked into
// the executable (client_module_image.s) instead of lying beside it: a self-update replaces
// the one signed executable, so a separate file would be unsigned code from another release.
// They go into an anonymous memory file, sealed, and the dynamic loader opens that.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/unique_fd.hpp"
#include "docker/containerd/client_module.hpp"

extern "C" const unsigned char tarn_containerd_client_module_image[];
extern "C" const unsigned char tarn_containerd_client_module_image_end[];

namespace tarn::docker::containerd::client {
namespace {

// Newer kernels may refuse to map a memory file as code unless it is made executable on
// creation; older ones do not know the flag and refuse it as invalid.
constexpr unsigned kMemfdExec = 0x0010U;

std::expected<core::UniqueFd, std::string> module_image_file() {
  const std::string_view image(reinterpret_cast<const char*>(tarn_containerd_client_module_image),
                               static_cast<std::size_t>(tarn_containerd_client_module_image_end -
                                                        tarn_containerd_client_module_image));
  const unsigned flags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
  int raw = ::memfd_create("tarnwell-containerd-client", flags | kMemfdExec);
  if (raw < 0 && errno == EINVAL) raw = ::memfd_create("tarnwell-containerd-client", flags);
  if (raw < 0) return std::unexpected(fmt::format("memfd_create: {}", std::strerror(errno)));
  core::UniqueFd fd(raw);
  if (auto w = core::write_all(fd.get(), image); !w) return std::unexpected(w.error().to_string());
  // Nothing may change the code once it is mapped.
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) !=
      0) {
    return std::unexpected(fmt::format("sealing: {}", std::strerror(errno)));
  }
  return fd;
}

std::expected<OpenChannelFn, std::string> load_once() {
  auto file = module_image_file();
  if (!file) return std::unexpected(std::move(file.error()));
  const std::string path = fmt::format("/proc/self/fd/{}", file->get());
  // Never closed: gRPC keeps threads running its code for the life of the process.
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return std::unexpected(std::string(::dlerror()));
  void* entry = ::dlsym(handle, kOpenChannelSymbol);
  if (!entry) return std::unexpected(fmt::format("no {} in the module", kOpenChannelSymbol));
  return reinterpret_cast<OpenChannelFn>(entry);
}

}  // namespace

std::expected<OpenChannelFn, std::string> load_client_module() {
  static std::once_flag once;
  static std::expected<OpenChannelFn, std::string> loaded;
  std::call_once(once, [] {
    loaded = load_once();
    if (!loaded) {
      loaded = std::unexpected(
          fmt::format("containerd client module cannot be loaded: {}", loaded.error()));
    }
  });
  return loaded;
}

}  // namespace tarn::docker::containerd::client
