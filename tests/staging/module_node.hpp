// A node for the staging module's command tests: a primary cache in a temporary directory
// named by the environment, no shared origin, and the module that answers for it.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "link/module.hpp"
#include "modules/staging/staging_module.hpp"
#include "staging/audit.hpp"
#include "support/pending_hold.hpp"
#include "support/runtime_fixture.hpp"
#include "support/scoped_env.hpp"
#include "support/temp_dir.hpp"

namespace tarn::staging::test_node {

struct ModuleNode {
  test::TempDir tmp;
  test::ScopedEnv cache{"TARN_CACHE_HOST_PATH", (tmp / "cache").string()};
  test::ScopedEnv manifest{"TARN_MANIFEST_PATH", (tmp / "manifest.json").string()};
  test::ScopedEnv shared{"TARN_MODELS_SHARED_PATH", std::nullopt};
  link::CommandContext ctx;
  modules::staging::StagingModule module;

  ModuleNode() {
    std::filesystem::create_directories(hub());
    ctx.manifest_path = tmp / "manifest.json";
    ctx.worker_id = "node-7";
  }
  std::filesystem::path hub() const { return tmp / "cache" / "hub"; }
  link::HandlerResult command(std::string_view type, const json::Value& payload) {
    return test::run(module.handle_raw(type, payload, ctx));
  }
};

// Holds the first removal of a deletion or a purge at its step while it lives.
struct HeldRemoval {
  test::PendingHold hold;
  HeldRemoval() {
    set_removal_hook_for_testing([held = hold.hook()](const std::filesystem::path&) { held(); });
  }
  ~HeldRemoval() { set_removal_hook_for_testing(nullptr); }
  HeldRemoval(const HeldRemoval&) = delete;
  HeldRemoval& operator=(const HeldRemoval&) = delete;
};

}  // namespace tarn::staging::test_node
