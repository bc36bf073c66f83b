/*
 * Pins what callers see of the staging module: the command types it accepts, the errors it answers
 * with, and the status it reports. Commands are run to completion through `test::run` on a
 * default-built context, with payloads that end in an error, so no model or cache has to be set
 * up. The last test needs real paths and makes them in a temporary directory.
 */
#include "modules/staging/staging_module.hpp"

#include <gtest/gtest.h>

#include "support/runtime_fixture.hpp"
#include "support/temp_dir.hpp"

namespace tarn::modules::staging {
namespace {

TEST(StagingModule, RefusesATypeItDoesNotOwnByItsExactText) {
  StagingModule module;
  link::CommandContext ctx;
  // The first three differ from owned types only by a capital, a trailing space or full upper
  // case; matching that trimmed or folded case would let them through.
  for (std::string_view type :
       {"cmd:Stage_resources", "cmd:pull_inventory ", "cmd:PULL_INVENTORY", "cmd:nothing"}) {
    SCOPED_TRACE(type);
    auto r = test::run(module.handle(type, json::Value(nullptr), ctx));
    // `error()` may only be read when no value is held, so a type that is accepted ends the whole
    // test here.
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().kind(), link::ModuleError::Kind::Unavailable);
    EXPECT_EQ(r.error().to_string(),
              "capability unavailable: staging owns no command " + std::string(type));
  }
}

TEST(StagingModule, ListsItsCommandsAndRoutesThem) {
  StagingModule module;
  link::CommandContext ctx;
  const std::vector<std::string_view> in_order = {"cmd:stage_resources",
                                                  "cmd:cancel_stage_resources",
                                                  "cmd:list_stage_operations",
                                                  "cmd:update_stage_limits",
                                                  "cmd:extend_stage_sources",
                                                  "cmd:update_inference_pressure",
                                                  "cmd:launch_recipe",
                                                  "cmd:refresh_cache_status",
                                                  "cmd:describe_model_files",
                                                  "cmd:probe_origin",
                                                  "cmd:scan_model_caches",
                                                  "cmd:list_unowned_models",
                                                  "cmd:delete_unowned_model",
                                                  "cmd:delete_cached_model",
                                                  "cmd:delete_cached_model_files",
                                                  "cmd:delete_origin_model",
                                                  "cmd:evict_stale",
                                                  "cmd:seed_model_to_origin",
                                                  "cmd:pull_inventory"};
  // Vector equality covers length and order too, so a new command must be added to the list at its
  // own position.
  EXPECT_EQ(module.commands(), in_order);
  // An empty `kinds` array gets the command's own payload error instead of "capability
  // unavailable", which shows that the type was routed.
  auto r = test::run(module.handle("cmd:pull_inventory", *json::parse(R"({"kinds":[]})"), ctx));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "bad payload: kinds must be a non-empty array");
}

TEST(StagingModule, StatusDescribesThePrimaryCacheAndStaysAvailable) {
  test::TempDir tmp;
  EXPECT_EQ(primary_cache_detail(tmp / "none"),
            "primary cache dir missing: " + (tmp / "none").string());
  EXPECT_EQ(primary_cache_detail(tmp.path()), "cache ready: " + tmp.path().string());
  test::write_text(tmp / "file", "x");
  // A regular file exists, so it is reported as not readable, not as missing.
  EXPECT_EQ(primary_cache_detail(tmp / "file"),
            "primary cache dir not readable: " + (tmp / "file").string());
  StagingModule module;
  link::CommandContext ctx;
  // Nothing is written at this path, so the module must report itself available with no manifest
  // file there.
  ctx.manifest_path = tmp / "manifest.json";
  EXPECT_TRUE(module.status(ctx).available);
  EXPECT_EQ(module.status(ctx).name, "staging");
}

}  // namespace
}  // namespace tarn::modules::staging
