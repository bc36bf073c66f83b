#include <gtest/gtest.h>

#include <algorithm>
#include <array>

#include "link/registry.hpp"
#include "link_fakes.hpp"

namespace tarn::link {
namespace {

TEST(ModuleRegistry, HoldsPresentModulesInTheFixedOrder) {
  constexpr std::array<std::string_view, 16> kOrder = {"discovery_relay",
                                                       "monitor",
                                                       "gpu_reintegration",
                                                       "model_transfer",
                                                       "docker",
                                                       "hwctl",
                                                       "pcie",
                                                       "led",
                                                       "host",
                                                       "model_import",
                                                       "registry",
                                                       "appcontainer",
                                                       "apps",
                                                       "selfupdate",
                                                       "staging",
                                                       "bench"};
  auto registry = build_module_registry({});
  ASSERT_FALSE(registry->empty());
  std::size_t next = 0;
  for (const auto& m : *registry) {
    auto at =
        std::find(kOrder.begin() + static_cast<std::ptrdiff_t>(next), kOrder.end(), m->name());
    ASSERT_NE(at, kOrder.end()) << m->name() << " is out of order or unknown";
    next = static_cast<std::size_t>(at - kOrder.begin()) + 1;
  }
  EXPECT_EQ(find_module(*registry, "cmd:host_browse")->name(), "host");
  EXPECT_EQ(find_module(*registry, "cmd:gpu_details")->name(), "hwctl");
  EXPECT_EQ(find_module(*registry, "cmd:pcie_aer")->name(), "pcie");
}

TEST(ModuleRegistry, LookupTakesTheFirstExactMatch) {
  ModuleRegistry r;
  r.push_back(std::make_shared<fakes::FakeModule>("one", std::vector<std::string_view>{"cmd:x"}));
  r.push_back(
      std::make_shared<fakes::FakeModule>("two", std::vector<std::string_view>{"cmd:x", "cmd:y"}));
  EXPECT_EQ(find_module(r, "cmd:x")->name(), "one");
  EXPECT_EQ(find_module(r, "cmd:y")->name(), "two");
  EXPECT_EQ(find_module(r, "cmd:X"), nullptr);
  EXPECT_EQ(find_module(r, "cmd:"), nullptr);
  EXPECT_EQ(find_module(r, "cmd:x "), nullptr);
}

}  // namespace
}  // namespace tarn::link
