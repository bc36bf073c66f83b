// The i2c-dev bus (message packing through a replaced ioctl) and the sysfs lookups on
// fake trees.
#include <gtest/gtest.h>
#include <linux/i2c-dev.h>
#include <linux/i2c.h>

#include <filesystem>

#include "led/rgb/i2c_bus.hpp"
#include "led/rgb/sysfs.hpp"
#include "support/i2c_sim/sim_i2c.hpp"
#include "support/temp_dir.hpp"

namespace tarn::led::rgb {
namespace {

namespace fs = std::filesystem;
using test::FakeSysfs;
using test::TempDir;

// A copy of one kernel message. The bytes are copied out because the original buffer is only
// borrowed during the ioctl call and the fake overwrites it for reads.
struct SeenMsg {
  std::uint16_t addr;
  std::uint16_t flags;
  std::uint16_t len;
  Bytes data;
};

TEST(I2cBus, PacksOneMessagePerOperationAndTwoForWriteThenRead) {
  // The temporary directory takes the place of /dev. A plain file is enough for the open to
  // succeed, since the replaced ioctl handles the transfers.
  TempDir dir;
  test::write_text(dir / "i2c-3", "");
  std::vector<std::vector<SeenMsg>> seen;
  bool fail = false;
  auto fake = [&](int, i2c_rdwr_ioctl_data* d) {
    std::vector<SeenMsg> msgs;
    for (unsigned i = 0; i < d->nmsgs; ++i) {
      const i2c_msg& m = d->msgs[i];
      // Recorded before the reply is filled in, so the log shows what the bus passed down, not the
      // fake's answer.
      msgs.push_back({m.addr, m.flags, m.len, Bytes(m.buf, m.buf + m.len)});
      if (m.flags & I2C_M_RD) {
        for (unsigned j = 0; j < m.len; ++j) m.buf[j] = static_cast<std::uint8_t>(0xA0 + j);
      }
    }
    // Logged ahead of the failure check, so a failing transfer is recorded too.
    seen.push_back(msgs);
    if (fail) {
      // Follows the system call convention of -1 with the reason in errno; on success I2C_RDWR
      // returns the number of messages.
      errno = ENXIO;
      return -1;
    }
    return static_cast<int>(d->nmsgs);
  };
  auto bus = open_i2c_bus(3, dir.path(), fake);
  ASSERT_TRUE(bus) << bus.error().to_string();

  const std::uint8_t out[] = {0x10, 0x20};
  ASSERT_TRUE((*bus)->write(0x67, out));
  auto r = (*bus)->read(0x29, 3);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, (Bytes{0xA0, 0xA1, 0xA2}));
  // The span covers only the first byte of out, so 0x10 is sent and 0x20 is not.
  auto wr = (*bus)->write_then_read(0x68, std::span<const std::uint8_t>(out, 1), 2);
  ASSERT_TRUE(wr);
  EXPECT_EQ(*wr, (Bytes{0xA0, 0xA1}));

  ASSERT_EQ(seen.size(), 3u);
  ASSERT_EQ(seen[0].size(), 1u);
  EXPECT_EQ(seen[0][0].addr, 0x67);
  EXPECT_EQ(seen[0][0].flags, 0);
  EXPECT_EQ(seen[0][0].data, (Bytes{0x10, 0x20}));
  ASSERT_EQ(seen[1].size(), 1u);
  EXPECT_EQ(seen[1][0].flags, 0x0001);
  EXPECT_EQ(seen[1][0].len, 3);
  EXPECT_EQ(seen[1][0].data, (Bytes{0, 0, 0})) << "read buffers start zeroed";
  // Both messages travel in one ioctl, which lets the adapter join them with a repeated start, so
  // no other transfer comes between the register select and the read.
  ASSERT_EQ(seen[2].size(), 2u);
  EXPECT_EQ(seen[2][0].addr, 0x68);
  EXPECT_EQ(seen[2][0].flags, 0);
  EXPECT_EQ(seen[2][0].data, (Bytes{0x10}));
  EXPECT_EQ(seen[2][1].addr, 0x68);
  EXPECT_EQ(seen[2][1].flags, 0x0001);
  EXPECT_EQ(seen[2][1].len, 2);

  fail = true;
  auto bad = (*bus)->read(0x29, 1);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(), "i2c error: I2C_RDWR ioctl failed: No such device or address");
  fail = false;
  EXPECT_TRUE((*bus)->write(0x67, out)) << "a failed transfer leaves the bus usable";
}

