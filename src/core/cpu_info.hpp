// What the host's processors look like to this process: how many it may run on, and the CPU
// model with its physical core count from the kernel's cpuinfo text.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace tarn::core {

struct CpuInfo {
  std::string model;  // empty when unknown
  std::uint32_t physical_cores = 0;
};

// The CPUs this process may run on: its affinity mask, lowered by a cgroup CPU quota (v2
// "cpu.max" or v1 "cpu.cfs_quota_us"/"cpu.cfs_period_us", rounded up); 1 when neither can be
// read.
std::uint32_t logical_cpu_count();

// Which "model name" line names the model.
enum class CpuModelLine {
  FirstNonEmpty,  // the first one with text after its ':'
  First,          // the first one, even when blank (the registration's rule)
};

// The model (the trimmed text after the first ':' of a "model name" line) and the number of
// distinct (physical id, core id) pairs, or `fallback` when there are none or the file
// cannot be read. A "core id" counts only while a "physical id" is current.
CpuInfo read_cpu_info(std::uint32_t fallback,
                      const std::filesystem::path& cpuinfo = "/proc/cpuinfo",
                      CpuModelLine model_line = CpuModelLine::FirstNonEmpty);

}  // namespace tarn::core
