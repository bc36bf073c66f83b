// The launch recipe as the controller sends it (`cmd:launch_recipe`), with the argument map
// and health configuration texts it embeds.
#include "engine/recipe.hpp"
#include "fuzz/harness.hpp"

using namespace tarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);

  auto plain = engine::read_launch_recipe(text);
  auto checked = engine::read_checked_recipe(text);
  // The checked reader only adds refusals to the plain one.
  if (checked) TARN_FUZZ_CHECK(plain.has_value());
  if (!plain) TARN_FUZZ_CHECK(!checked && checked.error().bad_payload);
  if (!plain) TARN_FUZZ_CHECK(!plain.error().empty());
  if (plain) {
    (void)engine::readiness_path(plain->engine);
    if (plain->source_plan) (void)engine::validate_source_plan(plain->model, *plain->source_plan);
    if (plain->model.revision) (void)engine::is_exact_revision(*plain->model.revision);
  }

  // The embedded texts are read from the same bytes too: they arrive as strings.
  (void)engine::parse_args_map(text);
  if (auto hc = engine::parse_health_check(text)) TARN_FUZZ_CHECK(true);
  (void)engine::parse_failure_class(text);
  return 0;
}
