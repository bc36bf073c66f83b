// The Colorful iGame controller: one checksummed colour packet.
#include <vector>

#include "led/rgb/controllers/common.hpp"
#include "led/rgb/controllers/families.hpp"

namespace tarn::led::rgb {

namespace {

constexpr EffectDescriptor kColorfulEffects[] = {{"direct", "Direct", 1, 1}};

// The 16-bit wrapping sum of every byte so far, low byte first.
void append_checksum(std::vector<std::uint8_t>& p) {
  // For a black short packet the bytes AA EF 12 03 01 FF 00 00 00 add up to 0x2AE, so 0xAE and
  // then 0x02 are appended.
  std::uint16_t sum = 0;
  for (std::uint8_t b : p) sum = static_cast<std::uint16_t>(sum + b);
  p.push_back(detail::lo(sum));
  p.push_back(detail::hi(sum));
}

class ColorfulController final : public detail::BlankingController {
 public:
  // The flag picks the packet layout for the controller's lifetime; 97 is the snapshot tag the
  // base class checks on restore.
  ColorfulController(I2cBusPtr bus, std::uint8_t address, bool long_packet)
      : BlankingController(std::move(bus), address, 97), long_packet_(long_packet) {}
  std::string_view key() const override { return "colorful"; }
  std::string_view name() const override { return "Colorful iGame"; }
  std::uint32_t zones() const override { return 1; }
  std::span<const EffectDescriptor> effects() const override { return kColorfulEffects; }

  RgbStatus set_color(std::uint32_t packed) override {
    const RgbColor c = RgbColor::unpack(packed);
    std::vector<std::uint8_t> p;
    if (long_packet_) {
      p = {0xAA, 0xEF, 0x01, 0x04, 0x88, 0x26};
      // Six header bytes and 38 copies of the colour make 120 bytes, or 122 with the checksum.
      for (int i = 0; i < 38; ++i) p.insert(p.end(), {c.r, c.g, c.b});
    } else {
      p = {0xAA, 0xEF, 0x12, 0x03, 0x01, 0xFF, c.r, c.g, c.b};
    }
    // Has to come after the last payload byte, since the sum covers everything already in the
    // packet.
    append_checksum(p);
    return send(p);
  }

  RgbStatus apply(const ValidatedEffect& e) override {
    // This check replaces checked_row, so an unknown id also gets the unexpected-form error.
    if (e.effect != "direct" || e.form() != ParamForm::None) {
      return std::unexpected(unexpected_form(e));
    }
    return set_color(first_color_or_black(e));
  }

 private:
  bool long_packet_;
};

}  // namespace

RgbControllerPtr make_colorful_controller(I2cBusPtr bus, std::uint8_t address, bool long_packet) {
  return std::make_unique<ColorfulController>(std::move(bus), address, long_packet);
}

}  // namespace tarn::led::rgb
