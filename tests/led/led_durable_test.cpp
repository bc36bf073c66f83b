// Durable LED effects in worker-state.json: merge, unchanged saves, reads and resolution.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "led/durable.hpp"
#include "support/temp_dir.hpp"

namespace tarn::led {
namespace {

using test::TempDir;

// Written in lower case, the form in which identities are saved, so the stored JSON can be
// compared with it directly.
const LedTarget kCard{"0000:3b:00.0", "rtx a6000", "nvidia", "gpu-aaa"};

// The colour 0, 80, 255 is saved as "0050ff", since 80 is 0x50. The field given as std::nullopt
// leaves no key in the JSON.
AppliedLedEffect applied(LedTarget t, std::string effect = "rainbow") {
  return {std::move(t),
          EffectRequest{
              std::move(effect), {{0, 80, 255}}, 50, std::nullopt, rgb::EffectDirection::Right}};
}

// Reads the raw file, so entries that read_durable_led_state would report as invalid are still in
// the array.
json::Array effects_in(const TempDir& dir) {
  auto v = json::parse(test::read_text(dir / "worker-state.json"));
  return v->at("ledEffects").as_array();
}

TEST(DurableLed, TwoSavesOfOneEffectLeaveOneEntryAndTheSecondWritesNothing) {
  TempDir dir;
  const auto manifest = dir / "manifest.json";
  ASSERT_TRUE(save_durable_led_effects(manifest, {applied(kCard)}));
  struct stat before {};
  ASSERT_EQ(::stat((dir / "worker-state.json").c_str(), &before), 0);
  EXPECT_EQ(before.st_mode & 0777, 0600u);
  ASSERT_TRUE(save_durable_led_effects(manifest, {applied(kCard)}));
  struct stat after {};
  ASSERT_EQ(::stat((dir / "worker-state.json").c_str(), &after), 0);
  // The same inode rules out a replaced file and the same modification time an in-place rewrite,
  // so the second save must have noticed that nothing changed.
  EXPECT_EQ(before.st_ino, after.st_ino);
  EXPECT_EQ(before.st_mtim.tv_nsec, after.st_mtim.tv_nsec);
  auto entries = effects_in(dir);
  ASSERT_EQ(entries.size(), 1u);
  EXPECT_EQ(
      json::write(entries[0]),
      R"({"gpuUuid":"gpu-aaa","pciBdf":"0000:3b:00.0","gpuName":"rtx a6000","vendor":"nvidia","effect":"rainbow","colors":["0050ff"],"speed":50,"direction":"right"})");
}

TEST(DurableLed, MergesByUuidOrByAddressNameAndVendor) {
  TempDir dir;
  const auto manifest = dir / "manifest.json";
  test::write_text(dir / "worker-state.json", R"({"version":1,"ledEffects":[
    {"pciBdf":"0000:01:00.0","gpuName":"rtx a6000","vendor":"nvidia","effect":"static","speed":150},
    {"gpuUuid":"gpu-aaa","pciBdf":"0000:3b:00.0","gpuName":"rtx a6000","vendor":"nvidia","effect":"static"},
    {"pciBdf":"0000:02:00.0","gpuName":"rtx a6000","vendor":"nvidia","effect":"static"},
    {"gpuUuid":"gpu-old","pciBdf":"0000:03:00.0","gpuName":"rtx a6000","vendor":"nvidia","effect":"static"}
  ]})");
  // moved matches entry 1 by UUID and updates its address. gains_uuid matches entry 2, which has
  // no UUID, by address, name and vendor regardless of case. replaced_card shares a slot with
  // entry 3, but their UUIDs differ, so it is appended. speed_entry fits entry 0, but speed 150
  // makes that one invalid, so it is appended too: 4 + 2 = 6.
  LedTarget moved = kCard;
  moved.pci_bdf = "0000:5e:00.0";
  LedTarget gains_uuid{"0000:02:00.0", "RTX A6000", "NVIDIA", "GPU-NEW"};
  LedTarget replaced_card{"0000:03:00.0", "rtx a6000", "nvidia", "gpu-other"};
  LedTarget speed_entry{"0000:01:00.0", "rtx a6000", "nvidia", std::nullopt};
  ASSERT_TRUE(save_durable_led_effects(manifest, {applied(moved), applied(gains_uuid),
                                                  applied(replaced_card), applied(speed_entry)}));
  auto e = effects_in(dir);
  ASSERT_EQ(e.size(), 6u);
  EXPECT_EQ(e[0].at("speed").as_int64(), 150) << "an invalid entry stays untouched";
  EXPECT_EQ(std::string_view(e[1].at("pciBdf").as_string()), "0000:5e:00.0");
  EXPECT_EQ(std::string_view(e[2].at("gpuUuid").as_string()), "gpu-new");
  EXPECT_EQ(std::string_view(e[3].at("gpuUuid").as_string()), "gpu-old") << "two UUIDs never match";
  EXPECT_EQ(std::string_view(e[4].at("gpuUuid").as_string()), "gpu-other");
  EXPECT_EQ(std::string_view(e[5].at("pciBdf").as_string()), "0000:01:00.0");

