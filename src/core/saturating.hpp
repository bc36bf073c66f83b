// Counting that stops at the top instead of wrapping: byte totals reported to the controller.
#pragma once

#include <cstdint>

namespace tarn::core {

// a + b, the largest value when the sum does not fit.
inline std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  std::uint64_t sum = 0;
  return __builtin_add_overflow(a, b, &sum) ? UINT64_MAX : sum;
}

}  // namespace tarn::core
