/*
 * Checks how build_engine_args turns one input into an argument list and an environment list. The
 * tests start from base_input, change the fields under test and compare whole lists, so an extra,
 * missing or reordered entry fails too. Mapped arguments come in mapping order with the fixed ones
 * after them, and "env:" mappings follow the base environment. Further tests cover what is
 * adjusted on top: memory fractions scaled for reserved memory, the CUDA device order set by
 * policy, and Ollama's overhead variable.
 */
#include "engine/args.hpp"

#include <gtest/gtest.h>

#include "support/log_capture.hpp"
#include "support/temp_dir.hpp"

namespace tarn::engine {
namespace {

using Strings = std::vector<std::string>;

// The flag is either an argument name or "env:" and a variable name, which sends the value to the
// environment. The value serves the "default" and "fixed" sources, and the negative is the flag
// emitted for a false parameter. Leaving the value out is not the same as giving a JSON null,
// though both emit nothing.
ArgMapping mapping(std::string flag, std::string source,
                   std::optional<json::Value> value = std::nullopt,
                   std::optional<std::string> negative = std::nullopt) {
  return ArgMapping{std::move(flag), std::move(source), std::move(value), std::move(negative)};
}

// A plain vllm launch on one GPU under the docker runtime. It sets no parameters, mappings, fixed
// arguments or policy actions, so what a test adds accounts for what it sees.
EngineArgsInput base_input() {
  EngineArgsInput in;
  in.hf_repo = "org/model";
  in.port = 8123;
  in.gpu_count = 1;
  in.engine_name = "vllm";
  in.docker_image = "vllm/vllm-openai:v0.8.5";
  in.runtime_name = "docker";
  in.models_dir = "/models";
  return in;
}

// HF_HOME repeats models_dir from base_input, so the two must change together.
const Strings kBaseEnv{"HF_HOME=/models", "HF_HUB_OFFLINE=1", "TRANSFORMERS_OFFLINE=1"};

// Puts the extras after the base entries; the comparisons depend on that order.
Strings with_base_env(Strings extra) {
  Strings env = kBaseEnv;
  env.insert(env.end(), extra.begin(), extra.end());
  return env;
}

TEST(EngineArgs, EachSourceGivesItsValueOrNothing) {
  struct Case {
    std::string name;
    ArgMapping map;
    // No value leaves recipe_params unset. A JSON null is a parameter that is present but counts
    // as having no value.
    std::optional<json::Value> param;  // recipe parameter named "p"
    std::size_t gpus;
    // An empty list means that the flag is left out along with its value.
    Strings args;
  };
  // A GPU count is emitted only above one. A true parameter gives the bare flag, and a false one
  // gives the negative flag or nothing. Arrays are joined by commas with nested ones flattened, so
  // [3,4] at the end adds "3,4", while an object becomes "[object Object]". "default" prefers a
  // parameter that is not null and then its own value; "fixed" ignores the parameter, so -3 wins
  // over 9. An unknown source emits nothing even when it has a value.
  for (const Case& c : std::initializer_list<Case>{
           {"hf repo", mapping("--model", "model.hfRepo"), {}, 1, {"--model", "org/model"}},
           {"no local file", mapping("--file", "model.localFile"), {}, 1, {}},
           {"port", mapping("--port", "runtime.port"), {}, 1, {"--port", "8123"}},
           {"one gpu", mapping("--tp", "gpu.count"), {}, 1, {}},
           {"no gpu", mapping("--tp", "gpu.count"), {}, 0, {}},
           {"four gpus", mapping("--tp", "gpu.count"), {}, 4, {"--tp", "4"}},
           {"param true", mapping("--eager", "recipe.params"), json::Value(true), 1, {"--eager"}},
           {"param false, negative",
            mapping("--eager", "recipe.params", {}, "--no-eager"),
            json::Value(false),
            1,
            {"--no-eager"}},
           {"param false, no negative",
            mapping("--eager", "recipe.params"),
            json::Value(false),
            1,
            {}},
           {"param absent", mapping("--eager", "recipe.params"), {}, 1, {}},
           {"param null", mapping("--eager", "recipe.params"), json::Value(nullptr), 1, {}},
           {"param string unquoted",
            mapping("--dtype", "recipe.params"),
            json::Value("bf16"),
            1,
            {"--dtype", "bf16"}},
           {"param array",
            mapping("--ids", "recipe.params"),
            json::Value(json::Array{1, "b", 2.5, true, nullptr, json::Array{3, 4}}),
            1,
            {"--ids", "1,b,2.5,true,null,3,4"}},
           {"param object",
            mapping("--cfg", "recipe.params"),
            json::Value(json::Object{{"a", 1}}),
            1,
            {"--cfg", "[object Object]"}},
           {"param float keeps its point",
            mapping("--x", "recipe.params"),
            json::Value(1.0),
            1,
            {"--x", "1.0"}},
           {"default takes the param",
            mapping("--len", "default", json::Value(4096)),
            json::Value(8192),
            1,
            {"--len", "8192"}},
           {"default falls back",
            mapping("--len", "default", json::Value(4096)),
            {},
            1,
            {"--len", "4096"}},
           {"default over null param",
            mapping("--len", "default", json::Value(4096)),
            json::Value(nullptr),
            1,
            {"--len", "4096"}},
           {"default with null value",
            mapping("--len", "default", json::Value(nullptr)),
            {},
            1,
            {}},
           {"fixed",
            mapping("--seed", "fixed", json::Value(-3)),
            json::Value(9),
            1,
            {"--seed", "-3"}},
           {"fixed absent", mapping("--seed", "fixed"), {}, 1, {}},
           {"unknown source", mapping("--x", "model.other", json::Value(1)), {}, 1, {}}}) {
    SCOPED_TRACE(c.name);
    auto in = base_input();
    in.gpu_count = c.gpus;
    // The shared key "p" is what ties the mapping to its parameter; the flag name plays no part in
    // the lookup.
    in.args_map = {{"p", c.map}};
    if (c.param) in.recipe_params = RecipeParams{{"p", *c.param}};
    const auto out = build_engine_args(in);
    EXPECT_EQ(out.args, c.args);
    EXPECT_EQ(out.env, kBaseEnv);
  }
}

TEST(EngineArgs, EnvMappingsFollowTheBaseEnvironmentInMappingOrder) {
  auto in = base_input();
  // As a flag, a false parameter without a negative would vanish, but a variable is written out as
  // FLAG_OFF=false. The port mapping between the two variables goes to the arguments and leaves
  // their order alone.
  in.args_map = {{"a", mapping("env:FLAG_OFF", "recipe.params")},
                 {"b", mapping("--port", "runtime.port")},
                 {"c", mapping("env:PORT", "runtime.port")}};
  in.recipe_params = RecipeParams{{"a", json::Value(false)}};
  const auto out = build_engine_args(in);
  EXPECT_EQ(out.args, (Strings{"--port", "8123"}));
  EXPECT_EQ(out.env, with_base_env({"FLAG_OFF=false", "PORT=8123"}));
}

TEST(EngineArgs, UnmappedParamsAreWarnedAboutAndNotEmitted) {
  tarn::test::TempDir dir;
  tarn::test::LogCapture log(dir);
  auto in = base_input();
  in.args_map = {{"known", mapping("--known", "recipe.params")}};
  // "extra" and "other" have no mapping and must be named in the warning. "nothing" has none
  // either, but its null leaves nothing to emit, so it is not named.
  in.recipe_params = RecipeParams{{"extra", json::Value(1)},
                                  {"known", json::Value("k")},
                                  {"nothing", json::Value(nullptr)},
                                  {"other", json::Value(true)}};
  const auto out = build_engine_args(in);
  EXPECT_EQ(out.args, (Strings{"--known", "k"}));
  EXPECT_TRUE(log.contains("recipe params without an args_map entry were not emitted"));
  // The backslashes are part of the expected text: the list is itself a string inside a JSON log
  // line, so its quotes are escaped there.
  EXPECT_TRUE(log.contains(R"([\"extra\",\"other\"])"))
      << tarn::test::read_text(dir.path() / "log.jsonl");
}

TEST(EngineArgs, FixedArgsSkipCommentsAndBlankLinesAfterTheMappedOnes) {
  auto in = base_input();
  in.args_map = {{"port", mapping("--port", "runtime.port")}};
  // Leading blanks are dropped before a line is tested for "#", so the indented comment goes too.
  // The other lines split at runs of spaces and tabs: "  --a   b\t\tc  " gives three arguments.
  in.fixed_args = "# a comment\n\n  --a   b\t\tc  \n   # indented comment\n--d";
  EXPECT_EQ(build_engine_args(in).args, (Strings{"--port", "8123", "--a", "b", "c", "--d"}));
}

TEST(EngineArgs, MemoryFractionsScaleByTheVramClass) {
  struct Case {
    std::string name;
    double reserved, physical;
    std::string fixed;
    Strings args;
  };
  // The factor is the share of memory left: (80 - 4) / 80 = 0.95, so 0.9 becomes 0.855 and 1
  // becomes 0.95. Only values above 0 and up to 1 are scaled, whether after "=" or as the next
  // argument. With nothing reserved, no physical size, or a reservation as large as the card, the
  // factor is not applied and the text stays as written.
  for (const Case& c : std::initializer_list<Case>{
           {"equals form",
            4,
            80,
            "--gpu-memory-utilization=0.9",
            {"--gpu-memory-utilization=0.855"}},
           {"next argument",
            4,
            80,
            "--mem-fraction-static 0.9",
            {"--mem-fraction-static", "0.855"}},
           {"one scales", 4, 80, "--mem-fraction-static 1", {"--mem-fraction-static", "0.95"}},
           {"above one unchanged",
            4,
            80,
            "--gpu-memory-utilization 1.5",
            {"--gpu-memory-utilization", "1.5"}},
           {"not a number unchanged",
            4,
            80,
            "--gpu-memory-utilization=abc",
            {"--gpu-memory-utilization=abc"}},
           {"zero unchanged",
            4,
            80,
            "--gpu-memory-utilization 0",
            {"--gpu-memory-utilization", "0"}},
           {"flag last",
            4,
            80,
            "--x --gpu-memory-utilization",
            {"--x", "--gpu-memory-utilization"}},
           {"other flags untouched",
            4,
            80,
            "--other=0.9 --other 0.9",
            {"--other=0.9", "--other", "0.9"}},
           {"leading equals is no flag", 4, 80, "=0.9", {"=0.9"}},
           {"no reservation",
            0,
            80,
            "--gpu-memory-utilization 0.9",
            {"--gpu-memory-utilization", "0.9"}},
           {"reserved equals physical",
            80,
            80,
            "--gpu-memory-utilization 0.9",
            {"--gpu-memory-utilization", "0.9"}},
           {"no physical size",
            4,
            0,
            "--gpu-memory-utilization 0.9",
            {"--gpu-memory-utilization", "0.9"}}}) {
    SCOPED_TRACE(c.name);
    auto in = base_input();
    in.reserved_per_gpu_gb = c.reserved;
    in.physical_per_gpu_gb = c.physical;
    in.fixed_args = c.fixed;
    EXPECT_EQ(build_engine_args(in).args, c.args);
  }
  // Results are rounded to three decimals and lose trailing zeros: 0.9999 rounds to 1.000 and is
  // written "1". Text that is not wholly a finite number gives no result.
  EXPECT_EQ(scale_memory_fraction("1", 0.9999), "1") << "a whole result has no point";
  EXPECT_EQ(scale_memory_fraction("+0.5", 0.5), "0.25");
  EXPECT_EQ(scale_memory_fraction("0.0005", 1.0), "0.001") << "halves away from zero";
  EXPECT_EQ(scale_memory_fraction("inf", 0.5), std::nullopt);
  EXPECT_EQ(scale_memory_fraction("0.5x", 0.5), std::nullopt);
}

TEST(EngineArgs, DeviceOrderActionMatchesFamiliesAndEndsUpOnce) {
  struct Case {
    std::string name;
    std::vector<std::string> families;
    std::vector<std::string> runtimes;
    std::string engine;
    std::string image;
    bool applies;
  };
  // A family matches the engine name without regard to case, a single part of the image path, or
  // the whole repository. "host:5000/org/engx:1" loses its tag and yields "host:5000", "org" and
  // "engx"; the first colon belongs to the port and must not be cut as a tag. The whole repository
  // there includes the host, so "org/engx" does not match it. "*" matches without a name but still
  // needs the runtime to be listed.
  for (const Case& c : std::initializer_list<Case>{
           {"star", {"*"}, {"docker"}, "", "x", true},
           {"name in other case", {"ENGX"}, {"docker"}, "engx", "img", true},
           {"no name never matches an empty family", {""}, {"docker"}, "", "img", false},
           {"image part behind a registry port",
            {"ENGX"},
            {"docker"},
            "",
            "host:5000/org/engx:1",
            true},
           {"whole repository", {"org/engx"}, {"docker"}, "", "host:5000/org/engx:1", false},
           {"whole repository without host", {"org/engx"}, {"docker"}, "", "org/engx:1", true},
           {"digest cut", {"engx"}, {"docker"}, "", "org/engx@sha256:abc", true},
           {"registry host with port is one part",
            {"host:5000"},
            {"docker"},
            "",
            "host:5000/org/engx",
            true},
           {"substring is no match", {"engx"}, {"docker"}, "", "org/engx-large:1", false},
           {"other runtime", {"*"}, {"process"}, "", "x", false},
           {"second family", {"nope", "engx"}, {"process", "docker"}, "engx", "x", true}}) {
    SCOPED_TRACE(c.name);
    auto in = base_input();
    in.engine_name = c.engine;
    in.docker_image = c.image;
    // The mapping already sets the variable, so an action that applies has to replace this entry;
    // appending would leave it in the list twice.
    in.args_map = {
        {"order", mapping("env:CUDA_DEVICE_ORDER", "fixed", json::Value("FASTEST_FIRST"))}};
    in.engine_actions = std::vector<EnginePolicyAction>{{"pci_bus_id", c.families, c.runtimes}};
    const auto env = build_engine_args(in).env;
    EXPECT_EQ(env, with_base_env({c.applies ? "CUDA_DEVICE_ORDER=PCI_BUS_ID"
                                            : "CUDA_DEVICE_ORDER=FASTEST_FIRST"}));
  }
}

TEST(EngineArgs, OllamaGetsItsGpuOverhead) {
  struct Case {
    std::string engine, image;
    double reserved;
    Strings extra;
  };
  // The reservation is converted to bytes by 2^30: 1.5 gives 1610612736. Either the image or the
  // engine name, in whatever case, marks Ollama. A zero reservation adds no variable, and neither
  // does a reservation for another engine.
  for (const Case& c : std::initializer_list<Case>{
           {"", "ollama/ollama:latest", 1.5, {"OLLAMA_GPU_OVERHEAD=1610612736"}},
           {"OLLAMA", "x", 0.5, {"OLLAMA_GPU_OVERHEAD=536870912"}},
           {"ollama", "x", 0, {}},
           {"vllm", "vllm/vllm-openai", 4, {}}}) {
    SCOPED_TRACE(c.engine + c.image);
    auto in = base_input();
    in.engine_name = c.engine;
    in.docker_image = c.image;
    in.reserved_per_gpu_gb = c.reserved;
    EXPECT_EQ(build_engine_args(in).env, with_base_env(c.extra));
  }
}

}  // namespace
}  // namespace tarn::engine
