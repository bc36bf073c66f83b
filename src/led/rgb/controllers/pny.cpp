// PNY and Palit controllers: the Turing-Ada register controller, Lovelace packets and the
// ARGB Epic-X per-LED zones. None reads its state back.
#include <vector>

#include "led/rgb/controllers/common.hpp"
#include "led/rgb/controllers/families.hpp"

namespace tarn::led::rgb {

namespace {

using detail::pct;

// Scales a percent to a full byte, rounding halves up: 50 gives 12800 / 100 = 128 and 100 gives
// 25550 / 100 = 255.
std::uint8_t byte255(std::optional<std::uint8_t> v) {
  return static_cast<std::uint8_t>((pct(v) * 255 + 50) / 100);
}

// ---- PNY/Palit register controller ----

constexpr EffectDescriptor kPnyEffects[] = {
    {"off", "Off", 0, 0},
    {"static", "Static", 1, 1, false, true},
    {"color-cycle", "Color Cycle", 0, 0, true, false},
    {"strobe", "Strobe", 1, 1, true, true},
};

// Has two ways to light the card: show writes a fixed colour to registers 0x60 and 0x6C to 0x6F,
// and block loads an animated effect from 0xE0 upwards. Register 0xE0 is cleared by show and by
// off, so an earlier animation does not stay selected.
class PnyController final : public detail::BlankingController {
 public:
  PnyController(I2cBusPtr bus, std::uint8_t address)
      : BlankingController(std::move(bus), address, 158) {}
  std::string_view key() const override { return "pny"; }
  std::string_view name() const override { return "PNY/Palit Turing-Ada"; }
  std::uint32_t zones() const override { return 1; }
  std::span<const EffectDescriptor> effects() const override { return kPnyEffects; }

  // Shares show with the static effect; 0x64 is 100, the top of the percent scale used there.
  RgbStatus set_color(std::uint32_t packed) override {
    return show(RgbColor::unpack(packed), 0x64);
  }

  RgbStatus apply(const ValidatedEffect& e) override {
    RGB_TRY(detail::checked_row(kPnyEffects, e));
    if (e.effect == "off") {
      RGB_TRY(write_reg(0xE0, 0x00));
      // The counterpart of the 0x01 that show writes here; the colour registers are left alone.
      return write_reg(0x60, 0x00);
    }
    if (e.effect == "static")
      return show(color_k(e, 0), static_cast<std::uint8_t>(pct(e.brightness)));
    if (e.effect == "color-cycle") {
      // The bytes land in 0xE0 to 0xE3, with the speed in 0xE2 as a plain percent, unlike strobe.
      return block({0x01, 0x00, static_cast<std::uint8_t>(pct(e.speed)), 0x1F});
    }
    // What remains after the checks above is strobe. Its nine bytes fill 0xE0 to 0xE8: speed
    // scaled to 0..255 in 0xE2, red, green and blue in 0xE4 to 0xE6, brightness as a percent in
    // 0xE7.
    const RgbColor c = color_k(e, 0);
    return block({0x02, 0x00, byte255(e.speed), 0x00, c.r, c.g, c.b,
                  static_cast<std::uint8_t>(pct(e.brightness)), 0x05});
  }

