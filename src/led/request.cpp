/*
 * Checks an LED payload field by field and turns GPU indices into the identities under which cards
 * are known. Parsing stops at the first fault and returns it as an LedError, so a caller gets a
 * complete value or an error. Resolution starts from an inventory that is passed in, finds the
 * entry carrying the index, then normalises its address, name, vendor and UUID. The functions
 * share no state and can be called in any order.
 */
#include "led/request.hpp"

#include <algorithm>

#include <fmt/format.h>

#include "core/util.hpp"
#include "gpu/pci_bus_id.hpp"

namespace tarn::led {

// The kind only chooses the prefix. The return after the switch covers a value outside the
// enumerators.
std::string LedError::to_string() const {
  switch (kind) {
    case Kind::Unavailable:
      return "capability unavailable: " + message;
    case Kind::BadPayload:
      return "bad payload: " + message;
    case Kind::Message:
      return message;
  }
  return message;
}

// An unset field is left out and not written as null, because parse_percent_field refuses a null.
// The texts used for colours and direction are the ones parse_effect_request accepts.
json::Object effect_request_json(const EffectRequest& r) {
  json::Object o;
  o["effect"] = r.effect;
  if (!r.colors.empty()) {
    json::Array colors;
    for (const auto& c : r.colors) colors.emplace_back(rgb::color_hex(c));
    o["colors"] = std::move(colors);
  }
  if (r.speed) o["speed"] = *r.speed;
  if (r.brightness) o["brightness"] = *r.brightness;
  if (r.direction) o["direction"] = rgb::direction_text(*r.direction);
  return o;
}

// The result has two layers: an error for a bad value, and an empty optional for a missing key. A
// key that is present but holds null, a string or a fraction is an error, not a missing value.
std::expected<std::optional<std::uint8_t>, LedError> parse_percent_field(
    const json::Object& payload, std::string_view key) {
  const json::Value* v = payload.if_contains(key);
  if (!v) return std::nullopt;
  std::optional<std::int64_t> n;
  if (v->is_int64()) n = v->as_int64();
  // The bound is tested before the cast, since a huge unsigned value such as 2^64-1 would turn
  // into -1. Here it leaves n empty and is refused below.
  if (v->is_uint64() && v->as_uint64() <= 100) n = static_cast<std::int64_t>(v->as_uint64());
  if (!n || *n < 0 || *n > 100) {
    return std::unexpected(
        LedError::bad_payload(fmt::format("{} must be an integer from 0 to 100", key)));
  }
  return static_cast<std::uint8_t>(*n);
}

std::expected<EffectRequest, LedError> parse_effect_request(const json::Object& payload) {
  EffectRequest r;
  const json::Value* effect = payload.if_contains("effect");
  if (!effect || !effect->is_string() || effect->as_string().empty()) {
    return std::unexpected(LedError::bad_payload("missing or invalid effect"));
  }
  // The name is only known to be non-empty here; it is not compared with the effects of a
  // controller.
  r.effect = std::string(effect->as_string());
  if (const json::Value* colors = payload.if_contains("colors"); colors && colors->is_array()) {
    // Colours keep the order of the payload, which matters because color_k picks them by position.
    // One bad entry refuses the whole request.
    for (const auto& c : colors->as_array()) {
      if (!c.is_string()) {
        return std::unexpected(LedError::bad_payload("effect colors must be hex strings"));
      }
      auto parsed = rgb::parse_hex_color(std::string_view(c.as_string()));
      if (!parsed) return std::unexpected(LedError::bad_payload(parsed.error().to_string()));
      r.colors.push_back(*parsed);
    }
  }
  if (const json::Value* d = payload.if_contains("direction"); d && d->is_string()) {
    const std::string_view text = d->as_string();
    if (text == "left") {
      r.direction = rgb::EffectDirection::Left;
    } else if (text == "right") {
      r.direction = rgb::EffectDirection::Right;
    } else {
      return std::unexpected(LedError::bad_payload(
          fmt::format("direction must be \"left\" or \"right\", got {}", text)));
    }
  }
  auto speed = parse_percent_field(payload, "speed");
  if (!speed) return std::unexpected(speed.error());
  // The dereference removes only the error layer, so a missing speed stays an empty optional.
  r.speed = *speed;
  auto brightness = parse_percent_field(payload, "brightness");
  if (!brightness) return std::unexpected(brightness.error());
  r.brightness = *brightness;
  return r;
}

std::expected<std::vector<std::uint32_t>, LedError> read_gpu_indices(const json::Object& payload) {
  const json::Value* v = payload.if_contains("gpuIndices");
  if (!v || !v->is_array()) {
    return std::unexpected(LedError::bad_payload("missing or invalid gpuIndices"));
  }
  const auto& a = v->as_array();
  if (a.empty() || a.size() > 32) {
    return std::unexpected(LedError::bad_payload("gpuIndices must contain between 1 and 32 GPUs"));
  }
  std::vector<std::uint32_t> out;
  for (const auto& e : a) {
    std::optional<std::uint64_t> n;
    if (e.is_uint64()) n = e.as_uint64();
    if (e.is_int64() && e.as_int64() >= 0) n = static_cast<std::uint64_t>(e.as_int64());
    // The range is checked before narrowing: 4294967296 would otherwise be cut to 0 and name
    // another GPU.
    if (!n || *n > 0xFFFFFFFFull) {
      return std::unexpected(LedError::bad_payload("invalid GPU index in gpuIndices"));
    }
    const auto index = static_cast<std::uint32_t>(*n);
    // Duplicates are looked for after conversion, so a 3 held as signed and a 3 held as unsigned
    // count as the same index. A linear search is enough for at most 32 entries.
    if (std::find(out.begin(), out.end(), index) != out.end()) {
      return std::unexpected(LedError::bad_payload("gpuIndices must not contain duplicates"));
    }
    out.push_back(index);
  }
  return out;
}

// Only the bytes A to Z change, so the result does not depend on the locale and multi-byte
// characters pass through the loop unaltered.
std::string lower_trimmed(std::string_view s) {
  std::string out(core::trim(s));
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::optional<LedTarget> led_target_identity(const gpu::GpuInventoryEntry& entry) {
  const auto& uuid_source = entry.gpu_uuid_kind == "mig" ? entry.parent_gpu_uuid : entry.gpu_uuid;
  auto bdf = gpu::normalize_pci_bus_id(entry.pci_bus_id);
  // The address is the one part that must be usable; name and vendor are taken even when they are
  // empty.
  if (!bdf) return std::nullopt;
  LedTarget t{*bdf, lower_trimmed(entry.name), lower_trimmed(entry.vendor), std::nullopt};
  if (uuid_source) {
    std::string u = lower_trimmed(*uuid_source);
    // A UUID that is blank after trimming stays absent, so an empty string never stands as part of
    // an identity.
    if (!u.empty()) t.gpu_uuid = std::move(u);
  }
  return t;
}

namespace {
// Compares the index field and not the position in the vector, so the inventory may have gaps or
// be in another order. If two entries had the same index, the first would win.
std::expected<LedTarget, LedError> target_of(const std::vector<gpu::GpuInventoryEntry>& inventory,
                                             std::uint32_t index) {
  auto it = std::find_if(inventory.begin(), inventory.end(),
                         [&](const gpu::GpuInventoryEntry& e) { return e.index == index; });
  if (it == inventory.end()) {
    return std::unexpected(LedError::bad_payload(fmt::format("unknown GPU index {}", index)));
  }
  auto t = led_target_identity(*it);
  // An unknown index is the payload's fault and gives BadPayload; a known card without a usable
  // address gives a plain message.
  if (!t)
    return std::unexpected(LedError::plain(fmt::format("GPU {} has no usable PCI bus id", index)));
  return *t;
}
}  // namespace

// The inventory may itself be a failed read, in which case its error text is passed on before the
// index is looked at.
std::expected<LedTarget, LedError> resolve_led_target(const Inventory& inventory,
                                                      std::uint32_t index) {
  if (!inventory) return std::unexpected(LedError::plain(inventory.error()));
  return target_of(*inventory, index);
}

// All or nothing: one index that cannot be resolved discards the targets found so far. The pairs
// follow the order of indices, and repeats are not removed here; read_gpu_indices refuses them
// earlier.
std::expected<std::vector<std::pair<std::uint32_t, LedTarget>>, LedError> resolve_led_targets(
    const std::vector<gpu::GpuInventoryEntry>& inventory,
    const std::vector<std::uint32_t>& indices) {
  std::vector<std::pair<std::uint32_t, LedTarget>> out;
  for (std::uint32_t i : indices) {
    auto t = target_of(inventory, i);
    if (!t) return std::unexpected(t.error());
    out.emplace_back(i, std::move(*t));
  }
  return out;
}

}  // namespace tarn::led
