/*
 * Lights a GPU's LEDs to locate the card, puts them back, and applies requested effects, through
 * controllers opened by PCI address. A locate stores its open controller together with a way back,
 * either the last effect or a snapshot, and a clear consumes that entry. An effect opens a
 * controller for the one operation and leaves its request in last_effects, where a later locate
 * finds it. The operations that take a LedState hold the hardware lock from start to end. The
 * clear and apply helpers take the sessions lock themselves, so they are called with that lock
 * free.
 */
#include "led/session.hpp"

#include <algorithm>
#include <variant>
#include <vector>

#include <fmt/format.h>

#include "core/log.hpp"
#include "led/durable.hpp"
#include "led/rgb/factory.hpp"

namespace tarn::led {

namespace {

constexpr std::string_view kSessionLog = "led";

LedError converted(const rgb::RgbError& e) {
  return rgb_error_to_module_error(e);
}

}  // namespace

// Tries the card's I2C adapters in turn and returns the first controller that answers. A bus that
// does not open, or on which nothing known answers, does not end the search, so the error is
// chosen only after the last adapter.
std::expected<rgb::RgbControllerPtr, rgb::RgbError> open_gpu_rgb_controller(
    const rgb::RgbPlatform& platform, const std::string& pci_bdf) {
  bool probed = false;
  bool unopenable = false;
  for (const auto& adapter :
       rgb::list_gpu_i2c_adapters(platform.i2c_devices, platform.pci_devices)) {
    if (adapter.pci != pci_bdf) continue;
    auto bus = platform.open_bus(adapter.bus);
    if (!bus) {
      unopenable = true;
      continue;
    }
    const rgb::PciIds ids = rgb::read_pci_ids(platform.pci_devices, adapter.pci);
    const auto candidates = rgb::rgb_controller_candidates(ids);
    auto result =
        rgb::open_rgb_controller(std::move(*bus), candidates, ids.subsystem_device.has_value());
    if (auto* opened = std::get_if<rgb::OpenedController>(&result)) {
      return std::move(opened->controller);
    }
    probed = true;
  }
  // The reason names the furthest stage any adapter reached: with one bus unopenable and another
  // probed without an answer, the probed text wins.
  std::string_view reason = "no GPU i2c bus found in sysfs";
  if (probed) {
    reason = "i2c bus present but no known RGB controller answered";
  } else if (unopenable) {
    reason =
        "i2c bus present but /dev/i2c-N is not openable (load the i2c-dev kernel module, run the "
        "worker as root)";
  }
  return std::unexpected(rgb::RgbError::no_controller(fmt::format("{}: {}", pci_bdf, reason)));
}

std::expected<rgb::ValidatedEffect, rgb::RgbError> validate_effect(
    const EffectRequest& request, std::span<const rgb::EffectDescriptor> table) {
  auto row = std::find_if(table.begin(), table.end(),
                          [&](const rgb::EffectDescriptor& d) { return d.id == request.effect; });
  if (row == table.end()) {
    return std::unexpected(rgb::RgbError::unsupported("unknown RGB effect " + request.effect));
  }
  // The count is capped at 255 before the comparison, so 300 colors are checked and reported as
  // 255.
  const auto n = static_cast<unsigned>(std::min<std::size_t>(request.colors.size(), 255));
  if (n < row->colors_min || n > row->colors_max) {
    return std::unexpected(rgb::RgbError::unsupported(fmt::format(
        "effect {} expects {}..={} colors, got {}", row->id, row->colors_min, row->colors_max, n)));
  }
  const struct {
    bool takes;
    bool has;
    std::string_view name;
  } params[] = {{row->speed, request.speed.has_value(), "speed"},
                {row->brightness, request.brightness.has_value(), "brightness"},
                {row->direction, request.direction.has_value(), "direction"}};
  for (const auto& p : params) {
    // A parameter must be present exactly when the row takes it: a speed for a row without one is
    // refused, and so is a row that takes a speed and gets none.
    if (p.takes != p.has) {
      return std::unexpected(rgb::RgbError::unsupported(fmt::format(
          "effect {} {} parameter {}", row->id, p.takes ? "requires" : "does not accept", p.name)));
    }
  }
  return rgb::ValidatedEffect{request.effect, request.colors, request.speed, request.brightness,
                              request.direction};
}

LedError rgb_error_to_module_error(const rgb::RgbError& e) {
  switch (e.kind()) {
    case rgb::RgbError::Kind::NoController:
      return LedError::unavailable(e.message());
    case rgb::RgbError::Kind::InvalidColor:
      return LedError::bad_payload(e.message());
    default:
      return LedError::plain(e.to_string());
  }
}

LedError located_refusal(std::uint32_t gpu) {
  return LedError::plain(
      fmt::format("GPU {} is being located; clear locate before applying an effect", gpu));
}

namespace {

json::Value locate_reply(std::uint32_t gpu, const rgb::RgbController& c, bool preset_known) {
  json::Object o;
  o["ok"] = true;
  o["gpuIndex"] = gpu;
  o["intent"] = "locate";
  o["vendor"] = c.key();
  o["chip"] = c.name();
  o["zones"] = c.zones();
  o["restoreCapability"] = rgb::restore_capability_text(c.restore_capability());
  o["restorePresetKnown"] = preset_known;
  // This is kLocateColor in hex: 13421772 is 0xcccccc, 204 per channel, and 204 of 255 is the 80
  // percent given as brightness.
  o["color"] = "cccccc";
  o["brightness"] = 80;
  o["animation"] = "static";
  return o;
}

}  // namespace

// A card without a locate is a success with a note, so clearing twice is no error. The sessions
// lock stays held while the LEDs are written, since entry refers into the map.
LedReply clear_gpu_led(core::Guarded<LedSessions>& sessions, std::uint32_t gpu) {
  auto s = sessions.lock();
  auto it = s->locates.find(gpu);
  if (it == s->locates.end()) {
    json::Object o;
    o["ok"] = true;
    o["gpuIndex"] = gpu;
    o["intent"] = "clear";
    o["note"] = "no active locate";
    return o;
  }
  LocateEntry& entry = it->second;
  // The preset is used instead of the snapshot, not after it, and is validated again because apply
  // takes a ValidatedEffect.
  if (entry.preset) {
    auto valid = validate_effect(*entry.preset, entry.controller->effects());
    if (!valid) return std::unexpected(converted(valid.error()));
    if (auto r = entry.controller->apply(*valid); !r) return std::unexpected(converted(r.error()));
  } else if (auto r = entry.controller->restore(entry.snapshot); !r) {
    return std::unexpected(converted(r.error()));
  }
  // Erased only once the LEDs are back: a failed apply or restore has returned above and keeps the
  // entry with its controller, so the clear can be repeated. From here on entry dangles.
  s->locates.erase(it);
  json::Object o;
  o["ok"] = true;
  o["gpuIndex"] = gpu;
  o["intent"] = "clear";
  return o;
}

std::expected<void, LedError> clear_other_locates(core::Guarded<LedSessions>& sessions,
                                                  std::uint32_t gpu) {
  // The indexes are copied out first because clear_gpu_led takes the sessions lock itself and
  // erases from the map walked here.
  std::vector<std::uint32_t> others;
  {
    auto s = sessions.lock();
    for (const auto& [index, entry] : s->locates) {
      if (index != gpu) others.push_back(index);
    }
  }
  for (auto index : others) {
    // The first failure ends the loop: with locates on 1, 2 and 3 and a failure on 2, card 1 is
    // cleared while 2 and 3 keep their entries.
    if (auto r = clear_gpu_led(sessions, index); !r) return std::unexpected(r.error());
  }
  return {};
}

LedReply locate_gpu_led(const LedState& state, std::uint32_t gpu, const LedTarget& target) {
  auto hardware = state.hardware->lock();
  if (auto r = clear_other_locates(*state.sessions, gpu); !r) return std::unexpected(r.error());
  {
    auto s = state.sessions->lock();
    // A card already located is only relit with its stored controller. Going on would snapshot the
    // locate color itself and overwrite the state the clear has to return to.
    if (auto it = s->locates.find(gpu); it != s->locates.end()) {
      auto& c = *it->second.controller;
      if (auto r = c.set_color(kLocateColor); !r) return std::unexpected(converted(r.error()));
      return locate_reply(gpu, c, it->second.preset.has_value());
    }
  }
  auto controller = open_gpu_rgb_controller(*state.platform, target.pci_bdf);
  if (!controller) return std::unexpected(converted(controller.error()));
  if (auto r = clear_other_locates(*state.sessions, gpu); !r) return std::unexpected(r.error());
  std::optional<EffectRequest> preset;
  {
    auto s = state.sessions->lock();
    if (auto it = s->last_effects.find(gpu); it != s->last_effects.end()) {
      // The last effect becomes the way back only if this controller's table still accepts it;
      // otherwise preset stays empty and the clear uses the snapshot.
      if (validate_effect(it->second, (*controller)->effects())) preset = it->second;
    }
  }
  // Must come before set_color, or it would capture the locate color. If it fails, no color has
  // been written and no entry is stored.
  auto snapshot = (*controller)->snapshot();
  if (!snapshot) return std::unexpected(converted(snapshot.error()));
  // The result is checked only after the entry is stored, so that a clear can still put the LEDs
  // back when the color write failed partway.
  auto lit = (*controller)->set_color(kLocateColor);
  // Built before the moves below, which leave controller empty.
  json::Value reply = locate_reply(gpu, **controller, preset.has_value());
  {
    auto s = state.sessions->lock();
    s->locates[gpu] = LocateEntry{std::move(*controller), std::move(*snapshot), std::move(preset)};
  }
  if (!lit) return std::unexpected(converted(lit.error()));
  return reply;
}

LedReply clear_gpu_led_task(const LedState& state, std::uint32_t gpu) {
  auto hardware = state.hardware->lock();
  return clear_gpu_led(*state.sessions, gpu);
}

std::expected<json::Object, LedError> apply_effect_to_controller(
    core::Guarded<LedSessions>& sessions, std::uint32_t gpu, rgb::RgbController& controller,
    const EffectRequest& request) {
  auto valid = validate_effect(request, controller.effects());
  if (!valid) return std::unexpected(converted(valid.error()));
  if (auto r = controller.apply(*valid); !r) return std::unexpected(converted(r.error()));
  // Recorded only after apply succeeded, so a refused or failed request does not replace the
  // previous last effect.
  sessions.lock()->last_effects[gpu] = request;
  json::Object o;
  o["ok"] = true;
  o["gpuIndex"] = gpu;
  o["intent"] = "effect";
  o["effect"] = request.effect;
  o["vendor"] = controller.key();
  o["chip"] = controller.name();
  return o;
}

LedReply apply_led_effect(const LedState& state, std::uint32_t gpu, const LedTarget& target,
                          const EffectRequest& request, const std::filesystem::path& manifest) {
  auto hardware = state.hardware->lock();
  // The hardware lock is already held, and locate_gpu_led takes it too, so no locate can begin
  // between this check and the apply. The sessions lock is released again before the controller is
  // opened.
  if (state.sessions->lock()->locates.contains(gpu)) return std::unexpected(located_refusal(gpu));
  auto controller = open_gpu_rgb_controller(*state.platform, target.pci_bdf);
  if (!controller) return std::unexpected(converted(controller.error()));
  auto record = apply_effect_to_controller(*state.sessions, gpu, **controller, request);
  if (!record) return std::unexpected(record.error());
  // The LEDs have changed by now, so a failed save is not an error of the command: the reply keeps
  // ok and applied true and reports durable false with the error text.
  auto saved = save_durable_led_effects(manifest, {AppliedLedEffect{target, request}});
  (*record)["applied"] = true;
  if (saved) {
    (*record)["durable"] = true;
  } else {
    log::warn(kSessionLog, "LED effect applied but local state could not be saved",
              {{"error", saved.error()}});
    (*record)["durable"] = false;
    (*record)["persistenceError"] = saved.error();
  }
  return json::Value(std::move(*record));
}

}  // namespace tarn::led
