/*
 * Lists the I2C adapters that belong to supported GPUs and reads PCI ids, all from sysfs
 * directories given by the caller. Each adapter entry is resolved to its real device path, the PCI
 * address is taken from that path, and the vendor file of that address decides whether the adapter
 * is kept. Unreadable or malformed entries become absent values or are skipped, so nothing here
 * reports an error.
 */
#include "led/rgb/sysfs.hpp"

#include <cctype>
#include <charconv>

#include "core/fs.hpp"
#include "core/util.hpp"

namespace tarn::led::rgb {

namespace {

constexpr std::uint16_t kNvidia = 0x10de;
constexpr std::uint16_t kAmd = 0x1002;

// hhhh:hh:hh.h
bool is_pci_address(const std::string& s) {
  if (s.size() != 12) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (i == 4 || i == 7) {
      if (c != ':') return false;
    } else if (i == 10) {
      if (c != '.') return false;
    } else if (!std::isxdigit(static_cast<unsigned char>(c))) {
      return false;
    }
  }
  return true;
}

std::optional<std::uint32_t> parse_bus_name(const std::string& name) {
  constexpr std::string_view kPrefix = "i2c-";
  if (!name.starts_with(kPrefix) || name.size() == kPrefix.size()) return std::nullopt;
  std::uint32_t n = 0;
  const char* b = name.data() + kPrefix.size();
  const char* e = name.data() + name.size();
  auto [p, ec] = std::from_chars(b, e, n);
  // The whole rest of the name must be a number that fits: "i2c-7" gives 7, while "i2c-7x" and an
  // overflowing number are rejected.
  if (ec != std::errc() || p != e) return std::nullopt;
  return n;
}

}  // namespace

std::optional<std::uint16_t> read_pci_id_file(const fs::path& path) {
  // A device removed meanwhile fails the read: an error here, where a stream's buffer
  // would throw.
  const auto text = core::read_file(path);
  if (!text) return std::nullopt;
  std::string_view t = core::trim(*text);
  // from_chars does not accept a prefix in base 16 and would stop at the "x". The text "0x10de" is
  // parsed as "10de"; a value above 0xffff is rejected.
  if (t.starts_with("0x")) t.remove_prefix(2);
  if (t.empty()) return std::nullopt;
  std::uint16_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v, 16);
  if (ec != std::errc() || p != t.data() + t.size()) return std::nullopt;
  return v;
}

std::optional<std::uint16_t> read_pci_vendor(const fs::path& pci_devices, const std::string& pci) {
  return read_pci_id_file(pci_devices / pci / "vendor");
}

PciIds read_pci_ids(const fs::path& pci_devices, const std::string& pci) {
  const fs::path dir = pci_devices / pci;
  // Each id is read on its own, so one missing file leaves the other three usable.
  return PciIds{read_pci_id_file(dir / "subsystem_vendor"),
                read_pci_id_file(dir / "subsystem_device"), read_pci_vendor(pci_devices, pci),
                read_pci_id_file(dir / "device")};
}

std::vector<GpuI2cAdapter> list_gpu_i2c_adapters(const fs::path& i2c_devices,
                                                 const fs::path& pci_devices) {
  std::vector<GpuI2cAdapter> out;
  std::error_code ec;
  fs::directory_iterator it(i2c_devices, ec);
  // A directory that cannot be opened gives the same empty list as a machine without adapters.
  if (ec) return out;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const auto bus = parse_bus_name(it->path().filename().string());
    if (!bus) continue;
    std::error_code cec;
    // The entries are links; only the resolved path contains the PCI addresses. An entry that
    // cannot be resolved is skipped.
    const fs::path canonical = fs::canonical(it->path(), cec);
    if (cec) continue;
    std::optional<std::string> pci;
    std::vector<std::string> parts;
    for (const auto& part : canonical) parts.push_back(part.string());
    // Searched from the end because the path also names the bridges above the card: in
    // ".../0000:00:01.0/0000:01:00.0/i2c-3" the card is 0000:01:00.0.
    for (auto p = parts.rbegin(); p != parts.rend(); ++p) {
      if (is_pci_address(*p)) {
        pci = *p;
        break;
      }
    }
    if (!pci) continue;
    const auto vendor = read_pci_vendor(pci_devices, *pci);
    // An unreadable vendor equals neither constant, so that adapter is dropped as well.
    if (vendor != kNvidia && vendor != kAmd) continue;
    out.push_back({*bus, *pci});
  }
  // The order is that of the directory listing, which is not sorted.
  return out;
}

}  // namespace tarn::led::rgb
