/*
 * Looks for an RGB controller on the i2c adapters of each GPU and records either a controllable
 * card or the reason there is none. Adapters are grouped by PCI address and tried in ascending
 * order until one yields a controller. A card without one gets a reason code and a scan of the
 * addresses that answer, and the scan is kept in the caller's ProbeCache so that an unchanged card
 * is not scanned again on the next pass. The other functions match the cards found to the GPU
 * inventory and turn a diagnosis into JSON.
 */
#include "led/rgb/discover.hpp"

#include <algorithm>
#include <variant>

#include <fmt/format.h>

#include "gpu/pci_bus_id.hpp"
#include "led/rgb/factory.hpp"

namespace tarn::led::rgb {

namespace {

constexpr std::string_view kControllableMessage = "controllable RGB controller detected";
constexpr std::string_view kNodeUnavailableMessage =
    "GPU i2c adapters exist but their device nodes are unavailable";
constexpr std::string_view kNotCataloguedMessage =
    "this board has no RGB catalog row, and no self-identifying controller answered on its i2c "
    "adapters";
constexpr std::string_view kNoAckMessage =
    "no RGB controller answered on any i2c adapter of this card";

// Keeps a missing id missing, so the JSON leaves the field out instead of showing a zero.
std::optional<std::string> id_text(std::optional<std::uint16_t> id) {
  if (!id) return std::nullopt;
  return pci_id_text(*id);
}

// A one-byte read of register 0x00 at every probe address of every opened bus.
std::vector<AnsweringAddress> probe_buses(std::vector<std::pair<std::uint32_t, I2cBusPtr>>& buses,
                                          const std::vector<ControllerCandidate>& candidates) {
  std::vector<AnsweringAddress> out;
  const std::uint8_t reg[1] = {0x00};
  for (auto& [n, bus] : buses) {
    for (std::uint8_t a : probe_addresses()) {
      // A failed read counts as nobody answering at that address; the error itself is not kept.
      if (!bus->write_then_read(a, reg, 1)) continue;
      // An address is expected when a candidate names it for a reason other than the PCI slot
      // fallback, the same split that fills catalog_candidates.
      const bool expected = std::any_of(candidates.begin(), candidates.end(), [&](const auto& c) {
        return c.matched_by != MatchedBy::PciSlotFallback && c.address == a;
      });
      out.push_back({n, a, expected});
    }
  }
  return out;
}

}  // namespace

// Snake-case names for the codes. The switch has no default, so a compiler can warn when a new
// enumerator is missing; the empty result is for values outside the enum.
std::string_view discovery_code_json(DiscoveryCode c) {
  switch (c) {
    case DiscoveryCode::Controllable:
      return "controllable";
    case DiscoveryCode::NoPciBusId:
      return "no_pci_bus_id";
    case DiscoveryCode::NoI2cAdapter:
      return "no_i2c_adapter";
    case DiscoveryCode::DeviceNodeUnavailable:
      return "device_node_unavailable";
    case DiscoveryCode::BoardNotCatalogued:
      return "board_not_catalogued";
    case DiscoveryCode::ControllerNoAck:
      return "controller_no_ack";
  }
  return "";
}

// The same codes in the spelling of the enumerators; a new code has to be added to both functions.
std::string_view discovery_code_variant(DiscoveryCode c) {
  switch (c) {
    case DiscoveryCode::Controllable:
      return "Controllable";
    case DiscoveryCode::NoPciBusId:
      return "NoPciBusId";
    case DiscoveryCode::NoI2cAdapter:
      return "NoI2cAdapter";
    case DiscoveryCode::DeviceNodeUnavailable:
      return "DeviceNodeUnavailable";
    case DiscoveryCode::BoardNotCatalogued:
      return "BoardNotCatalogued";
    case DiscoveryCode::ControllerNoAck:
      return "ControllerNoAck";
  }
  return "";
}

// Pads to four digits, so 0x5 becomes 0x0005.
std::string pci_id_text(std::uint16_t id) {
  return fmt::format("0x{:04x}", id);
}

// The cache is both input and output: it is read while the cards are examined and replaced as a
// whole at the end. Cards are handled one after another, and each ends up with one diagnostics
// row, plus an entry in controllable when a controller was opened.
RgbDiscovery discover_rgb_controllers(ProbeCache& cache, const RgbPlatform& platform) {
  // A std::map, so the results come out sorted by PCI address text, whatever order the adapters
  // were listed in.
  std::map<std::string, std::vector<std::uint32_t>> cards;
  for (const auto& a : list_gpu_i2c_adapters(platform.i2c_devices, platform.pci_devices)) {
    cards[a.pci].push_back(a.bus);
  }
  RgbDiscovery out;
  // Built from nothing on each pass, so cards that are gone or have become controllable drop out
  // of the cache.
  ProbeCache next;
  for (auto& [pci, buses] : cards) {
    // Fixes which bus is tried first, and keeps the list of opened buses comparable with the one
    // in the cache.
    std::sort(buses.begin(), buses.end());
    const PciIds ids = read_pci_ids(platform.pci_devices, pci);
    const auto cached = cache.find(pci);
    const auto candidates = rgb_controller_candidates(ids);
    CardDetail detail;
    detail.i2c_buses = buses;
    for (const auto& c : candidates) {
      if (c.matched_by != MatchedBy::PciSlotFallback) {
        detail.catalog_candidates.push_back(candidate_text(c));
      }
    }
    CardDiagnostic row;
    row.pci = pci;
    row.pci_vendor = id_text(ids.vendor);
    row.pci_device = id_text(ids.device);
    row.subsystem_vendor = id_text(ids.subsystem_vendor);
    row.subsystem_device = id_text(ids.subsystem_device);

    // Buses that opened but held no controller; they stay open for the address scan below.
    std::vector<std::pair<std::uint32_t, I2cBusPtr>> opened;
    std::optional<OpenedController> found;
    std::uint32_t found_bus = 0;
    for (std::uint32_t n : buses) {
      auto bus = platform.open_bus(n);
      if (!bus) {
        // One bad node does not end the search; its error is kept for the report and the next bus
        // is tried.
        detail.unopenable_buses.push_back({n, bus.error().to_string()});
        continue;
      }
      // The bus is handed over here. The result holds either the controller or the bus itself,
      // which is why it can be stored in opened afterwards.
      auto result =
          open_rgb_controller(std::move(*bus), candidates, ids.subsystem_device.has_value());
      if (auto* ctl = std::get_if<OpenedController>(&result)) {
        found = std::move(*ctl);
        found_bus = n;
        // The first controller wins, and buses with higher numbers are not opened.
        break;
      }
      opened.emplace_back(n, std::move(std::get<I2cBusPtr>(result)));
    }

    if (found) {
      const RgbController& c = *found->controller;
      // Key, name and effects are copied because the controller they come from is destroyed right
      // after; c must not be used beyond that point.
      ControllableCard card{pci,
                            found_bus,
                            std::string(c.key()),
                            std::string(c.name()),
                            c.zones(),
                            c.restore_capability(),
                            {c.effects().begin(), c.effects().end()},
                            found->matched_by,
                            found->identified_by};
      found->controller.reset();
      opened.clear();
      row.code = DiscoveryCode::Controllable;
      row.message = kControllableMessage;
      row.matched_by = card.matched_by;
      row.identified_by = card.identified_by;
      row.driver_key = card.key;
      row.driver_name = card.name;
      row.i2c_bus = card.i2c_bus;
      row.restore_capability = card.restore_capability;
      row.effects = card.effects;
      // A match by catalogue needs no explanation, but one by PCI slot keeps the detail so that
      // the guess can be examined.
      if (card.matched_by == MatchedBy::PciSlotFallback) row.detail = std::move(detail);
      out.controllable.push_back(std::move(card));
      out.diagnostics.push_back(std::move(row));
      continue;
    }

    // Covers a card on which each bus failed to open; with nothing open there is nothing to say
    // about the board itself.
    if (opened.empty()) {
      row.code = DiscoveryCode::DeviceNodeUnavailable;
      row.message = kNodeUnavailableMessage;
    } else if (!detail.catalog_candidates.empty()) {
      // The catalogue names a controller for this board, yet none answered on the buses that
      // opened.
      row.code = DiscoveryCode::ControllerNoAck;
      row.message = kNoAckMessage;
    } else {
      row.code = DiscoveryCode::BoardNotCatalogued;
      row.message = kNotCataloguedMessage;
    }
    std::vector<std::uint32_t> opened_numbers;
    for (const auto& [n, bus] : opened) opened_numbers.push_back(n);
    // The old scan is reused when the code, the ids and the opened buses are all the same. If
    // buses 3 and 4 were open last time and just 3 is now, the lists differ and the scan runs
    // again.
    if (cached != cache.end() && cached->second.code == row.code && cached->second.ids == ids &&
        cached->second.opened_buses == opened_numbers) {
      detail.answering_addresses = cached->second.answering;
    } else {
      detail.answering_addresses = probe_buses(opened, candidates);
    }
    opened.clear();
    // Copies the addresses, so it has to come before detail is moved into the row.
    next[pci] = ProbeRecord{row.code, ids, opened_numbers, detail.answering_addresses};
    row.detail = std::move(detail);
    out.diagnostics.push_back(std::move(row));
  }
  // Replaced after the loop because the lookups above still use iterators into the old cache.
  cache = std::move(next);
  return out;
}

// Normalizes the inventory's bus id to compare it with the card's and returns the index of the
// first match, or nothing if the inventory lacks the card.
std::optional<std::uint32_t> next_controllable_gpu_index(
    const ControllableCard& card, const std::vector<gpu::GpuInventoryEntry>& inventory) {
  for (const auto& g : inventory) {
    if (gpu::normalize_pci_bus_id(g.pci_bus_id) == card.pci) return g.index;
  }
  return std::nullopt;
}

// Cards without an inventory entry are skipped, so the list can be shorter than controllable. It
// follows the order of the cards, not of the indexes.
std::vector<std::uint32_t> controllable_gpu_index_list(
    const RgbDiscovery& d, const std::vector<gpu::GpuInventoryEntry>& inventory) {
  std::vector<std::uint32_t> out;
  for (const auto& card : d.controllable) {
    if (auto i = next_controllable_gpu_index(card, inventory)) out.push_back(*i);
  }
  return out;
}

// Gives an empty object when the row has no detail. Missing ids and empty lists are left out, but
// i2cBuses is written even when the other lists are absent.
json::Object card_detail_json(const CardDiagnostic& row) {
  json::Object o;
  if (!row.detail) return o;
  const CardDetail& d = *row.detail;
  if (row.pci_vendor) o["pciVendor"] = *row.pci_vendor;
  if (row.pci_device) o["pciDevice"] = *row.pci_device;
  if (row.subsystem_vendor) o["subsystemVendor"] = *row.subsystem_vendor;
  if (row.subsystem_device) o["subsystemDevice"] = *row.subsystem_device;
  json::Array buses;
  for (auto n : d.i2c_buses) buses.emplace_back(n);
  o["i2cBuses"] = std::move(buses);
  if (!d.unopenable_buses.empty()) {
    json::Array a;
    for (const auto& u : d.unopenable_buses)
      a.emplace_back(json::Object{{"i2cBus", u.i2c_bus}, {"error", u.error}});
    o["unopenableBuses"] = std::move(a);
  }
  if (!d.answering_addresses.empty()) {
    json::Array a;
    for (const auto& x : d.answering_addresses) {
      // The address is text in hex with two digits, such as 0x4a, while the bus stays a number.
      a.emplace_back(json::Object{{"i2cBus", x.i2c_bus},
                                  {"address", fmt::format("0x{:02x}", x.address)},
                                  {"expectedHere", x.expected_here}});
    }
    o["answeringAddresses"] = std::move(a);
  }
  if (!d.catalog_candidates.empty()) {
    json::Array a;
    for (const auto& c : d.catalog_candidates) a.emplace_back(c);
    o["catalogCandidates"] = std::move(a);
  }
  return o;
}

// Without detail the result is an empty string, not the {} an empty object would give.
std::string led_debug_text(const CardDiagnostic& row) {
  if (!row.detail) return {};
  return json::write_json_compact(card_detail_json(row));
}

}  // namespace tarn::led::rgb
