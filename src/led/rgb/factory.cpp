/*
 * Finds out which RGB controller family answers on an open I2C bus and builds the matching
 * controller. Candidates are tried in the order the caller gives, each at its own address, by a
 * register read, a handshake or a longer identification, and the first one confirmed wins. Probes
 * only borrow the bus; ownership moves into a controller after its probe has succeeded, so a
 * failed candidate leaves the bus for the next one. A transfer error during a probe counts as "not
 * this family" and its text is dropped.
 */
#include "led/rgb/factory.hpp"

#include <array>
#include <optional>
#include <string>

#include "led/rgb/controllers/families.hpp"

namespace tarn::led::rgb {

namespace {

using D = RgbDriver;

// Selects the register and fetches one byte in a single combined transfer. A failed transfer and
// an empty answer both give nullopt, since a probe treats them alike.
std::optional<std::uint8_t> read_register(I2cBus& bus, std::uint8_t address, std::uint8_t reg) {
  const std::uint8_t out[1] = {reg};
  auto in = bus.write_then_read(address, out, 1);
  if (!in || in->empty()) return std::nullopt;
  return (*in)[0];
}

bool write(I2cBus& bus, std::uint8_t address, std::span<const std::uint8_t> bytes) {
  return bus.write(address, bytes).has_value();
}

// A write that must be acknowledged, then a plain read whose first bytes must match.
bool handshake(I2cBus& bus, std::uint8_t address, std::span<const std::uint8_t> out,
               std::span<const std::uint8_t> expect) {
  // Without an acknowledged write there is nothing to read back, so the read is skipped.
  if (!write(bus, address, out)) return false;
  auto in = bus.read(address, 4);
  // Compares expect.size() bytes with the 4-byte answer, so expect must not be longer than 4; the
  // probes below pass 1 or 3.
  return in && std::equal(expect.begin(), expect.end(), in->begin());
}

// What the ENE identification read: its name and configuration table.
struct EneIdentity {
  std::string name;
  std::array<std::uint8_t, 64> config{};
};

// Reads a 16-bit register in two transfers: the first sends 0x00, the high byte and the low byte,
// the second fetches the value through 0x81. Register 0x1C05 is selected with 00 1C 05. The order
// matters, because 0x81 gives the value of whatever was selected last.
std::optional<std::uint8_t> ene_read(I2cBus& bus, std::uint8_t address, std::uint16_t reg) {
  const std::uint8_t select[3] = {0x00, static_cast<std::uint8_t>(reg >> 8),
                                  static_cast<std::uint8_t>(reg & 0xff)};
  if (!write(bus, address, select)) return std::nullopt;
  return read_register(bus, address, 0x81);
}

std::optional<EneIdentity> identify_ene(I2cBus& bus, std::uint8_t address) {
  // Registers 0xA0 to 0xAF must read 0x00 to 0x0F: (0xA0 + 0x60) & 0xff is 0x00 and (0xAF + 0x60)
  // & 0xff is 0x0F. One mismatch rejects the device before ene_read sends its longer writes.
  for (unsigned r = 0xA0; r <= 0xAF; ++r) {
    auto v = read_register(bus, address, static_cast<std::uint8_t>(r));
    if (!v || *v != ((r + 0x60) & 0xff)) return std::nullopt;
  }
  EneIdentity id;
  bool ended = false;
  // The name ends at the first zero byte, or has 16 characters when there is none. The bytes after
  // the zero are still read, and a failed read among them rejects the candidate too.
  for (std::uint16_t i = 0; i < 16; ++i) {
    auto v = ene_read(bus, address, 0x1000 + i);
    if (!v) return std::nullopt;
    if (*v == 0) ended = true;
    if (!ended) id.name.push_back(static_cast<char>(*v));
  }
  for (std::uint16_t i = 0; i < 64; ++i) {
    auto v = ene_read(bus, address, 0x1C00 + i);
    if (!v) return std::nullopt;
    id.config[i] = *v;
  }
  return id;
}

bool probe_gigabyte_v1(I2cBus& bus, std::uint8_t address) {
  const std::uint8_t ab[1] = {0xAB};
  if (!write(bus, address, ab)) return false;
  const std::uint8_t zero[1] = {0x00};
  // The results of these writes are ignored on purpose: only the 0xAB write above has to be
  // acknowledged.
  for (int i = 0; i < 3; ++i) (void)bus.write(address, zero);
  // At this address the acknowledged write is proof enough; elsewhere two single-byte reads must
  // give 0xAB and then one of four accepted values.
  if (address == 0x48) return true;
  auto first = bus.read(address, 1);
  if (!first || (*first)[0] != 0xAB) return false;
  auto second = bus.read(address, 1);
  if (!second) return false;
  const std::uint8_t v = (*second)[0];
  return v == 0x10 || v == 0x11 || v == 0x12 || v == 0x14;
}

// The controller of the candidate when it is confirmed; the bus stays with the caller
// otherwise.
std::optional<OpenedController> try_candidate(I2cBusPtr& bus, const ControllerCandidate& c,
                                              bool subsystem_device_known) {
  const std::uint8_t a = c.address;
  // Passes on how the catalog matched the candidate and adds how the probe identified the device.
  auto opened = [&](RgbControllerPtr ctl, IdentifiedBy how) {
    return std::optional<OpenedController>(OpenedController{std::move(ctl), c.matched_by, how});
  };
  switch (c.driver) {
    case D::EneGpu: {
      auto id = identify_ene(*bus, a);
      if (!id) return std::nullopt;
      // The identity has to be read before this line, because the move leaves the caller's pointer
      // empty. From here on the case must return a controller; the same holds for each case below.
      return opened(make_ene_controller(std::move(bus), a, id->name, id->config),
                    IdentifiedBy::Signature);
    }
    case D::AuraGpuDirect: {
      auto h = read_register(*bus, a, 0x20);
      if (!h) return std::nullopt;
      auto l = read_register(*bus, a, 0x21);
      // The high byte comes from 0x20 and the low byte from 0x21, so 0x15 and 0x89 make the
      // expected 0x1589.
      if (!l || ((*h << 8) | *l) != 0x1589) return std::nullopt;
      return opened(make_aura_controller(std::move(bus), a), IdentifiedBy::Signature);
    }
    case D::MsiGpu:
    case D::MsiGpuV2:
      // Any value is accepted, only an answer is needed, hence VendorPresence rather than
      // Signature. Both drivers share this probe and differ in the last argument of the factory
      // call.
      if (!read_register(*bus, a, 0x22)) return std::nullopt;
      return opened(make_msi_controller(std::move(bus), a, c.driver == D::MsiGpuV2 ? 1 : 0),
                    IdentifiedBy::VendorPresence);
    case D::GigabyteFusionGpu:
      if (!probe_gigabyte_v1(*bus, a)) return std::nullopt;
      return opened(make_gigabyte_fusion_controller(std::move(bus), a), IdentifiedBy::Signature);
    case D::GigabyteFusion2Gpu: {
      const std::uint8_t out[8] = {0xAB, 0, 0, 0, 0, 0, 0, 0};
      const std::uint8_t expect[1] = {0xAB};
      if (!handshake(*bus, a, out, expect)) return std::nullopt;
      return opened(make_gigabyte_fusion2_controller(std::move(bus), a), IdentifiedBy::Signature);
    }
    case D::GigabyteFusion2Blackwell: {
      // The message is the full 64 bytes, 0x10 0x01 and then zeros, while only the first three
      // bytes of the answer are compared.
      std::array<std::uint8_t, 64> out{};
      out[0] = 0x10;
      out[1] = 0x01;
      const std::uint8_t expect[3] = {0x01, 0x01, 0x01};
      if (!handshake(*bus, a, out, expect)) return std::nullopt;
      return opened(make_gigabyte_blackwell_controller(std::move(bus), a), IdentifiedBy::Signature);
    }
    case D::EvgaGpuV1:
    case D::EvgaGpuV2:
    case D::PnyGpu:
    case D::PnyLovelace:
    case D::PnyArgbEpicX: {
      // These five drivers share one presence check, so the catalog's choice of driver decides
      // which controller is built, not the device's answer. Exactly one of the branches below
      // matches and takes the bus.
      if (!read_register(*bus, a, 0x00)) return std::nullopt;
      RgbControllerPtr ctl;
      if (c.driver == D::EvgaGpuV1) ctl = make_evga_pascal_controller(std::move(bus), a);
      if (c.driver == D::EvgaGpuV2) ctl = make_evga_turing_controller(std::move(bus), a);
      if (c.driver == D::PnyGpu) ctl = make_pny_controller(std::move(bus), a);
      if (c.driver == D::PnyLovelace) ctl = make_pny_lovelace_controller(std::move(bus), a);
      if (c.driver == D::PnyArgbEpicX) {
        ctl = make_pny_epic_x_controller(std::move(bus), a, subsystem_device_known);
      }
      return opened(std::move(ctl), IdentifiedBy::VendorPresence);
    }
    case D::EvgaGpuV3: {
      const std::uint8_t out[1] = {0xB1};
      auto in = bus->write_then_read(a, out, 6);
      // The content of the six bytes is not checked, so this proves presence only.
      if (!in || in->size() != 6) return std::nullopt;
      return opened(make_evga_ampere_controller(std::move(bus), a), IdentifiedBy::VendorPresence);
    }
    case D::EvgaGp102: {
      auto v = read_register(*bus, a, 0x04);
      if (!v || (*v != 0x91 && *v != 0x1F)) return std::nullopt;
      return opened(make_evga_gp102_controller(std::move(bus)), IdentifiedBy::Signature);
    }
    case D::GalaxV1: {
      // Both Galax drivers look at register 0x00 but accept different values, so one answer cannot
      // confirm both.
      auto v = read_register(*bus, a, 0x00);
      if (!v || (*v != 0x27 && *v != 0x30)) return std::nullopt;
      return opened(make_galax_v1_controller(std::move(bus), a), IdentifiedBy::Signature);
    }
    case D::GalaxV2: {
      auto v = read_register(*bus, a, 0x00);
      if (!v || *v != 0x80) return std::nullopt;
      return opened(make_galax_v2_controller(std::move(bus), a), IdentifiedBy::Signature);
    }
    case D::Colorful: {
      const std::uint8_t out[6] = {0xAA, 0xEF, 0x81, 0x02, 0x1C, 0x02};
      // The device must echo the first three bytes of the request.
      const std::uint8_t expect[3] = {0xAA, 0xEF, 0x81};
      if (!handshake(*bus, a, out, expect)) return std::nullopt;
      return opened(make_colorful_controller(std::move(bus), a, false), IdentifiedBy::Signature);
    }
  }
  return std::nullopt;
}

}  // namespace

std::variant<OpenedController, I2cBusPtr> open_rgb_controller(
    I2cBusPtr bus, std::span<const ControllerCandidate> candidates, bool subsystem_device_known) {
  for (const auto& c : candidates) {
    // The bus goes in by reference and is moved from only when a controller comes back, so the
    // next round still finds it valid.
    if (auto opened = try_candidate(bus, c, subsystem_device_known)) return std::move(*opened);
  }
  // Also reached with an empty candidate list.
  return bus;
}

}  // namespace tarn::led::rgb
