// The MSI controller in its two generations. The second generation needs a pause after
// every write of set_color and apply, or it drops the next one.
#include <thread>

#include <fmt/format.h>

#include "core/debug_text.hpp"
#include "led/rgb/controllers/common.hpp"
#include "led/rgb/controllers/families.hpp"

namespace tarn::led::rgb {

// Blocks the calling thread for at least the given time. The controller below takes its sleeper as
// an argument instead of calling this directly, so a caller can supply another one.
void sleep_thread(std::chrono::milliseconds d) {
  std::this_thread::sleep_for(d);
}

namespace {

using detail::pct;

// First byte of each snapshot; restore checks it before it reads the rest.
constexpr std::uint8_t kMsiTag = 51;
// Registers used by both generations, except kVariant, which is written for the second alone.
constexpr std::uint8_t kEffect = 0x22, kBrightness = 0x36, kSpeed = 0x38, kVariant = 0x46;
// Red, green and blue register of each of the three colour slots. The second generation uses just
// the first row this way; there 0x27 to 0x29 each take a whole 24-bit colour through color24.
constexpr std::uint8_t kSlotRegs[3][3] = {
    {0x30, 0x31, 0x32}, {0x27, 0x28, 0x29}, {0x2A, 0x2B, 0x2C}};
constexpr std::chrono::milliseconds kPause{20};

constexpr EffectDescriptor kGen0[] = {
    {"off", "Off", 0, 0},
    {"static", "Static", 1, 3, false, true},
    {"rainbow", "Rainbow", 0, 0, true, true},
    {"raindrop", "Raindrop", 1, 3, true, true},
    {"magic", "Magic", 0, 0, true, true},
    {"patrolling", "Patrolling", 1, 3, true, true},
    {"streaming", "Streaming", 0, 0, true, true},
    {"lightning", "Lightning", 0, 0, true, true},
    {"wave", "Wave", 1, 3, true, true},
    {"meteor", "Meteor", 1, 3, true, true},
    {"stack", "Stack", 1, 3, true, true},
    {"rhythm", "Rhythm", 1, 3, true, true},
    {"flowing", "Flowing", 1, 3, true, true},
    {"whirling", "Whirling", 1, 3, true, true},
    {"twisting", "Twisting", 1, 3, true, true},
    {"laminating", "Laminating", 1, 3, true, true},
    {"fade-in", "Fade In", 1, 3, true, true},
    {"breathing", "Breathing", 1, 3, true, true},
    {"flashing", "Flashing", 1, 3, true, true},
    {"double-flashing", "Double Flashing", 1, 3, true, true},
};

// The last flag marks the effects that take a direction, rainbow-wave and wave. fade-in and
// breathing stop at two colours, which matches the two that apply_gen1 writes for them.
constexpr EffectDescriptor kGen1[] = {
    {"off", "Off", 0, 0},
    {"static", "Static", 1, 1, false, true},
    {"rainbow-wave", "Rainbow Wave", 0, 0, true, true, true},
    {"magic", "Magic", 0, 0, true, true},
    {"color-cycle", "Color Cycle", 1, 3, true, true},
    {"patrolling", "Patrolling", 1, 3, true, true},
    {"streaming", "Streaming", 0, 0, true, true},
    {"lightning", "Lightning", 0, 0, true, true},
    {"wave", "Wave", 1, 3, true, true, true},
    {"meteor", "Meteor", 1, 3, true, true},
    {"flowing", "Flowing", 1, 3, true, true},
    {"whirling", "Whirling", 1, 3, true, true},
    {"fade-in", "Fade In", 1, 2, true, true},
    {"breathing", "Breathing", 1, 2, true, true},
    {"flashing", "Flashing", 1, 3, true, true},
    {"double-flashing", "Double Flashing", 1, 3, true, true},
};

// The value for the effect register, and whether colours are written before it.
struct EffectCode {
  std::string_view id;
  std::uint8_t code;
  bool uses_colors;
};
// One table for both generations; the effects table of the generation decides what is on offer.
// Codes may repeat: magic and color-cycle are both 0x07, and on the second generation the variant
// register separates them. off is absent because apply deals with it before the lookup.
constexpr EffectCode kCodes[] = {
    {"static", 0x13, true},      {"rainbow", 0x08, false},   {"rainbow-wave", 0x08, false},
    {"wave", 0x1F, true},        {"raindrop", 0x1A, true},   {"magic", 0x07, false},
    {"color-cycle", 0x07, true}, {"patrolling", 0x05, true}, {"streaming", 0x06, false},
    {"lightning", 0x15, false},  {"meteor", 0x16, true},     {"stack", 0x0D, true},
    {"rhythm", 0x0B, true},      {"flowing", 0x09, true},    {"whirling", 0x0F, true},
    {"twisting", 0x11, true},    {"laminating", 0x1D, true}, {"fade-in", 0x14, true},
    {"breathing", 0x04, true},   {"flashing", 0x02, true},   {"double-flashing", 0x03, true},
};

// Both generations follow the same pattern: clear a control register, write colours, brightness
// and speed, and write the effect register last. They differ in registers, scales and pacing, all
// chosen by gen1_. The first generation can read its registers back and so restores exactly; the
// second can't and goes dark.
class MsiController final : public detail::BusController {
 public:
  // Any generation other than 1 is treated as the first.
  MsiController(I2cBusPtr bus, std::uint8_t address, int generation, Sleeper sleep)
      : BusController(std::move(bus), address), gen1_(generation == 1), sleep_(std::move(sleep)) {}

