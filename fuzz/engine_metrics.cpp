// The engine metrics text an engine container serves at /metrics; the engine is a
// workload, not the worker, and may print anything.
#include "health/engine_metrics.hpp"
#include "fuzz/harness.hpp"

using namespace tarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto body = fuzz::as_text(data, size);
  for (const auto& p : health::kEngineMetricsProfiles) {
    for (auto metric : {p.kv_cache_metric, p.running_metric, p.waiting_metric}) {
      auto v = health::lookup_engine_metric(body, metric);
      if (auto n = health::to_count(v)) TARN_FUZZ_CHECK(*n <= (std::uint64_t{1} << 53) - 1);
    }
  }
  // The first line names the metric looked up, so the fuzzer also reaches unusual names.
  const auto nl = body.find('\n');
  if (nl != std::string_view::npos)
    (void)health::lookup_engine_metric(body.substr(nl + 1), body.substr(0, nl));
  (void)health::match_engine_metrics_profile(body, body);
  return 0;
}
