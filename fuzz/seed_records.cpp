// What a seed reads back from the shared origin, which every node writes: the names of a
// hub's entries, told apart as a repository's pending ownership records or not, and the text
// of such a record, checked for the repository and revision it names. Also the text of a
// record in a cache an operator can touch, read as a staging's unfinished claim or not. The
// first input byte picks the reader; the rest is the name or the text.
#include <string>

#include "cache/claim.hpp"
#include "cache/ownership.hpp"
#include "cache/seed.hpp"
#include "core/util.hpp"
#include "fuzz/harness.hpp"

using namespace tarn;

namespace {

constexpr std::string_view kSeedRecordsDir = "models--a--b";
const std::string kSeedRecordsRevision(40, 'a');

void seed_records_name(std::string_view name) {
  if (cache::is_seed_pending_record(name, kSeedRecordsDir)) {
    TARN_FUZZ_CHECK(name.starts_with("models--a--b.tarn.lock.pending"));
  }
  // Whatever the node id, the name made from it is one plain file name of this repository.
  const std::string made =
      cache::seed_pending_record_name(kSeedRecordsDir, name, "0123456789abcdef");
  TARN_FUZZ_CHECK(cache::is_seed_pending_record(made, kSeedRecordsDir));
  TARN_FUZZ_CHECK(made.find('/') == std::string::npos);
  TARN_FUZZ_CHECK(made.find('\0') == std::string::npos);
  TARN_FUZZ_CHECK(!cache::is_seed_pending_record(made, "models--a--bc"));
}

void seed_records_text(std::string_view text) {
  (void)cache::record_names_revision(text, "a/b", kSeedRecordsRevision);
  if (!core::is_valid_utf8(text)) return;
  // A record this node writes, whatever its node id, names its repository and revision.
  const std::string written = cache::lock_record_json("a/b", kSeedRecordsRevision, text, "seed");
  TARN_FUZZ_CHECK(cache::record_names_revision(written, "a/b", kSeedRecordsRevision));
  TARN_FUZZ_CHECK(!cache::record_names_revision(written, "a/c", kSeedRecordsRevision));
}

void claim_record_text(std::string_view text) {
  (void)cache::is_unfinished_claim_record(text);
  (void)cache::is_unfinished_claim_record(text, "node-1");
  if (!core::is_valid_utf8(text)) return;
  // A claim's own record says so whatever its node id, and names its writer exactly; a
  // finished one does not.
  const std::string claim =
      cache::lock_record_json("a/b", std::nullopt, text, cache::kUnfinishedSource);
  TARN_FUZZ_CHECK(cache::is_unfinished_claim_record(claim));
  TARN_FUZZ_CHECK(cache::is_unfinished_claim_record(claim, text));
  TARN_FUZZ_CHECK(!cache::is_unfinished_claim_record(claim, std::string(text) + "x"));
  TARN_FUZZ_CHECK(!cache::is_unfinished_claim_record(
      cache::lock_record_json("a/b", kSeedRecordsRevision, text, "upstream")));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view rest = fuzz::as_text(data + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      seed_records_name(rest);
      break;
    case 1:
      seed_records_text(rest);
      break;
    default:
      claim_record_text(rest);
      break;
  }
  return 0;
}
