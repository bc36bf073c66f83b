// Host memory from "/proc/meminfo", as the registration payload and the GPU timeline show it.
#pragma once

#include <filesystem>

namespace tarn::health {

// GiB with one decimal (half away from zero).
struct MemInfo {
  double total = 0;
  double used = 0;
  double free = 0;
};

// MemTotal, and available = MemAvailable when above 0, else MemFree; a value that does not
// read as a decimal number counts 0 and a later line of the same name wins. Never fails: an
// unreadable file gives zeros.
MemInfo read_meminfo(const std::filesystem::path& path = "/proc/meminfo");

}  // namespace tarn::health
