// Discovery and its report on simulated machines: fake sysfs trees and simulated buses.
#include <gtest/gtest.h>

#include "led/rgb/report.hpp"
#include "support/i2c_sim/sim_i2c.hpp"
#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tarn::led::rgb {
namespace {

using test::EneDevice;
using test::FakeSysfs;
using test::RegisterDevice;
using test::SimI2c;
using test::TempDir;
using test::Transfer;

// Vendor, device, subsystem vendor and subsystem device, in that order, as the debug text further
// down prints them. The subsystem vendor 0x1043 yields catalog candidates, but the pair with
// 0x1234 is no exact board row, so failures here come out as ControllerNoAck or
// DeviceNodeUnavailable.
const FakeSysfs::Ids kAsusUnknown{"0x10de", "0x2204", "0x1043", "0x1234"};
// Same GPU ids with a subsystem vendor that has no catalog row. Such a card is still probed for
// controllers that identify themselves, which the slot fallback test relies on.
const FakeSysfs::Ids kNoCatalog{"0x10de", "0x2204", "0x1b4c", "0x1234"};

// True if the log holds a transfer to this address since the last clear_log(). Callers clear the
// log between discovery passes, otherwise an earlier pass would answer for a later one.
bool touched(const SimI2c& sim, std::uint8_t address) {
  for (const auto& t : sim.log()) {
    if (t.address == address) return true;
  }
  return false;
}

TEST(RgbDiscovery, NoAdaptersGiveNoRowsAndEmptyTheCache) {
  TempDir dir;
  FakeSysfs sys(dir.path());
  // The cache starts with a failure for a card that the fake tree does not contain, so an empty
  // cache afterwards means discovery drops the records of cards that are gone.
  ProbeCache cache{{"0000:01:00.0", ProbeRecord{DiscoveryCode::ControllerNoAck, {}, {1}, {}}}};
  auto d = discover_rgb_controllers(cache, sys.platform({}));
  EXPECT_TRUE(d.controllable.empty());
  EXPECT_TRUE(d.diagnostics.empty());
  EXPECT_TRUE(cache.empty());
  RgbPlatform missing = sys.platform({});
  // A missing i2c device directory counts as having no adapters: the result is empty and no
  // diagnostic row appears.
  missing.i2c_devices = dir / "nowhere";
  EXPECT_TRUE(discover_rgb_controllers(cache, missing).diagnostics.empty());
}

TEST(RgbDiscovery, StopsAtTheFirstBusThatHoldsAController) {
  TempDir dir;
  FakeSysfs sys(dir.path());
  sys.add_pci("0000:3b:00.0", {"0x10de", "0x2204", "0x1043", "0x87af"});
  sys.add_adapter(4, "0000:3b:00.0");
  // Bus 4 is added before bus 2 and both carry the same device, so only the probing order can
  // decide the result. The expected bus 2 pins ascending bus numbers, whatever the order of
  // insertion.
  sys.add_adapter(2, "0000:3b:00.0");
  SimI2c bus2, bus4;
  bus2.add<EneDevice>(0x67, "OTHER", 3);
  bus4.add<EneDevice>(0x67, "OTHER", 3);
  ProbeCache cache;
  auto d = discover_rgb_controllers(cache, sys.platform({{2, &bus2}, {4, &bus4}}));
  ASSERT_EQ(d.controllable.size(), 1u);
  const auto& card = d.controllable[0];
  EXPECT_EQ(card.pci, "0000:3b:00.0");
  EXPECT_EQ(card.i2c_bus, 2u);
  EXPECT_EQ(card.key, "asus-ene");
  EXPECT_EQ(card.zones, 3u);
  EXPECT_EQ(card.matched_by, MatchedBy::ExactBoard);
  EXPECT_EQ(card.effects.size(), 10u);
  EXPECT_TRUE(bus4.log().empty()) << "the second bus is never opened";
  // The result describes the card but holds no open controller. Discovery must have released the
  // bus by the time it returns.
  EXPECT_TRUE(bus2.closed());
  // A controllable card also gets a diagnostics row, so a non-empty list does not mean failure.
  ASSERT_EQ(d.diagnostics.size(), 1u);
  EXPECT_EQ(d.diagnostics[0].message, "controllable RGB controller detected");
  EXPECT_FALSE(d.diagnostics[0].detail) << "found through its catalog row";
  // Only failures are remembered; a card that was found leaves no record behind.
  EXPECT_TRUE(cache.empty());
}

TEST(RgbDiscovery, AnUnopenableOnlyAdapterIsADeviceNodeProblem) {
  TempDir dir;
  FakeSysfs sys(dir.path());
  sys.add_pci("0000:3b:00.0", kAsusUnknown);
  sys.add_adapter(7, "0000:3b:00.0");
  ProbeCache cache;
  // No simulated bus is passed for adapter 7, so opening it fails although sysfs lists it. With no
  // other adapter on the card, the failure is blamed on the device node and not on a silent
  // controller.
  auto d = discover_rgb_controllers(cache, sys.platform({}));
  ASSERT_EQ(d.diagnostics.size(), 1u);
  const auto& row = d.diagnostics[0];
  EXPECT_EQ(row.code, DiscoveryCode::DeviceNodeUnavailable);
  EXPECT_EQ(row.message, "GPU i2c adapters exist but their device nodes are unavailable");
  ASSERT_TRUE(row.detail);
  EXPECT_EQ(
      row.detail->unopenable_buses,
      (std::vector<UnopenableBus>{{7, "i2c error: open /dev/i2c-7: No such file or directory"}}));
  EXPECT_TRUE(row.detail->answering_addresses.empty());
  // The whole string is compared, so key order and the left-out empty list of answering addresses
  // are part of the contract. Bus numbers print in decimal, addresses in hex.
  EXPECT_EQ(led_debug_text(row),
            "{\"pciVendor\":\"0x10de\",\"pciDevice\":\"0x2204\",\"subsystemVendor\":\"0x1043\","
            "\"subsystemDevice\":\"0x1234\",\"i2cBuses\":[7],\"unopenableBuses\":[{\"i2cBus\":7,"
            "\"error\":\"i2c error: open /dev/i2c-7: No such file or directory\"}],"
            "\"catalogCandidates\":[\"EneGpu@0x67\",\"AuraGpuDirect@0x29\","
            "\"AuraGpuDirect@0x2a\"]}");
}

TEST(RgbDiscovery, FailedCardsAreProbedOnceUntilSomethingChanges) {
  TempDir dir;
  FakeSysfs sys(dir.path());
  sys.add_pci("0000:3b:00.0", kAsusUnknown);
  sys.add_pci("0000:5e:00.0", kNoCatalog);
  sys.add_adapter(1, "0000:3b:00.0");
  sys.add_adapter(2, "0000:3b:00.0");
  sys.add_adapter(3, "0000:5e:00.0");
  SimI2c bus1, bus3;
  // A plain register device at 0x49, which is not a candidate address for this card. A transfer
  // there therefore shows that the wider address probe ran, and the checks below use it as their
  // marker.
  bus1.add<RegisterDevice>(0x49);
  bus1.add<RegisterDevice>(0x67);  // answers, but not an ENE
  bus3.add<RegisterDevice>(0x68);
  ProbeCache cache;
  // Bus 2 exists in sysfs but is left out of this map, so it cannot be opened. Because bus 1 can,
  // the card is reported as ControllerNoAck and not as a device node problem, and bus 2 still
  // appears in its bus list.
  auto platform = sys.platform({{1, &bus1}, {3, &bus3}});
  auto d = discover_rgb_controllers(cache, platform);
  ASSERT_EQ(d.diagnostics.size(), 2u);
  const auto& asus = d.diagnostics[0];
  EXPECT_EQ(asus.code, DiscoveryCode::ControllerNoAck);
  EXPECT_EQ(asus.message, "no RGB controller answered on any i2c adapter of this card");
  EXPECT_EQ(asus.detail->i2c_buses, (std::vector<std::uint32_t>{1, 2}));
  // The last field tells whether the address is among the card's candidates: 0x67 is, through
  // EneGpu, and 0x49 is not. Answering alone does not confirm a controller.
  EXPECT_EQ(asus.detail->answering_addresses,
            (std::vector<AnsweringAddress>{{1, 0x49, false}, {1, 0x67, true}}));
  const auto& other = d.diagnostics[1];
  EXPECT_EQ(other.code, DiscoveryCode::BoardNotCatalogued);
  EXPECT_EQ(other.message,
            "this board has no RGB catalog row, and no self-identifying controller answered on "
            "its i2c adapters");
  EXPECT_EQ(other.detail->answering_addresses, (std::vector<AnsweringAddress>{{3, 0x68, false}}));
  // One record per failed card, keyed by PCI address; the passes below reuse them.
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_TRUE(touched(bus1, 0x49));
  EXPECT_TRUE(bus1.closed() && bus3.closed());

  bus1.clear_log();
  auto again = discover_rgb_controllers(cache, platform);
  EXPECT_FALSE(touched(bus1, 0x49)) << "unchanged failure: no probe";
  // The answering addresses now come from the cached record, so a skipped probe must not lose
  // detail.
  EXPECT_EQ(again.diagnostics[0].detail->answering_addresses, asus.detail->answering_addresses);

  // An empty bus 2 becomes openable. No device was added, yet the set of openable buses differs
  // from the one in the record, which is enough to make it stale.
  SimI2c bus2;
  bus1.clear_log();
  auto changed =
      discover_rgb_controllers(cache, sys.platform({{1, &bus1}, {2, &bus2}, {3, &bus3}}));
  EXPECT_TRUE(touched(bus1, 0x49)) << "the openable buses changed: probed again";
  // Still two answers, both from bus 1, as bus 2 holds nothing.
  EXPECT_EQ(changed.diagnostics[0].detail->answering_addresses.size(), 2u);
}

TEST(RgbDiscovery, ASlotFallbackControllerKeepsItsDetail) {
  TempDir dir;
  FakeSysfs sys(dir.path());
  sys.add_pci("0000:3b:00.0", kNoCatalog);
  sys.add_adapter(1, "0000:3b:00.0");
  SimI2c bus1;
  // Register 0 reading 0x80 at 0x51 is what the factory test uses to confirm GalaxV2, so this
  // board is recognised without a catalog row.
  bus1.add<RegisterDevice>(0x51).regs[0] = 0x80;
  ProbeCache cache;
  auto d = discover_rgb_controllers(cache, sys.platform({{1, &bus1}}));
  ASSERT_EQ(d.controllable.size(), 1u);
  EXPECT_EQ(d.controllable[0].matched_by, MatchedBy::PciSlotFallback);
  // Unlike a find through an exact board row, which has no detail, a fallback find keeps it, so
  // the board can still be identified from the diagnostics.
  ASSERT_TRUE(d.diagnostics[0].detail);
  EXPECT_EQ(d.diagnostics[0].detail->i2c_buses, (std::vector<std::uint32_t>{1}));
}

struct Reports {
  std::vector<std::pair<std::string, std::string>> filed;
  bool accept = true;
  ReportedRgbCards seen;
  // The returned value points back into this object through `this` and `&seen`, so the Reports
  // must stay in place and outlive it.
  DiscoveryReporting reporting() {
    return {[this](const std::string& name, const std::string& message, const json::Value&) {
              // Recorded before the answer is given, so refused reports count in `filed` too.
              filed.emplace_back(name, message);
              return accept;
            },
            &seen};
  }
};

TEST(RgbDiscoveryReport, FilesOneReportPerCardAndRetriesARefusedOne) {
  TempDir dir;
  FakeSysfs sys(dir / "sys");
  sys.add_pci("0000:5e:00.0", kNoCatalog);
  sys.add_adapter(3, "0000:5e:00.0");
  SimI2c bus3;
  // A device at 0x67 that is no ENE. On the same kind of board, an answer at 0x68 gave the "no RGB
  // catalog row" message; an answer at a catalogued address gets the wording checked below.
  bus3.add<RegisterDevice>(0x67);
  core::Guarded<ProbeCache> cache;
  Reports reports;
  reports.accept = false;
  auto platform = sys.platform({{3, &bus3}});
  discover_all_rgb_controllers(cache, platform, reports.reporting());
  ASSERT_EQ(reports.filed.size(), 1u);
  EXPECT_EQ(reports.filed[0].first, "UnsupportedRgbCard(subsys=0x1b4c:0x1234 dev=0x10de:0x2204)");
  EXPECT_EQ(reports.filed[0].second,
            "a device answered at a catalogued RGB address but no driver could identify it");
  reports.accept = true;
  // Nothing about the card changes between passes. The first pass was refused and must leave the
  // card unmarked, the second files it and marks it, and the third stays silent, which makes two
  // entries in all.
  discover_all_rgb_controllers(cache, platform, reports.reporting());
  discover_all_rgb_controllers(cache, platform, reports.reporting());
  EXPECT_EQ(reports.filed.size(), 2u) << "refused once, filed once, then never again";
}

TEST(RgbDiscoveryReport, CatalogCardsStayQuietAndUnopenableCardsWarn) {
  TempDir dir;
  FakeSysfs sys(dir / "sys");
  sys.add_pci("0000:3b:00.0", {"0x10de", "0x2204", "0x1043", "0x87af"});
  sys.add_pci("0000:5e:00.0", kAsusUnknown);
  sys.add_adapter(1, "0000:3b:00.0");
  // No simulated bus 9 is supplied, so this card ends as the unopenable one while the first card
  // is found normally.
  sys.add_adapter(9, "0000:5e:00.0");
  SimI2c bus1;
  bus1.add<EneDevice>(0x67, "OTHER", 1);
  core::Guarded<ProbeCache> cache;
  Reports reports;
  // Capture has to start before discovery runs. It shares the temporary directory, which is why
  // the fake tree sits in its own "sys" subdirectory.
  test::LogCapture logs(dir);
  auto d = discover_all_rgb_controllers(cache, sys.platform({{1, &bus1}}), reports.reporting());
  EXPECT_EQ(d.controllable.size(), 1u);
  // Unopenable adapters lead to a log warning only; no unsupported-card report is filed for them.
  EXPECT_TRUE(reports.filed.empty());
  EXPECT_TRUE(logs.contains("led: this card's i2c adapters cannot be opened"));
  EXPECT_TRUE(logs.contains("0000:5e:00.0"));
  EXPECT_FALSE(logs.contains("0000:3b:00.0")) << "no event for a catalogued card";
  EXPECT_TRUE(logs.contains("unopenableBuses"));
}

}  // namespace
}  // namespace tarn::led::rgb
