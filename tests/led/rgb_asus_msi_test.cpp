// Byte-exact transfers of the ENE, Aura direct and MSI controllers on simulated devices.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "led/rgb/controllers/families.hpp"
#include "support/i2c_sim/sim_i2c.hpp"

namespace tarn::led::rgb {
namespace {

using test::EneDevice;
using test::hex_writes;
using test::RegisterDevice;
using test::SimI2c;
using test::to_hex_text;

// The ENE byte-register write of V to R, as its two messages.
std::vector<std::string> ene_byte(std::uint8_t reg, std::uint8_t v) {
  // The first message selects register 0x8000 + reg and the second carries the value after a 01
  // byte, so ene_byte(0x20, 1) gives "00 80 20" then "01 01".
  return {fmt::format("00 80 {:02X}", reg), fmt::format("01 {:02X}", v)};
}

// Joins the parts in order into one flat list, so that register writes and raw colour messages can
// be compared with a single transfer log.
std::vector<std::string> cat(std::initializer_list<std::vector<std::string>> parts) {
  std::vector<std::string> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// Only the chosen byte is non-zero, which shows which one the controller reads. The index must be
// below 64, as the access is unchecked.
std::vector<std::uint8_t> config_with(std::size_t index, std::uint8_t v) {
  std::vector<std::uint8_t> c(64, 0);
  c[index] = v;
  return c;
}

// OTHER takes the count from byte 2 and ignores byte 3, so a 5 in byte 3 still gives one LED. A
// count of 0 is raised to 1 and 200 is cut to 64. The name also picks the direct colour base, and
// a name that is not valid UTF-8 falls back to the same base as OTHER.
TEST(EneController, LedCountComesFromTheConfigurationByteTheNameSelects) {
  struct Case {
    const char* name;
    std::size_t index;
    std::uint8_t value;
    std::uint32_t leds;
    std::uint16_t direct_base;
  };
  for (const Case& c : std::initializer_list<Case>{{"OTHER", 2, 0, 1, 0x8000},
                                                   {"OTHER", 2, 200, 64, 0x8000},
                                                   {"OTHER", 3, 5, 1, 0x8000},
                                                   {"AUMA0-E6K5-0107", 3, 5, 5, 0x8100},
                                                   {"ROG STRIX ARION", 2, 7, 7, 0x8100},
                                                   {"\xff\xfe", 2, 2, 2, 0x8000}}) {
    SCOPED_TRACE(c.name);
    SimI2c sim;
    sim.add<EneDevice>(0x67, "x", 0);
    auto ctl = make_ene_controller(sim.bus(), 0x67, c.name, config_with(c.index, c.value));
    EXPECT_EQ(ctl->zones(), c.leds);
    ASSERT_TRUE(ctl->set_color(0x030201));
    auto w = hex_writes(sim, 0x67);
    // Entering direct mode takes two register writes of two messages, and each LED then takes an
    // address and a data message. Five LEDs therefore give 4 + 2 * 5 = 14.
    ASSERT_EQ(w.size(), 4 + 2 * c.leds);
    EXPECT_EQ(w[4], fmt::format("00 {:02X} 00", c.direct_base >> 8));
    // The packed colour holds red in its low byte, so 0x030201 is red 1, green 2, blue 3, sent as
    // 01 03 02.
    EXPECT_EQ(w[5], "03 03 01 03 02") << "red, blue, green";
  }
}

// The controller remembers that it is in direct mode, so the second call skips registers 0x8020
// and 0x80A0 and sends only colours. LED addresses advance by three bytes, 0x8000 then 0x8003.
// Because blue is sent before green, 0x00ff00 appears as 00 00 FF.
TEST(EneController, SetColorEntersDirectModeOnlyOnce) {
  SimI2c sim;
  sim.add<EneDevice>(0x67, "x", 2);
  auto ctl = make_ene_controller(sim.bus(), 0x67, "OTHER", config_with(2, 2));
  ASSERT_TRUE(ctl->set_color(0x0000ff));
  ASSERT_TRUE(ctl->set_color(0x00ff00));
  EXPECT_EQ(hex_writes(sim, 0x67),
            cat({ene_byte(0x20, 1),
                 ene_byte(0xA0, 1),
                 {"00 80 00", "03 03 FF 00 00", "00 80 03", "03 03 FF 00 00", "00 80 00",
                  "03 03 00 00 FF", "00 80 03", "03 03 00 00 FF"}}));
  EXPECT_EQ(ctl->key(), "asus-ene");
  EXPECT_EQ(ctl->name(), "ENE-6K5xx");
  EXPECT_EQ(ctl->restore_capability(), RestoreCapability::Exact);
}

TEST(EneController, ChaseRightAtFullSpeedWritesItsRegisters) {
  SimI2c sim;
  auto& dev = sim.add<EneDevice>(0x67, "x", 1);
  auto ctl = make_ene_controller(sim.bus(), 0x67, "OTHER", config_with(2, 1));
  // Effect colours go to 0x8010, not to the direct base 0x8000. Register 0x20 is then cleared to
  // leave direct mode, and 0xA0 is written last, after every other setting.
  ASSERT_TRUE(ctl->apply({"chase", {{9, 8, 7}}, 100, std::nullopt, EffectDirection::Right}));
  EXPECT_EQ(hex_writes(sim, 0x67), cat({{"00 80 10", "03 03 09 07 08"},
                                        ene_byte(0x22, 0),
                                        ene_byte(0x23, 1),
                                        ene_byte(0x21, 9),
                                        ene_byte(0x20, 0),
                                        ene_byte(0xA0, 1)}));
  EXPECT_EQ(dev.regs[0x8021], 9);
  sim.clear_log();
  // The speed scale runs backwards: speed 0 writes 4, 50 writes 2 and 100 writes 0, as the chase
  // above showed.
  ASSERT_TRUE(ctl->apply({"breathing", {{1, 1, 1}}, 0}));
  EXPECT_EQ(dev.regs[0x8022], 4);
  ASSERT_TRUE(ctl->apply({"breathing", {{1, 1, 1}}, 50}));
  EXPECT_EQ(dev.regs[0x8022], 2);
  // An effect must come with exactly the parameters it expects. Chase without a direction is
  // refused, and the error lists the parameters that were given.
  auto bad = ctl->apply({"chase", {{1, 1, 1}}, 50});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().to_string(),
            "unsupported: effect \"chase\" has unexpected validated parameter form speed");
}

TEST(EneController, SnapshotAndRestoreKeepTheDirectModeFlag) {
  SimI2c sim;
  auto& dev = sim.add<EneDevice>(0x67, "x", 1);
  auto ctl = make_ene_controller(sim.bus(), 0x67, "OTHER", config_with(2, 1));
  ASSERT_TRUE(ctl->set_color(0x102030));
  auto snap = ctl->snapshot();
  ASSERT_TRUE(snap);
  // Layout: the tag 224, the direct mode flag, three bytes for registers 0x21 to 0x23, then three
  // effect colour bytes and three direct colour bytes per LED. The colour bytes keep device order,
  // so 0x102030 is stored as 30 10 20.
  EXPECT_EQ(*snap, (ControllerSnapshot{224, 1, 0, 0, 0, 0, 0, 0, 0x30, 0x10, 0x20}));

  // A fresh controller has no memory of direct mode, and the device flag is cleared too, so the
  // flag can only come back from the snapshot.
  auto other = make_ene_controller(sim.bus(), 0x67, "OTHER", config_with(2, 1));
  dev.regs[0x8020] = 0;
  sim.clear_log();
  ASSERT_TRUE(other->restore(*snap));
  // Both colour blocks are restored before the mode registers, and the direct flag and 0xA0 come
  // at the end.
  EXPECT_EQ(hex_writes(sim, 0x67),
            cat({{"00 80 10", "03 03 00 00 00", "00 80 00", "03 03 30 10 20"},
                 ene_byte(0x21, 0),
                 ene_byte(0x22, 0),
                 ene_byte(0x23, 0),
                 ene_byte(0x20, 1),
                 ene_byte(0xA0, 1)}));
  sim.clear_log();
  ASSERT_TRUE(other->set_color(0));
  EXPECT_EQ(hex_writes(sim, 0x67), (std::vector<std::string>{"00 80 00", "03 03 00 00 00"}))
      << "direct mode restored: no mode writes";

  // Three bytes end inside the five-byte header. Six bytes hold the header but only one of the six
  // colour bytes that one LED needs. Tag 160 belongs to the Aura controller.
  EXPECT_EQ(other->restore({224, 1, 0}).error().to_string(), "unsupported: ENE snapshot too short");
  EXPECT_EQ(other->restore({224, 1, 0, 0, 0, 1}).error().to_string(),
            "unsupported: ENE snapshot is incomplete");
  EXPECT_EQ(other->restore({160, 1, 2, 3, 4}).error().to_string(),
            "unsupported: restore called with a snapshot from a different controller");
}

// A full colour change for four LEDs would take 4 + 2 * 4 = 12 messages. The log also records the
// failed attempt, which is why it holds four entries and not three.
TEST(EneController, StopsAtTheFirstFailingTransfer) {
  SimI2c sim;
  sim.add<EneDevice>(0x67, "x", 4);
  auto ctl = make_ene_controller(sim.bus(), 0x67, "OTHER", config_with(2, 4));
  sim.fail_from(3);
  auto r = ctl->set_color(0xffffff);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), RgbError::Kind::I2c);
  EXPECT_EQ(sim.log().size(), 4u) << "three transfers done, the fourth failed, nothing after";
}

