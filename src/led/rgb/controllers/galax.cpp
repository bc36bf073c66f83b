// Galax/KFA2 controllers: two-byte register writes, read back for an exact restore.
#include "led/rgb/controllers/common.hpp"
#include "led/rgb/controllers/families.hpp"

namespace tarn::led::rgb {

namespace {

using detail::pct;

// Both generations save a fixed register list and write it back the same way.
class GalaxController : public detail::BusController {
 public:
  // The register list is not copied, so it must outlive the controller; both generations pass a
  // constant array that lives as long as the program.
  GalaxController(I2cBusPtr bus, std::uint8_t address, std::uint8_t tag,
                  std::span<const std::uint8_t> regs)
      : BusController(std::move(bus), address), tag_(tag), regs_(regs) {}
  std::string_view key() const override { return "galax"; }
  std::uint32_t zones() const override { return 1; }
  RestoreCapability restore_capability() const override { return RestoreCapability::Exact; }

  // Saves one byte for each register in list order after the tag, and restore_regs relies on the
  // same order.
  std::expected<ControllerSnapshot, RgbError> snapshot() override {
    ControllerSnapshot s{tag_};
    for (std::uint8_t r : regs_) {
      auto v = read_reg(r);
      if (!v) return std::unexpected(v.error());
      s.push_back(*v);
    }
    return s;
  }

 protected:
  // A snapshot of the wrong length darkens instead.
  RgbStatus restore_regs(const ControllerSnapshot& snapshot, bool exact_length) {
    auto rest = validate_snapshot_tag(snapshot, tag_);
    if (!rest) return std::unexpected(rest.error());
    // With exact_length any difference in size darkens; without it only a shorter snapshot does,
    // and extra bytes are ignored. Either way the loop below never reads past the saved bytes.
    if (exact_length ? rest->size() != regs_.size() : rest->size() < regs_.size()) return blank();
    // Both lists begin with the three colour registers, so the colour is back before the effect
    // registers follow.
    for (std::size_t i = 0; i < regs_.size(); ++i) RGB_TRY(write_reg(regs_[i], (*rest)[i]));
    return {};
  }
  RgbStatus write_color(RgbColor c) {
    RGB_TRY(write_reg(0x02, c.r));
    RGB_TRY(write_reg(0x03, c.g));
    return write_reg(0x04, c.b);
  }

 private:
  std::uint8_t tag_;
  std::span<const std::uint8_t> regs_;
};

constexpr EffectDescriptor kGalaxV1Effects[] = {
    {"static", "Static", 1, 1},
    {"breathing", "Breathing", 1, 1},
    {"rainbow", "Rainbow", 0, 0},
    {"cycle-breathing", "Cycle Breathing", 0, 0},
};
// Holds every register this generation writes. A new write elsewhere in the class needs its
// register here too, or restore would leave it changed.
constexpr std::uint8_t kV1Regs[] = {0x02, 0x03, 0x04, 0x05, 0x06};

class GalaxV1Controller final : public GalaxController {
 public:
  GalaxV1Controller(I2cBusPtr bus, std::uint8_t address)
      : GalaxController(std::move(bus), address, 35, kV1Regs) {}
  std::string_view name() const override { return "Galax/KFA2 v1"; }
  std::span<const EffectDescriptor> effects() const override { return kGalaxV1Effects; }

  RgbStatus set_color(std::uint32_t packed) override {
    RGB_TRY(write_color(RgbColor::unpack(packed)));
    // The same pair, 0x00 and 0x01, that apply writes for static.
    RGB_TRY(write_reg(0x05, 0x00));
    return write_reg(0x06, 0x01);
  }
  // Six saved bytes restore the first five registers, while four darken.
  RgbStatus restore(const ControllerSnapshot& s) override { return restore_regs(s, false); }

