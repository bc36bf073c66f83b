/*
 * Builds the state that LED work shares: make allocates a new set of objects on each call, while
 * led_shared_state keeps one set and returns copies that point to it.
 */
#include "led/state.hpp"

namespace tarn::led {

LedState LedState::make(rgb::RgbPlatform platform) {
  return LedState{std::make_shared<core::Guarded<LedSessions>>(),
                  std::make_shared<core::Guarded<HardwareToken>>(),
                  std::make_shared<core::Guarded<LedDiscoveryCache>>(),
                  std::make_shared<std::atomic<bool>>(false),
                  std::make_shared<core::Guarded<rgb::ProbeCache>>(),
                  std::make_shared<const rgb::RgbPlatform>(std::move(platform))};
}

LedState led_shared_state() {
  static const LedState state = LedState::make();
  return state;
}

}  // namespace tarn::led
