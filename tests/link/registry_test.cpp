/*
 * Checks that find_module walks the registry in order and compares whole names: both modules list
 * cmd:x and the first pushed wins, while another case, a bare prefix or a trailing space finds
 * nothing.
 */
#include <gtest/gtest.h>

#include "link/registry.hpp"
#include "link_fakes.hpp"

namespace tarn::link {
namespace {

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
