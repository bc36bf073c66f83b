/*
 * Converts the colour model, parameter forms and errors to text, reads colours back from hex, and
 * checks which family a snapshot belongs to. parse_hex_color and color_hex are inverses for
 * lower-case input. param_form reduces the parameters an effect carries to one value, which
 * ValidatedEffect::form passes on and unexpected_form puts into words. The functions keep no state
 * and report failure through their return value.
 */
#include <fmt/format.h>

#include "core/debug_text.hpp"
#include "led/rgb/controller.hpp"

namespace tarn::led::rgb {

std::string RgbError::to_string() const {
  switch (kind_) {
    case Kind::NoController:
      return "no controllable RGB controller for " + message_;
    case Kind::I2c:
      return "i2c error: " + message_;
    case Kind::InvalidColor:
      return "invalid color: " + message_;
    case Kind::Unsupported:
      return "unsupported: " + message_;
  }
  return message_;
}

std::string_view direction_text(EffectDirection d) {
  // parse_effect_request accepts exactly these two words, so changing one would stop a written
  // request from being read back.
  return d == EffectDirection::Left ? "left" : "right";
}

std::string_view param_form_text(ParamForm f) {
  switch (f) {
    case ParamForm::None:
      return "none";
    case ParamForm::Speed:
      return "speed";
    case ParamForm::Brightness:
      return "brightness";
    case ParamForm::Direction:
      return "direction";
    case ParamForm::SpeedBrightness:
      return "speed+brightness";
    case ParamForm::SpeedDirection:
      return "speed+direction";
    case ParamForm::BrightnessDirection:
      return "brightness+direction";
    case ParamForm::SpeedBrightnessDirection:
      return "speed+brightness+direction";
  }
  return "none";
}

// The combinations are tested from the largest down to the single parameters. With the single
// tests first, speed plus brightness would already end as Speed.
ParamForm param_form(bool speed, bool brightness, bool direction) {
  if (speed && brightness && direction) return ParamForm::SpeedBrightnessDirection;
  if (speed && brightness) return ParamForm::SpeedBrightness;
  if (speed && direction) return ParamForm::SpeedDirection;
  if (brightness && direction) return ParamForm::BrightnessDirection;
  if (speed) return ParamForm::Speed;
  if (brightness) return ParamForm::Brightness;
  if (direction) return ParamForm::Direction;
  return ParamForm::None;
}

// Any k is allowed, so a caller can fill a fixed number of colour slots from a shorter list. With
// two colours, k = 0, 1, 2 gives the first, the second and the second again.
RgbColor color_k(const ValidatedEffect& e, std::size_t k) {
  if (k < e.colors.size()) return e.colors[k];
  if (!e.colors.empty()) return e.colors.back();
  return {};
}

std::string_view restore_capability_text(RestoreCapability c) {
  return c == RestoreCapability::Exact ? "exact" : "off";
}

std::string_view identified_by_text(IdentifiedBy i) {
  return i == IdentifiedBy::Signature ? "signature" : "vendor_presence";
}

namespace {
// Returns a signed int so that -1 can mark a character that is not a hex digit.
int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}
}  // namespace

std::expected<RgbColor, RgbError> parse_hex_color(std::string_view text) {
  auto fail = [&] {
    return std::unexpected(RgbError::invalid_color("expected 6 hex digits without '#', got " +
                                                   core::debug_quoted(text)));
  };
  // The length must be settled before the loop, which reads up to text[5]. It counts bytes, so a
  // leading '#' or a space makes the text fail.
  if (text.size() != 6) return fail();
  std::uint8_t v[3];
  for (int i = 0; i < 3; ++i) {
    const int hi = hex_value(text[2 * i]);
    const int lo = hex_value(text[2 * i + 1]);
    // Both digits are checked before they are combined, as a -1 would otherwise blend into a
    // plausible byte.
    if (hi < 0 || lo < 0) return fail();
    // For "ff8000" the three bytes are 15*16+15 = 255, 8*16+0 = 128 and 0.
    v[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return RgbColor{v[0], v[1], v[2]};
}

std::expected<std::vector<RgbColor>, RgbError> parse_hex_colors(
    std::span<const std::string> texts) {
  std::vector<RgbColor> out;
  out.reserve(texts.size());
  for (const auto& t : texts) {
    auto c = parse_hex_color(t);
    if (!c) return std::unexpected(c.error());
    out.push_back(*c);
  }
  return out;
}

std::string color_hex(RgbColor c) {
  // Zero padding keeps the text at six digits, as parse_hex_color requires: 0, 10, 255 becomes
  // "000aff".
  return fmt::format("{:02x}{:02x}{:02x}", c.r, c.g, c.b);
}

// The returned span points into the snapshot, which must outlive it. Only the tag is checked; a
// snapshot holding just the tag gives an empty span, so the caller must check the length it needs.
std::expected<std::span<const std::uint8_t>, RgbError> validate_snapshot_tag(
    const ControllerSnapshot& snapshot, std::uint8_t tag) {
  // The empty test comes first because snapshot[0] may not be read on an empty vector.
  if (snapshot.empty() || snapshot[0] != tag) {
    return std::unexpected(
        RgbError::unsupported("restore called with a snapshot from a different controller"));
  }
  return std::span<const std::uint8_t>(snapshot).subspan(1);
}

// Only builds the error; the caller has to return it. The form is worked out afresh from the
// parameters set in e.
RgbError unexpected_form(const ValidatedEffect& e) {
  return RgbError::unsupported(fmt::format("effect {} has unexpected validated parameter form {}",
                                           core::debug_quoted(e.effect),
                                           param_form_text(e.form())));
}

}  // namespace tarn::led::rgb
