// The built-in board catalog: which RGB controller sits at which I2C address of a GPU
// board, keyed by the card's PCI subsystem ids, and the candidate list it gives a card.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "led/rgb/sysfs.hpp"

namespace tarn::led::rgb {

enum class RgbDriver : std::uint8_t {
  EneGpu,
  AuraGpuDirect,
  MsiGpu,
  MsiGpuV2,
  GigabyteFusionGpu,
  GigabyteFusion2Gpu,
  GigabyteFusion2Blackwell,
  EvgaGpuV1,
  EvgaGpuV2,
  EvgaGpuV3,
  EvgaGp102,
  PnyGpu,
  PnyLovelace,
  PnyArgbEpicX,
  GalaxV1,
  GalaxV2,
  Colorful,
};
inline constexpr int kRgbDriverCount = 17;
std::string_view driver_text(RgbDriver d);

struct BoardCatalogRow {
  std::string_view description;  // documentation only
  std::uint16_t subsystem_vendor;
  std::uint16_t subsystem_device;  // 0: any board of the vendor
  std::uint8_t address;
  RgbDriver driver;
};
std::span<const BoardCatalogRow> board_catalog();

enum class MatchedBy : std::uint8_t { ExactBoard, VendorCatalog, PciSlotFallback };
std::string_view matched_by_text(MatchedBy m);

struct ControllerCandidate {
  RgbDriver driver;
  std::uint8_t address;
  MatchedBy matched_by;
  bool operator==(const ControllerCandidate&) const = default;
};

// First pass alone: the candidates of the rows that match the card, row by row.
std::vector<ControllerCandidate> match_catalog_rows(const PciIds& ids);
// Both passes: catalog rows, then the PCI-slot fallbacks not already listed.
std::vector<ControllerCandidate> rgb_controller_candidates(const PciIds& ids);
// Ascending, distinct addresses of the rows whose driver is not exact-only.
std::span<const std::uint8_t> probe_addresses();
// "EneGpu@0x67".
std::string candidate_text(const ControllerCandidate& c);

}  // namespace tarn::led::rgb
