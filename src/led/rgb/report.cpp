/*
 * Runs one discovery over the shared probe cache, logs the rows worth noting and files an error
 * report for boards that are not fully supported. The cache lock is taken first and held until the
 * function returns, so runs sharing a cache do not overlap, and the report callback runs under it.
 * Each diagnostic row is logged, then checked for a reportable case, then matched against the set
 * of keys already filed, which has its own mutex.
 */
#include "led/rgb/report.hpp"

#include <fmt/format.h>

#include "core/log.hpp"
#include "health/error_reports.hpp"

namespace tarn::led::rgb {

namespace {

constexpr std::string_view kReportLog = "led::rgb";

// An absent id is written as an explicit null, so every report carries the same keys.
json::Value text_or_null(const std::optional<std::string>& s) {
  return s ? json::Value(*s) : json::Value(nullptr);
}

// With no catalog candidate any answer counts; otherwise one at an expected address.
bool answered_at_expected_address(const CardDetail& d) {
  for (const auto& a : d.answering_addresses) {
    if (d.catalog_candidates.empty() || a.expected_here) return true;
  }
  // No answers at all gives false, even when there is no catalog candidate.
  return false;
}

// The row must have detail, as it is dereferenced unchecked; the caller skips rows without it.
json::Value report_context(const CardDiagnostic& row) {
  const CardDetail& d = *row.detail;
  json::Object o;
  json::Array answering;
  for (const auto& a : d.answering_addresses) {
    // Bus 3 answering at 0x48 becomes "3@0x48", with a trailing "*" when the address was expected
    // there.
    answering.emplace_back(
        fmt::format("{}@0x{:02x}{}", a.i2c_bus, a.address, a.expected_here ? "*" : ""));
  }
  o["answering_addresses"] = std::move(answering);
  json::Array candidates;
  for (const auto& c : d.catalog_candidates) candidates.emplace_back(c);
  o["catalog_candidates"] = std::move(candidates);
  json::Array unopenable;
  for (const auto& u : d.unopenable_buses)
    unopenable.emplace_back(fmt::format("{}: {}", u.i2c_bus, u.error));
  o["unopenable_buses"] = std::move(unopenable);
  json::Array buses;
  for (auto n : d.i2c_buses) buses.emplace_back(n);
  o["i2c_buses"] = std::move(buses);
  o["discovery_code"] = discovery_code_json(row.code);
  o["matched_by"] =
      row.matched_by ? json::Value(matched_by_text(*row.matched_by)) : json::Value(nullptr);
  o["identified_by"] = row.identified_by ? json::Value(identified_by_text(*row.identified_by))
                                         : json::Value(nullptr);
  o["driver"] =
      row.driver_key
          ? json::Value(fmt::format("{} / {}", *row.driver_key, row.driver_name.value_or("")))
          : json::Value(nullptr);
  o["subsystem_vendor"] = text_or_null(row.subsystem_vendor);
  o["subsystem_device"] = text_or_null(row.subsystem_device);
  o["pci_vendor"] = text_or_null(row.pci_vendor);
  o["pci_device"] = text_or_null(row.pci_device);
  return o;
}

void log_row(const CardDiagnostic& row, const std::string& debug) {
  // An absent matched_by compares unequal, so it does not count as a fallback.
  const bool fallback = row.matched_by == MatchedBy::PciSlotFallback;
  if (row.code == DiscoveryCode::Controllable) {
    // A controllable card that did not need the slot fallback is the normal case and logs nothing.
    if (!fallback) return;
    log::warn(kReportLog,
              "led: RGB controller found on this card's PCI slot but no catalog row names this "
              "board — locate works; please report these ids so a row can be added",
              {{"pci_bdf", row.pci},
               {"vendor", row.driver_key.value_or("?")},
               {"chip", row.driver_name.value_or("?")},
               {"led_debug", debug}});
  } else if (row.code == DiscoveryCode::DeviceNodeUnavailable) {
    log::warn(kReportLog, "led: this card's i2c adapters cannot be opened",
              {{"pci_bdf", row.pci}, {"detail", row.message}, {"led_debug", debug}});
  } else {
    log::debug(kReportLog, "led: no controllable RGB controller on this card",
               {{"pci_bdf", row.pci},
                {"code", discovery_code_variant(row.code)},
                {"detail", row.message},
                {"led_debug", debug}});
  }
}

}  // namespace

ReportedRgbCards& reported_rgb_cards() {
  // Built on first use, which the language makes thread-safe, and kept for the life of the
  // process.
  static ReportedRgbCards cards;
  return cards;
}

std::string format_pci_id_pair(const std::optional<std::string>& a,
                               const std::optional<std::string>& b) {
  return fmt::format("{}:{}", a.value_or("?"), b.value_or("?"));
}

RgbDiscovery discover_all_rgb_controllers(core::Guarded<ProbeCache>& probe_cache,
                                          const RgbPlatform& platform,
                                          DiscoveryReporting reporting) {
  if (!reporting.report) {
    reporting.report = [](const std::string& name, const std::string& message,
                          const json::Value& context) {
      return health::record_error_report(health::ErrorReportKind::HardwareRgb, name, message, {},
                                         context);
    };
  }
  ReportedRgbCards& reported = reporting.reported ? *reporting.reported : reported_rgb_cards();
  auto cache = probe_cache.lock();
  if (cache.poisoned()) {
    // Old records are dropped before the poison is cleared, so this run starts empty and the next
    // one can keep what this run stores.
    cache->clear();
    probe_cache.clear_poison();
  }
  RgbDiscovery result = discover_rgb_controllers(*cache, platform);
  for (const auto& row : result.diagnostics) {
    const std::string debug = led_debug_text(row);
    log_row(row, debug);
    // Such rows are logged but never reported, and everything below depends on the detail.
    if (!row.detail) continue;
    std::string message;
    // A failed card is reported only if something answered where a controller was expected; a card
    // with silent buses ends in the continue below. A controllable card is reported only when the
    // slot fallback matched it.
    if ((row.code == DiscoveryCode::ControllerNoAck ||
         row.code == DiscoveryCode::BoardNotCatalogued) &&
        answered_at_expected_address(*row.detail)) {
      message = "a device answered at a catalogued RGB address but no driver could identify it";
    } else if (row.code == DiscoveryCode::Controllable &&
               row.matched_by == MatchedBy::PciSlotFallback) {
      message = "RGB locate works on this card, but no catalog row names this board";
    } else {
      continue;
    }
    // The name holds ids but no PCI address, so two identical cards in one machine share it and
    // give one report.
    const std::string name =
        fmt::format("UnsupportedRgbCard(subsys={} dev={})",
                    format_pci_id_pair(row.subsystem_vendor, row.subsystem_device),
                    format_pci_id_pair(row.pci_vendor, row.pci_device));
    // With the code in the key, the same board is reported again if a later run ends in a
    // different code.
    const std::string key = fmt::format("{}|{}", name, discovery_code_variant(row.code));
    {
      // The key is claimed before filing, so two threads cannot both report it, and the mutex is
      // released before the callback runs.
      std::lock_guard lock(reported.mu);
      if (!reported.keys.insert(key).second) continue;
    }
    if (!reporting.report(name, message, report_context(row))) {
      // The report was not taken, so the claim is withdrawn and a later run can try again.
      std::lock_guard lock(reported.mu);
      reported.keys.erase(key);
    }
  }
  return result;
}

}  // namespace tarn::led::rgb
