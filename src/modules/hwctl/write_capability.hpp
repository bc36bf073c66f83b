// Whether this process can change GPU clocks and power, and the hardware changes the hwctl
// module makes. All of these call NVML: from a task, run them on the blocking pool.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "gpu/backend.hpp"

namespace tarn::modules::hwctl {

inline constexpr const char* kProcSelfStatus = "/proc/self/status";

// One hardware change for one GPU.
struct HwAction {
  bool lock = false;
  std::uint32_t lock_min_mhz = 0;
  std::uint32_t lock_max_mhz = 0;
  bool set_power = false;
  std::uint32_t power_w = 0;
  bool reset_first = false;
};

// The rest of the first line of the status file that begins with key, trimmed; nothing
// when the file cannot be read or no line begins with the key.
std::optional<std::string> read_proc_status_field(
    std::string_view key, const std::filesystem::path& status = kProcSelfStatus);

// The effective user id (second "Uid:" field) is 0.
bool is_effective_root(const std::filesystem::path& status = kProcSelfStatus);

// The first reason NVML writes cannot work here (not root, no CAP_SYS_ADMIN, NVML
// unavailable, no GPU); nothing when they can.
std::optional<std::string> find_nvml_write_blocker(
    const gpu::GpuBackend& gpu, const std::filesystem::path& status = kProcSelfStatus);

// Reset, persistence and lock, power: stops at the first failing step with
// "could not {step}: {error}{ — blocker}". Earlier steps are not undone.
std::expected<void, std::string> apply_hw_action(
    const gpu::GpuBackend& gpu, std::uint32_t index, const HwAction& action,
    const std::filesystem::path& status = kProcSelfStatus);

}  // namespace tarn::modules::hwctl
