// The i2c-dev bus: each operation is one I2C_RDWR transfer of one or two messages.
#include <fcntl.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include <fmt/format.h>

#include "led/rgb/i2c_bus.hpp"

namespace tarn::led::rgb {

// Returns a negative value with errno set on failure; run() relies on both, so a replacement
// function has to behave the same way.
int kernel_i2c_transfer(int fd, i2c_rdwr_ioctl_data* data) {
  return ::ioctl(fd, I2C_RDWR, data);
}

namespace {

// Owns the descriptor, which is why copying is deleted: two copies would close it twice. Each
// operation keeps its buffers in local vectors, because the messages hold bare pointers into them
// until run() returns.
class LinuxI2cBus final : public I2cBus {
 public:
  LinuxI2cBus(int fd, I2cTransferFn transfer) : fd_(fd), transfer_(std::move(transfer)) {}
  ~LinuxI2cBus() override { ::close(fd_); }
  LinuxI2cBus(const LinuxI2cBus&) = delete;
  LinuxI2cBus& operator=(const LinuxI2cBus&) = delete;

  RgbStatus write(std::uint8_t address, std::span<const std::uint8_t> bytes) override {
    // Copied because i2c_msg wants a pointer to writable data.
    Bytes out(bytes.begin(), bytes.end());
    i2c_msg msg = write_msg(address, out);
    return run(&msg, 1);
  }

  std::expected<Bytes, RgbError> read(std::uint8_t address, std::size_t length) override {
    // Sized up front, since the transfer fills the vector in place and cannot grow it.
    Bytes in(length, 0);
    i2c_msg msg = read_msg(address, in);
    if (auto r = run(&msg, 1); !r) return std::unexpected(r.error());
    return in;
  }

  std::expected<Bytes, RgbError> write_then_read(std::uint8_t address,
                                                 std::span<const std::uint8_t> bytes,
                                                 std::size_t length) override {
    Bytes out(bytes.begin(), bytes.end());
    Bytes in(length, 0);
    // Both messages go into one transfer, so the bus is not released between selecting a register
    // and reading it.
    i2c_msg msgs[2] = {write_msg(address, out), read_msg(address, in)};
    if (auto r = run(msgs, 2); !r) return std::unexpected(r.error());
    return in;
  }

 private:
  static i2c_msg write_msg(std::uint8_t address, Bytes& data) {
    // Keeps the low seven bits of the address, so 0xC8 would become 0x48. The message length is a
    // 16-bit field, which limits the data to 65535 bytes.
    return i2c_msg{static_cast<__u16>(address & 0x7f), 0, static_cast<__u16>(data.size()),
                   data.data()};
  }
  static i2c_msg read_msg(std::uint8_t address, Bytes& data) {
    return i2c_msg{static_cast<__u16>(address & 0x7f), I2C_M_RD, static_cast<__u16>(data.size()),
                   data.data()};
  }
  RgbStatus run(i2c_msg* msgs, unsigned count) {
    i2c_rdwr_ioctl_data data{msgs, count};
    // Only a negative result is a failure; errno then supplies the text.
    if (transfer_(fd_, &data) < 0) {
      return std::unexpected(RgbError::i2c(
          fmt::format("I2C_RDWR ioctl failed: {}", std::system_category().message(errno))));
    }
    return {};
  }

  int fd_;
  I2cTransferFn transfer_;
};

}  // namespace

std::expected<I2cBusPtr, RgbError> open_i2c_bus(std::uint32_t bus,
                                                const std::filesystem::path& dev_dir,
                                                I2cTransferFn transfer) {
  const std::string path = (dev_dir / fmt::format("i2c-{}", bus)).string();
  // Without O_CREAT a missing node is an error instead of a new plain file.
  const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    return std::unexpected(
        RgbError::i2c(fmt::format("open {}: {}", path, std::system_category().message(errno))));
  }
  // The bus object takes over the descriptor and closes it in its destructor.
  return std::make_unique<LinuxI2cBus>(fd, std::move(transfer));
}

}  // namespace tarn::led::rgb
