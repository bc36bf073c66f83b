// RGB controller discovery: for every GPU card with I2C adapters, whether a controller
// family answers on one of them, and why not when none does.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "gpu/records.hpp"
#include "led/rgb/catalog.hpp"
#include "led/rgb/controller.hpp"
#include "led/rgb/sysfs.hpp"

namespace tarn::led::rgb {

enum class DiscoveryCode : std::uint8_t {
  Controllable,
  NoPciBusId,
  NoI2cAdapter,
  DeviceNodeUnavailable,
  BoardNotCatalogued,
  ControllerNoAck,
};
// "controllable", "no_pci_bus_id", …
std::string_view discovery_code_json(DiscoveryCode c);
// "Controllable", "NoPciBusId", …
std::string_view discovery_code_variant(DiscoveryCode c);

struct ControllableCard {
  std::string pci;
  std::uint32_t i2c_bus = 0;
  std::string key;
  std::string name;
  std::uint32_t zones = 0;
  RestoreCapability restore_capability = RestoreCapability::Off;
  std::vector<EffectDescriptor> effects;
  MatchedBy matched_by = MatchedBy::ExactBoard;
  IdentifiedBy identified_by = IdentifiedBy::Signature;
};

struct UnopenableBus {
  std::uint32_t i2c_bus;
  std::string error;
  bool operator==(const UnopenableBus&) const = default;
};

struct AnsweringAddress {
  std::uint32_t i2c_bus;
  std::uint8_t address;
  bool expected_here;
  bool operator==(const AnsweringAddress&) const = default;
};

struct CardDetail {
  std::vector<std::uint32_t> i2c_buses;
  std::vector<UnopenableBus> unopenable_buses;
  std::vector<AnsweringAddress> answering_addresses;
  std::vector<std::string> catalog_candidates;
};

struct CardDiagnostic {
  std::string pci;
  DiscoveryCode code;
  std::string message;
  std::optional<MatchedBy> matched_by;
  std::optional<IdentifiedBy> identified_by;
  // Controllable rows: the controller's key and name, its bus, restore capability and
  // effects.
  std::optional<std::string> driver_key;
  std::optional<std::string> driver_name;
  std::optional<std::uint32_t> i2c_bus;
  std::optional<RestoreCapability> restore_capability;
  std::vector<EffectDescriptor> effects;
  std::optional<std::string> pci_vendor, pci_device, subsystem_vendor, subsystem_device;
  std::optional<CardDetail> detail;
};

struct RgbDiscovery {
  std::vector<ControllableCard> controllable;
  std::vector<CardDiagnostic> diagnostics;
};

struct ProbeRecord {
  DiscoveryCode code;
  PciIds ids;
  std::vector<std::uint32_t> opened_buses;
  std::vector<AnsweringAddress> answering;
};
using ProbeCache = std::map<std::string, ProbeRecord>;

// One run; cannot fail as a whole. Every bus and controller it opens is closed before it
// returns; the cache is replaced by this run's failed cards.
RgbDiscovery discover_rgb_controllers(ProbeCache& cache, const RgbPlatform& platform);

// For each controllable card, the index of the first inventory GPU at its PCI address.
std::vector<std::uint32_t> controllable_gpu_index_list(
    const RgbDiscovery& d, const std::vector<gpu::GpuInventoryEntry>& inventory);
std::optional<std::uint32_t> next_controllable_gpu_index(
    const ControllableCard& card, const std::vector<gpu::GpuInventoryEntry>& inventory);

// "0x10de".
std::string pci_id_text(std::uint16_t id);
// The compact led_debug JSON of a row with detail; empty without.
std::string led_debug_text(const CardDiagnostic& row);
// {"pciVendor"?, …, "i2cBuses", "unopenableBuses"?, "answeringAddresses"?,
// "catalogCandidates"?}.
json::Object card_detail_json(const CardDiagnostic& row);

}  // namespace tarn::led::rgb