  auto state = read_durable_led_state(manifest);
  ASSERT_TRUE(state);
  // One of the six raw entries is invalid, which leaves five. The message counts by position in
  // the file, starting at 0.
  EXPECT_EQ(state->entries.size(), 5u);
  EXPECT_EQ(state->invalid,
            (std::vector<std::string>{
                "LED state entry 0: LED speed and brightness must be between 0 and 100"}));
}

TEST(DurableLed, RefusesTransientAndIncompleteEntries) {
  TempDir dir;
  test::write_text(dir / "worker-state.json", R"({"version":1,"ledEffects":[
    {"pciBdf":"0000:01:00.0","gpuName":"x","vendor":"nvidia","effect":"Locate"},
    {"pciBdf":"0000:01:00.0","gpuName":"  ","vendor":"nvidia","effect":"static"},
    {"pciBdf":"0000:01:00.0","gpuName":"x","vendor":"nvidia","effect":"static","colors":["zz0000"]}
  ]})");
  auto state = read_durable_led_state(dir / "manifest.json");
  // Bad entries do not fail the read; they are listed while the call succeeds. The unsupported
  // version further down fails it as a whole.
  ASSERT_TRUE(state);
  EXPECT_EQ(
      state->invalid,
      (std::vector<std::string>{
          "LED state entry 0: Locate is transient and cannot be restored",
          "LED state entry 1: LED identity requires a PCI address, GPU name and vendor",
          "LED state entry 2: invalid color: expected 6 hex digits without '#', got \"zz0000\""}));
  // Saving applies the same identity rule, and a name of spaces counts as empty. The Locate check
  // ignores case.
  LedTarget blank{"0000:01:00.0", "   ", "nvidia", std::nullopt};
  EXPECT_EQ(save_durable_led_effects(dir / "manifest.json", {applied(blank)}).error(),
            "LED identity requires a PCI address, GPU name and vendor");
  EXPECT_EQ(save_durable_led_effects(dir / "manifest.json", {applied(kCard, "LOCATE")}).error(),
            "Locate is transient and cannot be persisted");
  test::write_text(dir / "worker-state.json", R"({"version":2})");
  EXPECT_FALSE(read_durable_led_state(dir / "manifest.json"));
}

TEST(DurableLed, ResolvesSavedGpusByUuidThenByIdentity) {
  gpu::GpuInventoryEntry a;
  a.index = 4;
  a.name = "RTX A6000";
  a.pci_bus_id = "00000000:5E:00.0";
  a.gpu_uuid = "GPU-AAA";
  gpu::GpuInventoryEntry bad = a;
  bad.index = 5;
  bad.gpu_uuid = "GPU-BAD";
  bad.pci_bus_id = "nope";
  std::vector<gpu::GpuInventoryEntry> inv = {a, bad};
  DurableLedEffect saved{kCard, {"static"}};
  // The UUID matches GPU 4 although the saved address is 3b, and the result carries the
  // inventory's address, shortened from 00000000:5E to 0000:5e. The unusable bus id of GPU 5 does
  // no harm while that GPU is not the match.
  EXPECT_EQ(*resolve_saved_effect_gpu(saved, inv),
            (std::pair<std::uint32_t, std::string>{4, "0000:5e:00.0"}));
  saved.target.gpu_uuid = "gpu-gone";
  EXPECT_EQ(resolve_saved_effect_gpu(saved, inv).error(),
            "saved GPU identity is not present (uuid=Some(\"gpu-gone\"), pciBdf=0000:3b:00.0)");
  // Here GPU 5 is found by UUID, so the error is about its bus id and not about a missing GPU.
  saved.target.gpu_uuid = "gpu-bad";
  EXPECT_EQ(resolve_saved_effect_gpu(saved, inv).error(), "GPU 5 has no usable PCI bus id");
  // Without a UUID the address and name decide, whatever their case. Changing just the address
  // below is enough to lose the match.
  saved.target = {"0000:5e:00.0", "rtx a6000", "nvidia", std::nullopt};
  EXPECT_EQ(resolve_saved_effect_gpu(saved, inv)->first, 4u);
  saved.target.pci_bdf = "0000:3b:00.0";
  EXPECT_EQ(resolve_saved_effect_gpu(saved, inv).error(),
            "saved GPU identity is not present (uuid=None, pciBdf=0000:3b:00.0)");
}

}  // namespace
}  // namespace tarn::led
