// The three bench command payloads as the controller sends them, and the completion and
// progress records built from what they carry.
#include "bench/wire.hpp"
#include "fuzz/harness.hpp"

using namespace tarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);

  if (auto run = bench::read_run_benchmark_payload(text)) {
    for (const auto& r : run->runs) {
      auto done = bench::benchmark_complete_payload(
          "node", r, bench::BenchOutcome::success(nullptr, nullptr, {}), {}, {}, {});
      TARN_FUZZ_CHECK(done.at("resultId").as_int64() == r.result_id);
    }
  } else {
    TARN_FUZZ_CHECK(!run.error().empty());
  }
  if (auto cancel = bench::read_cancel_benchmark_payload(text); !cancel) {
    TARN_FUZZ_CHECK(!cancel.error().empty());
  }
  if (auto session = bench::read_cancel_benchmark_session_payload(text); !session) {
    TARN_FUZZ_CHECK(!session.error().empty());
  }

  // Any JSON value as a harness result's columns.
  if (auto columns = json::parse(text)) {
    json::Object payload;
    bench::promote_bench_metrics(payload, *columns);
    TARN_FUZZ_CHECK(payload.size() <= 24);
  }
  return 0;
}
