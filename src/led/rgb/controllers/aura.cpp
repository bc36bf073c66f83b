// The ASUS Aura direct-register controller: colour and mode in four byte registers.
#include "led/rgb/controllers/common.hpp"
#include "led/rgb/controllers/families.hpp"

namespace tarn::led::rgb {

namespace {

// First byte of every snapshot made here; restore has it checked before any register is written,
// so a snapshot carrying another tag ends in an error.
constexpr std::uint8_t kAuraTag = 160;
constexpr std::uint8_t kRed = 0x04, kGreen = 0x05, kBlue = 0x06, kMode = 0x07;

constexpr EffectDescriptor kAuraEffects[] = {
    {"off", "Off", 0, 0},           {"direct", "Direct", 1, 1},
    {"static", "Static", 1, 1},     {"breathing", "Breathing", 1, 1},
    {"flashing", "Flashing", 1, 1}, {"spectrum-cycle", "Spectrum Cycle", 0, 0},
};

class AuraController final : public detail::BusController {
 public:
  using BusController::BusController;

  std::string_view key() const override { return "asus-aura"; }
  std::string_view name() const override { return "ENE/ITE (Aura direct)"; }
  std::uint32_t zones() const override { return 1; }
  RestoreCapability restore_capability() const override { return RestoreCapability::Exact; }
  std::span<const EffectDescriptor> effects() const override { return kAuraEffects; }

  RgbStatus set_color(std::uint32_t packed) override { return show(RgbColor::unpack(packed), 1); }

  // The bytes after the tag are red, green, blue and mode, and restore picks them by that
  // position. A failed read returns its error instead of a partial snapshot.
  std::expected<ControllerSnapshot, RgbError> snapshot() override {
    ControllerSnapshot s{kAuraTag};
    for (std::uint8_t r : {kRed, kGreen, kBlue, kMode}) {
      auto v = read_reg(r);
      if (!v) return std::unexpected(v.error());
      s.push_back(*v);
    }
    return s;
  }

  RgbStatus restore(const ControllerSnapshot& snapshot) override {
    auto rest = validate_snapshot_tag(snapshot, kAuraTag);
    if (!rest) return std::unexpected(rest.error());
    // Extra bytes are ignored, but fewer than four end the restore before the first write.
    if (rest->size() < 4) return std::unexpected(RgbError::unsupported("Aura snapshot too short"));
    const auto b = *rest;
    RGB_TRY(write_reg(kRed, b[0]));
    RGB_TRY(write_reg(kGreen, b[1]));
    RGB_TRY(write_reg(kBlue, b[2]));
    return write_reg(kMode, b[3]);
  }

  RgbStatus apply(const ValidatedEffect& e) override {
    RGB_TRY(detail::checked_row(kAuraEffects, e));
    // Off is black shown in mode 1, so the mode register gets 1 here, not 0.
    if (e.effect == "off") return set_color(0);
    // Only the mode changes; the colour registers keep what they held.
    if (e.effect == "spectrum-cycle") return write_reg(kMode, 4);
    // Direct and static both fall through to 1, the mode set_color uses. Unknown ids can't reach
    // this default because checked_row has already refused them.
    const std::uint8_t mode = e.effect == "breathing" ? 2 : e.effect == "flashing" ? 3 : 1;
    return show(color_k(e, 0), mode);
  }

 private:
  // The mode is written last, once all three colour bytes are in place; a failed write skips the
  // rest.
  RgbStatus show(RgbColor c, std::uint8_t mode) {
    RGB_TRY(write_reg(kRed, c.r));
    RGB_TRY(write_reg(kGreen, c.g));
    RGB_TRY(write_reg(kBlue, c.b));
    return write_reg(kMode, mode);
  }
};

}  // namespace

RgbControllerPtr make_aura_controller(I2cBusPtr bus, std::uint8_t address) {
  return std::make_unique<AuraController>(std::move(bus), address);
}

}  // namespace tarn::led::rgb
