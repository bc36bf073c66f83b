/*
 * Walks the file line by line, keeps three figures in KiB and converts them to rounded GiB only at
 * the end.
 */
#include "health/meminfo.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <string_view>

#include "core/fs.hpp"
#include "core/util.hpp"

namespace tarn::health {
namespace {

// 1048576 KiB make one GiB; scaling by 10 around the rounding keeps one decimal: 16384000 KiB is
// 15.625 GiB, 156.25 rounds to 156, giving 15.6.
double gib_one_decimal(std::uint64_t kib) {
  return std::round(static_cast<double>(kib) / 1048576.0 * 10.0) / 10.0;
}

std::uint64_t kib_value(std::string_view text) {
  auto value = core::trim(text);
  if (value.ends_with(" kB")) value = core::trim(value.substr(0, value.size() - 3));
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), n);
  // The whole text must be consumed, so "12x" counts 0 and not 12.
  if (ec != std::errc() || end != value.data() + value.size()) return 0;
  return n;
}

}  // namespace

MemInfo read_meminfo(const std::filesystem::path& path) {
  auto text = core::read_file(path);
  if (!text) return {};
  std::uint64_t total = 0, available = 0, free = 0;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    const auto line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const auto name = core::trim(line.substr(0, colon));
    const auto value = line.substr(colon + 1);
    if (name == "MemTotal") total = kib_value(value);
    if (name == "MemAvailable") available = kib_value(value);
    if (name == "MemFree") free = kib_value(value);
  }
  const std::uint64_t avail = available > 0 ? available : free;
  // The comparison keeps the unsigned subtraction from wrapping. Used and free are rounded
  // separately, so they need not add up to the total exactly.
  return {gib_one_decimal(total), gib_one_decimal(total > avail ? total - avail : 0),
          gib_one_decimal(avail)};
}

}  // namespace tarn::health
