// EVGA controllers: Pascal and Turing registers, Ampere packets and the GP102 at 0x4A.
#include <algorithm>
#include <array>
#include <cstddef>
#include <vector>

#include "led/rgb/controllers/common.hpp"
#include "led/rgb/controllers/families.hpp"

namespace tarn::led::rgb {

namespace {

using detail::hi;
using detail::lo;
using detail::pct;

// ---- Pascal ----

constexpr EffectDescriptor kPascalEffects[] = {
    {"off", "Off", 0, 0},
    {"static", "Static", 1, 1},
    {"rainbow", "Rainbow", 0, 0},
    {"breathing", "Breathing", 1, 1},
};
// Red, green, blue and mode, in the order show writes them. Snapshot and restore pair bytes with
// registers by this index, so reordering the list changes the meaning of saved snapshots.
constexpr std::uint8_t kPascalRegs[] = {0x09, 0x0A, 0x0B, 0x0C};

class PascalController final : public detail::BusController {
 public:
  using BusController::BusController;
  std::string_view key() const override { return "evga"; }
  std::string_view name() const override { return "EVGA Pascal"; }
  std::uint32_t zones() const override { return 1; }
  RestoreCapability restore_capability() const override { return RestoreCapability::Exact; }
  std::span<const EffectDescriptor> effects() const override { return kPascalEffects; }

  RgbStatus set_color(std::uint32_t packed) override { return show(RgbColor::unpack(packed), 1); }
  // Clears the mode register alone; the colour registers keep their values.
  RgbStatus blank() override { return write_reg(0x0C, 0x00); }

  std::expected<ControllerSnapshot, RgbError> snapshot() override {
    ControllerSnapshot s{225};
    for (std::uint8_t r : kPascalRegs) {
      auto v = read_reg(r);
      if (!v) return std::unexpected(v.error());
      s.push_back(*v);
    }
    return s;
  }

  RgbStatus restore(const ControllerSnapshot& snapshot) override {
    auto rest = validate_snapshot_tag(snapshot, 225);
    if (!rest) return std::unexpected(rest.error());
    // A short snapshot with the right tag darkens the controller instead of failing; bytes past
    // the fourth are ignored.
    if (rest->size() < 4) return blank();
    for (std::size_t i = 0; i < 4; ++i) RGB_TRY(write_reg(kPascalRegs[i], (*rest)[i]));
    return {};
  }

  RgbStatus apply(const ValidatedEffect& e) override {
    RGB_TRY(detail::checked_row(kPascalEffects, e));
    if (e.effect == "off") return write_reg(0x0C, 0x00);
    if (e.effect == "rainbow") return write_reg(0x0C, 0x02);
    // Static is the only effect left besides breathing, so it takes mode 1, the same as set_color.
    return show(color_k(e, 0), e.effect == "breathing" ? 5 : 1);
  }

 private:
  // Colour goes first and mode last, so the mode is written only if all three colour writes
  // succeeded.
  RgbStatus show(RgbColor c, std::uint8_t mode) {
    RGB_TRY(write_reg(0x09, c.r));
    RGB_TRY(write_reg(0x0A, c.g));
    RGB_TRY(write_reg(0x0B, c.b));
    return write_reg(0x0C, mode);
  }
};

// ---- Turing ----

constexpr EffectDescriptor kTuringEffects[] = {
    {"off", "Off", 0, 0},
    {"static", "Static", 1, 1, false, true},
    {"spectrum-cycle", "Spectrum Cycle", 0, 0, false, true},
    {"breathing", "Breathing", 1, 2, true, true},
    {"flashing", "Flashing", 1, 2, true, true},
};
// One register at 0x19, twenty from 0x60 to 0x73, then 0x74 and 0x75: 1 + 20 + 2 = 23.
constexpr std::size_t kTuringSnapshotLen = 23;

class TuringController final : public detail::BusController {
 public:
  using BusController::BusController;
  std::string_view key() const override { return "evga"; }
  std::string_view name() const override { return "EVGA Turing"; }
  std::uint32_t zones() const override { return 1; }
  RestoreCapability restore_capability() const override { return RestoreCapability::Exact; }
  std::span<const EffectDescriptor> effects() const override { return kTuringEffects; }

  RgbStatus set_color(std::uint32_t packed) override {
    // 0x64 is 100, the top of the brightness scale apply uses.
    return mode_write(0x01, RgbColor::unpack(packed), {}, 0x64, std::nullopt, false);
  }
  // Runs the full unlock and lock sequence with mode 0, and so also overwrites the colours and
  // levels with zero.
  RgbStatus blank() override { return mode_write(0x00, {}, {}, 0, std::nullopt, false); }

