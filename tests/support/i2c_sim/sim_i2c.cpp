/*
 * Simulates I2C buses in memory, along with the sysfs tree that lists them, so that RGB code can
 * run without hardware. The platform built from a FakeSysfs opens a bus by number and gets a
 * SimBus from the matching SimI2c. Each transfer on that bus is routed by address to a simulated
 * device, and its outcome is logged. A SimI2c and its buses share one mutex-guarded state, which
 * tests use to inspect the traffic, inject failures and count open buses.
 */
#include "support/i2c_sim/sim_i2c.hpp"

#include <fmt/format.h>

#include <cerrno>
#include <sstream>
#include <system_error>

#include "support/temp_dir.hpp"

namespace tarn::test {

namespace fs = std::filesystem;
using led::rgb::RgbError;

bool RegisterDevice::on_write(const Bytes& bytes) {
  if (bytes.empty()) return true;
  pointer = bytes[0];
  // Addresses wrap within 256 registers: writing {0xFE, 1, 2, 3} sets 0xFE, 0xFF and 0x00. The
  // pointer itself stays at 0xFE.
  for (std::size_t i = 1; i < bytes.size(); ++i) regs[(pointer + i - 1) & 0xff] = bytes[i];
  return true;
}

// Leaves the pointer where it was, so a repeated read returns the same registers.
std::optional<Bytes> RegisterDevice::on_read(std::size_t len) {
  Bytes out;
  for (std::size_t i = 0; i < len; ++i) out.push_back(regs[(pointer + i) & 0xff]);
  return out;
}

std::optional<Bytes> RegisterDevice::on_write_then_read(const Bytes& bytes, std::size_t len) {
  // Only the first byte is passed on, as the register pointer; further bytes are dropped rather
  // than stored. With no bytes the read uses the pointer already set.
  on_write(Bytes(bytes.begin(), bytes.begin() + std::min<std::size_t>(bytes.size(), 1)));
  return on_read(len);
}

// At most 16 characters of the name are stored, one per register from 0x1000, with no terminator.
// A shorter name still reads as zero-padded because unset registers answer 0.
EneDevice::EneDevice(std::string name, std::uint8_t byte2, std::uint8_t byte3) {
  for (std::size_t i = 0; i < 16; ++i) signature[i] = static_cast<std::uint8_t>(i);
  for (std::size_t i = 0; i < name.size() && i < 16; ++i) {
    regs[0x1000 + i] = static_cast<std::uint8_t>(name[i]);
  }
  regs[0x1C02] = byte2;
  regs[0x1C03] = byte3;
}

bool EneDevice::on_write(const Bytes& bytes) {
  if (bytes.size() == 3 && bytes[0] == 0x00) {
    // The register address arrives high byte first: {0x00, 0x10, 0x02} selects 0x1002.
    pointer = static_cast<std::uint16_t>((bytes[1] << 8) | bytes[2]);
    return true;
  }
  if (bytes.size() == 2 && bytes[0] == 0x01) {
    regs[pointer] = bytes[1];
    return true;
  }
  if (bytes.size() == 5 && bytes[0] == 0x03 && bytes[1] == 0x03) {
    // A block write carries exactly three data bytes and does not advance the pointer, so the next
    // one needs a new address to land elsewhere.
    for (int i = 0; i < 3; ++i) regs[static_cast<std::uint16_t>(pointer + i)] = bytes[2 + i];
    return true;
  }
  // Any other message shape is refused, which the bus reports as a NACK.
  return false;
}

std::optional<Bytes> EneDevice::on_write_then_read(const Bytes& bytes, std::size_t len) {
  if (bytes.size() != 1 || len != 1) return std::nullopt;
  if (bytes[0] == 0x81) {
    // Looked up with find so that reading an unset register does not create it in the map.
    auto it = regs.find(pointer);
    return Bytes{it == regs.end() ? std::uint8_t{0} : it->second};
  }
  if (bytes[0] >= 0xA0 && bytes[0] <= 0xAF) return Bytes{signature[bytes[0] - 0xA0]};
  return std::nullopt;
}

bool HandshakeDevice::on_write(const Bytes& bytes) {
  // The whole message must match. Sending the trigger again restarts the replies from the first;
  // other writes are accepted and change nothing.
  if (bytes == trigger_) {
    armed_ = true;
    next_ = 0;
  }
  return true;
}

std::optional<Bytes> HandshakeDevice::on_read(std::size_t len) {
  // Before the trigger, and once the replies run out, reads succeed with zeros instead of failing.
  if (!armed_ || next_ >= replies_.size()) return Bytes(len, 0);
  return replies_[next_++];
}

bool ScriptedDevice::on_write(const Bytes& bytes) {
  // The function sees address 0, since devices are not told their own. For a write only the
  // presence of a result counts; its bytes are discarded.
  return fn_(Transfer{Transfer::Kind::Write, 0, bytes, 0}).has_value();
}
std::optional<Bytes> ScriptedDevice::on_read(std::size_t len) {
  return fn_(Transfer{Transfer::Kind::Read, 0, {}, len});
}
std::optional<Bytes> ScriptedDevice::on_write_then_read(const Bytes& bytes, std::size_t len) {
  return fn_(Transfer{Transfer::Kind::WriteThenRead, 0, bytes, len});
}

namespace {

// An absent device, a refusal and an injected failure all give this same error, so callers cannot
// tell them apart.
RgbError nack() {
  return RgbError::i2c("I2C_RDWR ioctl failed: " + std::system_category().message(ENXIO));
}

class SimBus final : public led::rgb::I2cBus {
 public:
  explicit SimBus(std::shared_ptr<SimI2c::State> s) : s_(std::move(s)) {
    std::lock_guard lock(s_->mu);
    ++s_->open;
  }
  ~SimBus() override {
    std::lock_guard lock(s_->mu);
    --s_->open;
  }

