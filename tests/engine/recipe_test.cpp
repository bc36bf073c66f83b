/*
 * Feeds JSON recipes to the launch reader and checks both outcomes: the exact text of a refusal
 * and the values taken from accepted input. Whole recipes go through read_checked_recipe,
 * positional arrays through read_launch_recipe, and source plans are parsed first and then judged
 * by validate_source_plan. Small builders splice one member into otherwise valid text, so that a
 * case fails for the reason it names.
 */
#include "engine/recipe.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

namespace tarn::engine {
namespace {

// A recipe whose engine members are spliced in.
std::string recipe_with_engine(std::string_view engine_members) {
  // Doubled braces are literal ones for fmt. The single placeholder follows dockerImage directly,
  // so the spliced text must be empty or begin with a comma.
  return fmt::format(
      R"({{"name":"llm","gpuIds":[0,1],"engine":{{"name":"srv","dockerImage":"img:1"{}}},)"
      R"("model":{{"hfRepo":"org/m","source":"hub","downloadable":true}}}})",
      engine_members);
}

// Builds a failurePatterns member with n entries, p0 up to p(n-1). It begins with a comma so that
// it can follow another spliced engine member.
std::string patterns(int n) {
  std::string out = R"(,"failurePatterns":[)";
  for (int i = 0; i < n; ++i) {
    out += fmt::format(R"({}{{"id":"p{}","failure_class":"oom","pattern":"x{}"}})", i ? "," : "", i,
                       i);
  }
  return out + "]";
}

// The error is compared as a whole. In these cases bad_payload is false only where the JSON could
// be read but gives no usable argument map.
struct Case {
  std::string name;
  std::string text;
  bool bad_payload;
  std::string error;
};

TEST(LaunchRecipe, RefusesWhatCannotLaunchWithItsText) {
  // The argsMap member is a string that itself holds JSON, so a nested object is a type error,
  // while the string "[1]" is read and then refused like a missing map. The 33 patterns here and
  // the 32 in the next test fix the limit from both sides. Port 70000 is above 65535, the largest
  // u16.
  const std::vector<Case> cases = {
      {"no engine",
       R"({"name":"x","gpuIds":[],"model":{"hfRepo":"o/m","source":"s","downloadable":false}})",
       true, "missing field `engine`"},
      {"argsMap as object", recipe_with_engine(R"(,"argsMap":{})"), true,
       "invalid type: map, expected a string"},
      {"33 patterns", recipe_with_engine(R"(,"argsMap":"{}")" + patterns(33)), true,
       "failurePatterns exceeds 32 entries"},
      {"bad failure class",
       recipe_with_engine(
           R"(,"argsMap":"{}","failurePatterns":[{"id":"a","failure_class":"fire","pattern":"x"}])"),
       true,
       "unknown variant `fire`, expected one of `oom`, `engine_arg`, `unsupported_quant`, "
       "`model_load`, `image_pull`, `driver_mismatch`, `boot_timeout`, `preflight`, "
       "`runtime_timeout`, `no_progress`, `unknown`"},
      {"no argsMap", recipe_with_engine(""), false,
       "Engine \"srv\" is missing args_map configuration."},
      {"argsMap not an object", recipe_with_engine(R"(,"argsMap":"[1]")"), false,
       "Engine \"srv\" is missing args_map configuration."},
      {"duplicate engine member", recipe_with_engine(R"(,"dockerImage":"img:2","argsMap":"{}")"),
       true, "duplicate field `dockerImage`"},
      {"unknown source kind",
       R"({"name":"x","gpuIds":[0],"engine":{"dockerImage":"i","argsMap":"{}"},)"
       R"("model":{"hfRepo":"o/m","source":"s","downloadable":true},)"
       R"("sourcePlan":{"files":[{"relPath":"a","sizeBytes":1,)"
       R"("integrity":{"algorithm":"sha256","digest":"d"},"sources":[{"kind":"ftp"}]}]}})",
       true, "unknown variant `ftp`, expected one of `origin`, `peer`, `upstream`"},
      {"control character in the repository id",
       R"({"name":"x","gpuIds":[],"model":{"hfRepo":"o/m\u0000x","source":"s","downloadable":false}})",
       true, "hfRepo must not hold control characters"},
      {"port out of range",
       recipe_with_engine(
           R"(,"argsMap":"{}","source":{"host":"h","port":70000,"grant":"g","servingNodeId":"n"})"),
       true, "invalid value: integer `70000`, expected u16"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = read_checked_recipe(c.text);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().bad_payload, c.bad_payload);
    EXPECT_EQ(r.error().text, c.error);
  }
}

TEST(LaunchRecipe, ReadsAValidRecipeWithItsArgumentMapInOrder) {
  // The inner quotes are escaped because argsMap and healthCheck are JSON texts within JSON
  // strings. Putting tp before a makes the order visible: a reader that sorted its keys would
  // place a first.
  auto r = read_checked_recipe(
      recipe_with_engine(R"(,"argsMap":"{\"tp\":{\"flag\":\"--tp\",\"source\":\"gpu.count\"},)"
                         R"(\"a\":{\"flag\":\"env:A\",\"source\":\"elsewhere\",\"value\":3}}",)"
                         R"("healthCheck":"{\"path\":\"/ready\",\"port_source\":\"runtime\"}")" +
                         patterns(32)));
  ASSERT_TRUE(r.has_value()) << r.error().text;
  ASSERT_EQ(r->args_map.size(), 2u);
  EXPECT_EQ(r->args_map[0].first, "tp");
  // The reader keeps a source name as written; "elsewhere" is not refused at this stage.
  EXPECT_EQ(r->args_map[1].second.source, "elsewhere");
  EXPECT_EQ(r->payload.gpu_ids, (std::vector<std::uint64_t>{0, 1}));
  EXPECT_EQ(r->payload.engine.failure_patterns.size(), 32u);
  EXPECT_EQ(readiness_path(r->payload.engine), "/ready");
}

TEST(LaunchRecipe, EmptyArgsMapIsValidAndABadHealthCheckMeansHealth) {
  // This health check has no port_source, which is enough to discard it whole: its /ready is
  // ignored and the path falls back to /health.
  auto r = read_checked_recipe(
      recipe_with_engine(R"(,"argsMap":"{}","healthCheck":"{\"path\":\"/ready\"}")"));
  ASSERT_TRUE(r.has_value()) << r.error().text;
  EXPECT_TRUE(r->args_map.empty());
  EXPECT_EQ(readiness_path(r->payload.engine), "/health");
  // These are text that is not JSON, JSON that is not an object, and an object without a path.
  for (std::string_view bad : {"not json", "[1]", R"({"port_source":"x"})"}) {
    EXPECT_FALSE(parse_health_check(bad).has_value()) << bad;
  }
}

TEST(LaunchRecipe, ReadsPositionalRecordsAndNullOptionals) {
  // A record may be given as an array whose elements are matched by position, and objects may
  // still appear inside it. Eight of the ten elements are present and accepted, so the tail may be
  // left off.
  auto r = read_launch_recipe(
      R"(["llm",[3],[null,"img","{}"],["o/m","hub",null,false],null,"--x",)"
      R"([{"type":"cuda_device_order","value":"pci_bus_id","engine_families":["*"],)"
      R"("runtimes":["process"]}],{"physical_per_gpu_gb":24,"reserved_per_gpu_gb":1.5}])");
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(r->engine.docker_image, "img");
  EXPECT_EQ(r->engine.args_map, "{}");
  EXPECT_FALSE(r->model.downloadable);
  EXPECT_EQ(r->fixed_args, "--x");
  ASSERT_TRUE(r->vram.has_value());
  EXPECT_DOUBLE_EQ(r->vram->reserved_per_gpu_gb, 1.5);
  ASSERT_TRUE(r->engine_actions.has_value());
  EXPECT_EQ((*r->engine_actions)[0].runtimes, std::vector<std::string>{"process"});
  // Two elements end before the engine and the model, which cannot be left out, so here the length
  // is an error.
  auto short_array = read_launch_recipe(R"(["llm",[3]])");
  ASSERT_FALSE(short_array.has_value());
  EXPECT_EQ(short_array.error(),
            "invalid length 2, expected struct LaunchRecipePayload with 10 elements");
}

// The files member is the raw text placed between the brackets of the files array, and an empty
// error marks a plan that must pass.
struct PlanCase {
  std::string name;
  std::optional<std::string> revision;
  std::string files;
  std::string error;
};

TEST(SourcePlan, RefusesAPlanThatIsNotImmutable) {
  const std::string rev(40, 'a');
  const std::string sha(64, 'b');
  // Empty sources text yields an empty array, which is how the case without sources is made.
  auto file = [&](std::string_view path, std::string_view sources, std::string_view digest) {
    return fmt::format(
        R"({{"relPath":"{}","sizeBytes":4,"integrity":{{"algorithm":"sha256","digest":"{}"}},)"
        R"("sources":[{}]}})",
        path, digest, sources);
  };
  const std::string origin = R"({"kind":"origin"})";
  // Outside the revision cases the revision is a valid one of 40 digits, so the fault lies in the
  // files. The valid plan has a digest of capital C's, which shows that upper-case hexadecimal is
  // accepted.
  const std::vector<PlanCase> cases = {
      {"no revision", std::nullopt, file("a", origin, sha),
       "a per-file source plan requires an exact model revision"},
      {"no files", rev, "", "source plan contains no files"},
      {"short revision", "abc", file("a", origin, sha),
       "source plan revision must be a 40- or 64-character hexadecimal value"},
      {"bad path", rev, file("../a", origin, sha),
       "invalid source plan file path: expected a canonical relative path"},
      {"repeat", rev, file("a", origin, sha) + "," + file("a", origin, sha),
       "source plan repeats file a"},
      {"no sources", rev, file("a", "", sha), "source plan file a has no sources"},
      {"bad digest", rev, file("a", origin, "xyz"),
       "source plan file a has an invalid sha256 digest"},
      {"valid", rev, file("a", origin, std::string(64, 'C')), ""},
  };
  for (const PlanCase& c : cases) {
    SCOPED_TRACE(c.name);
    ModelRef model{.hf_repo = "org/m", .source = "hub", .revision = c.revision};
    auto plan = source_plan_value();
    ModelSourcePlan p;
    const std::string text = fmt::format(R"({{"files":[{}]}})", c.files);
    json::jd::Reader r(text);
    // Parsing must succeed even for the faulty plans, because these rules belong to
    // validate_source_plan and not to the reader.
    ASSERT_TRUE(plan(r, p).has_value());
    auto fault = validate_source_plan(model, p);
    // The validator returns the fault as text, so no value means the plan is accepted.
    if (c.error.empty()) {
      EXPECT_FALSE(fault.has_value()) << *fault;
    } else {
      ASSERT_TRUE(fault.has_value());
      // The cases hold only the end of the message; the part that names the model is added here.
      EXPECT_EQ(*fault, "Model \"org/m\" immutable source plan failed: " + c.error);
    }
  }
}

}  // namespace
}  // namespace tarn::engine
