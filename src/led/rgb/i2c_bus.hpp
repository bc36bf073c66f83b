// One open I2C bus and the Linux i2c-dev implementation of it.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <vector>

#include "led/rgb/error.hpp"

struct i2c_rdwr_ioctl_data;

namespace tarn::led::rgb {

using Bytes = std::vector<std::uint8_t>;

// Every operation is one combined transfer; a failure leaves the bus open and usable.
// Closed when dropped.
class I2cBus {
 public:
  virtual ~I2cBus() = default;
  virtual RgbStatus write(std::uint8_t address, std::span<const std::uint8_t> bytes) = 0;
  // Exactly `length` bytes (zero-initialised before the transfer).
  virtual std::expected<Bytes, RgbError> read(std::uint8_t address, std::size_t length) = 0;
  // The write message and then the read message in one transfer.
  virtual std::expected<Bytes, RgbError> write_then_read(std::uint8_t address,
                                                         std::span<const std::uint8_t> bytes,
                                                         std::size_t length) = 0;
};

using I2cBusPtr = std::unique_ptr<I2cBus>;

// The ioctl(I2C_RDWR) call; tests replace it to see the messages without hardware.
using I2cTransferFn = std::function<int(int fd, i2c_rdwr_ioctl_data* data)>;
int kernel_i2c_transfer(int fd, i2c_rdwr_ioctl_data* data);

// Opens "{dev_dir}/i2c-{bus}" read-write, close-on-exec, never creating it; failure
// "open {path}: {os text}".
std::expected<I2cBusPtr, RgbError> open_i2c_bus(std::uint32_t bus,
                                                const std::filesystem::path& dev_dir = "/dev",
                                                I2cTransferFn transfer = kernel_i2c_transfer);

}  // namespace tarn::led::rgb
