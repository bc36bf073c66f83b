// The ENE controller of ASUS boards: a 16-bit register machine that names itself and
// describes its LEDs in a configuration table.
#include <array>

#include "core/util.hpp"
#include "led/rgb/controllers/common.hpp"
#include "led/rgb/controllers/families.hpp"

namespace tarn::led::rgb {

namespace {

using detail::pct;

// Leads every snapshot, so restore can refuse one that carries another tag.
constexpr std::uint8_t kEneTag = 224;
constexpr std::uint16_t kDirectMode = 0x8020;
constexpr std::uint16_t kEffectMode = 0x8021;
constexpr std::uint16_t kEffectSpeed = 0x8022;
constexpr std::uint16_t kEffectDirection = 0x8023;
constexpr std::uint16_t kApply = 0x80A0;

constexpr EffectDescriptor kEneEffects[] = {
    {"off", "Off", 0, 0, false, false, false},
    {"direct", "Direct", 1, 1, false, false, false},
    {"static", "Static", 1, 1, false, false, false},
    {"breathing", "Breathing", 1, 1, true, false, false},
    {"flashing", "Flashing", 1, 1, true, false, false},
    {"spectrum-cycle", "Spectrum Cycle", 0, 0, true, false, false},
    {"rainbow", "Rainbow", 0, 0, true, false, true},
    {"chase-fade", "Chase Fade", 1, 1, true, false, true},
    {"chase", "Chase", 1, 1, true, false, true},
    {"random-flicker", "Random Flicker", 0, 0, true, false, false},
};

struct EffectMode {
  std::string_view id;
  std::uint8_t mode;
};
// Direct has no entry, because apply hands it to set_color before this table is searched.
constexpr EffectMode kModes[] = {{"off", 0},        {"static", 1},         {"breathing", 2},
                                 {"flashing", 3},   {"spectrum-cycle", 4}, {"rainbow", 5},
                                 {"chase-fade", 7}, {"chase", 9},          {"random-flicker", 13}};

// Controllers with these names use the colour bases 0x8100 and 0x8160 and keep their LED count in
// configuration byte 3.
constexpr std::string_view kHighBaseByte3[] = {
    "AUMA0-E6K5-0107", "AUMA0-E6K5-1110", "AUMA0-E6K5-1111", "AUMA0-E6K5-1107",
    "AUMA0-E6K5-0008", "AUMA0-E6K5-1113", "AUMA0-E6K5-1114"};
// Same high bases, but the LED count stays in byte 2.
constexpr std::string_view kHighBaseByte2[] = {
    "AUDA0-E6K5-0101", "AUMA0-E6K5-0106", "AUMA0-E6K5-0105", "AUMA0-E6K5-0104", "ROG STRIX ARION"};

// Only an exact match counts; a name with trailing padding would not be found.
template <std::size_t N>
bool listed(const std::string_view (&names)[N], std::string_view name) {
  for (auto n : names) {
    if (n == name) return true;
  }
  return false;
}

class EneController final : public detail::BusController {
 public:
  // Name and configuration are only read during construction and not kept, so the caller's buffers
  // may go away afterwards.
  EneController(I2cBusPtr bus, std::uint8_t address, std::string_view name,
                std::span<const std::uint8_t> config)
      : BusController(std::move(bus), address) {
    // A name that is not valid UTF-8 is replaced by an empty one, which matches neither list and
    // so keeps the default bases and count byte 2.
    std::string_view n = core::is_valid_utf8(name) ? name : std::string_view{};
    std::size_t count_byte = 2;
    if (listed(kHighBaseByte3, n) || listed(kHighBaseByte2, n)) {
      direct_base_ = 0x8100;
      effect_base_ = 0x8160;
      if (listed(kHighBaseByte3, n)) count_byte = 3;
    }
    // A table too short to hold the count byte is treated like a count of zero.
    const unsigned raw = count_byte < config.size() ? config[count_byte] : 0;
    // Keeps the count within 1 to 64: 0 becomes 1, 5 stays 5 and 200 becomes 64. The colour loops
    // and the snapshot size depend on it.
    leds_ = raw == 0 ? 1 : std::min(raw, 64u);
  }

  std::string_view key() const override { return "asus-ene"; }
  std::string_view name() const override { return "ENE-6K5xx"; }
  std::uint32_t zones() const override { return leds_; }
  RestoreCapability restore_capability() const override { return RestoreCapability::Exact; }
  std::span<const EffectDescriptor> effects() const override { return kEneEffects; }

  RgbStatus set_color(std::uint32_t packed) override {
    const RgbColor c = RgbColor::unpack(packed);
    // The switch to direct mode is sent once and then remembered. The flag is set only after both
    // writes succeed, so a failed switch is tried again on the next call.
    if (!direct_mode_) {
      RGB_TRY(write_byte(kDirectMode, 1));
      RGB_TRY(write_byte(kApply, 1));
      direct_mode_ = true;
    }
    for (unsigned i = 0; i < leds_; ++i) {
      // Each LED takes three registers in the order red, blue, green. With the default base, LED 2
      // starts at 0x8006.
      RGB_TRY(write_three(direct_base_ + 3 * i, {c.r, c.b, c.g}));
    }
    return {};
  }

