// The sysfs form of a GPU's PCI bus id, as the PCIe counters and the LED code compare cards.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace tarn::gpu {

// Trimmed, lower case, the domain cut or padded to four digits; none with fewer than three
// ':'-parts or a character other than a hex digit, ':' or '.'. 00000000:3B:00.0 →
// 0000:3b:00.0.
std::optional<std::string> normalize_pci_bus_id(std::optional<std::string_view> bus_id);

}  // namespace tarn::gpu