  std::expected<ControllerSnapshot, RgbError> snapshot() override {
    ControllerSnapshot s{226};
    for (std::uint8_t r : snapshot_regs()) {
      auto v = read_reg(r);
      if (!v) return std::unexpected(v.error());
      s.push_back(*v);
    }
    return s;
  }

  RgbStatus restore(const ControllerSnapshot& snapshot) override {
    auto rest = validate_snapshot_tag(snapshot, 226);
    if (!rest) return std::unexpected(rest.error());
    // The length must match exactly, because the loop below reads one saved byte for each
    // register.
    if (rest->size() != kTuringSnapshotLen) return blank();
    // The saved registers are written between unlock and lock, as in mode_write. A failed write
    // returns at once, before lock is reached.
    RGB_TRY(unlock());
    const auto regs = snapshot_regs();
    for (std::size_t i = 0; i < regs.size(); ++i) RGB_TRY(write_reg(regs[i], (*rest)[i]));
    return lock();
  }

  RgbStatus apply(const ValidatedEffect& e) override {
    RGB_TRY(detail::checked_row(kTuringEffects, e));
    if (e.effect == "off") return blank();
    // The brightness percentage is written unscaled, capped at 100.
    const auto level = static_cast<std::uint8_t>(pct(e.brightness));
    if (e.effect == "static")
      return mode_write(0x01, color_k(e, 0), {}, level, std::nullopt, false);
    if (e.effect == "spectrum-cycle") return mode_write(0x0F, {}, {}, level, std::nullopt, false);
    const unsigned s = pct(e.speed);
    if (e.effect == "breathing") {
      // Faster means a smaller value: speed 0 gives 125, 50 gives 75 and 100 gives 25. The extra
      // 50 is dropped by the integer division. Since pct caps the speed at 100, the unsigned
      // subtraction can't wrap.
      return mode_write(0x22, color_k(e, 0), color_k(e, 1), level, (12550 - 100 * s) / 100, false);
    }
    // Flashing runs from 250 at speed 0 through 150 at 50 down to 50 at 100.
    return mode_write(0x33, color_k(e, 0), color_k(e, 1), level, (25050 - 200 * s) / 100, true);
  }

 private:
  // Snapshot and restore both take the order from here, so byte i of a snapshot always belongs to
  // register i of this list.
  static std::array<std::uint8_t, kTuringSnapshotLen> snapshot_regs() {
    std::array<std::uint8_t, kTuringSnapshotLen> r{};
    r[0] = 0x19;
    for (std::uint8_t i = 0; i < 20; ++i) r[1 + i] = static_cast<std::uint8_t>(0x60 + i);
    r[21] = 0x74;
    r[22] = 0x75;
    return r;
  }
  // The four values go to the same register one after another, and their order is part of the
  // sequence.
  RgbStatus unlock() {
    for (std::uint8_t v : {0xE5, 0xE9, 0xF5, 0xF9}) RGB_TRY(write_reg(0x0E, v));
    return {};
  }
  RgbStatus lock() {
    RGB_TRY(write_reg(0x08, 0x01));
    RGB_TRY(write_reg(0x0E, 0xF0));
    return write_reg(0x0E, 0xE0);
  }
  // A failure between unlock and lock leaves the controller unlocked.
  RgbStatus mode_write(std::uint8_t mode, RgbColor a, RgbColor b, std::uint8_t level,
                       std::optional<unsigned> timing, bool flashing) {
    RGB_TRY(unlock());
    RGB_TRY(write_reg(0x6C, a.r));
    RGB_TRY(write_reg(0x6D, a.g));
    RGB_TRY(write_reg(0x6E, a.b));
    RGB_TRY(write_reg(0x6F, level));
    RGB_TRY(write_reg(0x70, b.r));
    RGB_TRY(write_reg(0x71, b.g));
    RGB_TRY(write_reg(0x72, b.b));
    RGB_TRY(write_reg(0x73, level));
    // Without a timing, as for static, spectrum cycle and off, the timing registers are not
    // touched.
    if (timing) {
      // Breathing at speed 50 has timing 75, so l is 750 or 0x02EE: low byte 0xEE, high byte 0x02.
      // The largest value, 2500 for flashing, is far below the 16-bit mask.
      const unsigned l = (*timing * 10) & 0xffff;
      // Breathing writes the same value to all five register pairs; flashing writes zero to the
      // pairs at 0x64 and 0x62.
      const std::uint8_t m = flashing ? 0 : lo(l);
      const std::uint8_t n = flashing ? 0 : hi(l);
      const std::pair<std::uint8_t, std::uint8_t> seq[] = {
          {0x74, lo(l)}, {0x75, hi(l)}, {0x64, m}, {0x65, n},     {0x68, lo(l)},
          {0x69, hi(l)}, {0x62, m},     {0x63, n}, {0x66, lo(l)}, {0x67, hi(l)}};
      for (auto [r, v] : seq) RGB_TRY(write_reg(r, v));
    }
    // The mode follows the colours, levels and timing, so it is not written if any of them failed.
    RGB_TRY(write_reg(0x60, mode));
    return lock();
  }
};

// ---- Ampere ----

constexpr EffectDescriptor kAmpereEffects[] = {
    {"off", "Off", 0, 0},
    {"static", "Static", 1, 1, false, true},
    {"breathing", "Breathing", 1, 2, true, true},
    {"spectrum-cycle", "Spectrum Cycle", 0, 0, true, true},
    {"color-cycle", "Color Cycle", 2, 7, true, true},
    {"rainbow-wave", "Rainbow Wave", 0, 0, true, true},
    {"wave", "Wave", 1, 1, true, true},
    {"star", "Star", 0, 0, true, true},
    {"color-stack", "Color Stack", 2, 7, true, true, true},
};
struct AmpereMode {
  std::string_view id;
  std::uint8_t m;
};
// These numbers also select the layout in effect_packet and set its first byte, so a new entry
// needs a matching case there.
constexpr AmpereMode kAmpereModes[] = {
    {"off", 0},          {"static", 1}, {"breathing", 2}, {"spectrum-cycle", 3}, {"color-cycle", 4},
    {"rainbow-wave", 5}, {"wave", 6},   {"star", 7},      {"color-stack", 8}};

class AmpereController final : public detail::BlankingController {
 public:
  AmpereController(I2cBusPtr bus, std::uint8_t address)
      : BlankingController(std::move(bus), address, 227) {}
  std::string_view key() const override { return "evga"; }
  std::string_view name() const override { return "EVGA Ampere"; }
  std::uint32_t zones() const override { return 1; }
  std::span<const EffectDescriptor> effects() const override { return kAmpereEffects; }

