/*
 * Checks the command modules the application builds: their order, the module a command resolves
 * to, agreement with the README, and independence when the GPU library stalls. The structural
 * tests build a registry and inspect it without running a command. The stall test sends commands
 * through a runtime, with the fake library's call log showing how many have entered it and a file
 * on disk switching the stall on and off. A separate test covers the services handed to the link
 * layer.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "app/registry.hpp"
#include "docker/state.hpp"
#include "fake_nvml_env.hpp"
#include "gpu/backend.hpp"
#include "link/command.hpp"
#include "support/eventually.hpp"

namespace tarn::app {
namespace {

// A module of kOrder may be absent without failing the loop, but one that is present must be named
// there and come after its predecessors. A new module needs its name added at its place.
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
    // Each search starts just past the previous match, so positions must strictly rise. After
    // "docker" at index 4 the search runs from index 5, and a second "docker" or a later "monitor"
    // reaches the end and fails.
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
  // Since positions strictly rise, the fourth module can be entry 3 of kOrder only if entries 0 to
  // 2 are present too, so this makes the first four modules mandatory.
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
  // The loop below gathers only what modules report through commands(). The host status command is
  // seeded by hand, so that its README entry has a counterpart even if no module reports it.
  std::set<std::string> answered{std::string(link::kHostStatusCommand)};
  for (const auto& m : *registry)
    for (auto c : m->commands()) answered.emplace(c);

  std::ifstream in(std::string(TARN_SOURCE_DIR) + "/README.md");
  ASSERT_TRUE(in) << "README.md not found";
  std::stringstream text;
  text << in.rdbuf();
  const std::string readme = text.str();
  std::set<std::string> listed;
  // Matches anywhere in the README, not just in the table. A digit or capital ends the match, so a
  // command named with one would be cut short and fail the comparison.
  const std::regex name(R"(cmd:[a-z_]+)");
  // The iterator refers to the text and the regex without copying them, which is why both are
  // named variables that outlive the loop.
  for (auto it = std::sregex_iterator(readme.begin(), readme.end(), name);
       it != std::sregex_iterator(); ++it)
    listed.insert(it->str());

  // One loop per direction, with EXPECT so that a run reports every difference instead of stopping
  // at the first.
  for (const auto& c : answered) EXPECT_TRUE(listed.contains(c)) << c << " is not in the README";
  for (const auto& c : listed) EXPECT_TRUE(answered.contains(c)) << c << " is in the README only";
}

TEST(AppLinkServices, FillsWhatLivesAboveTheLink) {
  ::unsetenv("NOTIFY_SOCKET");
  link::LinkServices s = app_link_services();
  // ASSERT because the next line calls it; the three members below are checked for presence only.
  ASSERT_TRUE(s.host_status.build_id);
  EXPECT_FALSE(s.host_status.build_id().empty());
  EXPECT_TRUE(s.host_status.build_info);
  EXPECT_TRUE(s.host_status.manifest_summary);
  EXPECT_TRUE(s.host_status.nvml_write_blocker);
  EXPECT_EQ(s.protocol_revision.size(), 64u);
  ASSERT_TRUE(s.controller_ws_url);
  // A bare host gains the scheme, port 8443 and the worker path.
  EXPECT_EQ(s.controller_ws_url("10.0.0.5"), "wss://10.0.0.5:8443/ws/worker");
}

// Calls of the fake GPU library's device count so far (each is logged as it starts).
std::size_t device_count_calls() {
  // The log is read from its start on each call, so the count is cumulative and callers compare it
  // with an earlier one.
  std::istringstream log(test::read_fake_nvml_log("calls.log"));
  std::size_t n = 0;
  for (std::string line; std::getline(log, line);) n += line == "nvmlDeviceGetCount_v2";
  return n;
}

// A command asked on the runtime, and its outcome once it has answered.
rt::Task<link::HandlerResult> ask(rt::Runtime& runtime, std::string_view type, json::Value payload,
                                  const link::SharedRegistry& registry,
                                  const std::shared_ptr<const link::CommandContext>& ctx) {
  // Only starts the command. The caller polls or joins the returned task, so several commands can
  // be in flight together.
  return rt::spawn(runtime.executor(), link::run_command(type, link::RawPayload(std::move(payload)),
                                                         registry, ctx, nullptr));
}

// Commands of modules whose statuses do not ask the GPU library: they answer while four of
// the GPU modules' statuses, or four host statuses, wait on a GPU library that stopped
// answering.
void expect_other_modules_answer(rt::Runtime& runtime, const link::SharedRegistry& registry,
                                 const std::shared_ptr<const link::CommandContext>& ctx) {
  auto staging = ask(runtime, "cmd:list_stage_operations", json::Object{}, registry, ctx);
  auto app = ask(runtime, "cmd:host_manifest", json::Object{}, registry, ctx);
  // Both must be finished before either is joined: a held command then fails this wait instead of
  // blocking block_on.
  ASSERT_TRUE(test::eventually([&] { return staging.is_finished() && app.is_finished(); }))
      << "a command waited behind statuses stuck in the GPU library";
  const auto listed = runtime.block_on(staging.join());
  ASSERT_TRUE(listed.has_value());
  EXPECT_TRUE(listed->has_value()) << listed->error().to_string();
  const auto refused = runtime.block_on(app.join());
  ASSERT_TRUE(refused.has_value());
  // The empty payload has no 'patch', so a refusal is the expected answer. Its exact text shows
  // that the command was processed, not merely dropped.
  ASSERT_FALSE(refused->has_value());
  EXPECT_EQ(refused->error().to_string(), "cmd:host_manifest requires a 'patch' object");
}

// A GPU library that stops answering holds the commands that ask it, never those of the
// modules that do not: each module's status has a lane of its own, and the host status one it
// shares with no module.
TEST(ModuleRegistry, AStuckGpuLibraryHoldsOnlyTheCommandsThatAskIt) {
  if (!test::in_fake_nvml_child(R"({"gpus": [{"name": "Fake GPU", "uuid": "GPU-stuck"}],
      "callLog": "${DIR}/calls.log",
      "hang": {"nvmlDeviceGetCount_v2": "${DIR}/stuck"}})")) {
    return;
  }
  const auto dir = test::fake_nvml_dir();
  auto ctx = std::make_shared<link::CommandContext>();
  ctx->manifest_path = dir / "manifest.json";
  ctx->runtime_dir = dir / "run";
  ctx->gpu = gpu::make_nvml_backend();
  const std::shared_ptr<const link::CommandContext> shared = ctx;
  auto registry = build_module_registry({});
  rt::Runtime runtime(2);

  // From here on the device count call hangs, as the file named under "hang" exists. The backend
  // is made earlier, and the baseline is read before the first command, so only later calls count
  // towards the waits.
  std::ofstream(dir / "stuck").put('\n');
  const std::size_t before = device_count_calls();
  std::vector<rt::Task<link::HandlerResult>> stuck;
  for (int i = 0; i < 4; ++i) {
    stuck.push_back(ask(runtime, "cmd:gpu_live_stop", json::Object{}, registry, shared));
  }
  // Waiting for the logged calls proves that all four commands are inside the library before the
  // others are asked. With a baseline of 1, this waits for 5 and the second round for 9.
  ASSERT_TRUE(test::eventually([&] { return device_count_calls() >= before + 4; }));
  expect_other_modules_answer(runtime, registry, shared);

  for (int i = 0; i < 4; ++i) {
    stuck.push_back(ask(runtime, link::kHostStatusCommand, json::Object{}, registry, shared));
  }
  ASSERT_TRUE(test::eventually([&] { return device_count_calls() >= before + 8; }));
  expect_other_modules_answer(runtime, registry, shared);

  // Removing the file lets the held calls return. It has to come before the joins, which would
  // otherwise wait on commands that cannot finish.
  std::filesystem::remove(dir / "stuck");
  for (auto& t : stuck) {
    const auto r = runtime.block_on(t.join());
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->has_value()) << r->error().to_string();
  }
  // The host statuses' reports may have started background work (the LED discovery).
  EXPECT_TRUE(test::eventually([] { return rt::Runtime::busy_detached_threads() == 0; }));
}

}  // namespace
}  // namespace tarn::app
