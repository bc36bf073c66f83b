// Effect requests, GPU index lists and the LED identity of inventory GPUs.
#include <gtest/gtest.h>

#include "led/request.hpp"

namespace tarn::led {
namespace {

// The parse result is dereferenced unchecked, so the text must be valid JSON with an object at the
// top. The object is returned by value because the parsed document is a temporary that ends with
// this statement.
json::Object obj(std::string_view text) {
  return json::parse(text)->as_object();
}

// Each payload is compared with the exact error text, since callers see that string. The near
// misses matter most: 100.0 is refused although it equals 100, null counts as a bad speed rather
// than an absent one, and an effect of one space passes because only the empty string is refused.
TEST(LedRequest, ParsesEffectRequestsAndRefusesInOrder) {
  struct Case {
    const char* payload;
    std::string error;  // empty: accepted
  };
  for (const Case& c : std::initializer_list<Case>{
           {R"({"effect":"static","speed":100})", ""},
           {R"({"effect":"static","speed":100.0})",
            "bad payload: speed must be an integer from 0 to 100"},
           {R"({"effect":"static","speed":null})",
            "bad payload: speed must be an integer from 0 to 100"},
           {R"({"effect":"static","brightness":101})",
            "bad payload: brightness must be an integer from 0 to 100"},
           {R"({"effect":"static","brightness":-1})",
            "bad payload: brightness must be an integer from 0 to 100"},
           {R"({"effect":"static","colors":"00ff00"})", ""},
           {R"({"effect":"static","colors":["#00ff00"]})",
            "bad payload: invalid color: expected 6 hex digits without '#', got \"#00ff00\""},
           {R"({"effect":"static","colors":[5]})",
            "bad payload: effect colors must be hex strings"},
           {R"({"effect":"static","direction":"up"})",
            "bad payload: direction must be \"left\" or \"right\", got up"},
           {R"({"effect":"static","direction":3})", ""},
           {R"({"effect":""})", "bad payload: missing or invalid effect"},
           {R"({"effect":" "})", ""},
           {R"({})", "bad payload: missing or invalid effect"},
       }) {
    SCOPED_TRACE(c.payload);
    auto r = parse_effect_request(obj(c.payload));
    if (c.error.empty()) {
      EXPECT_TRUE(r) << r.error().to_string();
    } else {
      // ASSERT rather than EXPECT, because the next line reads the error, which exists only when
      // the request was refused.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), c.error);
    }
  }
  // A round trip through the writer: hex digits come back in lower case, the keys keep this order,
  // and a brightness of 0 is written out instead of being taken for unset.
  auto full = parse_effect_request(obj(
      R"({"effect":"wave","colors":["0050FF","010203"],"speed":5,"brightness":0,"direction":"left"})"));
  ASSERT_TRUE(full);
  EXPECT_EQ(
      json::write(effect_request_json(*full)),
      R"({"effect":"wave","colors":["0050ff","010203"],"speed":5,"brightness":0,"direction":"left"})");
  // Wrongly typed colors and direction are dropped, not refused: a plain string gives no colours
  // and a number gives no direction.
  EXPECT_TRUE(parse_effect_request(obj(R"({"effect":"x","colors":"00ff00"})"))->colors.empty());
  EXPECT_FALSE(parse_effect_request(obj(R"({"effect":"x","direction":3})"))->direction);
}

TEST(LedRequest, GpuIndexListsAreCountedCheckedThenDeduplicated) {
  std::string many = "[";
  // Builds 0 to 32, which is 33 distinct valid indices, so only the count limit of 32 can refuse
  // the list.
  for (int i = 0; i < 33; ++i) many += (i ? "," : "") + std::to_string(i);
  many += "]";
  struct Case {
    std::string list;
    std::string error;
  };
  // The two mixed lists show that elements are checked one at a time, left to right. In [1,"a",1]
  // the bad type comes before the repeat and is reported; in [1,1,"a"] the repeat comes first.
  // 4294967296 is one more than 32 bits can hold.
  for (const Case& c : std::vector<Case>{
           {"[]", "bad payload: gpuIndices must contain between 1 and 32 GPUs"},
           {many, "bad payload: gpuIndices must contain between 1 and 32 GPUs"},
           {R"([1,"a",1])", "bad payload: invalid GPU index in gpuIndices"},
           {R"([1,1,"a"])", "bad payload: gpuIndices must not contain duplicates"},
           {"[4294967296]", "bad payload: invalid GPU index in gpuIndices"},
           {"[-1]", "bad payload: invalid GPU index in gpuIndices"},
           {"3", "bad payload: missing or invalid gpuIndices"},
       }) {
    SCOPED_TRACE(c.list);
    auto r = read_gpu_indices(obj(R"({"gpuIndices":)" + c.list + "}"));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().to_string(), c.error);
  }
  // The accepted list keeps the caller's order instead of being sorted, and the largest 32-bit
  // value is still a valid index.
  EXPECT_EQ(*read_gpu_indices(obj(R"({"gpuIndices":[2,0,4294967295]})")),
            (std::vector<std::uint32_t>{2, 0, 4294967295u}));
}

gpu::GpuInventoryEntry gpu_entry(std::uint32_t index, std::string bus, std::string uuid,
                                 std::string kind = "physical", std::string parent = "") {
  // The name is padded and in mixed case so that the target test can see it trimmed and lowered.
  // An empty parent leaves the optional field unset.
  gpu::GpuInventoryEntry e;
  e.index = index;
  e.name = " NVIDIA RTX A6000 ";
  e.pci_bus_id = std::move(bus);
  e.gpu_uuid = std::move(uuid);
  e.gpu_uuid_kind = std::move(kind);
  if (!parent.empty()) e.parent_gpu_uuid = std::move(parent);
  e.vendor = "NVIDIA";
  return e;
}

TEST(LedRequest, TargetsCarryTheCardIdentity) {
  // Entry 1 is a MIG slice on the same bus as card 0 with a padded parent UUID, entry 2 has an
  // unreadable bus id, and entry 3 has a blank UUID.
  std::vector<gpu::GpuInventoryEntry> inv = {
      gpu_entry(0, "00000000:3B:00.0", "GPU-AAA"),
      gpu_entry(1, "00000000:3B:00.0", "MIG-X", "mig", " GPU-AAA "), gpu_entry(2, "bogus", "GPU-B"),
      gpu_entry(3, "0000:5e:00.0", "  ")};
  auto mig = resolve_led_target(Inventory(inv), 1);
  ASSERT_TRUE(mig);
  // The slice resolves to its card: the parent UUID replaces MIG-X, and the eight-digit PCI domain
  // is cut to four digits.
  EXPECT_EQ(*mig, (LedTarget{"0000:3b:00.0", "nvidia rtx a6000", "nvidia", "gpu-aaa"}));
  EXPECT_FALSE(resolve_led_target(Inventory(inv), 3)->gpu_uuid);
  EXPECT_EQ(resolve_led_target(Inventory(inv), 2).error().to_string(),
            "GPU 2 has no usable PCI bus id");
  EXPECT_EQ(resolve_led_target(Inventory(inv), 9).error().to_string(),
            "bad payload: unknown GPU index 9");
  // An inventory that failed to load passes its own error through, without the "bad payload"
  // prefix used for an unknown index.
  EXPECT_EQ(resolve_led_target(Inventory(std::unexpected(std::string("nvml down"))), 0)
                .error()
                .to_string(),
            "nvml down");
  // Results follow the requested order, so GPU 3 comes first. In the list below, 9 and 2 would
  // both fail, and the earlier one decides the error.
  auto many = resolve_led_targets(inv, {3, 0});
  ASSERT_TRUE(many);
  EXPECT_EQ((*many)[0].first, 3u);
  EXPECT_EQ(resolve_led_targets(inv, {0, 9, 2}).error().message, "unknown GPU index 9");
}

}  // namespace
}  // namespace tarn::led