  // Three packets in a fixed order: unlock, the static colour, and the commit naming mode 1.
  RgbStatus set_color(std::uint32_t packed) override {
    const RgbColor c = RgbColor::unpack(packed);
    RGB_TRY(unlock());
    RGB_TRY(send({0xC1, 0x04, 0xFF, c.r, c.g, c.b}));
    return commit(1);
  }

  RgbStatus apply(const ValidatedEffect& e) override {
    RGB_TRY(detail::checked_row(kAmpereEffects, e));
    std::uint8_t m = 0;
    for (const auto& mode : kAmpereModes) {
      if (mode.id == e.effect) m = mode.m;
    }
    RGB_TRY(unlock());
    // Off has no packet of its own; unlock followed by a commit of mode 0 is all that is sent.
    if (m != 0) {
      // Cycle and stack announce their colour count in a separate packet ahead of the colours.
      const auto n = static_cast<std::uint8_t>(e.colors.size());
      if (e.effect == "color-cycle") RGB_TRY(send({0xE5, 0x04, n, 0xFF, 0xFF, 0xFF}));
      if (e.effect == "color-stack") {
        RGB_TRY(send({0xE6, 0x04, n, 0xFF, 0xFF, 0xFF}));
        // Only Left gives 1; every other direction gives 0.
        const std::uint8_t d = e.direction == EffectDirection::Left ? 1 : 0;
        RGB_TRY(send({0xEB, 0x04, d, 0xFF, 0xFF, 0xFF}));
      }
      RGB_TRY(send(effect_packet(e, m)));
    }
    return commit(m);
  }