 private:
  // Blue is written before green, but each colour has its own register: 0x6C red, 0x6D green, 0x6E
  // blue. Brightness follows last.
  RgbStatus show(RgbColor c, std::uint8_t brightness) {
    RGB_TRY(write_reg(0xE0, 0x00));
    RGB_TRY(write_reg(0x60, 0x01));
    RGB_TRY(write_reg(0x6C, c.r));
    RGB_TRY(write_reg(0x6E, c.b));
    RGB_TRY(write_reg(0x6D, c.g));
    return write_reg(0x6F, brightness);
  }
  // Byte by byte to consecutive registers from 0xE0.
  RgbStatus block(std::initializer_list<std::uint8_t> bytes) {
    std::uint8_t reg = 0xE0;
    // Stops at the first failed write, which leaves the registers after it with their old values.
    for (std::uint8_t b : bytes) RGB_TRY(write_reg(reg++, b));
    return {};
  }
};

// ---- Lovelace ----

constexpr EffectDescriptor kLovelaceEffects[] = {
    {"off", "Off", 0, 0},
    {"static", "Static", 1, 1},
    {"color-cycle", "Color Cycle", 0, 0, true, true},
    {"breathing", "Breathing", 1, 1, true, false},
    {"wave", "Wave", 0, 0, true, true},
    {"flashing", "Flashing", 1, 1, true, true},
};

// Each command is one eight-byte packet that starts with 0x02, followed by a mode: 0 for off, 2
// breathing, 3 color-cycle, 4 wave, 5 flashing, 6 a fixed colour. The fixed colour goes out once
// per zone, the animated effects once for the card.
class LovelaceController final : public detail::BlankingController {
 public:
  LovelaceController(I2cBusPtr bus, std::uint8_t address)
      : BlankingController(std::move(bus), address, 96) {}
  std::string_view key() const override { return "pny"; }
  std::string_view name() const override { return "PNY Lovelace"; }
  std::uint32_t zones() const override { return 3; }
  std::span<const EffectDescriptor> effects() const override { return kLovelaceEffects; }

  RgbStatus set_color(std::uint32_t packed) override {
    const RgbColor c = RgbColor::unpack(packed);
    // The fourth byte is the zone in this mode; in the animated ones the same place holds the
    // speed.
    for (std::uint8_t z = 0; z <= 2; ++z) RGB_TRY(send({0x02, 0x06, 0xFF, z, 0x00, c.r, c.g, c.b}));
    return {};
  }
  // Off is a mode of its own, so a single packet darkens the card without going through the zones.
  RgbStatus blank() override { return send({0x02, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00}); }

  RgbStatus apply(const ValidatedEffect& e) override {
    RGB_TRY(detail::checked_row(kLovelaceEffects, e));
    if (e.effect == "off") return blank();
    // static takes no brightness in the table, so set_color and its fixed 0xFF fit it.
    if (e.effect == "static") return set_color(first_color_or_black(e));
    // breathing takes no brightness and so runs at 0xFF, as does any effect whose brightness was
    // left out.
    const std::uint8_t beta = e.brightness ? byte255(e.brightness) : 0xFF;
    const RgbColor c = color_k(e, 0);
    if (e.effect == "breathing") return send({0x02, 0x02, beta, speed(e, 25), 0x00, c.r, c.g, c.b});
    if (e.effect == "flashing") return send({0x02, 0x05, beta, speed(e, 77), 0x00, c.r, c.g, c.b});
    if (e.effect == "color-cycle") return send({0x02, 0x03, beta, speed(e, 178), 0, 0, 0, 0});
    // The one effect left at this point is wave.
    return send({0x02, 0x04, beta, speed(e, 191), 0, 0, 0, 0});
  }

 private:
  // The byte runs against the percent: 100 gives 0, the fastest, and 0 gives k, the slowest value
  // of that effect. With k = 191, 50 percent gives (50 * 191 + 50) / 100 = 96. It relies on pct
  // staying at or below 100.
  static std::uint8_t speed(const ValidatedEffect& e, unsigned k) {
    return static_cast<std::uint8_t>(((100 - pct(e.speed)) * k + 50) / 100);
  }
};

// ---- ARGB Epic-X ----

constexpr EffectDescriptor kEpicXEffects[] = {
    {"off", "Off", 0, 0},
    {"direct", "Direct", 1, 1},
    {"spectrum-cycle", "Spectrum Cycle", 0, 0, true, true},
    {"neon", "Neon", 0, 0, true, true},
    {"infinity", "Infinity", 0, 0, true, true},
    {"streamer", "Streamer", 0, 0, true, true},
    {"rainbow-wave", "Rainbow Wave", 0, 0, true, true},
};

// A fixed colour is written LED by LED through zone_leds, while an effect takes one packet per
// zone address. The addresses are 0x04 and 0x02, plus 0x0F on boards with the fourth zone; both
// paths must cover the same set.
class EpicXController final : public detail::BlankingController {
 public:
  EpicXController(I2cBusPtr bus, std::uint8_t address, bool fourth_zone)
      : BlankingController(std::move(bus), address, 94), fourth_zone_(fourth_zone) {}
  std::string_view key() const override { return "pny"; }
  std::string_view name() const override { return "PNY ARGB Epic-X"; }
  std::uint32_t zones() const override { return fourth_zone_ ? 4 : 3; }
  std::span<const EffectDescriptor> effects() const override { return kEpicXEffects; }