  RgbStatus apply(const ValidatedEffect& e) override {
    RGB_TRY(detail::checked_row(kGalaxV1Effects, e));
    // Effects without a colour skip this and leave the colour registers alone.
    if (e.colors.size() == 1) RGB_TRY(write_color(e.colors[0]));
    // These defaults are static; the lines below replace both values for the other effects. The
    // comma joins two assignments into one statement, so both depend on the condition.
    std::uint8_t sel = 0x00, mode = 0x01;
    if (e.effect == "breathing") sel = 0x04, mode = 0x00;
    if (e.effect == "rainbow") sel = 0x84, mode = 0x02;
    if (e.effect == "cycle-breathing") sel = 0x84, mode = 0x40;
    RGB_TRY(write_reg(0x05, sel));
    return write_reg(0x06, mode);
  }
};

constexpr EffectDescriptor kV2Effects[] = {
    {"off", "Off", 0, 0},
    {"static", "Static", 1, 1, true, true},
    {"breathing", "Breathing", 1, 1, true, true},
    {"rainbow", "Rainbow", 0, 0, true, true},
    {"external-sync", "External Sync", 0, 0},
};
// Covers every register set_color and apply write in this generation. Changing its length makes
// older snapshots darken, because restore demands an exact match.
constexpr std::uint8_t kV2Regs[] = {0x02, 0x03, 0x04, 0x21, 0x22, 0x27, 0x2D, 0x30};

class GalaxV2Controller final : public GalaxController {
 public:
  GalaxV2Controller(I2cBusPtr bus, std::uint8_t address)
      : GalaxController(std::move(bus), address, 81, kV2Regs) {}
  std::string_view name() const override { return "Galax/KFA2 v2"; }
  std::span<const EffectDescriptor> effects() const override { return kV2Effects; }

  RgbStatus set_color(std::uint32_t packed) override {
    RGB_TRY(write_color(RgbColor::unpack(packed)));
    RGB_TRY(write_reg(0x27, 0x00));
    RGB_TRY(write_reg(0x30, 0x01));
    return write_reg(0x2D, 0x64);
  }
  RgbStatus restore(const ControllerSnapshot& s) override { return restore_regs(s, true); }

  RgbStatus apply(const ValidatedEffect& e) override {
    RGB_TRY(detail::checked_row(kV2Effects, e));
    // Static keeps these defaults, and external sync changes only the sync value, leaving mode
    // 0x01.
    std::uint8_t mode = 0x01, sync = 0;
    if (e.effect == "off") mode = 0x19;
    if (e.effect == "breathing") mode = 0x02;
    if (e.effect == "rainbow") mode = 0x16;
    if (e.effect == "external-sync") sync = 1;
    if (e.colors.size() == 1) RGB_TRY(write_color(e.colors[0]));
    // Off and external sync carry neither value, so the speed and brightness registers stay as
    // they were.
    if (e.speed && e.brightness) {
      // Maps percent to 0 to 9 with rounding: 50 gives 500 / 100 = 5, and 100 gives 9. Both speed
      // registers get the same value.
      const auto speed = static_cast<std::uint8_t>((pct(e.speed) * 9 + 50) / 100);
      RGB_TRY(write_reg(0x21, speed));
      RGB_TRY(write_reg(0x22, speed));
      // Maps brightness to three steps that start at 1: 0 gives 1, 50 gives 250 / 100 = 2, and 100
      // gives 3.
      RGB_TRY(write_reg(0x2D, static_cast<std::uint8_t>((pct(e.brightness) * 2 + 150) / 100)));
    }
    // Written for every effect, so leaving external sync also clears it.
    RGB_TRY(write_reg(0x27, sync));
    return write_reg(0x30, mode);
  }
};

}  // namespace

RgbControllerPtr make_galax_v1_controller(I2cBusPtr bus, std::uint8_t address) {
  return std::make_unique<GalaxV1Controller>(std::move(bus), address);
}
RgbControllerPtr make_galax_v2_controller(I2cBusPtr bus, std::uint8_t address) {
  return std::make_unique<GalaxV2Controller>(std::move(bus), address);
}

}  // namespace tarn::led::rgb
