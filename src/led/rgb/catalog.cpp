// The catalog is plain constant data so that it compiles fast however long it grows.
#include "led/rgb/catalog.hpp"

#include <algorithm>
#include <array>

#include <fmt/format.h>

namespace tarn::led::rgb {

namespace {

using D = RgbDriver;

// The order must follow the RgbDriver enumerators, because driver_text uses the enum value as the
// index. A missing text would still compile and leave an empty string at the end.
constexpr std::array<std::string_view, kRgbDriverCount> kDriverTexts = {
    "EneGpu",
    "AuraGpuDirect",
    "MsiGpu",
    "MsiGpuV2",
    "GigabyteFusionGpu",
    "GigabyteFusion2Gpu",
    "GigabyteFusion2Blackwell",
    "EvgaGpuV1",
    "EvgaGpuV2",
    "EvgaGpuV3",
    "EvgaGp102",
    "PnyGpu",
    "PnyLovelace",
    "PnyArgbEpicX",
    "GalaxV1",
    "GalaxV2",
    "Colorful",
};

// Row order is candidate order. For each vendor the exact boards stand before the rows with
// subsystem device 0, so a card's exact match comes out first; a new exact row belongs above its
// vendor's general rows.
constexpr BoardCatalogRow kCatalog[] = {
    {"ASUS ROG STRIX RTX 4090 Gaming OC", 0x1043, 0x889c, 0x67, D::EneGpu},
    {"ASUS TUF RTX 4090 Gaming OC", 0x1043, 0x889a, 0x67, D::EneGpu},
    {"ASUS ROG MATRIX PLATINUM RTX 4090", 0x1043, 0x8934, 0x67, D::EneGpu},
    {"ASUS ROG STRIX RTX 4080 Gaming OC", 0x1043, 0x88bf, 0x67, D::EneGpu},
    {"ASUS TUF RTX 4080 SUPER Gaming OC", 0x1043, 0x8962, 0x67, D::EneGpu},
    {"ASUS ROG ASTRAL RTX 5090 OC", 0x1043, 0x89e3, 0x67, D::EneGpu},
    {"ASUS TUF RTX 5090 Gaming OC", 0x1043, 0x89ee, 0x67, D::EneGpu},
    {"ASUS ROG ASTRAL RTX 5080 OC", 0x1043, 0x89de, 0x67, D::EneGpu},
    {"ASUS ROG MATRIX PLATINUM RTX 5090", 0x1043, 0x8a61, 0x67, D::EneGpu},
    {"ASUS ROG STRIX RTX 3090 Gaming OC", 0x1043, 0x87af, 0x67, D::EneGpu},
    {"ASUS TUF RTX 3090 Ti Gaming OC", 0x1043, 0x8874, 0x67, D::EneGpu},
    {"ASUS ROG STRIX RTX 4070 Ti SUPER Gaming OC", 0x1043, 0x896d, 0x67, D::EneGpu},
    {"ASUS Aura ENE GPU (RTX 30/40/50) — read-only probe + self-describing config table", 0x1043, 0,
     0x67, D::EneGpu},
    {"ASUS Aura GPU direct-register (Pascal, addr 0x29), magic 0x1589", 0x1043, 0, 0x29,
     D::AuraGpuDirect},
    {"ASUS Aura GPU direct-register (Turing+, addr 0x2A), magic 0x1589", 0x1043, 0, 0x2A,
     D::AuraGpuDirect},
    {"MSI GPU at 0x68 — v1 (RTX 20/30, readback) or ITE9 v2 (RTX 40/50), by generation.", 0x1462, 0,
     0x68, D::MsiGpu},
    {"Gigabyte GeForce RTX 3090 Vision OC — exact board row, Fusion 2 at 0x63", 0x1458, 0x4044,
     0x63, D::GigabyteFusion2Gpu},
    {"Gigabyte RGB Fusion 2 Blackwell (RTX 50). SINGLE_ZONE layout by default.", 0x1458, 0, 0x75,
     D::GigabyteFusion2Blackwell},
    {"Gigabyte RGB Fusion 2 (RTX 20/30/40, RX 6000/7000). Address varies per model.", 0x1458, 0,
     0x50, D::GigabyteFusion2Gpu},
    {"EVGA Ampere (RTX 30). 6-byte firmware read confirms.", 0x3842, 0, 0x2D, D::EvgaGpuV3},
    {"EVGA Turing (RTX 20). Pascal uses EvgaGpuV1 at the same address.", 0x3842, 0, 0x49,
     D::EvgaGpuV2},
    {"PNY XLR8 VERTO Lovelace (RTX 40). RTX 50 ARGB Epic-X uses PnyArgbEpicX at 0x60.", 0x196e, 0,
     0x60, D::PnyLovelace},
    {"PNY / Palit Turing-Ada register controller.", 0x196e, 0, 0x49, D::PnyGpu},
    {"Galax/KFA2 v2 Xtreme Tuner (RTX 50). Confirms via read reg 0x00 == 0x80.", 0x10de, 0, 0x51,
     D::GalaxV2},
    {"Galax/KFA2 v1 (RTX 20/30). Confirms via read reg 0x00 in {0x27,0x30}.", 0x10de, 0, 0x23,
     D::GalaxV1},
    {"Colorful iGame. Handshake reply starts AA EF 81.", 0x7377, 0, 0x61, D::Colorful},
};

// For these drivers a vendor-wide row yields no candidate, and none of their addresses enter the
// probe list. The Gigabyte row for 0x4044 still matches its own board, while the row at 0x50 gives
// nothing.
constexpr bool is_exact_only(RgbDriver d) {
  return d == D::GigabyteFusionGpu || d == D::GigabyteFusion2Gpu ||
         d == D::GigabyteFusion2Blackwell || d == D::Colorful;
}

// Rows of these drivers are offered to every card, whatever its subsystem ids, by the second pass
// of rgb_controller_candidates.
constexpr bool is_slot_fallback_driver(RgbDriver d) {
  return d == D::EneGpu || d == D::AuraGpuDirect || d == D::EvgaGp102 || d == D::GalaxV1 ||
         d == D::GalaxV2;
}

// One flag per possible address byte, so an address shared by several rows counts once: 0x49
// serves both EvgaGpuV2 and PnyGpu. The sum of the flags is therefore the number of distinct
// addresses.
constexpr auto kProbeAddresses = [] {
  std::array<std::uint8_t, 256> seen{};
  std::size_t n = 0;
  for (const auto& row : kCatalog) {
    if (!is_exact_only(row.driver)) seen[row.address] = 1;
  }
  for (auto s : seen) n += s;
  return std::pair{seen, n};
}();

// The count is computed apart from the list because an array size must be a constant before the
// array can be filled.
constexpr std::size_t kProbeCount = kProbeAddresses.second;

constexpr auto kProbeList = [] {
  std::array<std::uint8_t, kProbeCount> out{};
  std::size_t i = 0;
  // Walking the addresses upwards gives the ascending order without a sort.
  for (std::size_t a = 0; a < 256; ++a) {
    if (kProbeAddresses.first[a]) out[i++] = static_cast<std::uint8_t>(a);
  }
  return out;
}();

// A missing vendor id is treated like 0x10de, and a missing device id leads to MsiGpuV2. With
// vendor 0x10de, device 0x2204 gives MsiGpu and 0x2684 gives MsiGpuV2.
RgbDriver msi_generation(const PciIds& ids) {
  if (ids.vendor && *ids.vendor != 0x10de) return D::MsiGpu;
  if (ids.device && *ids.device < 0x2600) return D::MsiGpu;
  return D::MsiGpuV2;
}

}  // namespace

std::string_view driver_text(RgbDriver d) {
  // There is no range check, so d must be one of the declared enumerators.
  return kDriverTexts[static_cast<std::size_t>(d)];
}

std::span<const BoardCatalogRow> board_catalog() {
  return kCatalog;
}

std::string_view matched_by_text(MatchedBy m) {
  switch (m) {
    case MatchedBy::ExactBoard:
      return "exact_board";
    case MatchedBy::VendorCatalog:
      return "vendor_catalog";
    case MatchedBy::PciSlotFallback:
      return "pci_slot_fallback";
  }
  return "";
}

// Rows are not merged here: subsystem 1043:889c gives EneGpu at 0x67 twice, first as ExactBoard
// and then as VendorCatalog, followed by AuraGpuDirect at 0x29 and 0x2a.
std::vector<ControllerCandidate> match_catalog_rows(const PciIds& ids) {
  std::vector<ControllerCandidate> out;
  // Without a subsystem vendor no row can match, which leaves such a card with the slot fallbacks
  // alone.
  if (!ids.subsystem_vendor) return out;
  for (const auto& row : kCatalog) {
    if (row.subsystem_vendor != *ids.subsystem_vendor) continue;
    const bool exact = row.subsystem_device != 0;
    // An absent subsystem device never equals a row's value, so a card that lacks it can only
    // match vendor-wide rows.
    if (exact && ids.subsystem_device != row.subsystem_device) continue;
    if (!exact && is_exact_only(row.driver)) continue;
    RgbDriver driver = row.driver;
    // The driver in an MSI row is a placeholder for the family; the card's own ids decide which of
    // the two is used.
    if (driver == D::MsiGpu || driver == D::MsiGpuV2) driver = msi_generation(ids);
    out.push_back({driver, row.address, exact ? MatchedBy::ExactBoard : MatchedBy::VendorCatalog});
  }
  return out;
}

std::vector<ControllerCandidate> rgb_controller_candidates(const PciIds& ids) {
  auto out = match_catalog_rows(ids);
  for (const auto& row : kCatalog) {
    if (!is_slot_fallback_driver(row.driver)) continue;
    // The reason for the match is left out of the comparison, so a pair found by the first pass
    // keeps its stronger reason. Since out grows during the loop, the fallbacks are also checked
    // against each other: a card with no subsystem vendor gets EneGpu at 0x67 once, then 0x29,
    // 0x2a, 0x51 and 0x23.
    const bool listed = std::any_of(out.begin(), out.end(), [&](const ControllerCandidate& c) {
      return c.driver == row.driver && c.address == row.address;
    });
    if (!listed) out.push_back({row.driver, row.address, MatchedBy::PciSlotFallback});
  }
  return out;
}

std::span<const std::uint8_t> probe_addresses() {
  // The span points at constant data with static lifetime, so callers may keep it.
  return kProbeList;
}

std::string candidate_text(const ControllerCandidate& c) {
  return fmt::format("{}@0x{:02x}", driver_text(c.driver), c.address);
}

}  // namespace tarn::led::rgb