TEST(I2cBus, OpeningAMissingNodeNamesThePath) {
  // This test uses the default directory, the real /dev, so it is skipped where that node exists.
  if (fs::exists("/dev/i2c-99")) GTEST_SKIP() << "this machine has an i2c-99";
  auto bus = open_i2c_bus(99);
  ASSERT_FALSE(bus);
  EXPECT_EQ(bus.error().to_string(), "i2c error: open /dev/i2c-99: No such file or directory");
}

// Adapter 12 sits on a card below an Intel bridge and is listed under the card, while adapter 7
// hangs on the bridge itself and is left out. Vendors 10de and 1002 count as GPUs, with or without
// the 0x prefix. An empty vendor file, a name without a bus number and an entry with no PCI device
// are passed over without an error.
TEST(GpuAdapters, ListsGpuOwnedAdaptersByTheirNearestPciDevice) {
  TempDir dir;
  FakeSysfs sys(dir.path());
  sys.add_pci("0000:00:01.0", {.vendor = "0x8086"});
  sys.add_pci("0000:01:00.0", {.vendor = "0x10de\n"}, "0000:00:01.0");
  sys.add_pci("0000:02:00.0", {.vendor = "10DE"});
  sys.add_pci("0000:03:00.0", {.vendor = "0x1002"});
  sys.add_pci("0000:04:00.0", {.vendor = "0x8086"});
  sys.add_pci("0000:05:00.0", {.vendor = ""});
  sys.add_adapter(12, "0000:01:00.0");
  sys.add_adapter(3, "0000:02:00.0");
  sys.add_adapter(4, "0000:03:00.0");
  sys.add_adapter(5, "0000:04:00.0");
  sys.add_adapter(6, "0000:05:00.0");
  sys.add_adapter(7, "0000:00:01.0");
  sys.add_raw_entry("i2c-x");
  sys.add_raw_entry("i2c-9");  // no PCI device above it

  auto got = list_gpu_i2c_adapters(sys.i2c_devices(), sys.pci_devices());
  // Sorting by bus number keeps the comparison independent of the order in which the lookup finds
  // the entries.
  std::sort(got.begin(), got.end(), [](auto& a, auto& b) { return a.bus < b.bus; });
  EXPECT_EQ(got, (std::vector<GpuI2cAdapter>{
                     {3, "0000:02:00.0"}, {4, "0000:03:00.0"}, {12, "0000:01:00.0"}}));
  EXPECT_TRUE(list_gpu_i2c_adapters(dir / "missing", sys.pci_devices()).empty());
}

TEST(GpuAdapters, ReadsIdFilesLeniently) {
  TempDir dir;
  struct Case {
    const char* text;
    std::optional<std::uint16_t> value;
  };
  // Surrounding whitespace is trimmed and a lower-case 0x is optional, but an upper-case 0X is
  // refused. 0x10000 needs 17 bits and does not fit. Bad text and an absent file give the same
  // empty result, so a caller cannot tell them apart.
  for (const Case& c : std::initializer_list<Case>{{"0x10de\n", 0x10de},
                                                   {"10DE", 0x10de},
                                                   {"  0x1043 ", 0x1043},
                                                   {"", std::nullopt},
                                                   {"0X10de", std::nullopt},
                                                   {"0x10000", std::nullopt},
                                                   {"zz", std::nullopt}}) {
    SCOPED_TRACE(c.text);
    test::write_text(dir / "id", c.text);
    EXPECT_EQ(read_pci_id_file(dir / "id"), c.value);
  }
  EXPECT_EQ(read_pci_id_file(dir / "absent"), std::nullopt);

  FakeSysfs sys(dir / "sys");
  sys.add_pci("0000:3b:00.0", {.vendor = "0x10de",
                               .device = "0x2204",
                               .subsystem_vendor = "0x1043",
                               .subsystem_device = std::nullopt});
  // The fields are subsystem vendor, subsystem device, vendor and device. One absent file leaves
  // just its own field empty, and an unknown device leaves them all empty.
  EXPECT_EQ(read_pci_ids(sys.pci_devices(), "0000:3b:00.0"),
            (PciIds{0x1043, std::nullopt, 0x10de, 0x2204}));
  EXPECT_EQ(read_pci_ids(sys.pci_devices(), "0000:99:00.0"), PciIds{});
}

}  // namespace
}  // namespace tarn::led::rgb