  RgbStatus set_color(std::uint32_t packed) override {
    const RgbColor c = RgbColor::unpack(packed);
    RGB_TRY(zone_leds(0x04, 24, c));
    // The fourth-zone variant also has two more LEDs here. A full colour change takes 25 + 18 = 43
    // writes without that zone and 25 + 20 + 2 = 47 with it.
    RGB_TRY(zone_leds(0x02, fourth_zone_ ? 19 : 17, c));
    if (fourth_zone_) RGB_TRY(zone_leds(0x0F, 1, c));
    return {};
  }

  RgbStatus apply(const ValidatedEffect& e) override {
    RGB_TRY(detail::checked_row(kEpicXEffects, e));
    if (e.effect == "direct") return set_color(first_color_or_black(e));
    // For off these stay zero, so each zone gets its address followed by seven zero bytes.
    std::uint8_t mode = 0, brightness = 0, speed = 0;
    if (e.effect != "off") {
      // The final 10 is rainbow-wave, the one id left, since checked_row has already run and
      // direct has returned.
      mode = e.effect == "spectrum-cycle" ? 3
             : e.effect == "neon"         ? 4
             : e.effect == "infinity"     ? 7
             : e.effect == "streamer"     ? 8
                                          : 10;
      brightness = byte255(e.brightness);
      // The slowest value, reached at 0 percent; 100 percent gives 0. At 50 percent spectrum-cycle
      // gets 800 / 100 = 8 and the others 4800 / 100 = 48.
      const unsigned k = e.effect == "spectrum-cycle" ? 15 : 95;
      speed = static_cast<std::uint8_t>(((100 - pct(e.speed)) * k + 50) / 100);
    }
    std::vector<std::uint8_t> zones = {0x04, 0x02};
    if (fourth_zone_) zones.push_back(0x0F);
    for (std::uint8_t z : zones) RGB_TRY(send({z, mode, brightness, speed, 0, 0, 0, 0}));
    return {};
  }

 private:
  // Opens with a seven-byte packet without a colour, then sends one eight-byte packet per LED with
  // its index, from 0, in the fourth byte. A failure midway leaves the LEDs before it already
  // changed.
  RgbStatus zone_leds(std::uint8_t zone, std::uint8_t count, RgbColor c) {
    RGB_TRY(send({zone, 0x09, 0xFF, 0x00, 0x00, 0x00, 0x00}));
    for (std::uint8_t i = 0; i < count; ++i) {
      RGB_TRY(send({zone, 0x09, 0xFF, i, 0x00, c.r, c.g, c.b}));
    }
    return {};
  }
  // Fixed at construction; decides the zone count, the LED count of zone 0x02 and whether 0x0F is
  // written.
  bool fourth_zone_;
};

}  // namespace

RgbControllerPtr make_pny_controller(I2cBusPtr bus, std::uint8_t address) {
  return std::make_unique<PnyController>(std::move(bus), address);
}
RgbControllerPtr make_pny_lovelace_controller(I2cBusPtr bus, std::uint8_t address) {
  return std::make_unique<LovelaceController>(std::move(bus), address);
}
// The caller has to know whether the board has the fourth zone; nothing here detects it.
RgbControllerPtr make_pny_epic_x_controller(I2cBusPtr bus, std::uint8_t address, bool fourth_zone) {
  return std::make_unique<EpicXController>(std::move(bus), address, fourth_zone);
}

}  // namespace tarn::led::rgb
