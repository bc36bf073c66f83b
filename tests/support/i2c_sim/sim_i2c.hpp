// A simulated I2C bus behind the I2cBus interface: per-address device models, a log of
// every transfer for byte-exact checks, and fake sysfs trees with adapter links.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "led/rgb/i2c_bus.hpp"
#include "led/rgb/sysfs.hpp"

namespace tarn::test {

using led::rgb::Bytes;

struct Transfer {
  enum class Kind { Write, Read, WriteThenRead };
  Kind kind;
  std::uint8_t address;
  Bytes out;                 // bytes written (Write, WriteThenRead)
  std::size_t read_len = 0;  // bytes asked for (Read, WriteThenRead)
  bool ok = true;
};

// One device at one address. An answer of nullopt is a NACK.
class SimDevice {
 public:
  virtual ~SimDevice() = default;
  virtual bool on_write(const Bytes& bytes) = 0;
  virtual std::optional<Bytes> on_read(std::size_t len) = 0;
  virtual std::optional<Bytes> on_write_then_read(const Bytes& bytes, std::size_t len) = 0;
};

// Byte registers: a write sets the register pointer to its first byte and stores the
// rest from there; a read answers from the pointer.
class RegisterDevice : public SimDevice {
 public:
  RegisterDevice() { regs.fill(0); }
  bool on_write(const Bytes& bytes) override;
  std::optional<Bytes> on_read(std::size_t len) override;
  std::optional<Bytes> on_write_then_read(const Bytes& bytes, std::size_t len) override;
  std::array<std::uint8_t, 256> regs;
  std::uint8_t pointer = 0;
};

// The ENE 16-bit register machine: 00 hi lo selects, 01 v writes a byte, 03 03 b0 b1 b2
// writes three, a read of 81 answers the selected register. Byte reads of 0xA0–0xAF
// answer the signature.
class EneDevice : public SimDevice {
 public:
  EneDevice(std::string name, std::uint8_t led_count_byte2, std::uint8_t led_count_byte3 = 0);
  bool on_write(const Bytes& bytes) override;
  std::optional<Bytes> on_read(std::size_t) override { return std::nullopt; }
  std::optional<Bytes> on_write_then_read(const Bytes& bytes, std::size_t len) override;
  std::map<std::uint16_t, std::uint8_t> regs;
  std::array<std::uint8_t, 16> signature;
  std::uint16_t pointer = 0;
};

// Acknowledges every write; after the trigger write, plain reads answer the replies in
// turn (a handshake such as Fusion 2's AB 00 … then a four-byte read).
class HandshakeDevice : public RegisterDevice {
 public:
  HandshakeDevice(Bytes trigger, std::vector<Bytes> replies)
      : trigger_(std::move(trigger)), replies_(std::move(replies)) {}
  bool on_write(const Bytes& bytes) override;
  std::optional<Bytes> on_read(std::size_t len) override;

 private:
  Bytes trigger_;
  std::vector<Bytes> replies_;
  std::size_t next_ = 0;
  bool armed_ = false;
};

// Answers from a function: the test writes the handshake it wants.
class ScriptedDevice : public SimDevice {
 public:
  using Fn = std::function<std::optional<Bytes>(const Transfer&)>;
  explicit ScriptedDevice(Fn fn) : fn_(std::move(fn)) {}
  bool on_write(const Bytes& bytes) override;
  std::optional<Bytes> on_read(std::size_t len) override;
  std::optional<Bytes> on_write_then_read(const Bytes& bytes, std::size_t len) override;

 private:
  Fn fn_;
};

// The devices of one bus and the log of its transfers. Buses made from it share both,
// so a test keeps its view after a controller took the bus.
class SimI2c {
 public:
  SimI2c();
  template <class D, class... A>
  D& add(std::uint8_t address, A&&... args) {
    auto d = std::make_shared<D>(std::forward<A>(args)...);
    D& ref = *d;
    std::lock_guard lock(state_->mu);
    state_->devices[address] = std::move(d);
    return ref;
  }
  led::rgb::I2cBusPtr bus();
  std::vector<Transfer> log() const;
  void clear_log();
  // Only the bytes of successful writes to the address (write transfers only).
  std::vector<Bytes> writes(std::uint8_t address) const;
  // Transfers from number n on (counted from 0) fail.
  void fail_from(std::size_t n);
  // Called before every transfer (a test can hold it at a latch).
  void on_transfer(std::function<void()> hook);
  bool closed() const;  // every bus made from it has been dropped
  int open_buses() const;

  struct State {
    mutable std::mutex mu;
    std::map<std::uint8_t, std::shared_ptr<SimDevice>> devices;
    std::vector<Transfer> log;
    std::optional<std::size_t> fail_from;
    std::function<void()> hook;
    int open = 0;
  };

 private:
  std::shared_ptr<State> state_;
};

// A fake /sys/bus/i2c/devices and /sys/bus/pci/devices under a temp dir.
class FakeSysfs {
 public:
  explicit FakeSysfs(const std::filesystem::path& root);
  struct Ids {
    std::optional<std::string> vendor = "0x10de";
    std::optional<std::string> device = "0x2204";
    std::optional<std::string> subsystem_vendor;
    std::optional<std::string> subsystem_device;
  };
  // A PCI device (its directory under the device tree and its link in the PCI list);
  // `parent` nests it below another device.
  void add_pci(const std::string& bdf, const Ids& ids, const std::string& parent = "");
  // An adapter "i2c-N" below the device.
  void add_adapter(std::uint32_t bus, const std::string& bdf);
  void add_raw_entry(const std::string& name);
  std::filesystem::path i2c_devices() const { return root_ / "bus/i2c/devices"; }
  std::filesystem::path pci_devices() const { return root_ / "bus/pci/devices"; }
  // A platform whose opener answers with the simulated bus of that number, or fails like
  // a missing device node.
  led::rgb::RgbPlatform platform(std::map<std::uint32_t, SimI2c*> buses) const;

 private:
  std::filesystem::path device_dir(const std::string& bdf) const;
  std::filesystem::path root_;
  std::map<std::string, std::filesystem::path> dirs_;
};

// "open /dev/i2c-{n}: No such file or directory".
led::rgb::RgbError missing_node_error(std::uint32_t bus);

// Parses "01 02 ab" into bytes.
Bytes hex_bytes(std::string_view text);
std::string to_hex_text(const Bytes& b);
// Every write to one address, each as to_hex_text gives it.
std::vector<std::string> hex_writes(const SimI2c& sim, std::uint8_t address);

}  // namespace tarn::test
