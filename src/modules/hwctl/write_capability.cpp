/*
 * Carries out clock and power changes on one GPU in a fixed order and, when a step fails, adds the
 * likely reason that writes cannot work on this host. That reason comes from the process status
 * file, read for the effective user id and then the capability mask, and last from the backend's
 * device count. The checks run from the most basic condition up and stop at the first one that
 * fails. Nothing is cached between calls.
 */
#include "modules/hwctl/write_capability.hpp"

#include <fmt/format.h>

#include <charconv>
#include <fstream>
#include <sstream>

#include "core/util.hpp"

namespace tarn::modules::hwctl {

namespace {

// Linux numbers CAP_SYS_ADMIN 21, so its bit in the capability mask is 0x200000.
constexpr std::uint64_t kCapSysAdminBit = 1ULL << 21;

}  // namespace

std::optional<std::string> read_proc_status_field(std::string_view key,
                                                  const std::filesystem::path& status) {
  std::ifstream in(status, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return std::nullopt;
  const std::string text = ss.str();
  std::string_view rest(text);
  // A last line without a newline gives npos: substr then takes all that is left, and the break
  // keeps npos + 1 from wrapping to 0, which would remove nothing and loop forever.
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (line.starts_with(key)) return std::string(core::trim(line.substr(key.size())));
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return std::nullopt;
}

bool is_effective_root(const std::filesystem::path& status) {
  auto uid = read_proc_status_field("Uid:", status);
  if (!uid) return false;
  // The field lists the real id before the effective one: "1000 0 0 0" counts as root, "0 1000
  // 1000 1000" does not.
  std::istringstream fields(*uid);
  std::string real, effective;
  if (!(fields >> real >> effective)) return false;
  return effective == "0";
}

std::optional<std::string> find_nvml_write_blocker(const gpu::GpuBackend& gpu,
                                                   const std::filesystem::path& status) {
  if (!is_effective_root(status)) return "the worker is not running as root";
  bool cap_admin = false;
  if (auto cap = read_proc_status_field("CapEff:", status)) {
    std::uint64_t mask = 0;
    const auto* end = cap->data() + cap->size();
    auto [ptr, ec] = std::from_chars(cap->data(), end, mask, 16);
    // The whole field must parse as hexadecimal, so an empty, overlong or partly numeric value
    // counts as no capability. For example 00000000a80425fb has bit 21 clear and is refused, while
    // 000001ffffffffff has it set.
    cap_admin = !cap->empty() && ec == std::errc() && ptr == end && (mask & kCapSysAdminBit);
  }
  if (!cap_admin)
    return "the worker has no CAP_SYS_ADMIN (a containerised worker needs --cap-add=SYS_ADMIN)";
  auto count = gpu.device_count();
  if (!count) return fmt::format("NVML is unavailable: {}", count.error());
  if (*count == 0) return "no NVML-capable GPU on this node";
  return std::nullopt;
}

std::expected<void, std::string> apply_hw_action(const gpu::GpuBackend& gpu, std::uint32_t index,
                                                 const HwAction& action,
                                                 const std::filesystem::path& status) {
  // The blocker is looked up only after a failure: it costs an NVML call and reads /proc.
  auto fail = [&](std::string step, const std::string& error) {
    auto blocker = find_nvml_write_blocker(gpu, status);
    return std::unexpected(fmt::format("could not {}: {}{}", step, error,
                                       blocker ? fmt::format(" — {}", *blocker) : ""));
  };
  // The reset comes before the lock, because the other way round it would drop the clocks this
  // same action had just locked.
  if (action.reset_first) {
    if (auto r = gpu.reset_clocks(index); !r) return fail("reset locked clocks", r.error());
  }
  if (action.lock) {
    // Persistence mode keeps the driver loaded while no client uses the GPU; without it the locked
    // clocks can be lost when the driver unloads its state.
    if (auto r = gpu.set_persistence_mode(index, 1); !r)
      return fail("enable persistence mode", r.error());
    if (auto r = gpu.lock_clocks(index, action.lock_min_mhz, action.lock_max_mhz); !r)
      return fail(fmt::format("lock clocks to {}–{} MHz", action.lock_min_mhz, action.lock_max_mhz),
                  r.error());
  }
  if (action.set_power) {
    if (auto r = gpu.set_power_limit(index, action.power_w); !r)
      return fail(fmt::format("set power limit to {} W", action.power_w), r.error());
  }
  return {};
}

}  // namespace tarn::modules::hwctl
