// Lines of the bench harness's standard output and standard error as the worker reads them.
#include "bench/harness_run.hpp"
#include "fuzz/harness.hpp"

using namespace tarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);

  if (auto line = bench::parse_harness_line(text)) {
    if (line->kind == bench::HarnessLine::Kind::Result) {
      TARN_FUZZ_CHECK(line->result.is_object());
    } else {
      TARN_FUZZ_CHECK(line->kind == bench::HarnessLine::Kind::Point || !line->concurrency);
    }
  }

  // Kept standard error never outgrows its bound, whatever the lines hold.
  std::string kept;
  std::size_t from = 0;
  while (from <= text.size()) {
    const auto end = std::min(text.find('\n', from), text.size());
    bench::keep_stderr_line(kept, text.substr(from, end - from));
    TARN_FUZZ_CHECK(kept.size() <= bench::kStderrKeepLimit + (end - from) + 1);
    from = end + 1;
  }
  return 0;
}