// Registers 04 to 06 take red, green and blue in that order, unlike the ENE layout, and 07 takes
// the mode. The snapshot is the tag 160 followed by those four values.
TEST(AuraController, WritesColourAndModeRegistersAndRestoresThem) {
  SimI2c sim;
  auto& dev = sim.add<RegisterDevice>(0x29);
  auto ctl = make_aura_controller(sim.bus(), 0x29);
  ASSERT_TRUE(ctl->set_color(0x030201));
  EXPECT_EQ(hex_writes(sim, 0x29), (std::vector<std::string>{"04 01", "05 02", "06 03", "07 01"}));
  auto snap = ctl->snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(*snap, (ControllerSnapshot{160, 1, 2, 3, 1}));
  // With the device zeroed, the values written by the restore can only have come from the
  // snapshot.
  dev.regs.fill(0);
  sim.clear_log();
  ASSERT_TRUE(ctl->restore(*snap));
  EXPECT_EQ(hex_writes(sim, 0x29), (std::vector<std::string>{"04 01", "05 02", "06 03", "07 01"}));
  // Four bytes are one short: the tag, three colours and the mode make five.
  EXPECT_EQ(ctl->restore({160, 1, 2, 3}).error().to_string(),
            "unsupported: Aura snapshot too short");
  EXPECT_EQ(ctl->restore({224, 1, 2, 3, 4}).error().message(),
            "restore called with a snapshot from a different controller");
  sim.clear_log();
  ASSERT_TRUE(ctl->apply({"breathing", {{9, 8, 7}}}));
  // Spectrum-cycle carries no colour, so it writes only the mode register and leaves the breathing
  // colour in place.
  ASSERT_TRUE(ctl->apply({"spectrum-cycle"}));
  EXPECT_EQ(hex_writes(sim, 0x29),
            (std::vector<std::string>{"04 09", "05 08", "06 07", "07 02", "07 04"}));
}

