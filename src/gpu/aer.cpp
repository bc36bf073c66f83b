/*
 * Reads the PCIe error counters of each GPU and builds them into a JSON reply. read_pcie_aer asks
 * the backend for its inventory and turns each entry into an object through gpu_entry, which
 * normalises and checks the PCI address before using it as a directory name under root. Each
 * counter file there goes through read_aer_counter_file and is summed by counter_class. Failures
 * stay local: an unreadable file or a bad address marks only its own part of the reply.
 */
#include "gpu/aer.hpp"

#include <algorithm>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

#include "core/util.hpp"

namespace tarn::gpu {

namespace {

namespace fs = std::filesystem;

constexpr std::size_t kMaxBdfBytes = 16;

bool aer_is_address_char(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == ':' ||
         c == '.';
}

// Drops one leading '+', then accepts digits only: "+7" gives 7, while "", "+", "-1" and "1x" give
// none.
std::optional<std::uint64_t> parse_u64(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty()) return std::nullopt;
  std::uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tested before multiplying, as the product could wrap. With v at 1844674407370955161 a digit
    // 5 still fits, the largest 64-bit value, and a digit 6 is refused.
    if (v > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    v = v * 10 + digit;
  }
  return v;
}

json::Value counter_class(const fs::path& file) {
  auto counters = read_aer_counter_file(file);
  if (!counters) return json::Object{{"available", false}};
  std::uint64_t total = 0;
  json::Object details;
  for (const auto& [name, value] : *counters) {
    // The kernel's own class-total line is summed like any counter.
    total = value > std::numeric_limits<std::uint64_t>::max() - total
                ? std::numeric_limits<std::uint64_t>::max()
                : total + value;
    // Zero counters are left out of the details, so a file of zeros gives total 0 and an empty
    // object.
    if (value != 0) details[name] = value;
  }
  json::Object out;
  out["available"] = true;
  out["total"] = total;
  out["details"] = std::move(details);
  return out;
}

json::Value gpu_entry(const GpuInventoryEntry& entry, const fs::path& root) {
  json::Object o;
  auto bdf = normalize_pci_bus_id(entry.pci_bus_id);
  if (!bdf) {
    o["index"] = entry.index;
    o["available"] = false;
    return o;
  }
  o["bdf"] = *bdf;
  // all_of is true for an empty string, hence the separate test for emptiness.
  const bool valid = !bdf->empty() && bdf->size() <= kMaxBdfBytes &&
                     std::all_of(bdf->begin(), bdf->end(), aer_is_address_char);
  // With an error_code, exists answers false on a filesystem error instead of throwing.
  std::error_code ec;
  if (!valid) {
    o["exists"] = false;
    o["error"] = "invalid PCI address";
  } else if (fs::exists(root / *bdf, ec)) {
    o["exists"] = true;
    o["correctable"] = counter_class(root / *bdf / "aer_dev_correctable");
    o["nonfatal"] = counter_class(root / *bdf / "aer_dev_nonfatal");
    o["fatal"] = counter_class(root / *bdf / "aer_dev_fatal");
  } else {
    o["exists"] = false;
  }
  o["index"] = entry.index;
  o["available"] = true;
  return o;
}

}  // namespace

std::optional<std::vector<std::pair<std::string, std::uint64_t>>> read_aer_counter_file(
    const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  // An empty file sets the fail bit on ss, not on in, so it gives an empty list rather than none.
  if (in.bad()) return std::nullopt;
  const std::string text = ss.str();
  if (!core::is_valid_utf8(text)) return std::nullopt;
  std::vector<std::pair<std::string, std::uint64_t>> out;
  std::istringstream lines(text);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream fields(line);
    std::string name, value;
    if (!(fields >> name >> value)) continue;
    if (auto v = parse_u64(value)) out.emplace_back(std::move(name), *v);
  }
  return out;
}

json::Value read_pcie_aer(const GpuBackend* gpu, const fs::path& root) {
  json::Array gpus;
  // Without a backend, or when the inventory fails, the reply is still available, with an empty
  // list.
  if (gpu) {
    if (auto inventory = gpu->inventory()) {
      for (const auto& entry : *inventory) gpus.push_back(gpu_entry(entry, root));
    }
  }
  json::Object reply;
  reply["available"] = true;
  reply["gpus"] = std::move(gpus);
  return reply;
}

}  // namespace tarn::gpu