  std::string_view key() const override { return "msi"; }
  std::string_view name() const override { return gen1_ ? "MSI-ITE9 (v2)" : "MSI-GPU (v1)"; }
  std::uint32_t zones() const override { return 1; }
  RestoreCapability restore_capability() const override {
    return gen1_ ? RestoreCapability::Off : RestoreCapability::Exact;
  }
  std::span<const EffectDescriptor> effects() const override {
    return gen1_ ? std::span<const EffectDescriptor>(kGen1)
                 : std::span<const EffectDescriptor>(kGen0);
  }

  // Static at full brightness: slot 0 and the brightness are in place before 0x13 goes to the
  // effect register.
  RgbStatus set_color(std::uint32_t packed) override {
    const RgbColor c = RgbColor::unpack(packed);
    RGB_TRY(begin_change());
    RGB_TRY(slot(0, c));
    RGB_TRY(paced_reg(kBrightness, 100));
    return paced_reg(kEffect, 0x13);
  }

  // On the first generation the result is 14 bytes: tag, a 1, effect, brightness, speed, then the
  // nine colour bytes in kSlotRegs order. A failed read drops the whole snapshot, so a partial one
  // is never returned.
  std::expected<ControllerSnapshot, RgbError> snapshot() override {
    // The 0 after the tag says that no state follows; restore answers it by blanking.
    if (gen1_) return ControllerSnapshot{kMsiTag, 0};
    ControllerSnapshot slots;
    for (const auto& s : kSlotRegs) {
      for (std::uint8_t r : s) {
        auto v = read_reg(r);
        if (!v) return std::unexpected(v.error());
        slots.push_back(*v);
      }
    }
    ControllerSnapshot out{kMsiTag, 1};
    for (std::uint8_t r : {kEffect, kBrightness, kSpeed}) {
      auto v = read_reg(r);
      if (!v) return std::unexpected(v.error());
      out.push_back(*v);
    }
    out.insert(out.end(), slots.begin(), slots.end());
    return out;
  }

  RgbStatus restore(const ControllerSnapshot& snapshot) override {
    auto rest = validate_snapshot_tag(snapshot, kMsiTag);
    if (!rest) return std::unexpected(rest.error());
    const auto b = *rest;
    // The tag is already stripped, so a full snapshot has 1 + 3 + 9 = 13 bytes here. Anything
    // shorter, or with a 0 in front, holds no state to write back.
    if (b.size() < 13 || b[0] != 1) return blank();
    RGB_TRY(write_reg(gen1_ ? 0x2E : 0x26, 0x00));
    // Colours start after the flag, effect, brightness and speed, at b[4], and end at b[12].
    std::size_t i = 4;
    for (const auto& s : kSlotRegs) {
      for (std::uint8_t r : s) RGB_TRY(write_reg(r, b[i++]));
    }
    RGB_TRY(write_reg(kSpeed, b[3]));
    RGB_TRY(write_reg(kBrightness, b[2]));
    // The effect goes last, as in apply, once the values it works with are back.
    return write_reg(kEffect, b[1]);
  }

  RgbStatus apply(const ValidatedEffect& e) override {
    const EffectDescriptor* row = detail::find_effect(effects(), e.effect);
    // An effect without a row passes this test on purpose of the check further down, which reports
    // it as unsupported and not as a wrong form.
    if (row && param_form(row->speed, row->brightness, row->direction) != e.form()) {
      return std::unexpected(unexpected_form(e));
    }
    if (e.effect == "off") {
      RGB_TRY(paced_reg(gen1_ ? 0x2E : 0x26, 0x00));
      return paced_reg(kEffect, 0x01);
    }
    const EffectCode* code = nullptr;
    for (const auto& c : kCodes) {
      // Points into the static table, so the pointer stays valid after the loop.
      if (c.id == e.effect) code = &c;
    }
    // Reached before any register is written, so an unavailable effect changes nothing.
    if (!row || !code || (gen1_ && e.effect == "rhythm")) {
      return std::unexpected(RgbError::unsupported(
          fmt::format("effect {} is not available on MSI GPU", core::debug_quoted(e.effect))));
    }
    std::uint8_t effect_code = code->code;
    // The second generation runs wave with the code of rainbow-wave; the low bit of the variant
    // register, set in apply_gen1, keeps the two apart.
    if (e.effect == "wave" && gen1_) effect_code = 0x08;
    return gen1_ ? apply_gen1(e, *code, effect_code) : apply_gen0(e, *code, effect_code);
  }

