// Where the GPU cards' I2C adapters are and which card a PCI address is, from sysfs; and
// the platform record that gives the RGB layer its roots and its bus opener.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "led/rgb/i2c_bus.hpp"

namespace tarn::led::rgb {

namespace fs = std::filesystem;

inline constexpr const char* kSysI2cDevices = "/sys/bus/i2c/devices";
inline constexpr const char* kSysPciDevices = "/sys/bus/pci/devices";

struct PciIds {
  std::optional<std::uint16_t> subsystem_vendor;
  std::optional<std::uint16_t> subsystem_device;
  std::optional<std::uint16_t> vendor;
  std::optional<std::uint16_t> device;
  bool operator==(const PciIds&) const = default;
};

using BusOpener = std::function<std::expected<I2cBusPtr, RgbError>(std::uint32_t bus)>;

// What the RGB layer reads of the machine. Tests point every path at their own trees and
// open simulated buses.
struct RgbPlatform {
  fs::path i2c_devices = kSysI2cDevices;
  fs::path pci_devices = kSysPciDevices;
  BusOpener open_bus = [](std::uint32_t bus) { return open_i2c_bus(bus); };
};

struct GpuI2cAdapter {
  std::uint32_t bus = 0;
  std::string pci;  // sysfs form, as the adapter's path spells it
  bool operator==(const GpuI2cAdapter&) const = default;
};

// Adapters "i2c-N" (directory order) whose nearest PCI device is an NVIDIA or AMD GPU.
// Every sysfs failure skips the entry; an unreadable directory gives an empty list.
std::vector<GpuI2cAdapter> list_gpu_i2c_adapters(const fs::path& i2c_devices,
                                                 const fs::path& pci_devices);

PciIds read_pci_ids(const fs::path& pci_devices, const std::string& pci);
std::optional<std::uint16_t> read_pci_vendor(const fs::path& pci_devices, const std::string& pci);
// Trimmed text, one leading "0x" removed, hexadecimal into 16 bits; else absent.
std::optional<std::uint16_t> read_pci_id_file(const fs::path& path);

}  // namespace tarn::led::rgb
