// The interface every RGB controller family implements, its colour model, effect
// descriptors and parameter forms.
#pragma once

#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "led/rgb/error.hpp"
#include "led/rgb/i2c_bus.hpp"

namespace tarn::led::rgb {

struct RgbColor {
  std::uint8_t r = 0;
  std::uint8_t g = 0;
  std::uint8_t b = 0;
  // r in bits 0–7, g in 8–15, b in 16–23.
  std::uint32_t packed() const { return r | (g << 8) | (std::uint32_t{b} << 16); }
  static RgbColor unpack(std::uint32_t v) {
    return {static_cast<std::uint8_t>(v), static_cast<std::uint8_t>(v >> 8),
            static_cast<std::uint8_t>(v >> 16)};
  }
  bool operator==(const RgbColor&) const = default;
};

enum class EffectDirection : std::uint8_t { Left, Right };
std::string_view direction_text(EffectDirection d);

struct EffectDescriptor {
  std::string_view id;
  std::string_view label;
  std::uint8_t colors_min = 0;
  std::uint8_t colors_max = 0;
  bool speed = false;
  bool brightness = false;
  bool direction = false;
  bool operator==(const EffectDescriptor&) const = default;
};

enum class ParamForm : std::uint8_t {
  None,
  Speed,
  Brightness,
  Direction,
  SpeedBrightness,
  SpeedDirection,
  BrightnessDirection,
  SpeedBrightnessDirection,
};
std::string_view param_form_text(ParamForm f);
ParamForm param_form(bool speed, bool brightness, bool direction);

// The argument of apply: a request checked against the controller's table; each
// parameter is present exactly when the effect takes it.
struct ValidatedEffect {
  std::string effect;
  std::vector<RgbColor> colors;
  std::optional<std::uint8_t> speed;
  std::optional<std::uint8_t> brightness;
  std::optional<EffectDirection> direction;
  ParamForm form() const {
    return param_form(speed.has_value(), brightness.has_value(), direction.has_value());
  }
};

// Colour number k: that colour when present, else the last one, else black.
RgbColor color_k(const ValidatedEffect& e, std::size_t k);
inline std::uint32_t first_color_or_black(const ValidatedEffect& e, std::size_t k = 0) {
  return color_k(e, k).packed();
}

// First byte: the tag of the family that made it.
using ControllerSnapshot = std::vector<std::uint8_t>;

enum class RestoreCapability : std::uint8_t { Exact, Off };
std::string_view restore_capability_text(RestoreCapability c);

enum class IdentifiedBy : std::uint8_t { Signature, VendorPresence };
std::string_view identified_by_text(IdentifiedBy i);

// One open controller; it owns its bus, closed when the controller is dropped. Used by
// one thread at a time.
class RgbController {
 public:
  virtual ~RgbController() = default;
  virtual std::string_view key() const = 0;
  virtual std::string_view name() const = 0;
  virtual std::uint32_t zones() const = 0;
  virtual RestoreCapability restore_capability() const = 0;
  virtual RgbStatus set_color(std::uint32_t packed) = 0;
  virtual std::expected<ControllerSnapshot, RgbError> snapshot() = 0;
  virtual RgbStatus restore(const ControllerSnapshot& snapshot) = 0;
  virtual RgbStatus blank() { return set_color(0); }
  virtual std::span<const EffectDescriptor> effects() const = 0;
  virtual RgbStatus apply(const ValidatedEffect& effect) = 0;
};

using RgbControllerPtr = std::unique_ptr<RgbController>;

// Exactly six ASCII hex digits: "expected 6 hex digits without '#', got \"…\"".
std::expected<RgbColor, RgbError> parse_hex_color(std::string_view text);
// The first failure ends the list with its error.
std::expected<std::vector<RgbColor>, RgbError> parse_hex_colors(std::span<const std::string> texts);
// Six lower-case hex digits, red, green, blue.
std::string color_hex(RgbColor c);

// The bytes after the tag, or "restore called with a snapshot from a different controller".
std::expected<std::span<const std::uint8_t>, RgbError> validate_snapshot_tag(
    const ControllerSnapshot& snapshot, std::uint8_t tag);

// "effect \"{id}\" has unexpected validated parameter form {form}".
RgbError unexpected_form(const ValidatedEffect& e);

}  // namespace tarn::led::rgb
