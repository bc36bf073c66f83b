/*
 * Checks the pure conversions behind the GPU records, with no device and no fake library: bytes to
 * a marketed memory size, a throttle mask to names, milliwatts to watts, NVML return codes to
 * text, and a details record to JSON. The functions share no state, so the tests can run in any
 * order. Most are tables of input and expected output, and the exact strings and key order are
 * part of what is fixed.
 */
#include <gtest/gtest.h>

#include "gpu/nvml_api.hpp"
#include "gpu/records.hpp"

namespace tarn::gpu {
namespace {

TEST(NominalMemory, PicksTheClosestMarketedSizeAndKeepsTheSmallerOnATie) {
  struct Case {
    std::uint64_t mib;
    double gb;
  };
  // The ends of the size table act as clamps: 1 GiB gives 2, and 1024 GiB gives 256. 40326 MiB is
  // about 39.4 GiB and goes up to 40. At 10.5 GiB two sizes are equally near and the smaller wins.
  for (const Case& c : std::initializer_list<Case>{{81920, 80},
                                                   {48640, 48},  // 47.5 GiB
                                                   {10752, 10},  // 10.5 GiB: a tie
                                                   {1024, 2},
                                                   {40326, 40},
                                                   {1048576, 256}}) {
    SCOPED_TRACE(c.mib);
    // The function takes bytes, so the table's MiB are scaled by 1048576 first.
    EXPECT_EQ(nominal_memory_gb(c.mib * 1048576), c.gb);
  }
}

TEST(ThrottleReasons, NamesSetBitsInTableOrderAndIgnoresOthers) {
  EXPECT_TRUE(throttle_reason_names(0x1).empty());
  EXPECT_TRUE(throttle_reason_names(0).empty());
  EXPECT_EQ(throttle_reason_names(0x104),
            (std::vector<std::string>{"sw_power_cap", "display_clock_setting"}));
  // Nine bits are set but eight names come back, since 0x1, idle, is not a reason. The names
  // follow the table, not the bit values: display_clock_setting is 0x100, the highest bit here,
  // yet it stands fourth.
  EXPECT_EQ(throttle_reason_names(0x1FF),
            (std::vector<std::string>{"applications_clocks_setting", "sw_power_cap", "sync_boost",
                                      "display_clock_setting", "hw_slowdown", "sw_thermal_slowdown",
                                      "hw_thermal_slowdown", "hw_power_brake"}));
}

TEST(Watts, OneDecimalRoundsHalvesAwayFromZero) {
  EXPECT_EQ(milliwatts_to_watts_1dp(61234), 61.2);
  // 61.25 lies exactly between two tenths; rounding halves to even would give 61.2.
  EXPECT_EQ(milliwatts_to_watts_1dp(61250), 61.3);
  EXPECT_EQ(milliwatts_to_watts_1dp(0), 0.0);
}

TEST(NvmlErrorText, MapsReturnCodes) {
  struct Case {
    int code;
    std::string_view text;
  };
  // Codes without a text of their own, here 1 and 42, get a generic message that keeps the number.
  for (const Case& c : std::initializer_list<Case>{
           {2, "a supplied argument was invalid"},
           {3, "the requested operation is not available on the target device"},
           {7, "an input argument is not large enough"},
           {9, "NVIDIA driver is not loaded"},
           {15, "device fell off the bus or has otherwise become inacessible"},
           {22,
            "the requested vgpu operation is not available on the target device because ECC "
            "is enabled"},
           {999, "an internal driver error occurred"},
           {1, "unexpected enum variant value: 1"},
           {42, "unexpected enum variant value: 42"}}) {
    SCOPED_TRACE(c.code);
    EXPECT_EQ(nvml::error_text(c.code), c.text);
  }
  // The optional second argument is the size needed, appended to the text for code 7.
  EXPECT_EQ(nvml::error_text(7, 12),
            "an input argument is not large enough, needs to be at least 12");
}

TEST(DetailsJson, HasTheTwentyFiveKeysInOrderWithNullForAnAbsentFan) {
  GpuDetails d;
  auto v = to_json(d);
  const auto& o = v.as_object();
  std::vector<std::string> keys;
  // Collecting the keys by iteration tests their order too, which lookups by name would miss.
  for (const auto& kv : o) keys.emplace_back(kv.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"index",
                                            "name",
                                            "pci_bus_id",
                                            "serial",
                                            "vram_total",
                                            "vram_used",
                                            "vram_free",
                                            "vram_physical_gb",
                                            "utilization",
                                            "temperature",
                                            "power_draw",
                                            "power_limit",
                                            "power_max_limit",
                                            "clock_graphics_mhz",
                                            "clock_graphics_max_mhz",
                                            "clock_memory_mhz",
                                            "clock_memory_max_mhz",
                                            "compute_capability",
                                            "pcie_gen",
                                            "pcie_gen_max",
                                            "pcie_width",
                                            "pcie_width_max",
                                            "fan_speed",
                                            "power_min_limit",
                                            "interconnect_peers"}));
  // An absent fan speed is written as null and its key is kept, so readers always find the same 25
  // keys.
  EXPECT_TRUE(o.at("fan_speed").is_null());
}

}  // namespace
}  // namespace tarn::gpu
