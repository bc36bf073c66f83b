/*
 * Looks up effects in a family's table, checks their parameter form, and reads single registers
 * for the controllers' snapshots.
 */
#include "led/rgb/controllers/common.hpp"

namespace tarn::led::rgb::detail {

// The result points into the caller's table and is null when no row has the id.
const EffectDescriptor* find_effect(std::span<const EffectDescriptor> table, std::string_view id) {
  for (const auto& row : table) {
    if (row.id == id) return &row;
  }
  return nullptr;
}

std::expected<const EffectDescriptor*, RgbError> checked_row(
    std::span<const EffectDescriptor> table, const ValidatedEffect& e) {
  const auto* row = find_effect(table, e.effect);
  if (!row) return std::unexpected(RgbError::unsupported("unknown RGB effect " + e.effect));
  if (param_form(row->speed, row->brightness, row->direction) != e.form()) {
    return std::unexpected(unexpected_form(e));
  }
  return row;
}

std::expected<std::uint8_t, RgbError> BusController::read_reg(std::uint8_t reg) {
  const std::uint8_t out[1] = {reg};
  auto in = bus_->write_then_read(address_, out, 1);
  if (!in) return std::unexpected(in.error());
  // A transfer that succeeds but returns no bytes reads as zero, not as an error.
  return in->empty() ? std::uint8_t{0} : (*in)[0];
}

}  // namespace tarn::led::rgb::detail