 private:
  static std::vector<std::uint8_t> effect_packet(const ValidatedEffect& e, std::uint8_t m) {
    // Scales percent to a byte with rounding: 50 gives 12800 / 100 = 128, and 100 gives 255.
    const auto beta = static_cast<std::uint8_t>((pct(e.brightness) * 255 + 50) / 100);
    const unsigned s = pct(e.speed);
    // All three times shrink as speed rises. From speed 0 to 100, t goes from 20000 to 1000, star
    // from 10000 to 500 and w from 355 to 10, so each fits in two bytes. At speed 50 they are
    // 10500, 5250 and 183.
    const unsigned t = (2000050 - 19000 * s) / 100;
    const unsigned star = (1000050 - 9500 * s) / 100;
    const unsigned w = (35550 - 345 * s) / 100;
    // The first byte depends on the mode: 1 gives 0xC1, the byte set_color also sends, 2 gives
    // 0xC5 and 8 gives 0xDD. Adding 256 keeps the value positive before the remainder is taken.
    std::vector<std::uint8_t> p{static_cast<std::uint8_t>((4 * m + 256 - 67) % 256)};
    auto add = [&](std::initializer_list<std::uint8_t> b) { p.insert(p.end(), b); };
    const RgbColor c0 = color_k(e, 0);
    const RgbColor c1 = color_k(e, 1);
    // In each layout the first added byte counts the bytes after it, such as 0x04 for brightness
    // and one colour. Change the two together.
    switch (m) {
      case 1:
        add({0x04, beta, c0.r, c0.g, c0.b});
        break;
      case 2:
        add({0x09, beta, c0.r, c0.g, c0.b, c1.r, c1.g, c1.b, lo(t), hi(t)});
        break;
      case 3:
      case 5:
        add({0x03, beta, lo(t), hi(t)});
        break;
      case 6:
        add({0x06, beta, c0.r, c0.g, c0.b, lo(w), hi(w)});
        break;
      case 7:
        add({0x03, beta, lo(star), hi(star)});
        break;
      case 4:
      case 8: {
        // One count byte, seven slots of four bytes and a two-byte time make 31; the count 0x1E is
        // the 30 bytes that follow it. Slots without a colour stay 0xFF.
        std::array<std::uint8_t, 31> payload;
        payload.fill(0xFF);
        payload[0] = 0x1E;
        // The limit of seven keeps the last slot at bytes 25 to 28, just before the time at 29 and
        // 30.
        for (std::size_t k = 0; k < e.colors.size() && k < 7; ++k) {
          payload[1 + 4 * k] = beta;
          payload[2 + 4 * k] = e.colors[k].r;
          payload[3 + 4 * k] = e.colors[k].g;
          payload[4 + 4 * k] = e.colors[k].b;
        }
        payload[29] = lo(t);
        payload[30] = hi(t);
        // Appended by size and copy: g++ 12 at -O2 took the range insert for an
        // out-of-bounds move and warned.
        const std::size_t at = p.size();
        p.resize(at + payload.size());
        std::copy(payload.begin(), payload.end(), p.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      }
    }
    return p;
  }
  RgbStatus unlock() { return send({0xB2, 0x04, 0xC6, 0xEB, 0xEA, 0x15}); }
  // Ends each sequence that unlock began and names the mode just sent.
  RgbStatus commit(std::uint8_t m) {
    return send({0xC0, 0x09, m, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01});
  }
};

// ---- GP102 ----

constexpr EffectDescriptor kGp102Effects[] = {{"off", "Off", 0, 0}, {"direct", "Direct", 1, 1}};

class Gp102Controller final : public detail::BlankingController {
 public:
  // The address is fixed, so callers pass only the bus; 228 is the snapshot tag.
  explicit Gp102Controller(I2cBusPtr bus) : BlankingController(std::move(bus), 0x4A, 228) {}
  std::string_view key() const override { return "evga"; }
  std::string_view name() const override { return "EVGA GP102"; }
  std::uint32_t zones() const override { return 1; }
  std::span<const EffectDescriptor> effects() const override { return kGp102Effects; }

  RgbStatus set_color(std::uint32_t packed) override {
    const RgbColor c = RgbColor::unpack(packed);
    // The order matters: two writes to 0x0E come before the colour and one after it. The first
    // failed write ends the sequence, so the closing 0xE0 is then not sent.
    const std::pair<std::uint8_t, std::uint8_t> seq[] = {{0x0C, 0x01}, {0x0E, 0xE5}, {0x0E, 0xE9},
                                                         {0x09, c.r},  {0x0A, c.g},  {0x0B, c.b},
                                                         {0x0E, 0xE0}};
    for (auto [r, v] : seq) RGB_TRY(write_reg(r, v));
    return {};
  }

  RgbStatus apply(const ValidatedEffect& e) override {
    RGB_TRY(detail::checked_row(kGp102Effects, e));
    // Off is black sent through the same sequence, since the table has no other effect but direct.
    return set_color(e.effect == "off" ? 0 : first_color_or_black(e));
  }
};

}  // namespace

RgbControllerPtr make_evga_pascal_controller(I2cBusPtr bus, std::uint8_t address) {
  return std::make_unique<PascalController>(std::move(bus), address);
}
RgbControllerPtr make_evga_turing_controller(I2cBusPtr bus, std::uint8_t address) {
  return std::make_unique<TuringController>(std::move(bus), address);
}
RgbControllerPtr make_evga_ampere_controller(I2cBusPtr bus, std::uint8_t address) {
  return std::make_unique<AmpereController>(std::move(bus), address);
}
RgbControllerPtr make_evga_gp102_controller(I2cBusPtr bus) {
  return std::make_unique<Gp102Controller>(std::move(bus));
}

}  // namespace tarn::led::rgb