  // After the tag come four control bytes, then the effect colours and then the direct colours,
  // three bytes per LED each. Five LEDs give 4 + 15 + 15 = 34 bytes, and restore slices them by
  // the same layout.
  std::expected<ControllerSnapshot, RgbError> snapshot() override {
    ControllerSnapshot s{kEneTag};
    for (std::uint16_t r : {kDirectMode, kEffectMode, kEffectSpeed, kEffectDirection}) {
      auto v = read16(r);
      if (!v) return std::unexpected(v.error());
      s.push_back(*v);
    }
    for (std::uint16_t base : {effect_base_, direct_base_}) {
      for (unsigned j = 0; j < 3 * leds_; ++j) {
        auto v = read16(static_cast<std::uint16_t>(base + j));
        if (!v) return std::unexpected(v.error());
        s.push_back(*v);
      }
    }
    return s;
  }

  RgbStatus restore(const ControllerSnapshot& snapshot) override {
    auto rest = validate_snapshot_tag(snapshot, kEneTag);
    if (!rest) return std::unexpected(rest.error());
    const auto b = *rest;
    if (b.size() < 4) return std::unexpected(RgbError::unsupported("ENE snapshot too short"));
    // Both subspans below rely on this length. It is checked before the first write, so an
    // incomplete snapshot changes nothing on the controller.
    if (b.size() < 4 + 6 * std::size_t{leds_}) {
      return std::unexpected(RgbError::unsupported("ENE snapshot is incomplete"));
    }
    const auto effect_colors = b.subspan(4, 3 * leds_);
    const auto direct_colors = b.subspan(4 + 3 * leds_, 3 * leds_);
    for (auto [base, colors] :
         {std::pair{effect_base_, effect_colors}, std::pair{direct_base_, direct_colors}}) {
      for (unsigned i = 0; i < leds_; ++i) {
        // The bytes go back in the register order they were read in, so the blue and green swap of
        // set_color must not be repeated here.
        RGB_TRY(write_three(base + 3 * i, {colors[3 * i], colors[3 * i + 1], colors[3 * i + 2]}));
      }
    }
    RGB_TRY(write_byte(kEffectMode, b[1]));
    RGB_TRY(write_byte(kEffectSpeed, b[2]));
    RGB_TRY(write_byte(kEffectDirection, b[3]));
    RGB_TRY(write_byte(kDirectMode, b[0]));
    RGB_TRY(write_byte(kApply, 1));
    // Matches the flag to the restored register, so the next set_color knows whether it has to
    // switch to direct mode again.
    direct_mode_ = b[0] == 1;
    return {};
  }

  RgbStatus apply(const ValidatedEffect& e) override {
    auto row = detail::checked_row(kEneEffects, e);
    if (!row) return std::unexpected(row.error());
    if (e.effect == "direct") return set_color(first_color_or_black(e));
    std::uint8_t mode = 0;
    for (const auto& m : kModes) {
      if (m.id == e.effect) mode = m.mode;
    }
    std::uint8_t speed = 0;
    // The scale runs backwards and rounds to the nearest step: speed 100 gives 0, 50 gives 250 /
    // 100 = 2, and 0 gives 4. Without a speed the register gets 0.
    if (e.speed) speed = static_cast<std::uint8_t>(((100 - pct(e.speed)) * 4 + 50) / 100);
    const std::uint8_t direction = e.direction == EffectDirection::Right ? 1 : 0;
    // Effects without colours leave the effect colour registers as they were.
    if ((*row)->colors_max > 0) {
      const RgbColor c = color_k(e, 0);
      for (unsigned i = 0; i < leds_; ++i) {
        RGB_TRY(write_three(effect_base_ + 3 * i, {c.r, c.b, c.g}));
      }
    }
    RGB_TRY(write_byte(kEffectSpeed, speed));
    RGB_TRY(write_byte(kEffectDirection, direction));
    RGB_TRY(write_byte(kEffectMode, mode));
    // Direct mode is turned off only after the effect's registers are filled, and the write to
    // kApply closes the sequence.
    RGB_TRY(write_byte(kDirectMode, 0));
    RGB_TRY(write_byte(kApply, 1));
    // Makes the next set_color switch back to direct mode before it writes colours.
    direct_mode_ = false;
    return {};
  }

 private:
  // Takes two transfers: the first selects the 16-bit register, high byte first, and the second
  // reads one byte through 0x81.
  std::expected<std::uint8_t, RgbError> read16(std::uint16_t reg) {
    RGB_TRY(send({0x00, detail::hi(reg), detail::lo(reg)}));
    return read_reg(0x81);
  }
  // Every written byte register lies in 0x8000–0x80FF.
  RgbStatus write_byte(std::uint16_t reg, std::uint8_t value) {
    // The high byte is fixed, so a register outside that range would silently land on another one.
    // For 0x8022 the bytes are 00 80 22.
    RGB_TRY(send({0x00, 0x80, detail::lo(reg)}));
    return send({0x01, value});
  }
  // Sends one LED's colour in a single transfer after selecting its first register. The highest
  // address possible is 0x8160 + 3 * 63 = 0x821D, which still fits the two address bytes.
  RgbStatus write_three(unsigned reg, std::array<std::uint8_t, 3> v) {
    RGB_TRY(send({0x00, detail::hi(reg), detail::lo(reg)}));
    return send({0x03, 0x03, v[0], v[1], v[2]});
  }

  std::uint16_t direct_base_ = 0x8000;
  std::uint16_t effect_base_ = 0x8010;
  unsigned leds_ = 1;
  // Starts false, so the first set_color always sends the switch, whatever mode the controller is
  // in.
  bool direct_mode_ = false;
};

}  // namespace

RgbControllerPtr make_ene_controller(I2cBusPtr bus, std::uint8_t address, std::string_view name,
                                     std::span<const std::uint8_t> config) {
  return std::make_unique<EneController>(std::move(bus), address, name, config);
}

}  // namespace tarn::led::rgb
