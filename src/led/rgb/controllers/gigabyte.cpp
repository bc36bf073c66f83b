// Gigabyte RGB Fusion v1, Fusion 2 and Fusion 2 Blackwell. None can read its state back,
// so their restore only darkens.
#include <array>

#include "led/rgb/controllers/common.hpp"
#include "led/rgb/controllers/families.hpp"

namespace tarn::led::rgb {

namespace {

using detail::pct;

// Ties an effect id to the mode byte that goes on the wire; each of the three generations below
// has its own table of these.
struct Mode {
  std::string_view id;
  std::uint8_t mode;
};

// Linear search by id. An id without an entry gives 0, which the Blackwell table also uses as a
// real mode, so a caller can't tell the two apart. Each apply therefore runs checked_row first,
// and every id in an effects table needs an entry in the mode table beside it.
std::uint8_t mode_of(std::span<const Mode> modes, std::string_view id) {
  for (const auto& m : modes) {
    if (m.id == id) return m.mode;
  }
  return 0;
}

// Scales a percent to 0..99, rounding halves up: 50 gives (4950 + 50) / 100 = 50 and 100 gives
// 9950 / 100 = 99. Used by v1 and Fusion 2; Blackwell has its own scale.
std::uint8_t fusion_brightness(const ValidatedEffect& e) {
  return static_cast<std::uint8_t>((pct(e.brightness) * 99 + 50) / 100);
}

// The two numbers are the fewest and the most colours an effect takes; the flags say whether it
// takes a speed and a brightness.
constexpr EffectDescriptor kGigabyteV1Effects[] = {
    {"static", "Static", 1, 1, false, true},
    {"breathing", "Breathing", 1, 1, true, true},
    {"flashing", "Flashing", 1, 1, true, true},
    {"double-flashing", "Double Flashing", 1, 1, true, true},
    {"color-cycle", "Color Cycle", 0, 0, true, true},
    {"spectrum-cycle", "Spectrum Cycle", 0, 0, true, true},
};
// Looked up by id, so the order need not match the effects table above.
constexpr Mode kV1Modes[] = {{"static", 1},   {"breathing", 2},       {"color-cycle", 16},
                             {"flashing", 4}, {"double-flashing", 8}, {"spectrum-cycle", 17}};

// Sends a colour sequence headed 0x40, then a mode sequence headed 0x88 with mode, speed and
// brightness. Nothing is addressed by zone, so one colour covers the whole card.
class FusionV1Controller final : public detail::BlankingController {
 public:
  FusionV1Controller(I2cBusPtr bus, std::uint8_t address)
      : BlankingController(std::move(bus), address, 113) {}
  std::string_view key() const override { return "gigabyte-fusion"; }
  std::string_view name() const override { return "Gigabyte Fusion v1"; }
  std::uint32_t zones() const override { return 1; }
  std::span<const EffectDescriptor> effects() const override { return kGigabyteV1Effects; }

  RgbStatus set_color(std::uint32_t packed) override {
    const RgbColor c = RgbColor::unpack(packed);
    RGB_TRY(sequence({0x40, c.r, c.g, c.b}));
    // The same layout as the last line of apply, with fixed values: mode 1 is static, 5 is what a
    // speed of 50 percent scales to, and 0x63 is 99, the top of fusion_brightness.
    return sequence({0x88, 0x01, 0x05, 0x63});
  }

  // The row check comes before the first write, so a rejected effect leaves the card as it was.
  RgbStatus apply(const ValidatedEffect& e) override {
    RGB_TRY(detail::checked_row(kGigabyteV1Effects, e));
    // The two cycle effects take no colour and go straight to the mode sequence.
    if (e.colors.size() == 1) {
      const RgbColor c = e.colors[0];
      RGB_TRY(sequence({0x40, c.r, c.g, c.b}));
    }
    // Speed runs from 0 to 9 and a missing one counts as 50 percent: (50 * 9 + 50) / 100 = 5,
    // while 100 gives 950 / 100 = 9.
    const auto speed = static_cast<std::uint8_t>((pct(e.speed, 50) * 9 + 50) / 100);
    return sequence({0x88, mode_of(kV1Modes, e.effect), speed, fusion_brightness(e)});
  }

