// The discovery entry point of the LED module: one run under the probe-cache lock, a log
// event per card that needs attention and one error report per unsupported card and
// process.
#pragma once

#include <functional>
#include <mutex>
#include <set>
#include <string>

#include "core/guarded.hpp"
#include "core/json.hpp"
#include "led/rgb/discover.hpp"

namespace tarn::led::rgb {

// Files one "hardware.rgb" report; true when the store took it.
using RgbReportFn = std::function<bool(const std::string& name, const std::string& message,
                                       const json::Value& context)>;

// The keys of the reports already filed, process-wide unless a test brings its own.
struct ReportedRgbCards {
  std::mutex mu;
  std::set<std::string> keys;
};
ReportedRgbCards& reported_rgb_cards();

struct DiscoveryReporting {
  RgbReportFn report;  // default: health::record_error_report with kind "hardware.rgb"
  ReportedRgbCards* reported = nullptr;  // default: reported_rgb_cards()
};

// A poisoned probe-cache lock empties the cache first.
RgbDiscovery discover_all_rgb_controllers(core::Guarded<ProbeCache>& probe_cache,
                                          const RgbPlatform& platform,
                                          DiscoveryReporting reporting = {});

// "{}:{}" with "?" for an absent id.
std::string format_pci_id_pair(const std::optional<std::string>& a,
                               const std::optional<std::string>& b);

}  // namespace tarn::led::rgb
