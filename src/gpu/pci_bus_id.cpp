/*
 * Rewrites a bus id in steps: trim, lower-case, split at the first colon, fix the width of the
 * domain, then check each character of the assembled result.
 */
#include "gpu/pci_bus_id.hpp"

#include <algorithm>
#include <cctype>

#include "core/util.hpp"

namespace tarn::gpu {

namespace {
bool bus_id_is_address_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
         c == '.';
}
}  // namespace

std::optional<std::string> normalize_pci_bus_id(std::optional<std::string_view> bus_id) {
  if (!bus_id) return std::nullopt;
  std::string text(core::trim(*bus_id));
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return c < 0x80 ? static_cast<char>(std::tolower(c)) : static_cast<char>(c);
  });
  const auto first = text.find(':');
  // Both colons are required: 3b:00.0 has one and gives nothing.
  if (first == std::string::npos || text.find(':', first + 1) == std::string::npos)
    return std::nullopt;
  std::string domain = text.substr(0, first);
  if (domain.size() > 4) domain = domain.substr(domain.size() - 4);
  // An empty domain is padded too: :3b:00.0 becomes 0000:3b:00.0.
  if (domain.size() < 4) domain.insert(0, 4 - domain.size(), '0');
  std::string out = domain + text.substr(first);
  if (!std::all_of(out.begin(), out.end(), bus_id_is_address_char)) return std::nullopt;
  return out;
}

}  // namespace tarn::gpu