  led::rgb::RgbStatus write(std::uint8_t address, std::span<const std::uint8_t> bytes) override {
    auto r = run({Transfer::Kind::Write, address, Bytes(bytes.begin(), bytes.end()), 0});
    if (!r) return std::unexpected(r.error());
    return {};
  }
  std::expected<Bytes, RgbError> read(std::uint8_t address, std::size_t length) override {
    return run({Transfer::Kind::Read, address, {}, length});
  }
  std::expected<Bytes, RgbError> write_then_read(std::uint8_t address,
                                                 std::span<const std::uint8_t> bytes,
                                                 std::size_t length) override {
    return run({Transfer::Kind::WriteThenRead, address, Bytes(bytes.begin(), bytes.end()), length});
  }

 private:
  std::expected<Bytes, RgbError> run(Transfer t) {
    std::function<void()> hook;
    {
      std::lock_guard lock(s_->mu);
      // Copied under the lock but called outside it, so the hook can use SimI2c methods that take
      // the same mutex. Device handlers below, by contrast, run with it held.
      hook = s_->hook;
    }
    if (hook) hook();
    std::lock_guard lock(s_->mu);
    std::optional<Bytes> answer;
    // Counts logged transfers, failed ones included: with fail_from at 2, the first two go through
    // and every later one fails until the log is cleared.
    const bool failing = s_->fail_from && s_->log.size() >= *s_->fail_from;
    auto it = s_->devices.find(t.address);
    if (!failing && it != s_->devices.end()) {
      SimDevice& d = *it->second;
      switch (t.kind) {
        case Transfer::Kind::Write:
          if (d.on_write(t.out)) answer = Bytes{};
          break;
        case Transfer::Kind::Read:
          answer = d.on_read(t.read_len);
          break;
        case Transfer::Kind::WriteThenRead:
          answer = d.on_write_then_read(t.out, t.read_len);
          break;
      }
    }
    t.ok = answer.has_value();
    s_->log.push_back(t);
    if (!answer) return std::unexpected(nack());
    // The caller always gets read_len bytes: a 2-byte answer to a 4-byte read is padded with two
    // zeros, and a longer one is cut.
    Bytes out(t.read_len, 0);
    std::copy_n(answer->begin(), std::min(answer->size(), t.read_len), out.begin());
    return out;
  }

