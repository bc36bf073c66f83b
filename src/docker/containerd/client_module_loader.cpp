// Loading the gRPC client module the executable carries. The module's bytes are linked into
// the executable (client_module_image.s) instead of lying beside it: a self-update replaces
// the one signed executable, so a separate file would be unsigned code from another release.
// They go into an anonymous memory file, sealed, and the dynamic loader opens that. A kernel
// that refuses memory files as code (vm.memfd_noexec=2) gets a private file instead.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>

#include <fmt/format.h>

#include "core/fs.hpp"
#include "core/unique_fd.hpp"
#include "core/util.hpp"
#include "docker/containerd/client_module.hpp"

extern "C" const unsigned char tarn_containerd_client_module_image[];
extern "C" const unsigned char tarn_containerd_client_module_image_end[];

namespace tarn::docker::containerd::client {
namespace {

// Newer kernels may refuse to map a memory file as code unless it is made executable on
// creation; older ones do not know the flag and refuse it as invalid.
constexpr unsigned kMemfdExec = 0x0010U;
// Below the runtime directory: the module file's directory, which only the worker reaches.
constexpr const char* kModuleFileDir = "containerd-client";

std::atomic<bool> g_refuse_memory_file{false};

std::string_view module_image() {
  return {reinterpret_cast<const char*>(tarn_containerd_client_module_image),
          static_cast<std::size_t>(tarn_containerd_client_module_image_end -
                                   tarn_containerd_client_module_image)};
}

std::string errno_text(std::string_view what) {
  return fmt::format("{}: {}", what, std::strerror(errno));
}

// The module in a sealed memory file; an empty descriptor when the kernel will not let a
// memory file be mapped as code.
std::expected<core::UniqueFd, std::string> module_memory_file() {
  if (g_refuse_memory_file.load()) return core::UniqueFd();
  const unsigned flags = MFD_CLOEXEC | MFD_ALLOW_SEALING;
  int raw = ::memfd_create("tarnwell-containerd-client", flags | kMemfdExec);
  if (raw < 0 && errno == EINVAL) raw = ::memfd_create("tarnwell-containerd-client", flags);
  if (raw < 0 && (errno == EACCES || errno == EPERM)) return core::UniqueFd();
  if (raw < 0) return std::unexpected(errno_text("memfd_create"));
  core::UniqueFd fd(raw);
  if (auto w = core::write_all(fd.get(), module_image()); !w) {
    return std::unexpected(w.error().to_string());
  }
  // Nothing may change the code once it is mapped.
  if (::fcntl(fd.get(), F_ADD_SEALS, F_SEAL_SHRINK | F_SEAL_GROW | F_SEAL_WRITE | F_SEAL_SEAL) !=
      0) {
    return std::unexpected(errno_text("sealing"));
  }
  return fd;
}

// The module's directory below the runtime directory, created 0700 and opened without
// following a link; refused unless it is a directory of this user that nobody else can
// enter, so no one else can swap the file between its writing and its loading.
std::expected<core::UniqueFd, std::string> private_module_dir() {
  const auto runtime = core::runtime_dir();
  std::error_code ec;
  std::filesystem::create_directories(runtime, ec);
  if (ec) return std::unexpected(fmt::format("{}: {}", runtime.string(), ec.message()));
  const core::UniqueFd parent(::open(runtime.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent) return std::unexpected(errno_text(runtime.string()));
  const auto dir = (runtime / kModuleFileDir).string();
  if (::mkdirat(parent.get(), kModuleFileDir, 0700) != 0 && errno != EEXIST) {
    return std::unexpected(errno_text(dir));
  }
  core::UniqueFd fd(
      ::openat(parent.get(), kModuleFileDir, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd) return std::unexpected(errno_text(dir));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return std::unexpected(errno_text(dir));
  if (st.st_uid != ::geteuid() || (st.st_mode & 077) != 0) {
    return std::unexpected(fmt::format("{}: not a private directory of this user", dir));
  }
  return fd;
}

// The module written to a fresh file (O_EXCL, mode 0500) in the private directory, opened
// by the dynamic loader through the descriptor it was written with, and unlinked at once:
// the mapping keeps the code, and nothing is left behind.
std::expected<void*, std::string> open_from_private_file() {
  auto dir = private_module_dir();
  if (!dir) return std::unexpected(std::move(dir.error()));
  const std::string name = fmt::format("module-{}.so", core::new_uuid_v4());
  const core::UniqueFd file(::openat(dir->get(), name.c_str(),
                                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0500));
  if (!file) return std::unexpected(errno_text(fmt::format("{}/{}", kModuleFileDir, name)));
  const auto written = core::write_all(file.get(), module_image());
  void* handle = nullptr;
  if (written) {
    const std::string path = fmt::format("/proc/self/fd/{}", file.get());
    handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  }
  ::unlinkat(dir->get(), name.c_str(), 0);
  if (!written) return std::unexpected(written.error().to_string());
  if (!handle) return std::unexpected(std::string(::dlerror()));
  return handle;
}

std::expected<void*, std::string> open_module() {
  auto memory = module_memory_file();
  if (!memory) return std::unexpected(std::move(memory.error()));
  if (!*memory) return open_from_private_file();
  const std::string path = fmt::format("/proc/self/fd/{}", memory->get());
  void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return std::unexpected(std::string(::dlerror()));
  return handle;
}

std::expected<OpenChannelFn, std::string> load_once() {
  // Never closed: gRPC keeps threads running its code for the life of the process.
  auto handle = open_module();
  if (!handle) return std::unexpected(std::move(handle.error()));
  void* entry = ::dlsym(*handle, kOpenChannelSymbol);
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

void refuse_memory_file_for_testing() {
  g_refuse_memory_file.store(true);
}

}  // namespace tarn::docker::containerd::client
