// The state all LED work of one process shares: the locates and last effects, the lock
// that lets one operation drive the I2C buses at a time, the last discovery and its
// bookkeeping.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>

#include "core/guarded.hpp"
#include "core/rt/runtime.hpp"
#include "led/request.hpp"
#include "led/rgb/controller.hpp"
#include "led/rgb/discover.hpp"

namespace tarn::led {

struct LocateEntry {
  rgb::RgbControllerPtr controller;  // kept open while the locate lasts
  rgb::ControllerSnapshot snapshot;
  std::optional<EffectRequest> preset;
};

struct LedSessions {
  std::map<std::uint32_t, LocateEntry> locates;
  std::map<std::uint32_t, EffectRequest> last_effects;
};

struct HardwareToken {};
using LedDiscoveryCache = std::optional<rgb::RgbDiscovery>;

// Copies share the same objects. Lock order: hardware, then sessions or the probe cache,
// then the worker state; the sessions lock is never held across I2C traffic except where a
// locate relights or a clear restores. A discovery holds the hardware lock too: it probes
// the buses the sessions drive.
struct LedState {
  std::shared_ptr<core::Guarded<LedSessions>> sessions;
  std::shared_ptr<core::Guarded<HardwareToken>> hardware;
  std::shared_ptr<core::Guarded<LedDiscoveryCache>> discovery_cache;
  std::shared_ptr<std::atomic<bool>> discovery_pending;
  std::shared_ptr<core::Guarded<rgb::ProbeCache>> probe_cache;
  // Where the sysfs trees are and how a bus opens; tests bring their own.
  std::shared_ptr<const rgb::RgbPlatform> platform;
  // The detached jobs that drive the buses: they take the hardware lock one after the
  // other, so a bus that stops answering holds at most these threads, however many LED
  // commands come meanwhile.
  rt::DetachedLane hardware_lane{2};

  // A fresh state on the given platform.
  static LedState make(rgb::RgbPlatform platform = {});
};

// The process's state, built by the first call (thread-safe).
LedState led_shared_state();

}  // namespace tarn::led
