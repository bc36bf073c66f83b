/*
 * Keeps applied LED effects in the worker state file and brings them back. Saving normalizes each
 * card's identity, turns the effect into a JSON entry and replaces the entry of the same card or
 * appends a new one; reading parses and validates the entries one by one, and a last step finds
 * the present GPU for a restored entry. Saving and reading both hold the worker state lock while
 * they use the file. Identities are compared exactly, so both sides must first go through the same
 * trimming and lower-casing.
 */
#include "led/durable.hpp"

#include <fmt/format.h>

#include "core/debug_text.hpp"
#include "core/util.hpp"
#include "gpu/pci_bus_id.hpp"
#include "manifest/store.hpp"
#include "manifest/worker_state.hpp"

namespace tarn::led {

namespace {

// Ignores ASCII case but not spaces: "LOCATE" matches, while " locate" has seven characters and
// fails the length test. Both saving and restoring ask this, so a locate is stopped in either
// direction.
bool is_locate(std::string_view effect) {
  constexpr std::string_view kLocate = "locate";
  if (effect.size() != kLocate.size()) return false;
  for (std::size_t i = 0; i < effect.size(); ++i) {
    char c = effect[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != kLocate[i]) return false;
  }
  return true;
}

}  // namespace

// Works on its own copy and gives the same result when applied again, so callers may pass an
// identity that is already normalized. A UUID does not replace the other three parts, which must
// be non-empty in any case.
std::expected<LedTarget, std::string> normalize_led_identity(LedTarget t) {
  t.pci_bdf = lower_trimmed(t.pci_bdf);
  t.gpu_name = lower_trimmed(t.gpu_name);
  t.vendor = lower_trimmed(t.vendor);
  if (t.gpu_uuid) {
    *t.gpu_uuid = lower_trimmed(*t.gpu_uuid);
    // A blank UUID counts as none. Otherwise two cards with blank UUIDs would compare as the same
    // card.
    if (t.gpu_uuid->empty()) t.gpu_uuid.reset();
  }
  if (t.pci_bdf.empty() || t.gpu_name.empty() || t.vendor.empty()) {
    return std::unexpected(std::string("LED identity requires a PCI address, GPU name and vendor"));
  }
  return t;
}

// Turns a stored entry into a request that can be applied, stopping at the first problem. Apart
// from locate, the effect name is passed on without being checked here.
std::expected<DurableLedEffect, std::string> validate_persisted_led_effect(
    const manifest::PersistedLedEffect& e) {
  auto target = normalize_led_identity({e.pci_bdf, e.gpu_name, e.vendor, e.gpu_uuid});
  if (!target) return std::unexpected(target.error());
  if (is_locate(e.effect)) {
    return std::unexpected(std::string("Locate is transient and cannot be restored"));
  }
  auto colors = rgb::parse_hex_colors(e.colors);
  if (!colors) return std::unexpected(colors.error().to_string());
  // Missing values pass, and the bound is inclusive: 100 is accepted and 101 refused.
  if ((e.speed && *e.speed > 100) || (e.brightness && *e.brightness > 100)) {
    return std::unexpected(std::string("LED speed and brightness must be between 0 and 100"));
  }
  // Direction starts empty and is set only for the exact texts "left" and "right"; other text
  // leaves it empty and does not fail the entry.
  EffectRequest r{e.effect, std::move(*colors), e.speed, e.brightness, std::nullopt};
  if (e.direction == "left") r.direction = rgb::EffectDirection::Left;
  if (e.direction == "right") r.direction = rgb::EffectDirection::Right;
  return DurableLedEffect{std::move(*target), std::move(r)};
}

// The counterpart of validate_persisted_led_effect: colors and direction go out as the text forms
// which that function reads back, and the stored identity is the normalized one.
std::expected<json::Value, std::string> persisted_led_effect_json(const AppliedLedEffect& e) {
  auto target = normalize_led_identity(e.target);
  if (!target) return std::unexpected(target.error());
  if (is_locate(e.request.effect)) {
    return std::unexpected(std::string("Locate is transient and cannot be persisted"));
  }
  manifest::PersistedLedEffect p;
  p.gpu_uuid = target->gpu_uuid;
  p.pci_bdf = target->pci_bdf;
  p.gpu_name = target->gpu_name;
  p.vendor = target->vendor;
  p.effect = e.request.effect;
  for (const auto& c : e.request.colors) p.colors.push_back(rgb::color_hex(c));
  p.speed = e.request.speed;
  p.brightness = e.request.brightness;
  if (e.request.direction) p.direction = std::string(rgb::direction_text(*e.request.direction));
  return manifest::persisted_led_effect_to_value(p);
}

namespace {

// Drops the reason for a failure, because the save loop only needs to know whether an entry can be
// compared.
std::optional<DurableLedEffect> valid_entry(const json::Value& v) {
  auto parsed = manifest::parse_persisted_led_effect(v);
  if (!parsed) return std::nullopt;
  auto valid = validate_persisted_led_effect(*parsed);
  if (!valid) return std::nullopt;
  return std::move(*valid);
}

// When both sides have a UUID it decides alone, so two different cards used in the same slot stay
// distinct. If either lacks one, address, name and vendor must all agree. Both targets are
// expected in normalized form.
bool same_card(const LedTarget& a, const LedTarget& b) {
  if (a.gpu_uuid && b.gpu_uuid) return *a.gpu_uuid == *b.gpu_uuid;
  return a.pci_bdf == b.pci_bdf && a.gpu_name == b.gpu_name && a.vendor == b.vendor;
}

}  // namespace

std::expected<void, std::string> save_durable_led_effects(
    const fs::path& manifest, const std::vector<AppliedLedEffect>& effects) {
  // All entries are built before the lock is taken and the file is loaded, so a single bad effect
  // refuses the whole save and changes nothing.
  std::vector<std::pair<LedTarget, json::Value>> entries;
  for (const auto& e : effects) {
    auto v = persisted_led_effect_json(e);
    if (!v) return std::unexpected(v.error());
    // Dereferenced without a test because persisted_led_effect_json has just normalized the same
    // target successfully.
    entries.emplace_back(*normalize_led_identity(e.target), std::move(*v));
  }
  const fs::path path = manifest::worker_state_path(manifest);
  // Held across load, change and save; without it, a change saved by another holder in between
  // would be overwritten.
  auto guard = manifest::worker_state_lock().lock();
  if (guard.poisoned()) return std::unexpected(std::string(manifest::kWorkerStateLockPoisoned));
  auto state = manifest::load_worker_state(path);
  if (!state) return std::unexpected(state.error().to_string());
  // A copy from before the edits, needed to tell below whether anything changed.
  const manifest::WorkerLocalState before = state->clone();
  for (auto& [target, value] : entries) {
    bool replaced = false;
    for (auto& existing : state->led_effects) {
      auto old = valid_entry(existing);
      // Entries that cannot be validated never match, so they stay in the list as they are.
      if (!old || !same_card(old->target, target)) continue;
      // Overwriting in place keeps the entry's position, and only the first match is replaced.
      existing = value;
      replaced = true;
      break;
    }
    if (!replaced) state->led_effects.push_back(value);
  }
  // Equal content alone does not skip the write: a file without the owner-only mode is saved again
  // even when nothing changed.
  if (state->eq(before) && manifest::has_owner_only_mode(path)) return {};
  auto saved = manifest::save_worker_state(path, *state);
  if (!saved) return std::unexpected(saved.error().to_string());
  return {};
}

// Fails only if the lock is poisoned or the file cannot be loaded. A bad entry does not hide the
// good ones; it is reported in `invalid`.
std::expected<DurableLedState, std::string> read_durable_led_state(const fs::path& manifest) {
  const fs::path path = manifest::worker_state_path(manifest);
  auto guard = manifest::worker_state_lock().lock();
  if (guard.poisoned()) return std::unexpected(std::string(manifest::kWorkerStateLockPoisoned));
  auto state = manifest::load_worker_state(path);
  if (!state) return std::unexpected(state.error().to_string());
  DurableLedState out;
  for (std::size_t i = 0; i < state->led_effects.size(); ++i) {
    auto parsed = manifest::parse_persisted_led_effect(state->led_effects[i]);
    // Folds a parse error and a validation error into one result, so both are reported the same
    // way.
    std::expected<DurableLedEffect, std::string> valid =
        parsed ? validate_persisted_led_effect(*parsed)
               : std::expected<DurableLedEffect, std::string>(std::unexpected(parsed.error()));
    if (valid) {
      out.entries.push_back(std::move(*valid));
    } else {
      // The number is the zero-based position in the file, so the third entry is reported as "LED
      // state entry 2".
      out.invalid.push_back(fmt::format("LED state entry {}: {}", i, valid.error()));
    }
  }
  return out;
}

std::expected<DurableLedState, std::string> read_durable_led_state() {
  return read_durable_led_state(manifest::manifest_path());
}

// Returns the index and PCI address the card has now, which may differ from the saved ones. The
// first matching inventory entry wins.
std::expected<std::pair<std::uint32_t, std::string>, std::string> resolve_saved_effect_gpu(
    const DurableLedEffect& entry, const std::vector<gpu::GpuInventoryEntry>& inventory) {
  const gpu::GpuInventoryEntry* found = nullptr;
  for (const auto& g : inventory) {
    bool match = false;
    if (entry.target.gpu_uuid) {
      // A saved UUID is the only thing compared, so a card moved to another slot is still found.
      // For a "mig" entry the parent's UUID is used in place of its own.
      const auto& source = g.gpu_uuid_kind == "mig" ? g.parent_gpu_uuid : g.gpu_uuid;
      match = source && lower_trimmed(*source) == *entry.target.gpu_uuid;
    } else {
      // An inventory address that cannot be normalized counts as no match.
      auto bdf = gpu::normalize_pci_bus_id(g.pci_bus_id);
      match = bdf && *bdf == entry.target.pci_bdf &&
              lower_trimmed(g.name) == entry.target.gpu_name &&
              lower_trimmed(g.vendor) == entry.target.vendor;
    }
    if (match) {
      found = &g;
      break;
    }
  }
  if (!found) {
    return std::unexpected(fmt::format("saved GPU identity is not present (uuid={}, pciBdf={})",
                                       core::debug_option(entry.target.gpu_uuid),
                                       entry.target.pci_bdf));
  }
  // Checked again because a match by UUID says nothing about whether the address is usable.
  auto bdf = gpu::normalize_pci_bus_id(found->pci_bus_id);
  if (!bdf) return std::unexpected(fmt::format("GPU {} has no usable PCI bus id", found->index));
  return std::pair{found->index, *bdf};
}

}  // namespace tarn::led
