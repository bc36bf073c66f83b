/*
 * Brings saved LED effects back at start-up and gives cards without a saved one a default look.
 * led_startup first awaits the replay on the hardware lane, then posts the default preset there
 * without waiting for it. The order matters: the replay fills last_effects, and the preset passes
 * over cards found there, in locates or in the manifest. The background discovery reaches the same
 * preset code with a candidate list made from the controllers it found. Trouble with a single card
 * is skipped or logged, and the other cards still get their turn.
 */
#include "led/startup.hpp"

#include <algorithm>

#include "core/compiler.hpp"
#include "core/debug_text.hpp"
#include "core/log.hpp"
#include "led/durable.hpp"
#include "led/session.hpp"

namespace tarn::led {

namespace {

constexpr std::string_view kStartupLog = "led";
constexpr rgb::RgbColor kPresetBlue{0, 80, 255};
constexpr std::string_view kPreferences[] = {"rainbow", "static", "direct"};

}  // namespace

// Fills in exactly the parameters the row takes, as validate_effect refuses both an absent and a
// surplus one.
EffectRequest default_preset_request(const rgb::EffectDescriptor& row) {
  EffectRequest r;
  r.effect = std::string(row.id);
  if (row.colors_max > 0) {
    // Uses the smallest color count the row allows, but at least one when it takes colors: a row
    // of 0 to 8 gets one blue, a row of 2 to 4 gets two.
    r.colors.assign(std::max<std::size_t>(row.colors_min, 1), kPresetBlue);
  }
  if (row.speed) r.speed = 50;
  if (row.brightness) r.brightness = 100;
  if (row.direction) r.direction = rgb::EffectDirection::Right;
  return r;
}

// The result points into the table's own storage, so it must not be used after that storage is
// gone.
const rgb::EffectDescriptor* choose_default_preset_row(
    std::span<const rgb::EffectDescriptor> table) {
  for (auto preference : kPreferences) {
    auto it = std::find_if(table.begin(), table.end(),
                           [&](const rgb::EffectDescriptor& d) { return d.id == preference; });
    if (it == table.end()) continue;
    // Without colours only the rainbow is a look of its own.
    if (it->colors_max == 0 && preference != "rainbow") continue;
    return &*it;
  }
  return nullptr;
}

std::expected<std::size_t, std::string> replay_durable_led_effects(
    const LedState& state, const GpuList& gpus, const std::filesystem::path& manifest) {
  auto durable = read_durable_led_state(manifest);
  // Only an unreadable manifest fails the whole replay; invalid entries and cards that cannot be
  // shown are logged and passed over.
  if (!durable) return std::unexpected(durable.error());
  for (const auto& text : durable->invalid) {
    log::warn(kStartupLog, "ignoring invalid durable LED state entry", {{"error", text}});
  }
  std::size_t count = 0;
  for (const auto& entry : durable->entries) {
    // The lambda gives the resolve, open, validate and apply steps one common failure exit, so
    // each of them ends in the same warning below. On success it yields the GPU's present index,
    // which can differ from the one it had when the effect was saved.
    auto shown = [&]() -> std::expected<std::uint32_t, std::string> {
      auto gpu = resolve_saved_effect_gpu(entry, gpus);
      if (!gpu) return std::unexpected(gpu.error());
      auto controller = open_gpu_rgb_controller(*state.platform, gpu->second);
      if (!controller) return std::unexpected(controller.error().to_string());
      auto valid = validate_effect(entry.request, (*controller)->effects());
      if (!valid) return std::unexpected(valid.error().to_string());
      if (auto r = (*controller)->apply(*valid); !r) return std::unexpected(r.error().to_string());
      return gpu->first;
    }();
    if (!shown) {
      log::warn(kStartupLog, "could not replay durable LED effect",
                {{"gpu_uuid", core::debug_option(entry.target.gpu_uuid)},
                 {"pci_bdf", entry.target.pci_bdf},
                 {"error", shown.error()}});
      continue;
    }
    // This makes the replayed effect the way back for a later locate and keeps the default preset
    // off the card. With three entries and one card that cannot be resolved, the count is 2.
    state.sessions->lock()->last_effects[*shown] = entry.request;
    ++count;
  }
  return count;
}

// Without a candidate list every card in gpus is considered; an empty list, by contrast, selects
// none.
void apply_default_led_preset(const LedState& state, const GpuList& gpus,
                              const std::optional<std::vector<std::uint32_t>>& candidates,
                              const std::filesystem::path& manifest) {
  auto durable = read_durable_led_state(manifest);
  // Without the manifest there is no telling which cards have a saved effect, so no card is
  // touched.
  if (!durable) {
    log::warn(kStartupLog, "could not read durable LED state; no default preset applied",
              {{"error", durable.error()}});
    return;
  }
  std::vector<std::uint32_t> saved;
  for (const auto& entry : durable->entries) {
    // A saved card is left out even if its replay failed, so its saved choice is not overwritten
    // by the default. Entries that match no present GPU exclude nothing.
    if (auto gpu = resolve_saved_effect_gpu(entry, gpus)) saved.push_back(gpu->first);
  }
  // Holds pointers into gpus, which must stay unchanged until the loop below is done.
  std::vector<const gpu::GpuInventoryEntry*> selection;
  for (const auto& g : gpus) {
    if (std::find(saved.begin(), saved.end(), g.index) != saved.end()) continue;
    if (candidates &&
        std::find(candidates->begin(), candidates->end(), g.index) == candidates->end()) {
      continue;
    }
    selection.push_back(&g);
  }
  // Returns before the hardware lock is taken, so a start with nothing to do does not wait for the
  // buses.
  if (selection.empty()) return;

  auto hardware = state.hardware->lock();
  std::vector<AppliedLedEffect> applied;
  for (const auto* g : selection) {
    auto target = led_target_identity(*g);
    if (!target) continue;
    auto controller = open_gpu_rgb_controller(*state.platform, target->pci_bdf);
    if (!controller) continue;
    {
      auto s = state.sessions->lock();
      // Checked again under the hardware lock, because a command may have applied an effect or
      // begun a locate while this job waited for it.
      if (s->last_effects.contains(g->index) || s->locates.contains(g->index)) continue;
    }
    const auto table = (*controller)->effects();
    const rgb::EffectDescriptor* row = choose_default_preset_row(table);
    if (!row) continue;
    const EffectRequest request = default_preset_request(*row);
    // A validation error is turned into the same status type as an apply error, so one branch
    // reports both.
    auto valid = validate_effect(request, table);
    auto done =
        valid ? (*controller)->apply(*valid) : rgb::RgbStatus(std::unexpected(valid.error()));
    if (!done) {
      log::warn(kStartupLog, "could not apply the default LED preset",
                {{"gpu_index", g->index}, {"error", done.error().to_string()}});
      continue;
    }
    state.sessions->lock()->last_effects[g->index] = request;
    applied.push_back({*target, request});
  }
  if (applied.empty()) return;
  // One save covers all cards lit above. If it fails, the LEDs and last_effects keep the preset,
  // but the manifest does not record it.
  if (auto r = save_durable_led_effects(manifest, applied); !r) {
    log::warn(kStartupLog, "default LED preset applied but could not be saved",
              {{"error", r.error()}});
  } else {
    log::info(kStartupLog, "default LED preset applied to cards without one",
              {{"count", applied.size()}});
  }
}

void apply_default_led_preset_after_discovery(const LedState& state, const GpuList& gpus,
                                              const rgb::RgbDiscovery& discovery,
                                              const std::filesystem::path& manifest) {
  // Collected in a scope of its own, so the sessions lock is free again when
  // apply_default_led_preset takes the hardware lock and then the sessions lock.
  std::vector<std::uint32_t> candidates;
  {
    auto s = state.sessions->lock();
    for (auto index : rgb::controllable_gpu_index_list(discovery, gpus)) {
      if (!s->last_effects.contains(index) && !s->locates.contains(index)) {
        candidates.push_back(index);
      }
    }
  }
  if (!candidates.empty()) apply_default_led_preset(state, gpus, candidates, manifest);
}

rgb::RgbDiscovery discover_rgb_controllers_locked(const LedState& state,
                                                  const rgb::DiscoveryReporting& reporting) {
  auto hardware = state.hardware->lock();
  return rgb::discover_all_rgb_controllers(*state.probe_cache, *state.platform, reporting);
}

void run_background_led_discovery(const LedState& state, const GpuList& gpus,
                                  const LedStartupDeps& deps) {
  // The destructor clears the flag on a normal return and on an exception alike. On a normal
  // return it runs after the cache has been filled.
  struct ClearPending {
    const LedState& state;
    ~ClearPending() { state.discovery_pending->store(false, std::memory_order_release); }
  } clear{state};
  auto discovery = discover_rgb_controllers_locked(state, deps.reporting);
  // Needs the hardware lock released by the discovery, as it takes that lock itself, and must
  // precede the move of discovery into the cache.
  apply_default_led_preset_after_discovery(state, gpus, discovery, deps.manifest);
  *state.discovery_cache->lock() = std::move(discovery);
}

TARN_ASIO_FRAME_WARNING_OFF
rt::Awaitable<void> led_startup(LedState state, GpuList gpus, LedStartupDeps deps) {
  // The job owns copies because it runs outside this coroutine; gpus is copied, not moved, since
  // the preset job needs it later.
  auto replay = [state, gpus, manifest = deps.manifest] {
    return replay_durable_led_effects(state, gpus, manifest);
  };
  std::expected<std::size_t, std::string> replayed = std::unexpected(std::string());
  try {
    replayed = co_await rt::spawn_blocking_detached(&state.hardware_lane, std::move(replay));
  } catch (const std::exception& e) {
    log::warn(kStartupLog, "durable LED replay task failed",
              {{"error", std::string_view(e.what())}});
    // Ends start-up without the default preset, as does an unreadable manifest below.
    co_return;
  }
  if (!replayed) {
    log::warn(kStartupLog, "could not read durable LED state; continuing without replay",
              {{"error", replayed.error()}});
    co_return;
  }
  log::info(kStartupLog, "durable LED effects replayed", {{"count", *replayed}});
  // Nobody waits for the preset: start-up goes on beside it, on the buses' lane (no task
  // resumes when it ends).
  auto preset = [state, gpus = std::move(gpus), manifest = deps.manifest] {
    // Nobody awaits this job, so an exception has to be caught and logged here.
    try {
      apply_default_led_preset(state, gpus, std::nullopt, manifest);
    } catch (const std::exception& e) {
      log::warn(kStartupLog, "default LED preset task failed",
                {{"error", std::string_view(e.what())}});
    }
  };
  rt::Runtime::current().post_detached(std::move(preset), &state.hardware_lane);
}
TARN_ASIO_FRAME_WARNING_ON

}  // namespace tarn::led