 private:
  // Colours go to all three slots even when fewer were given; color_k decides what fills the
  // others. Plain write_reg is enough here because this generation needs no pauses.
  RgbStatus apply_gen0(const ValidatedEffect& e, const EffectCode& code, std::uint8_t effect) {
    RGB_TRY(write_reg(0x26, 0x00));
    if (code.uses_colors) {
      for (std::size_t k = 0; k < 3; ++k) RGB_TRY(slot(k, color_k(e, k)));
    }
    RGB_TRY(write_reg(kBrightness, static_cast<std::uint8_t>(pct(e.brightness))));
    // static carries no speed, so the register keeps its earlier value.
    if (e.speed) RGB_TRY(write_reg(kSpeed, speed_value(*e.speed)));
    return write_reg(kEffect, effect);
  }

  RgbStatus apply_gen1(const ValidatedEffect& e, const EffectCode& code, std::uint8_t effect) {
    RGB_TRY(begin_change());
    // Bit 1 of the variant means left; any other direction, or none, leaves it clear. rainbow-wave
    // thus writes 2 or 0, and wave, with bit 0 added, 3 or 1.
    const std::uint8_t d = e.direction == EffectDirection::Left ? 2 : 0;
    if (e.effect == "rainbow-wave") RGB_TRY(paced_reg(kVariant, d));
    if (e.effect == "wave") RGB_TRY(paced_reg(kVariant, d | 1));
    if (e.effect == "color-cycle") RGB_TRY(paced_reg(kVariant, 0x01));
    if (e.effect == "magic") RGB_TRY(paced_reg(kVariant, 0x00));
    if (e.effect == "color-cycle" || e.effect == "wave") {
      for (std::size_t k = 0; k < 3; ++k) RGB_TRY(color24(0x27 + k, color_k(e, k)));
    } else if (e.effect == "breathing" || e.effect == "fade-in") {
      RGB_TRY(color24(0x27, color_k(e, 0)));
      RGB_TRY(color24(0x28, color_k(e, 1)));
    } else if (code.uses_colors) {
      RGB_TRY(slot(0, color_k(e, 0)));
    }
    const unsigned b = pct(e.brightness);
    // Maps 0..100 percent to 20..100, so the lowest setting is still lit: 0 gives 2050 / 100 = 20,
    // 50 gives 6050 / 100 = 60 and 100 gives 100.
    RGB_TRY(paced_reg(kBrightness, static_cast<std::uint8_t>((80 * b + 2050) / 100)));
    if (e.speed) RGB_TRY(paced_reg(kSpeed, speed_value(*e.speed)));
    return paced_reg(kEffect, effect);
  }

  // Sorts the percent into three steps, where a faster speed has a smaller register value: 0 to 24
  // gives 0x04, 25 to 74 gives 0x02 and 75 to 100 gives 0x01. For example 75 gives 200 / 100 = 2,
  // the last entry.
  static std::uint8_t speed_value(std::uint8_t speed) {
    constexpr std::uint8_t kTable[] = {0x04, 0x02, 0x01};
    const unsigned v = ((std::min<unsigned>(speed, 100) * 2 + 50) & ~1u) / 100;
    return kTable[std::min(v, 2u)];
  }

  // Written before every colour or effect change.
  RgbStatus begin_change() {
    if (!gen1_) return write_reg(0x26, 0x00);
    RGB_TRY(paced_reg(0x2E, 0x00));
    // An interim effect code; the caller must finish with its own write to the effect register.
    return paced_reg(kEffect, 0x1C);
  }

  // A failed write returns before the pause, so errors are not delayed.
  RgbStatus paced_reg(std::uint8_t reg, std::uint8_t value) {
    RGB_TRY(write_reg(reg, value));
    pause();
    return {};
  }

  // k must be below 3. Safe to share between generations, since the pause does nothing on the
  // first.
  RgbStatus slot(std::size_t k, RgbColor c) {
    RGB_TRY(paced_reg(kSlotRegs[k][0], c.r));
    RGB_TRY(paced_reg(kSlotRegs[k][1], c.g));
    return paced_reg(kSlotRegs[k][2], c.b);
  }

  // Second generation 24-bit colour: register, blue, green, red.
  RgbStatus color24(std::size_t reg, RgbColor c) {
    RGB_TRY(send({static_cast<std::uint8_t>(reg), c.b, c.g, c.r}));
    pause();
    return {};
  }

  void pause() {
    if (gen1_) sleep_(kPause);
  }

  bool gen1_;
  Sleeper sleep_;
};

}  // namespace

// Takes over the bus and the sleeper; the sleeper is called on the second generation alone.
RgbControllerPtr make_msi_controller(I2cBusPtr bus, std::uint8_t address, int generation,
                                     Sleeper sleep) {
  return std::make_unique<MsiController>(std::move(bus), address, generation, std::move(sleep));
}

}  // namespace tarn::led::rgb