 private:
  // One one-byte write per byte; the controller at 0x62 wants four zero bytes after it.
  RgbStatus sequence(std::initializer_list<std::uint8_t> bytes) {
    for (std::uint8_t b : bytes) RGB_TRY(send({b}));
    // Both sequences are four bytes long, so at this address each becomes eight single writes. An
    // error returns at once and can leave a sequence half sent.
    if (address_ == 0x62) {
      for (int i = 0; i < 4; ++i) RGB_TRY(send({0x00}));
    }
    return {};
  }
};

constexpr EffectDescriptor kFusion2Effects[] = {
    {"static", "Static", 1, 1, false, true},
    {"breathing", "Breathing", 1, 1, true, true},
    {"color-cycle", "Color Cycle", 0, 0, true, true},
    {"flashing", "Flashing", 1, 1, true, true},
    {"double-flashing", "Double Flashing", 1, 1, true, true},
    {"gradient", "Gradient", 1, 1, true, true},
    {"wave", "Wave", 1, 1, true, true},
    {"color-shift", "Color Shift", 2, 8, true, true},
    {"tricolor", "Tricolor", 3, 3, true, true},
};
// The numbering differs from v1: color-cycle is 3 here and 16 there, so the tables can't be
// shared.
constexpr Mode kFusion2Modes[] = {{"static", 1},   {"breathing", 2},       {"color-cycle", 3},
                                  {"flashing", 4}, {"gradient", 5},        {"color-shift", 6},
                                  {"wave", 7},     {"double-flashing", 8}, {"tricolor", 11}};

// Works zone by zone, zones 1 to 5: an 0x88 packet sets mode, speed, brightness and colour count,
// then one or more packets carry the colours. color-cycle needs just the first of these.
class Fusion2Controller final : public detail::BlankingController {
 public:
  Fusion2Controller(I2cBusPtr bus, std::uint8_t address)
      : BlankingController(std::move(bus), address, 114) {}
  std::string_view key() const override { return "gigabyte-fusion"; }
  std::string_view name() const override { return "Gigabyte Fusion 2"; }
  std::uint32_t zones() const override { return 5; }
  std::span<const EffectDescriptor> effects() const override { return kFusion2Effects; }

  RgbStatus set_color(std::uint32_t packed) override {
    const RgbColor c = RgbColor::unpack(packed);
    for (std::uint8_t z = 1; z <= 5; ++z) {
      // The layout apply uses, with static as the mode, 99 as the brightness and a colour count of
      // 0.
      RGB_TRY(send({0x88, 0x01, 0x02, 0x63, 0x00, z, 0x00, 0x00}));
      RGB_TRY(zone_color(z, 0x01, c));
    }
    return {};
  }

  RgbStatus apply(const ValidatedEffect& e) override {
    RGB_TRY(detail::checked_row(kFusion2Effects, e));
    const std::uint8_t mode = mode_of(kFusion2Modes, e.effect);
    // Speed runs from 0 to 5: the default 50 percent gives 300 / 100 = 3 and 100 gives 550 / 100 =
    // 5.
    const auto speed = static_cast<std::uint8_t>((pct(e.speed, 50) * 5 + 50) / 100);
    const bool multi = e.effect == "color-shift" || e.effect == "tricolor";
    // The count stays 0 for the effects with a single plain colour. gradient sends 8 although it
    // takes one colour; color-shift and tricolor send the number of colours given.
    std::uint8_t count = 0;
    if (e.effect == "gradient") count = 8;
    if (multi) count = static_cast<std::uint8_t>(e.colors.size());
    for (std::uint8_t z = 1; z <= 5; ++z) {
      RGB_TRY(send({0x88, mode, speed, fusion_brightness(e), count, z, 0x00, 0x00}));
      if (e.effect == "color-cycle") continue;
      if (multi) {
        // Four packets with two colours each fill eight colour places. The first byte steps by
        // four per zone: zone 1 uses 0xB0 to 0xB3, and zone 3 with j = 1 gives 0xB0 + 8 + 1 =
        // 0xB9. color_k is asked for indexes 0 to 7 even when tricolor supplies three colours.
        for (unsigned j = 0; j < 4; ++j) {
          const RgbColor a = color_k(e, 2 * j);
          const RgbColor b = color_k(e, 2 * j + 1);
          RGB_TRY(send({static_cast<std::uint8_t>(0xB0 + 4 * (z - 1) + j), mode, a.r, a.g, a.b, b.r,
                        b.g, b.b}));
        }
        continue;
      }
      RGB_TRY(zone_color(z, mode, color_k(e, 0)));
    }
    return {};
  }

