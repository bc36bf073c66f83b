// Candidate lists from the board catalog, the probe addresses, colours and snapshot tags.
#include <gtest/gtest.h>

#include "core/debug_text.hpp"
#include "led/rgb/catalog.hpp"
#include "led/rgb/controller.hpp"

namespace tarn::led::rgb {
namespace {

using D = RgbDriver;
using M = MatchedBy;

// Turns each candidate into driver@address plus the reason it matched, so a failing comparison
// shows readable text and also checks the order.
std::vector<std::string> texts(const std::vector<ControllerCandidate>& cs) {
  std::vector<std::string> out;
  for (const auto& c : cs)
    out.push_back(candidate_text(c) + " " + std::string(matched_by_text(c.matched_by)));
  return out;
}

// The guesses tried when the catalog has nothing better, in the order they are expected.
const std::vector<std::string> kFallbacks = {
    "EneGpu@0x67 pci_slot_fallback", "AuraGpuDirect@0x29 pci_slot_fallback",
    "AuraGpuDirect@0x2a pci_slot_fallback", "GalaxV2@0x51 pci_slot_fallback",
    "GalaxV1@0x23 pci_slot_fallback"};

// Takes the list by value so it can append to its own copy. It fits only cases where no catalog
// match repeats a fallback.
std::vector<std::string> with_fallbacks(std::vector<std::string> head) {
  head.insert(head.end(), kFallbacks.begin(), kFallbacks.end());
  return head;
}

TEST(BoardCatalog, CandidatesFollowCatalogOrderThenTheSlotFallbacks) {
  struct Case {
    const char* name;
    PciIds ids;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"ROG STRIX 3090",
       {0x1043, 0x87af, 0x10de, 0x2204},
       {"EneGpu@0x67 exact_board", "EneGpu@0x67 vendor_catalog",
        "AuraGpuDirect@0x29 vendor_catalog", "AuraGpuDirect@0x2a vendor_catalog",
        "GalaxV2@0x51 pci_slot_fallback", "GalaxV1@0x23 pci_slot_fallback"}},
      {"no subsystem vendor", {std::nullopt, 0x87af, 0x10de, 0x2204}, kFallbacks},
      {"Gigabyte 0x4044",
       {0x1458, 0x4044, 0x10de, 0x2204},
       with_fallbacks({"GigabyteFusion2Gpu@0x63 exact_board"})},
      {"other Gigabyte", {0x1458, 0x4000, 0x10de, 0x2204}, kFallbacks},
      {"Colorful", {0x7377, 0x1234, 0x10de, 0x2204}, kFallbacks},
      {"MSI on Ada",
       {0x1462, 0x5000, 0x10de, 0x2684},
       with_fallbacks({"MsiGpuV2@0x68 vendor_catalog"})},
      {"MSI on Ampere",
       {0x1462, 0x5000, 0x10de, 0x2204},
       with_fallbacks({"MsiGpu@0x68 vendor_catalog"})},
      {"MSI without device id",
       {0x1462, 0x5000, 0x10de, std::nullopt},
       with_fallbacks({"MsiGpuV2@0x68 vendor_catalog"})},
      {"MSI on AMD",
       {0x1462, 0x5000, 0x1002, 0x7300},
       with_fallbacks({"MsiGpu@0x68 vendor_catalog"})},
      {"ASUS without subsystem device",
       {0x1043, std::nullopt, 0x10de, 0x2204},
       {"EneGpu@0x67 vendor_catalog", "AuraGpuDirect@0x29 vendor_catalog",
        "AuraGpuDirect@0x2a vendor_catalog", "GalaxV2@0x51 pci_slot_fallback",
        "GalaxV1@0x23 pci_slot_fallback"}},
      {"EVGA",
       {0x3842, 0x3000, 0x10de, 0x2204},
       with_fallbacks({"EvgaGpuV3@0x2d vendor_catalog", "EvgaGpuV2@0x49 vendor_catalog"})},
      {"NVIDIA board",
       {0x10de, 0x1234, 0x10de, 0x2204},
       {"GalaxV2@0x51 vendor_catalog", "GalaxV1@0x23 vendor_catalog",
        "EneGpu@0x67 pci_slot_fallback", "AuraGpuDirect@0x29 pci_slot_fallback",
        "AuraGpuDirect@0x2a pci_slot_fallback"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The MSI rows choose between two drivers at the same address by GPU: device 0x2684 and a
    // missing device id give V2, while 0x2204 gives the older one. An AMD card gets the older one
    // too, although 0x7300 is the higher number, so the GPU vendor counts as well. Without a
    // subsystem vendor, nothing in the catalog can match.
    EXPECT_EQ(texts(rgb_controller_candidates(c.ids)), c.want);
  }
  // Pins the catalog size, so adding or removing an entry means changing this number as well.
  EXPECT_EQ(board_catalog().size(), 26u);
}

TEST(BoardCatalog, ProbesTheAddressesOfEveryDriverThatIsNotExactOnly) {
  // Addresses come out in ascending order without repeats. 0x63, offered above only for an exact
  // Gigabyte board, is not among them.
  auto got = probe_addresses();
  EXPECT_EQ(std::vector<std::uint8_t>(got.begin(), got.end()),
            (std::vector<std::uint8_t>{0x23, 0x29, 0x2A, 0x2D, 0x49, 0x51, 0x60, 0x67, 0x68}));
  EXPECT_EQ(driver_text(D::Colorful), "Colorful");
  EXPECT_EQ(driver_text(D::GigabyteFusion2Blackwell), "GigabyteFusion2Blackwell");
  EXPECT_EQ(candidate_text({D::EneGpu, 0x67, M::ExactBoard}), "EneGpu@0x67");
}

TEST(RgbColors, ParsesSixHexDigitsAndQuotesWhatItRefuses) {
  auto ok = parse_hex_color("00ff7f");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (RgbColor{0, 255, 127}));
  // Red sits in the low byte and blue in the high one, so {0, 255, 127} packs to 0x7fff00, the
  // reverse of the hex text.
  EXPECT_EQ(ok->packed(), 0x7fff00u);
  EXPECT_EQ(parse_hex_color("ABCdef")->packed(), 0xefcdabu);
  // Covers a leading #, five and seven digits, a non-hex letter and empty text. The last entry
  // contains a quote, a backslash and a newline, so the message must escape what it quotes.
  for (std::string_view bad : {"#00ff7f", "00ff7", "00gg7f", "", "00ff7f0", "a\"b\\c\n"}) {
    SCOPED_TRACE(bad);
    auto r = parse_hex_color(bad);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().kind(), RgbError::Kind::InvalidColor);
    EXPECT_EQ(r.error().to_string(),
              "invalid color: expected 6 hex digits without '#', got " + core::debug_quoted(bad));
  }
  EXPECT_EQ(parse_hex_color("#00ff7f").error().message(),
            "expected 6 hex digits without '#', got \"#00ff7f\"");
  // Parsing stops at the first bad entry: the error names "x", and "zz" is not mentioned.
  const std::vector<std::string> list = {"000000", "x", "zz"};
  EXPECT_EQ(parse_hex_colors(list).error().message(),
            "expected 6 hex digits without '#', got \"x\"");
  // Values below 16 keep their leading zero, so 0 is written as 00.
  EXPECT_EQ(color_hex({0, 80, 255}), "0050ff");
}

TEST(RgbColors, DebugNotationEscapesAndWrapsOptions) {
  // Newline and tab have short escapes, while a control character without one is written as its
  // hex code in braces.
  EXPECT_EQ(core::debug_quoted("a\"b\\c\n\t\x01"), "\"a\\\"b\\\\c\\n\\t\\u{1}\"");
  EXPECT_EQ(core::debug_option(std::optional<std::string>("x")), "Some(\"x\")");
  EXPECT_EQ(core::debug_option(std::optional<std::string>()), "None");
}

TEST(RgbController, ParamFormsAndColourNumbering) {
  // The arguments are speed, brightness and direction, and the text joins the ones present in that
  // order.
  EXPECT_EQ(param_form_text(param_form(true, true, true)), "speed+brightness+direction");
  EXPECT_EQ(param_form_text(param_form(false, true, true)), "brightness+direction");
  EXPECT_EQ(param_form_text(param_form(false, false, false)), "none");
  ValidatedEffect e{"wave", {{1, 2, 3}, {4, 5, 6}}, 10, 20, std::nullopt};
  // Colours are numbered from zero, so 1 is the second one. An effect without colours gives black,
  // packed as 0.
  EXPECT_EQ(color_k(e, 1), (RgbColor{4, 5, 6}));
  EXPECT_EQ(color_k(e, 2), (RgbColor{4, 5, 6})) << "past the end: the last colour";
  EXPECT_EQ(first_color_or_black(ValidatedEffect{"off"}), 0u);
  EXPECT_EQ(
      unexpected_form(e).to_string(),
      "unsupported: effect \"wave\" has unexpected validated parameter form speed+brightness");
  // An empty snapshot has no tag to compare and gets the same refusal as a foreign one. On a match
  // the tag is stripped, so two bytes leave one.
  EXPECT_EQ(validate_snapshot_tag({}, 3).error().to_string(),
            "unsupported: restore called with a snapshot from a different controller");
  EXPECT_EQ(validate_snapshot_tag({3, 9}, 3)->size(), 1u);
  EXPECT_EQ(RgbError::no_controller("x").to_string(), "no controllable RGB controller for x");
}

}  // namespace
}  // namespace tarn::led::rgb
