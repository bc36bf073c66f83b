#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>

#include "app/registry.hpp"
#include "docker/state.hpp"
#include "link/command.hpp"

namespace tarn::app {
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
  EXPECT_EQ(link::find_module(*registry, "cmd:host_browse")->name(), "host");
  EXPECT_EQ(link::find_module(*registry, "cmd:gpu_details")->name(), "hwctl");
  EXPECT_EQ(link::find_module(*registry, "cmd:pcie_aer")->name(), "pcie");
  EXPECT_EQ(link::find_module(*registry, "cmd:worker_self_update")->name(), "selfupdate");
  EXPECT_EQ(link::find_module(*registry, "cmd:handover_abort_finalize")->name(), "selfupdate");
  EXPECT_EQ(link::find_module(*registry, "cmd:probe_model_transfer")->name(), "model_transfer");
  EXPECT_EQ(link::find_module(*registry, "cmd:import_model_folder")->name(), "model_import");
  EXPECT_EQ(registry->at(3)->name(), "model_transfer");
  EXPECT_EQ(link::find_module(*registry, "cmd:run_benchmark")->name(), "bench");
  EXPECT_EQ(registry->back()->name(), "bench");
}

// The README's module table is what an operator reads to learn the commands: every command a
// module answers is listed there, and every command named there exists.
TEST(ModuleRegistry, ReadmeListsExactlyTheCommandsTheModulesAnswer) {
  link::RegistryInputs inputs;
  inputs.docker = std::make_shared<docker::DockerState>();
  auto registry = build_module_registry(inputs);
  std::set<std::string> answered{std::string(link::kHostStatusCommand)};
  for (const auto& m : *registry)
    for (auto c : m->commands()) answered.emplace(c);

  std::ifstream in(std::string(TARN_SOURCE_DIR) + "/README.md");
  ASSERT_TRUE(in) << "README.md not found";
  std::stringstream text;
  text << in.rdbuf();
  const std::string readme = text.str();
  std::set<std::string> listed;
  const std::regex name(R"(cmd:[a-z_]+)");
  for (auto it = std::sregex_iterator(readme.begin(), readme.end(), name);
       it != std::sregex_iterator(); ++it)
    listed.insert(it->str());

  for (const auto& c : answered) EXPECT_TRUE(listed.contains(c)) << c << " is not in the README";
  for (const auto& c : listed) EXPECT_TRUE(answered.contains(c)) << c << " is in the README only";
}

TEST(AppLinkServices, FillsWhatLivesAboveTheLink) {
  ::unsetenv("NOTIFY_SOCKET");
  link::LinkServices s = app_link_services();
  ASSERT_TRUE(s.host_status.build_id);
  EXPECT_FALSE(s.host_status.build_id().empty());
  EXPECT_TRUE(s.host_status.build_info);
  EXPECT_TRUE(s.host_status.manifest_summary);
  EXPECT_TRUE(s.host_status.nvml_write_blocker);
  EXPECT_EQ(s.protocol_revision.size(), 64u);
  ASSERT_TRUE(s.controller_ws_url);
  EXPECT_EQ(s.controller_ws_url("10.0.0.5"), "wss://10.0.0.5:8443/ws/worker");
}

}  // namespace
}  // namespace tarn::app