 private:
  // The packet shape depends on the zone. Zones 1 and 2 get identical bytes, with the colour given
  // twice and no zone number; zone 3 has its own head and one colour; zones 4 and 5 share the 0x40
  // head, which carries the zone number but no mode.
  RgbStatus zone_color(std::uint8_t z, std::uint8_t mode, RgbColor c) {
    if (z <= 2) return send({0xB0, mode, c.r, c.g, c.b, c.r, c.g, c.b});
    if (z == 3) return send({0xB1, mode, c.r, c.g, c.b, 0x00, 0x00, 0x00});
    return send({0x40, c.r, c.g, c.b, z, 0x00, 0x00, 0x00});
  }
};

constexpr EffectDescriptor kBlackwellEffects[] = {
    {"off", "Off", 0, 0},
    {"direct", "Direct", 1, 1, false, true},
    {"static", "Static", 1, 1, false, true},
    {"breathing", "Breathing", 1, 1, true, true},
    {"flashing", "Flashing", 1, 1, true, true},
    {"double-flashing", "Double Flashing", 1, 1, true, true},
    {"color-cycle", "Color Cycle", 0, 0, true, true},
};
// off and direct share mode 0; apply tells them apart by the first byte of the packet.
constexpr Mode kBlackwellModes[] = {{"off", 0},        {"direct", 0},   {"static", 1},
                                    {"breathing", 2},  {"flashing", 3}, {"double-flashing", 4},
                                    {"color-cycle", 5}};

// Sends one 64-byte packet per zone holding mode, speed, brightness and colour together, so there
// is no separate colour step as in the two older generations. Zones count from 0 to 5 here, not
// from 1.
class BlackwellController final : public detail::BlankingController {
 public:
  BlackwellController(I2cBusPtr bus, std::uint8_t address)
      : BlankingController(std::move(bus), address, 117) {}
  std::string_view key() const override { return "gigabyte-fusion"; }
  std::string_view name() const override { return "Gigabyte Fusion 2 Blackwell"; }
  std::uint32_t zones() const override { return 6; }
  std::span<const EffectDescriptor> effects() const override { return kBlackwellEffects; }

  RgbStatus set_color(std::uint32_t packed) override {
    const RgbColor c = RgbColor::unpack(packed);
    for (std::uint8_t z = 0; z <= 5; ++z) {
      // The direct form of the packet apply builds: head 0x16, mode 0, and 0x0A as the highest
      // brightness.
      RGB_TRY(packet({0x16, 0x01, 0x00, 0x03, 0x0A, c.r, c.g, c.b, 0x00, z, 0x00}));
    }
    return {};
  }

  RgbStatus apply(const ValidatedEffect& e) override {
    RGB_TRY(detail::checked_row(kBlackwellEffects, e));
    const std::uint8_t k = e.effect == "direct" ? 0x16 : 0x12;
    const std::uint8_t s = mode_of(kBlackwellModes, e.effect);
    // Speed runs from 1 to 6, never 0: 0 percent gives 150 / 100 = 1, the default 50 gives 400 /
    // 100 = 4 and 100 gives 650 / 100 = 6.
    const auto speed = static_cast<std::uint8_t>((pct(e.speed, 50) * 5 + 150) / 100);
    // off has no brightness of its own, so a fixed 100 percent fills the field.
    const unsigned b = e.effect == "off" ? 100 : pct(e.brightness);
    // Brightness runs from 1 to 10: 0 percent gives 1, 50 gives 600 / 100 = 6 and 100 gives 1050 /
    // 100 = 10.
    const auto brightness = static_cast<std::uint8_t>((b * 9 + 150) / 100);
    const RgbColor c = color_k(e, 0);
    for (std::uint8_t z = 0; z <= 5; ++z) {
      RGB_TRY(packet({k, 0x01, s, speed, brightness, c.r, c.g, c.b, 0x00, z}));
    }
    return {};
  }

 private:
  // 64 bytes: the head, then zeros.
  RgbStatus packet(std::initializer_list<std::uint8_t> head) {
    std::array<std::uint8_t, 64> p{};
    // std::copy does no bounds check, so a head must not exceed 64 bytes; the two callers pass 10
    // and 11.
    std::copy(head.begin(), head.end(), p.begin());
    return send(p);
  }
};

}  // namespace

// The controller classes are local to this file, so these three functions are the way to create
// them; each hands its bus on to the new controller.
RgbControllerPtr make_gigabyte_fusion_controller(I2cBusPtr bus, std::uint8_t address) {
  return std::make_unique<FusionV1Controller>(std::move(bus), address);
}
RgbControllerPtr make_gigabyte_fusion2_controller(I2cBusPtr bus, std::uint8_t address) {
  return std::make_unique<Fusion2Controller>(std::move(bus), address);
}
RgbControllerPtr make_gigabyte_blackwell_controller(I2cBusPtr bus, std::uint8_t address) {
  return std::make_unique<BlackwellController>(std::move(bus), address);
}

}  // namespace tarn::led::rgb
