// Recipe values to engine arguments and environment: each engine's argument map says which
// flag or variable receives which value. Pure functions; nothing here fails a launch.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.hpp"
#include "engine/recipe.hpp"

namespace tarn::engine {

inline constexpr std::string_view kMemoryFractionFlags[] = {"--gpu-memory-utilization",
                                                            "--mem-fraction-static"};
inline constexpr std::string_view kUnmappedParamsWarning =
    "recipe params without an args_map entry were not emitted";

using RecipeParams = std::vector<std::pair<std::string, json::Value>>;

// What one port attempt of a launch knows.
struct EngineArgsInput {
  ArgsMap args_map;
  std::optional<RecipeParams> recipe_params;
  std::optional<std::string> fixed_args;
  std::optional<std::vector<EnginePolicyAction>> engine_actions;
  std::string hf_repo;
  std::optional<std::string> local_model_file;
  std::uint16_t port = 0;
  std::size_t gpu_count = 0;
  double reserved_per_gpu_gb = 0;
  double physical_per_gpu_gb = 0;
  std::string engine_name;  // empty when the recipe names none
  std::string docker_image;
  std::string runtime_name;  // "docker" or "process"
  std::string models_dir;    // the models directory as the engine sees it (HF_HOME)
};

struct EngineArgs {
  std::vector<std::string> args;
  std::vector<std::string> env;  // "NAME=value"
};

// The mapped arguments, unmapped-parameter warning, fixed arguments, memory-fraction cap,
// base and mapped environment, policy actions and GPU overhead, in that order.
EngineArgs build_engine_args(const EngineArgsInput& in);

// The value a mapping takes from its source; nothing when it emits nothing.
std::optional<json::Value> mapping_value(std::string_view key, const ArgMapping& mapping,
                                         const EngineArgsInput& in);
// The argument text of a JSON value: strings unquoted, arrays joined with ",", objects
// "[object Object]", other numbers as the JSON writer prints them.
std::string json_value_to_arg(const json::Value& v);
// A memory fraction in (0, 1] times the factor, rounded to three decimals; nothing when the
// text is no such fraction.
std::optional<std::string> scale_memory_fraction(std::string_view text, double factor);
// The image repository of a reference: up to its first "@", without a tag.
std::string_view image_repository(std::string_view docker_image);
// Whether a policy action's engine family names this engine (ASCII letters folded).
bool engine_family_matches(std::string_view family, std::string_view engine_name,
                           std::string_view docker_image);

}  // namespace tarn::engine
