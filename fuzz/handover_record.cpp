// The handover record: a private file two worker generations read; after a crash it may
// hold anything a torn or tampered write left.
#include "fuzz/harness.hpp"
#include "selfupdate/handover/record.hpp"

using namespace tarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto r = selfupdate::decode_handover_record(fuzz::as_text(data, size));
  if (!r) {
    TARN_FUZZ_CHECK(!r.error().empty());
    return 0;
  }
  (void)r->is_live(0);
  const std::string once = selfupdate::encode_handover_record(*r);
  auto again = selfupdate::decode_handover_record(once);
  TARN_FUZZ_CHECK(again.has_value());
  TARN_FUZZ_CHECK(selfupdate::encode_handover_record(*again) == once);
  return 0;
}