// Stands in for the real sleep: it checks that each pause is 20 ms and counts it without waiting.
// The returned callable holds a pointer to this object, so the counter must outlive the controller
// that uses it.
struct PauseCounter {
  int count = 0;
  Sleeper sleeper() {
    return [this](std::chrono::milliseconds d) {
      EXPECT_EQ(d.count(), 20);
      ++count;
    };
  }
};

// Seven writes give seven pauses, so the last write is followed by one as well. Register 0x22 is
// written twice, 1C before the colour and 13 after it, and 0x64 is a brightness of 100.
TEST(MsiController, SecondGenerationPausesAfterEverySetColorWrite) {
  SimI2c sim;
  sim.add<RegisterDevice>(0x68);
  PauseCounter pauses;
  auto ctl = make_msi_controller(sim.bus(), 0x68, 1, pauses.sleeper());
  ASSERT_TRUE(ctl->set_color(0x030201));
  EXPECT_EQ(hex_writes(sim, 0x68), (std::vector<std::string>{"2E 00", "22 1C", "30 01", "31 02",
                                                             "32 03", "36 64", "22 13"}));
  EXPECT_EQ(pauses.count, 7);
  EXPECT_EQ(ctl->name(), "MSI-ITE9 (v2)");
  EXPECT_EQ(ctl->restore_capability(), RestoreCapability::Off);
}

