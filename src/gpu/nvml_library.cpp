/*
 * Loads the NVML shared library at run time, looks up its entry points by name and turns its
 * return codes into text. Opening constructs a Library, whose constructor resolves each entry in
 * the TARN_NVML_ENTRY_POINTS list; a missing symbol is recorded in its entry and does not fail the
 * opening. The same list drives the move constructor, so an added entry is both resolved and
 * moved. Nothing here initialises NVML: the caller must do so before other calls.
 */
#include <dlfcn.h>
#include <fmt/format.h>

#include <utility>

#include "gpu/nvml_api.hpp"

namespace tarn::gpu::nvml {

namespace {

template <class Fn>
void resolve(void* handle, const char* name, Entry<Fn>& e) {
  // Clears any older message, so that the one read below belongs to this lookup.
  dlerror();
  void* sym = dlsym(handle, name);
  if (sym) {
    e.fn = reinterpret_cast<Fn*>(sym);
    return;
  }
  const char* err = dlerror();
  // dlerror may return null, so a text is built to keep the entry's error from being empty.
  e.error = err ? err : fmt::format("{}: undefined symbol", name);
}

}  // namespace

std::optional<Library> Library::open(const std::string& name, std::string& error) {
  dlerror();
  // RTLD_NOW makes unresolved dependencies fail here instead of at a later call; RTLD_LOCAL keeps
  // the symbols out of the global scope.
  void* handle = dlopen(name.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) {
    const char* err = dlerror();
    error = err ? err : fmt::format("{}: cannot open shared object file", name);
    return std::nullopt;
  }
  return Library(handle);
}

Library::Library(void* handle) : handle_(handle) {
// The list's name serves twice: quoted as the symbol to look up, and bare as the member to fill.
#define TARN_NVML_RESOLVE(name, sig) resolve(handle_, #name, name);
  TARN_NVML_ENTRY_POINTS(TARN_NVML_RESOLVE)
#undef TARN_NVML_RESOLVE
}

Library::Library(Library&& other) noexcept
    :
#define TARN_NVML_MOVE(name, sig) name(std::move(other.name)),
      TARN_NVML_ENTRY_POINTS(TARN_NVML_MOVE)
#undef TARN_NVML_MOVE
          handle_(std::exchange(other.handle_, nullptr)) {
}

Library::~Library() {
  // Left open on purpose: NVML is used until the process ends, and unloading a driver
  // library while another handle may still call into it is not worth the risk.
}

void Library::close() {
  // The handle is cleared as it is closed, making a second close harmless. Entries keep their old
  // pointers and must not be called afterwards.
  if (handle_) dlclose(std::exchange(handle_, nullptr));
}

// The needed size matters only for code 7; with 12 the text ends in "needs to be at least 12".
std::string error_text(Return code, std::optional<unsigned long long> needed) {
  switch (code) {
    case 2:
      return "a supplied argument was invalid";
    case 3:
      return "the requested operation is not available on the target device";
    case 4:
      return "the current user does not have permission to perform this operation";
    case 5:
      return "NVML was already initialized";
    case 6:
      return "a query to find an object was unsuccessful";
    case 7:
      return needed ? fmt::format("an input argument is not large enough, needs to be at least {}",
                                  *needed)
                    : std::string("an input argument is not large enough");
    case 8:
      return "device's external power cables are not properly attached";
    case 9:
      return "NVIDIA driver is not loaded";
    case 10:
      return "the provided timeout was reached";
    case 11:
      return "NVIDIA kernel detected an interrupt issue with a device";
    case 12:
      return "a shared library couldn't be found or loaded";
    case 13:
      return "a function couldn't be found in a shared library";
    case 14:
      return "the infoROM is corrupted";
    case 15:
      return "device fell off the bus or has otherwise become inacessible";
    case 16:
      return "device requires a reset before it can be used again";
    case 17:
      return "device control has been blocked by the operating system/cgroups";
    case 18:
      return "RM detects a driver/library version mismatch";
    case 19:
      return "operation cannot be performed because the GPU is currently in use";
    case 20:
      return "insufficient memory";
    case 21:
      return "no data";
    case 22:
      return "the requested vgpu operation is not available on the target device because ECC is "
             "enabled";
    case 999:
      return "an internal driver error occurred";
    default:
      // Keeps the number of an unlisted code visible in the message.
      return fmt::format("unexpected enum variant value: {}", code);
  }
}

}  // namespace tarn::gpu::nvml
