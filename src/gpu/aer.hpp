// PCIe Advanced Error Reporting counters of the GPUs, as the kernel keeps them in sysfs.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "gpu/backend.hpp"
#include "gpu/pci_bus_id.hpp"

namespace tarn::gpu {

inline constexpr const char* kSysfsPciDevices = "/sys/bus/pci/devices";

// (counter name, value) for every line whose second field is an unsigned decimal number,
// in file order; none when the file cannot be read as text.
std::optional<std::vector<std::pair<std::string, std::uint64_t>>> read_aer_counter_file(
    const std::filesystem::path& path);

// The "cmd:pcie_aer" reply, which benchmarks also count errors from: {available: true,
// gpus: [...]} with one entry per inventory entry. Blocks (backend and sysfs reads); never
// fails.
json::Value read_pcie_aer(const GpuBackend* gpu, const std::filesystem::path& root);

}  // namespace tarn::gpu
