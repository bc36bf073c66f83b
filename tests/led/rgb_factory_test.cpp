// The controller factory on simulated buses: each driver confirmed by its own device,
// refusals that move on, and the bus handed back when nothing answers.
#include <gtest/gtest.h>

#include "led/rgb/factory.hpp"
#include "support/i2c_sim/sim_i2c.hpp"

namespace tarn::led::rgb {
namespace {

using test::Bytes;
using test::EneDevice;
using test::HandshakeDevice;
using test::RegisterDevice;
using test::SimI2c;
using D = RgbDriver;

// Adds a device with one preset register and returns it, so a caller can set more, as the Aura
// case does with 0x21. With the defaults register 0 holds 0, which is enough for drivers that are
// confirmed by mere presence.
RegisterDevice& reg_device(SimI2c& sim, std::uint8_t a, std::uint8_t reg = 0, std::uint8_t v = 0) {
  auto& d = sim.add<RegisterDevice>(a);
  d.regs[reg] = v;
  return d;
}

// The 64-byte message for the Blackwell handshake, the same length as that controller's zone
// packets. Only the first two bytes are non-zero.
Bytes blackwell_hello() {
  Bytes b(64, 0);
  b[0] = 0x10;
  b[1] = 0x01;
  return b;
}

TEST(RgbFactory, EveryDriverIsConfirmedByItsOwnDevice) {
  // `device` populates a fresh simulated bus, and `how` states the kind of proof expected:
  // VendorPresence where an acknowledgement is enough, Signature where the driver's own check
  // succeeded.
  struct Case {
    D driver;
    std::uint8_t address;
    std::function<void(SimI2c&)> device;
    std::string_view name;
    IdentifiedBy how;
  };
  // Several drivers share one address and an identical device, such as EvgaGpuV1, EvgaGpuV2 and
  // PnyGpu at 0x49. For these the candidate alone decides which driver is built, so the device
  // cannot reveal a wrong catalog row.
  const std::vector<Case> cases = {
      {D::EneGpu, 0x67, [](SimI2c& s) { s.add<EneDevice>(0x67, "AUMA0-E6K5-0107", 0, 6); },
       "ENE-6K5xx", IdentifiedBy::Signature},
      {D::AuraGpuDirect, 0x29, [](SimI2c& s) { reg_device(s, 0x29, 0x20, 0x15).regs[0x21] = 0x89; },
       "ENE/ITE (Aura direct)", IdentifiedBy::Signature},
      {D::MsiGpu, 0x68, [](SimI2c& s) { reg_device(s, 0x68); }, "MSI-GPU (v1)",
       IdentifiedBy::VendorPresence},
      {D::MsiGpuV2, 0x68, [](SimI2c& s) { reg_device(s, 0x68); }, "MSI-ITE9 (v2)",
       IdentifiedBy::VendorPresence},
      {D::GigabyteFusionGpu, 0x47,
       [](SimI2c& s) {
         s.add<HandshakeDevice>(0x47, Bytes{0xAB}, std::vector<Bytes>{{0xAB}, {0x12}});
       },
       "Gigabyte Fusion v1", IdentifiedBy::Signature},
      {D::GigabyteFusionGpu, 0x48, [](SimI2c& s) { reg_device(s, 0x48); }, "Gigabyte Fusion v1",
       IdentifiedBy::Signature},
      {D::GigabyteFusion2Gpu, 0x63,
       [](SimI2c& s) {
         s.add<HandshakeDevice>(0x63, Bytes{0xAB, 0, 0, 0, 0, 0, 0, 0},
                                std::vector<Bytes>{{0xAB, 0, 0, 0}});
       },
       "Gigabyte Fusion 2", IdentifiedBy::Signature},
      {D::GigabyteFusion2Blackwell, 0x75,
       [](SimI2c& s) {
         s.add<HandshakeDevice>(0x75, blackwell_hello(), std::vector<Bytes>{{1, 1, 1, 9}});
       },
       "Gigabyte Fusion 2 Blackwell", IdentifiedBy::Signature},
      {D::EvgaGpuV1, 0x49, [](SimI2c& s) { reg_device(s, 0x49); }, "EVGA Pascal",
       IdentifiedBy::VendorPresence},
      {D::EvgaGpuV2, 0x49, [](SimI2c& s) { reg_device(s, 0x49); }, "EVGA Turing",
       IdentifiedBy::VendorPresence},
      {D::EvgaGpuV3, 0x2D, [](SimI2c& s) { reg_device(s, 0x2D); }, "EVGA Ampere",
       IdentifiedBy::VendorPresence},
      {D::EvgaGp102, 0x4A, [](SimI2c& s) { reg_device(s, 0x4A, 0x04, 0x1F); }, "EVGA GP102",
       IdentifiedBy::Signature},
      {D::PnyGpu, 0x49, [](SimI2c& s) { reg_device(s, 0x49); }, "PNY/Palit Turing-Ada",
       IdentifiedBy::VendorPresence},
      {D::PnyLovelace, 0x60, [](SimI2c& s) { reg_device(s, 0x60); }, "PNY Lovelace",
       IdentifiedBy::VendorPresence},
      {D::PnyArgbEpicX, 0x60, [](SimI2c& s) { reg_device(s, 0x60); }, "PNY ARGB Epic-X",
       IdentifiedBy::VendorPresence},
      {D::GalaxV1, 0x23, [](SimI2c& s) { reg_device(s, 0x23, 0x00, 0x30); }, "Galax/KFA2 v1",
       IdentifiedBy::Signature},
      {D::GalaxV2, 0x51, [](SimI2c& s) { reg_device(s, 0x51, 0x00, 0x80); }, "Galax/KFA2 v2",
       IdentifiedBy::Signature},
      {D::Colorful, 0x61,
       [](SimI2c& s) {
         // The last two bytes are the 16-bit sum of those before them, low byte first: 0xAA + 0xEF
         // + 0x81 + 0x02 = 0x21C, sent as 1C 02.
         s.add<HandshakeDevice>(0x61, Bytes{0xAA, 0xEF, 0x81, 0x02, 0x1C, 0x02},
                                std::vector<Bytes>{{0xAA, 0xEF, 0x81, 0x00}});
       },
       "Colorful iGame", IdentifiedBy::Signature},
  };
  for (const auto& c : cases) {
    // The address is part of the trace because GigabyteFusionGpu appears twice. It prints in
    // decimal, so 0x47 shows as 71.
    SCOPED_TRACE(std::string(driver_text(c.driver)) + " " + std::to_string(c.address));
    // A new simulator for each case, since many cases reuse an address.
    SimI2c sim;
    c.device(sim);
    const ControllerCandidate candidates[] = {{c.driver, c.address, MatchedBy::VendorCatalog}};
    auto result = open_rgb_controller(sim.bus(), candidates, true);
    ASSERT_TRUE(std::holds_alternative<OpenedController>(result));
    auto& opened = std::get<OpenedController>(result);
    EXPECT_EQ(opened.controller->name(), c.name);
    // This value is copied from the candidate, while `identified_by` on the next line is decided
    // by the probe.
    EXPECT_EQ(opened.matched_by, MatchedBy::VendorCatalog);
    EXPECT_EQ(opened.identified_by, c.how);
    EXPECT_EQ(sim.open_buses(), 1);
    // Destroying the controller is what releases the bus; until then exactly one bus is open.
    opened.controller.reset();
    EXPECT_TRUE(sim.closed()) << "the controller owns and closes the bus";
  }
}

TEST(RgbFactory, ConstructionCarriesWhatTheProbeLearnt) {
  SimI2c sim;
  // The third argument is 0 and the fourth 6. The expected 6 zones can therefore only come from
  // the latter, which this device exposes as byte 3 of its configuration.
  sim.add<EneDevice>(0x67, "AUMA0-E6K5-0107", 0, 6);
  const ControllerCandidate ene[] = {{D::EneGpu, 0x67, MatchedBy::ExactBoard}};
  auto r = open_rgb_controller(sim.bus(), ene, false);
  EXPECT_EQ(std::get<OpenedController>(r).controller->zones(), 6u) << "count from byte 3";

  SimI2c pny;
  reg_device(pny, 0x60);
  const ControllerCandidate epic[] = {{D::PnyArgbEpicX, 0x60, MatchedBy::VendorCatalog}};
  // The opened controller is a temporary, destroyed at the end of this statement, so its bus is
  // released before the next one opens. The last argument reaches the Epic-X driver: true gives 4
  // zones, false gives 3.
  EXPECT_EQ(
      std::get<OpenedController>(open_rgb_controller(pny.bus(), epic, true)).controller->zones(),
      4u);
  EXPECT_EQ(
      std::get<OpenedController>(open_rgb_controller(pny.bus(), epic, false)).controller->zones(),
      3u);
}

TEST(RgbFactory, AWrongConfirmationMovesOnWithoutClosingTheBus) {
  SimI2c sim;
  auto& ene = sim.add<EneDevice>(0x67, "x", 1);
  // Index 5 corresponds to register 0xA5, so the array starts at 0xA0. One wrong byte is enough to
  // refuse an ENE, even for an exact board match.
  ene.signature[5] = 0x04;            // register 0xA5 reads 0x04
  reg_device(sim, 0x51, 0x00, 0x27);  // acknowledges, but a v1 answer
  // The same answer, 0x27, is refused by GalaxV2 at 0x51 and accepted by GalaxV1 here, so the
  // value is judged per driver.
  reg_device(sim, 0x23, 0x00, 0x27);
  const ControllerCandidate candidates[] = {{D::EneGpu, 0x67, MatchedBy::ExactBoard},
                                            {D::GalaxV2, 0x51, MatchedBy::PciSlotFallback},
                                            {D::GalaxV1, 0x23, MatchedBy::PciSlotFallback}};
  auto r = open_rgb_controller(sim.bus(), candidates, true);
  ASSERT_TRUE(std::holds_alternative<OpenedController>(r));
  EXPECT_EQ(std::get<OpenedController>(r).controller->name(), "Galax/KFA2 v1");
  // The provenance belongs to the candidate that won, not to the ExactBoard entry that was tried
  // first.
  EXPECT_EQ(std::get<OpenedController>(r).matched_by, MatchedBy::PciSlotFallback);
  // One bus after two refusals: each failed attempt passed the bus on to the next, without closing
  // it or opening another.
  EXPECT_EQ(sim.open_buses(), 1);
}

TEST(RgbFactory, NothingConfirmedHandsTheSameBusBackOpen) {
  SimI2c sim;
  // 0x11 at register 0 confirms no driver, though the device does acknowledge.
  reg_device(sim, 0x51, 0x00, 0x11);
  auto bus = sim.bus();
  // The raw pointer is kept before ownership moves into the factory, so the returned bus can be
  // compared by identity.
  I2cBus* raw = bus.get();
  auto r = open_rgb_controller(std::move(bus), rgb_controller_candidates({}), false);
  // The variant holds either a controller that owns the bus or the bus itself. A caller must check
  // which before using it, and in this branch can go on without reopening.
  ASSERT_TRUE(std::holds_alternative<I2cBusPtr>(r));
  auto& back = std::get<I2cBusPtr>(r);
  EXPECT_EQ(back.get(), raw);
  EXPECT_EQ(sim.open_buses(), 1);
  const std::uint8_t reg[1] = {0x00};
  // A real read through the returned pointer shows that the bus still works, beyond merely being
  // counted as open.
  auto answer = back->write_then_read(0x51, reg, 1);
  ASSERT_TRUE(answer);
  EXPECT_EQ((*answer)[0], 0x11);
}

}  // namespace
}  // namespace tarn::led::rgb