TEST(MsiController, SecondGenerationRestoreOnlyBlanks) {
  SimI2c sim;
  sim.add<RegisterDevice>(0x68);
  PauseCounter pauses;
  auto ctl = make_msi_controller(sim.bus(), 0x68, 1, pauses.sleeper());
  auto snap = ctl->snapshot();
  ASSERT_TRUE(snap);
  // The second generation stores no register values, only the tag 51 and a 0, and taking the
  // snapshot causes no bus traffic. Restoring it sends the same sequence as setting black.
  EXPECT_EQ(*snap, (ControllerSnapshot{51, 0}));
  EXPECT_TRUE(sim.log().empty());
  ASSERT_TRUE(ctl->restore(*snap));
  EXPECT_EQ(hex_writes(sim, 0x68), (std::vector<std::string>{"2E 00", "22 1C", "30 00", "31 00",
                                                             "32 00", "36 64", "22 13"}));
}

TEST(MsiController, FirstGenerationSnapshotRestoresEveryRegisterWithoutPauses) {
  SimI2c sim;
  auto& dev = sim.add<RegisterDevice>(0x68);
  // Filling each register with its own number makes a swapped or skipped register show up directly
  // in the snapshot and in the restore writes.
  for (int r = 0x27; r <= 0x32; ++r) dev.regs[r] = static_cast<std::uint8_t>(r);
  dev.regs[0x22] = 0x1F;
  dev.regs[0x36] = 77;
  dev.regs[0x38] = 2;
  PauseCounter pauses;
  auto ctl = make_msi_controller(sim.bus(), 0x68, 0, pauses.sleeper());
  auto snap = ctl->snapshot();
  ASSERT_TRUE(snap);
  // After the tag and a 1 come registers 0x22, 0x36 and 0x38, then the three colour slots at 0x30,
  // 0x27 and 0x2A. A new field or a different order must be matched in the restore.
  EXPECT_EQ(*snap, (ControllerSnapshot{51, 1, 0x1F, 77, 2, 0x30, 0x31, 0x32, 0x27, 0x28, 0x29, 0x2A,
                                       0x2B, 0x2C}));
  sim.clear_log();
  ASSERT_TRUE(ctl->restore(*snap));
  // Restore writes 0x26 first, then colours, speed and brightness, and the effect code in 0x22
  // last. The stored 77 appears as 4D.
  EXPECT_EQ(hex_writes(sim, 0x68),
            (std::vector<std::string>{"26 00", "30 30", "31 31", "32 32", "27 27", "28 28", "29 29",
                                      "2A 2A", "2B 2B", "2C 2C", "38 02", "36 4D", "22 1F"}));
  EXPECT_EQ(pauses.count, 0);
  EXPECT_EQ(ctl->restore({224, 1}).error().message(),
            "restore called with a snapshot from a different controller");
}

