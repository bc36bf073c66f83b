// What the controller families share: byte writes to the controller's address, register
// reads, the parameter scales and the form check against the family's table.
#pragma once

#include <algorithm>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>

#include "led/rgb/controller.hpp"

// Ends the calling operation with the error of the first failing transfer.
#define RGB_TRY(expr)                                             \
  do {                                                            \
    if (auto rgb_try_result_ = (expr); !rgb_try_result_)          \
      return std::unexpected(std::move(rgb_try_result_).error()); \
  } while (0)

namespace tarn::led::rgb::detail {

inline unsigned pct(std::optional<std::uint8_t> v, unsigned fallback = 0) {
  return std::min<unsigned>(v.value_or(static_cast<std::uint8_t>(fallback)), 100);
}

inline std::uint8_t lo(unsigned v) {
  return static_cast<std::uint8_t>(v & 0xff);
}
inline std::uint8_t hi(unsigned v) {
  return static_cast<std::uint8_t>((v >> 8) & 0xff);
}

const EffectDescriptor* find_effect(std::span<const EffectDescriptor> table, std::string_view id);

// The row of the effect, when the effect carries exactly the form the row implies.
// An unknown id: "unknown RGB effect {id}"; another form: the unexpected-form error.
std::expected<const EffectDescriptor*, RgbError> checked_row(
    std::span<const EffectDescriptor> table, const ValidatedEffect& e);

// A controller on one bus at one address.
class BusController : public RgbController {
 public:
  BusController(I2cBusPtr bus, std::uint8_t address) : bus_(std::move(bus)), address_(address) {}

 protected:
  RgbStatus send(std::span<const std::uint8_t> bytes) { return bus_->write(address_, bytes); }
  RgbStatus send(std::initializer_list<std::uint8_t> bytes) {
    return bus_->write(address_, std::span<const std::uint8_t>(bytes.begin(), bytes.size()));
  }
  RgbStatus write_reg(std::uint8_t reg, std::uint8_t value) { return send({reg, value}); }
  // One register byte written, one byte read back in the same transfer.
  std::expected<std::uint8_t, RgbError> read_reg(std::uint8_t reg);

  I2cBusPtr bus_;
  std::uint8_t address_;
};

// A family whose restore only darkens: the snapshot is the tag alone.
class BlankingController : public BusController {
 public:
  RestoreCapability restore_capability() const override { return RestoreCapability::Off; }
  std::expected<ControllerSnapshot, RgbError> snapshot() override {
    return ControllerSnapshot{tag_};
  }
  RgbStatus restore(const ControllerSnapshot& s) override {
    RGB_TRY(validate_snapshot_tag(s, tag_));
    return blank();
  }

 protected:
  BlankingController(I2cBusPtr bus, std::uint8_t address, std::uint8_t tag)
      : BusController(std::move(bus), address), tag_(tag) {}
  std::uint8_t tag_;
};

}  // namespace tarn::led::rgb::detail
