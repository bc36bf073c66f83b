// Byte-exact transfers of the Gigabyte, EVGA, PNY, Galax and Colorful controllers.
#include <gtest/gtest.h>

#include <fmt/format.h>

#include "led/rgb/controllers/families.hpp"
#include "support/i2c_sim/sim_i2c.hpp"

namespace tarn::led::rgb {
namespace {

using test::hex_writes;
using test::RegisterDevice;
using test::SimI2c;
using test::to_hex_text;
using Strings = std::vector<std::string>;

// Appends `zeros` zero bytes in the format of hex_writes. The caller picks the number so that head
// and padding reach the packet length: a 10-byte head takes 54 and an 11-byte head takes 53, both
// making 64.
std::string with_zeros(std::string head, int zeros) {
  for (int i = 0; i < zeros; ++i) head += " 00";
  return head;
}

TEST(GigabyteFusion2, SetColorSendsAHeaderAndAColourPacketPerZone) {
  SimI2c sim;
  sim.add<RegisterDevice>(0x63);
  auto ctl = make_gigabyte_fusion2_controller(sim.bus(), 0x63);
  ASSERT_TRUE(ctl->set_color(RgbColor{1, 2, 3}.packed()));
  // Five zones with two writes each. The zone number, counted from 1, is the sixth byte of the
  // header. Zones 1 and 2 carry the colour twice in a B0 packet, zone 3 once in B1, and zones 4
  // and 5 use a 40 packet that repeats the zone number after the colour.
  EXPECT_EQ(hex_writes(sim, 0x63), (Strings{"88 01 02 63 00 01 00 00", "B0 01 01 02 03 01 02 03",
                                            "88 01 02 63 00 02 00 00", "B0 01 01 02 03 01 02 03",
                                            "88 01 02 63 00 03 00 00", "B1 01 01 02 03 00 00 00",
                                            "88 01 02 63 00 04 00 00", "40 01 02 03 04 00 00 00",
                                            "88 01 02 63 00 05 00 00", "40 01 02 03 05 00 00 00"}));
}

TEST(GigabyteFusion2, EffectsWriteTheirHeadersAndPackets) {
  SimI2c sim;
  sim.add<RegisterDevice>(0x63);
  auto ctl = make_gigabyte_fusion2_controller(sim.bus(), 0x63);
  // The values after the colours are speed, then brightness. Brightness 100 goes out as 0x63,
  // which is 99, while 50 further down stays 0x32. The third byte is 03 here, where set_color sent
  // 02.
  ASSERT_TRUE(ctl->apply({"static", {{9, 9, 9}}, std::nullopt, 100}));
  auto w = hex_writes(sim, 0x63);
  ASSERT_EQ(w.size(), 10u);
  EXPECT_EQ(w[0], "88 01 03 63 00 01 00 00");
  EXPECT_EQ(w[1], "B0 01 09 09 09 09 09 09");

  sim.clear_log();
  ASSERT_TRUE(ctl->apply({"color-shift", {{1, 1, 1}, {2, 2, 2}}, 0, 0}));
  w = hex_writes(sim, 0x63);
  // Five zones times one header and four colour packets. Each packet holds two colours, so a zone
  // has eight slots, and the two given colours fill slots 0 and 1. The header's fifth byte carries
  // the colour count, 2.
  ASSERT_EQ(w.size(), 25u);
  EXPECT_EQ(w[0], "88 06 00 00 02 01 00 00");
  EXPECT_EQ(w[1], "B0 06 01 01 01 02 02 02");
  EXPECT_EQ(w[2], "B1 06 02 02 02 02 02 02") << "colours 2–7 repeat the last";
  EXPECT_EQ(w[4], "B3 06 02 02 02 02 02 02");
  EXPECT_EQ(w[5], "88 06 00 00 02 02 00 00");
  // The packet register runs on across zones: B0 to B3 belong to zone 1, so zone 2 starts at B4.
  EXPECT_EQ(w[6], "B4 06 01 01 01 02 02 02");

  sim.clear_log();
  ASSERT_TRUE(ctl->apply({"color-cycle", {}, 100, 50}));
  EXPECT_EQ(hex_writes(sim, 0x63).size(), 5u) << "headers only";
  EXPECT_EQ(hex_writes(sim, 0x63)[0], "88 03 05 32 00 01 00 00");
  // Static takes a brightness but no speed, so a value in both places is refused and not silently
  // trimmed.
  EXPECT_EQ(ctl->apply({"static", {{9, 9, 9}}, 50, 100}).error().message(),
            "effect \"static\" has unexpected validated parameter form speed+brightness");
}

TEST(GigabyteBlackwell, PacketsAreSixtyFourBytesPerZone) {
  SimI2c sim;
  sim.add<RegisterDevice>(0x75);
  auto ctl = make_gigabyte_blackwell_controller(sim.bus(), 0x75);
  ASSERT_TRUE(ctl->apply({"off"}));
  auto w = hex_writes(sim, 0x75);
  ASSERT_EQ(w.size(), 6u);
  for (int z = 0; z < 6; ++z) {
    // Zones count from 0 here, unlike Fusion 2, and the number sits in the tenth byte.
    EXPECT_EQ(w[z], with_zeros(fmt::format("12 01 00 04 0A 00 00 00 00 {:02X}", z), 54));
  }
  sim.clear_log();
  ASSERT_TRUE(ctl->set_color(RgbColor{1, 2, 3}.packed()));
  w = hex_writes(sim, 0x75);
  ASSERT_EQ(w.size(), 6u);
  EXPECT_EQ(w[5], with_zeros("16 01 00 03 0A 01 02 03 00 05 00", 53));
  sim.clear_log();
  ASSERT_TRUE(ctl->apply({"direct", {{7, 8, 9}}, std::nullopt, 0}));
  // Brightness 0 comes out as 01 in the fifth byte, where set_color and off send 0A.
  EXPECT_EQ(hex_writes(sim, 0x75)[0], with_zeros("16 01 00 04 01 07 08 09 00 00", 54));
}

TEST(GigabyteFusionV1, SendsOneByteMessagesAndPadsAt0x62) {
  SimI2c sim;
  sim.add<RegisterDevice>(0x62);
  auto ctl = make_gigabyte_fusion_controller(sim.bus(), 0x62);
  ASSERT_TRUE(ctl->set_color(RgbColor{1, 2, 3}.packed()));
  // Two groups of eight, each byte a message of its own: 40 with the colour, then 88 with the
  // mode, both filled up with four zeros. At 0x47, checked below, the groups are not padded, and
  // an effect without colours sends the 88 group alone.
  EXPECT_EQ(hex_writes(sim, 0x62), (Strings{"40", "01", "02", "03", "00", "00", "00", "00", "88",
                                            "01", "05", "63", "00", "00", "00", "00"}));
  SimI2c other;
  other.add<RegisterDevice>(0x47);
  auto v1 = make_gigabyte_fusion_controller(other.bus(), 0x47);
  ASSERT_TRUE(v1->apply({"spectrum-cycle", {}, 100, 100}));
  EXPECT_EQ(hex_writes(other, 0x47), (Strings{"88", "11", "09", "63"}));
}

// Each sequence opens with the same unlock packet and closes with a commit that names the mode. In
// each packet the second byte counts the bytes after it, so a longer payload needs a new count: C1
// 04 is followed by four bytes, C5 09 by nine.
TEST(EvgaAmpere, PacketsCarryTheModeScales) {
  struct Case {
    const char* name;
    ValidatedEffect e;
    Strings writes;
  };
  const std::string unlock = "B2 04 C6 EB EA 15";
  // `m` is the mode number, the only part of the commit that differs between effects.
  auto commit = [](int m) { return fmt::format("C0 09 {:02X} FF FF FF FF FF FF FF 01", m); };
  std::string stack_packet = "DD 1E FF 01 02 03 FF 04 05 06";
  // The packet has seven slots of four bytes, a level followed by a colour. Two are used, so the
  // other five take 5 x 4 = 20 bytes of FF. With the two timing bytes the payload is 28 + 2 = 30,
  // the 1E in front.
  for (int i = 0; i < 20; ++i) stack_packet += " FF";
  // Timing goes low byte first: E8 03 is 1000 at speed 100.
  stack_packet += " E8 03";
  // Brightness scales to 255, so 40 becomes 102, or 0x66. Durations differ per mode: breathing at
  // speed 0 sends 20 4E, which is 20000, wave at speed 100 sends 10, and star at 100 sends 500. A
  // single breathing colour fills both colour slots, and off sends no mode packet, just the
  // commit.
  const std::vector<Case> cases = {
      {"static at 40",
       {"static", {{1, 2, 3}}, std::nullopt, 40},
       {unlock, "C1 04 66 01 02 03", commit(1)}},
      {"breathing with one colour",
       {"breathing", {{1, 2, 3}}, 0, 100},
       {unlock, "C5 09 FF 01 02 03 01 02 03 20 4E", commit(2)}},
      {"off", {"off"}, {unlock, commit(0)}},
      {"wave", {"wave", {{1, 2, 3}}, 100, 100}, {unlock, "D5 06 FF 01 02 03 0A 00", commit(6)}},
      {"star", {"star", {}, 100, 0}, {unlock, "D9 03 00 F4 01", commit(7)}},
      {"color-stack left",
       {"color-stack", {{1, 2, 3}, {4, 5, 6}}, 100, 100, EffectDirection::Left},
       {unlock, "E6 04 02 FF FF FF", "EB 04 01 FF FF FF", stack_packet, commit(8)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SimI2c sim;
    sim.add<RegisterDevice>(0x2D);
    auto ctl = make_evga_ampere_controller(sim.bus(), 0x2D);
    auto r = ctl->apply(c.e);
    ASSERT_TRUE(r) << r.error().to_string();
    EXPECT_EQ(hex_writes(sim, 0x2D), c.writes);
  }
}

TEST(EvgaTuring, FlashingWritesTheTimingPairsAndAShortSnapshotBlanks) {
  SimI2c sim;
  auto& dev = sim.add<RegisterDevice>(0x49);
  auto ctl = make_evga_turing_controller(sim.bus(), 0x49);
  ASSERT_TRUE(ctl->apply({"flashing", {{1, 2, 3}}, 100, 50}));
  // Four 0E writes unlock and the last two lock again. In between come two copies of colour and
  // brightness (0x32 is 50), then the timing pairs, low register first: F4 and 01 make 0x1F4, or
  // 500. Register 60 selects the mode after its parameters are in place.
  EXPECT_EQ(
      hex_writes(sim, 0x49),
      (Strings{"0E E5", "0E E9", "0E F5", "0E F9", "6C 01", "6D 02", "6E 03", "6F 32", "70 01",
               "71 02", "72 03", "73 32", "74 F4", "75 01", "64 00", "65 00", "68 F4", "69 01",
               "62 00", "63 00", "66 F4", "67 01", "60 33", "08 01", "0E F0", "0E E0"}));
  auto snap = ctl->snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->size(), 24u);
  // Clearing the registers first means the 33 written to register 60 on restore can only come from
  // the snapshot.
  dev.regs.fill(0);
  sim.clear_log();
  ASSERT_TRUE(ctl->restore(*snap));
  EXPECT_EQ(hex_writes(sim, 0x49)[4], "19 00");
  EXPECT_EQ(hex_writes(sim, 0x49)[5], "60 33");
  // One byte short of the 24 expected. Restore still accepts it as this family's snapshot and
  // reports success, but writes zero colours and mode 0 instead of the incomplete values.
  ControllerSnapshot short_snap(snap->begin(), snap->end() - 1);
  sim.clear_log();
  ASSERT_TRUE(ctl->restore(short_snap));
  EXPECT_EQ(hex_writes(sim, 0x49),
            (Strings{"0E E5", "0E E9", "0E F5", "0E F9", "6C 00", "6D 00", "6E 00", "6F 00",
                     "70 00", "71 00", "72 00", "73 00", "60 00", "08 01", "0E F0", "0E E0"}));
  sim.clear_log();
  // Transfers from index 6 on fail. The log then holds the six that succeeded and the failed one,
  // so after an error neither further registers nor the locking writes are sent.
  sim.fail_from(6);
  EXPECT_FALSE(ctl->set_color(0));
  EXPECT_EQ(sim.log().size(), 7u) << "stops unlocked at the first failure";
}

TEST(EvgaPascalAndGp102, WriteTheirRegisters) {
  SimI2c sim;
  sim.add<RegisterDevice>(0x49);
  sim.add<RegisterDevice>(0x4A);
  auto pascal = make_evga_pascal_controller(sim.bus(), 0x49);
  ASSERT_TRUE(pascal->apply({"breathing", {{1, 2, 3}}}));
  ASSERT_TRUE(pascal->blank());
  // Four writes for the effect and one for blank(), which clears only the mode register 0C.
  EXPECT_EQ(hex_writes(sim, 0x49), (Strings{"09 01", "0A 02", "0B 03", "0C 05", "0C 00"}));
  auto snap = pascal->snapshot();
  // The colour survives blanking, so the snapshot reads 1, 2, 3 with mode 0. The leading 225 marks
  // the family; GP102 uses 228.
  EXPECT_EQ(*snap, (ControllerSnapshot{225, 1, 2, 3, 0}));
  // This factory function takes no address; its transfers show up at 0x4A.
  auto gp = make_evga_gp102_controller(sim.bus());
  ASSERT_TRUE(gp->apply({"direct", {{1, 2, 3}}}));
  EXPECT_EQ(hex_writes(sim, 0x4A),
            (Strings{"0C 01", "0E E5", "0E E9", "09 01", "0A 02", "0B 03", "0E E0"}));
  // The marker alone: this controller's snapshot holds no register values.
  EXPECT_EQ(*gp->snapshot(), (ControllerSnapshot{228}));
}

TEST(PnyControllers, LovelaceAndPalitScales) {
  SimI2c sim;
  sim.add<RegisterDevice>(0x60);
  sim.add<RegisterDevice>(0x49);
  auto lovelace = make_pny_lovelace_controller(sim.bus(), 0x60);
  ASSERT_TRUE(lovelace->apply({"breathing", {{1, 2, 3}}, 0}));
  ASSERT_TRUE(lovelace->apply({"breathing", {{1, 2, 3}}, 100}));
  ASSERT_TRUE(lovelace->apply({"flashing", {{1, 2, 3}}, 50, 100}));
  ASSERT_TRUE(lovelace->blank());
  // The fourth byte falls as speed rises: breathing sends 0x19, or 25, at speed 0 and 0 at speed
  // 100. The third byte is FF for full brightness and also when no brightness is given.
  EXPECT_EQ(hex_writes(sim, 0x60), (Strings{"02 02 FF 19 00 01 02 03", "02 02 FF 00 00 01 02 03",
                                            "02 05 FF 27 00 01 02 03", "02 00 00 00 00 00 00 00"}));
  auto palit = make_pny_controller(sim.bus(), 0x49);
  ASSERT_TRUE(palit->apply({"strobe", {{1, 2, 3}}, 100, 30}));
  // One write per register. E4 to E6 hold the colour, and the fourth argument, 30, arrives
  // unscaled in E7 as 1E.
  EXPECT_EQ(hex_writes(sim, 0x49), (Strings{"E0 02", "E1 00", "E2 FF", "E3 00", "E4 01", "E5 02",
                                            "E6 03", "E7 1E", "E8 05"}));
}

TEST(PnyControllers, EpicXDrivesItsZonesAndTheFourthWithTheFlag) {
  for (bool flag : {false, true}) {
    SCOPED_TRACE(flag);
    SimI2c sim;
    sim.add<RegisterDevice>(0x60);
    auto ctl = make_pny_epic_x_controller(sim.bus(), 0x60, flag);
    EXPECT_EQ(ctl->zones(), flag ? 4u : 3u);
    ASSERT_TRUE(ctl->set_color(RgbColor{1, 2, 3}.packed()));
    auto w = hex_writes(sim, 0x60);
    // One header per register group, then one write per LED. Without the flag that is 1 + 24 + 1 +
    // 17 = 43 writes. The flag lengthens the second group to 19 and adds a third of one LED,
    // giving 47.
    ASSERT_EQ(w.size(), flag ? 1 + 24 + 1 + 19 + 1 + 1u : 1 + 24 + 1 + 17u);
    EXPECT_EQ(w[0], "04 09 FF 00 00 00 00");
    // The last LED of the first group: index 0x17 is 23, counted from 0, and write 0 is the
    // header, so it lands at position 24.
    EXPECT_EQ(w[24], "04 09 FF 17 00 01 02 03");
    EXPECT_EQ(w[25], "02 09 FF 00 00 00 00");
    sim.clear_log();
    ASSERT_TRUE(ctl->apply({"spectrum-cycle", {}, 0, 100}));
    w = hex_writes(sim, 0x60);
    // Effects handled by the device need one write per register group, not per zone: two writes
    // for three zones, three for four.
    ASSERT_EQ(w.size(), flag ? 3u : 2u);
    EXPECT_EQ(w[0], "04 03 FF 0F 00 00 00 00");
  }
}

TEST(GalaxAndColorful, RegistersChecksumsAndSnapshots) {
  SimI2c sim;
  sim.add<RegisterDevice>(0x51);
  sim.add<RegisterDevice>(0x23);
  sim.add<RegisterDevice>(0x61);
  auto v2 = make_galax_v2_controller(sim.bus(), 0x51);
  ASSERT_TRUE(v2->apply({"static", {{1, 2, 3}}, 100, 0}));
  // Brightness 0 is written to 2D as 01 and not as 00. Static accepts a speed here as well, which
  // Fusion 2 refuses.
  EXPECT_EQ(hex_writes(sim, 0x51),
            (Strings{"02 01", "03 02", "04 03", "21 09", "22 09", "2D 01", "27 00", "30 01"}));
  auto snap = v2->snapshot();
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->size(), 9u);
  sim.clear_log();
  // Eight of the nine bytes. As with the Turing controller, a short snapshot succeeds by blanking:
  // the stored colour 1, 2, 3 is not written back, and 2D is set to 0x64, which is 100.
  ControllerSnapshot seven(snap->begin(), snap->end() - 1);
  ASSERT_TRUE(v2->restore(seven));
  EXPECT_EQ(hex_writes(sim, 0x51), (Strings{"02 00", "03 00", "04 00", "27 00", "30 01", "2D 64"}));

  auto v1 = make_galax_v1_controller(sim.bus(), 0x23);
  ASSERT_TRUE(v1->apply({"rainbow"}));
  EXPECT_EQ(hex_writes(sim, 0x23), (Strings{"05 84", "06 02"}));

  auto colorful = make_colorful_controller(sim.bus(), 0x61, false);
  ASSERT_TRUE(colorful->set_color(RgbColor{0x10, 0x20, 0x30}.packed()));
  // The last two bytes are the sum of the nine before them, low byte first: these add up to 0x30E,
  // sent as 0E 03.
  EXPECT_EQ(hex_writes(sim, 0x61), (Strings{"AA EF 12 03 01 FF 10 20 30 0E 03"}));
  EXPECT_EQ(colorful->apply({"direct", {{1, 1, 1}}, 50}).error().message(),
            "effect \"direct\" has unexpected validated parameter form speed");
  // The two errors are mirror images: direct refuses a speed, while static refuses to go without a
  // parameter.
  EXPECT_EQ(colorful->apply({"static", {{1, 1, 1}}}).error().message(),
            "effect \"static\" has unexpected validated parameter form none");
  sim.clear_log();
  auto long_mode = make_colorful_controller(sim.bus(), 0x61, true);
  ASSERT_TRUE(long_mode->set_color(0));
  ASSERT_EQ(sim.writes(0x61).size(), 1u);
  // The last factory argument selects the long form, a single 122-byte write where the short form
  // took 11 bytes.
  EXPECT_EQ(sim.writes(0x61)[0].size(), 122u);
}

TEST(Snapshots, EveryFamilyRefusesAnotherFamilysSnapshot) {
  SimI2c sim;
  // Ten addresses serve thirteen controllers. Pascal, Turing and the PNY driver share 0x49, and
  // Lovelace and Epic-X share 0x60, so neither address nor device can tell their snapshots apart;
  // the snapshot has to carry its family.
  for (std::uint8_t a : {0x23, 0x2D, 0x49, 0x4A, 0x51, 0x60, 0x61, 0x62, 0x63, 0x75}) {
    sim.add<RegisterDevice>(a);
  }
  std::vector<RgbControllerPtr> ctls;
  ctls.push_back(make_gigabyte_fusion_controller(sim.bus(), 0x62));
  ctls.push_back(make_gigabyte_fusion2_controller(sim.bus(), 0x63));
  ctls.push_back(make_gigabyte_blackwell_controller(sim.bus(), 0x75));
  ctls.push_back(make_evga_pascal_controller(sim.bus(), 0x49));
  ctls.push_back(make_evga_turing_controller(sim.bus(), 0x49));
  ctls.push_back(make_evga_ampere_controller(sim.bus(), 0x2D));
  ctls.push_back(make_evga_gp102_controller(sim.bus()));
  ctls.push_back(make_pny_controller(sim.bus(), 0x49));
  ctls.push_back(make_pny_lovelace_controller(sim.bus(), 0x60));
  ctls.push_back(make_pny_epic_x_controller(sim.bus(), 0x60, false));
  ctls.push_back(make_galax_v1_controller(sim.bus(), 0x23));
  ctls.push_back(make_galax_v2_controller(sim.bus(), 0x51));
  ctls.push_back(make_colorful_controller(sim.bus(), 0x61, false));
  // All snapshots are taken before the first restore, so no restore can influence what another
  // family recorded.
  std::vector<ControllerSnapshot> snaps;
  for (auto& c : ctls) {
    auto s = c->snapshot();
    ASSERT_TRUE(s);
    snaps.push_back(*s);
  }
  for (std::size_t i = 0; i < ctls.size(); ++i) {
    for (std::size_t j = 0; j < snaps.size(); ++j) {
      auto r = ctls[i]->restore(snaps[j]);
      // Only the 13 diagonal pairs out of 169 may succeed. A new controller belongs in the list
      // above, and a family marker that is already taken would show up here as an unexpected
      // success.
      EXPECT_EQ(r.has_value(), i == j) << ctls[i]->name() << " " << j;
      if (i != j) {
        EXPECT_EQ(r.error().to_string(),
                  "unsupported: restore called with a snapshot from a different controller");
      }
    }
  }
}

}  // namespace
}  // namespace tarn::led::rgb