TEST(MsiController, EffectsWriteSlotsScalesAndCodes) {
  struct Case {
    const char* name;
    int gen;
    ValidatedEffect effect;
    std::vector<std::string> writes;
  };
  // The first generation writes a colour as three single registers; the multi-colour effects of
  // the second send it as one message in blue, green, red order. Wave fills three slots, repeating
  // its last colour, while breathing writes just the two given. Second-generation brightness is
  // lifted so that 0 becomes 20, 50 becomes 60 (3C) and 100 stays 100. Higher speeds give lower
  // codes in 0x38: 04 at 0, 02 at 50, 01 at 100.
  const std::vector<Case> cases = {
      {"gen 0 wave repeats the last colour",
       0,
       {"wave", {{1, 2, 3}, {4, 5, 6}}, 50, 0},
       {"26 00", "30 01", "31 02", "32 03", "27 04", "28 05", "29 06", "2A 04", "2B 05", "2C 06",
        "36 00", "38 02", "22 1F"}},
      {"gen 1 brightness 0 is 20",
       1,
       {"static", {{1, 2, 3}}, std::nullopt, 0},
       {"2E 00", "22 1C", "30 01", "31 02", "32 03", "36 14", "22 13"}},
      {"gen 1 wave left",
       1,
       {"wave", {{1, 2, 3}}, 100, 100, EffectDirection::Left},
       {"2E 00", "22 1C", "46 03", "27 03 02 01", "28 03 02 01", "29 03 02 01", "36 64", "38 01",
        "22 08"}},
      {"gen 1 breathing",
       1,
       {"breathing", {{1, 2, 3}, {4, 5, 6}}, 0, 50},
       {"2E 00", "22 1C", "27 03 02 01", "28 06 05 04", "36 3C", "38 04", "22 04"}},
      {"gen 0 off", 0, {"off"}, {"26 00", "22 01"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimI2c sim;
    sim.add<RegisterDevice>(0x68);
    PauseCounter pauses;
    auto ctl = make_msi_controller(sim.bus(), 0x68, c.gen, pauses.sleeper());
    auto r = ctl->apply(c.effect);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(hex_writes(sim, 0x68), c.writes);
    // The second generation pauses once per write, while the first does not pause at all.
    EXPECT_EQ(pauses.count, c.gen == 1 ? static_cast<int>(c.writes.size()) : 0);
  }
}

TEST(MsiController, RefusesRhythmOnTheSecondGenerationBeforeAnyWrite) {
  SimI2c sim;
  sim.add<RegisterDevice>(0x68);
  PauseCounter pauses;
  auto ctl = make_msi_controller(sim.bus(), 0x68, 1, pauses.sleeper());
  auto r = ctl->apply({"rhythm", {{1, 1, 1}}, 50, 50});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().to_string(), "unsupported: effect \"rhythm\" is not available on MSI GPU");
  // The refusal must come before the opening writes, or a rejected effect would still disturb the
  // card.
  EXPECT_TRUE(sim.log().empty());
  // Static accepts a brightness alone, as the effect table shows; adding a speed makes the form
  // unexpected.
  auto form = ctl->apply({"static", {{1, 1, 1}}, 50, 50});
  EXPECT_EQ(form.error().message(),
            "effect \"static\" has unexpected validated parameter form speed+brightness");
}

// Tries each of the three snapshots on each controller. Only the matching pair may succeed,
// because the leading tags 224, 160 and 51 differ.
TEST(Snapshots, OneFamilysSnapshotIsRefusedByAnother) {
  SimI2c sim;
  sim.add<EneDevice>(0x67, "x", 1);
  sim.add<RegisterDevice>(0x29);
  sim.add<RegisterDevice>(0x68);
  PauseCounter pauses;
  std::vector<RgbControllerPtr> ctls;
  ctls.push_back(make_ene_controller(sim.bus(), 0x67, "OTHER", config_with(2, 1)));
  ctls.push_back(make_aura_controller(sim.bus(), 0x29));
  ctls.push_back(make_msi_controller(sim.bus(), 0x68, 0, pauses.sleeper()));
  std::vector<ControllerSnapshot> snaps;
  for (auto& c : ctls) snaps.push_back(*c->snapshot());
  for (std::size_t i = 0; i < ctls.size(); ++i) {
    for (std::size_t j = 0; j < snaps.size(); ++j) {
      auto r = ctls[i]->restore(snaps[j]);
      EXPECT_EQ(r.has_value(), i == j) << i << " " << j;
      if (i != j) {
        EXPECT_EQ(r.error().message(),
                  "restore called with a snapshot from a different controller");
      }
    }
  }
}

}  // namespace
}  // namespace tarn::led::rgb