  std::shared_ptr<SimI2c::State> s_;
};

}  // namespace

SimI2c::SimI2c() : state_(std::make_shared<State>()) {}

led::rgb::I2cBusPtr SimI2c::bus() {
  // The bus shares ownership of the state, so it stays usable after the SimI2c is gone.
  return std::make_unique<SimBus>(state_);
}

std::vector<Transfer> SimI2c::log() const {
  std::lock_guard lock(state_->mu);
  return state_->log;
}

void SimI2c::clear_log() {
  std::lock_guard lock(state_->mu);
  state_->log.clear();
}

std::vector<Bytes> SimI2c::writes(std::uint8_t address) const {
  std::vector<Bytes> out;
  for (const auto& t : log()) {
    if (t.kind == Transfer::Kind::Write && t.address == address && t.ok) out.push_back(t.out);
  }
  return out;
}

void SimI2c::fail_from(std::size_t n) {
  std::lock_guard lock(state_->mu);
  state_->fail_from = n;
}

void SimI2c::on_transfer(std::function<void()> hook) {
  std::lock_guard lock(state_->mu);
  state_->hook = std::move(hook);
}

int SimI2c::open_buses() const {
  std::lock_guard lock(state_->mu);
  return state_->open;
}

bool SimI2c::closed() const {
  return open_buses() == 0;
}

FakeSysfs::FakeSysfs(const fs::path& root) : root_(root) {
  fs::create_directories(i2c_devices());
  fs::create_directories(pci_devices());
}

fs::path FakeSysfs::device_dir(const std::string& bdf) const {
  auto it = dirs_.find(bdf);
  return it != dirs_.end() ? it->second : root_ / "devices/pci0000:00" / bdf;
}

// Add a parent before its children: an unknown parent resolves to a path directly under
// pci0000:00. An id left unset gets no file at all.
void FakeSysfs::add_pci(const std::string& bdf, const Ids& ids, const std::string& parent) {
  const fs::path dir =
      parent.empty() ? root_ / "devices/pci0000:00" / bdf : device_dir(parent) / bdf;
  fs::create_directories(dir);
  dirs_[bdf] = dir;
  auto put = [&](const char* name, const std::optional<std::string>& v) {
    if (v) write_text(dir / name, *v + "\n");
  };
  put("vendor", ids.vendor);
  put("device", ids.device);
  put("subsystem_vendor", ids.subsystem_vendor);
  put("subsystem_device", ids.subsystem_device);
  std::error_code ec;
  // The error is dropped, so adding a device twice does not throw; the existing link is kept.
  fs::create_directory_symlink(dir, pci_devices() / bdf, ec);
}

void FakeSysfs::add_adapter(std::uint32_t bus, const std::string& bdf) {
  const fs::path dir = device_dir(bdf) / fmt::format("i2c-{}", bus);
  fs::create_directories(dir);
  // Throws if this bus number already has an entry.
  fs::create_directory_symlink(dir, i2c_devices() / fmt::format("i2c-{}", bus));
}

void FakeSysfs::add_raw_entry(const std::string& name) {
  fs::create_directories(i2c_devices() / name);
}

led::rgb::RgbPlatform FakeSysfs::platform(std::map<std::uint32_t, SimI2c*> buses) const {
  led::rgb::RgbPlatform p;
  p.i2c_devices = i2c_devices();
  p.pci_devices = pci_devices();
  // Captures plain pointers, so each SimI2c must outlive the use of open_bus. A null pointer acts
  // like an unlisted bus number.
  p.open_bus = [buses](std::uint32_t n) -> std::expected<led::rgb::I2cBusPtr, RgbError> {
    auto it = buses.find(n);
    if (it == buses.end() || !it->second) return std::unexpected(missing_node_error(n));
    return it->second->bus();
  };
  return p;
}

RgbError missing_node_error(std::uint32_t bus) {
  return RgbError::i2c(
      fmt::format("open /dev/i2c-{}: {}", bus, std::system_category().message(ENOENT)));
}

// Tokens are split on whitespace, as in "A0 01". One that is not hex throws, and one above FF
// keeps only its low byte.
Bytes hex_bytes(std::string_view text) {
  Bytes out;
  std::istringstream in{std::string(text)};
  std::string tok;
  while (in >> tok) out.push_back(static_cast<std::uint8_t>(std::stoul(tok, nullptr, 16)));
  return out;
}

std::string to_hex_text(const Bytes& b) {
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out += ' ';
    out += fmt::format("{:02X}", b[i]);
  }
  return out;
}

std::vector<std::string> hex_writes(const SimI2c& sim, std::uint8_t address) {
  std::vector<std::string> out;
  for (const auto& w : sim.writes(address)) out.push_back(to_hex_text(w));
  return out;
}

}  // namespace tarn::test
