// The engine argument mapping: a recipe's argsMap, params, fixed arguments and policy
// actions, all controller data, turned into an engine's command line and environment.
#include "engine/args.hpp"
#include "engine/recipe.hpp"
#include "fuzz/harness.hpp"

using namespace tarn;

// Tries the same text as a memory fraction, as a JSON value and as a recipe; only a recipe that
// read_checked_recipe accepts goes on to build_engine_args.
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);

  (void)engine::scale_memory_fraction(text, 0.9);
  if (auto v = json::parse(text)) (void)engine::json_value_to_arg(*v);

  auto checked = engine::read_checked_recipe(text);
  // A refused recipe is an ordinary outcome, so the run ends without a failed check.
  if (!checked) return 0;
  const auto& p = checked->payload;
  engine::EngineArgsInput in;
  in.args_map = checked->args_map;
  in.recipe_params = p.recipe_params;
  in.fixed_args = p.fixed_args;
  in.engine_actions = p.engine_actions;
  in.hf_repo = p.model.hf_repo;
  in.local_model_file = p.model.gguf_file;
  in.port = 8000;
  in.gpu_count = p.gpu_ids.size();
  // Without a vram section both per-GPU figures keep the defaults of EngineArgsInput.
  if (p.vram) {
    in.reserved_per_gpu_gb = p.vram->reserved_per_gpu_gb;
    in.physical_per_gpu_gb = p.vram->physical_per_gpu_gb;
  }
  in.engine_name = p.engine.name.value_or("");
  in.docker_image = p.engine.docker_image;
  in.runtime_name = p.engine.process_command ? "process" : "docker";
  in.models_dir = "/models";
  auto out = engine::build_engine_args(in);
  // Only the presence of '=' is required, so "A=" with an empty value passes.
  for (const auto& e : out.env) TARN_FUZZ_CHECK(e.find('=') != std::string::npos);
  // Runs each mapping by itself against the same input; the results are dropped, so no particular
  // value is expected.
  for (const auto& [key, mapping] : in.args_map) (void)engine::mapping_value(key, mapping, in);
  (void)engine::image_repository(in.docker_image);
  return 0;
}
