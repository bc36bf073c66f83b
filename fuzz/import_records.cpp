// The model import's wire records as the controller sends them: the four command payloads
// (with the probe description they echo back as `expected`), the probe description alone,
// one unit and one mode, then the checks each command runs on its payload. The first input
// byte picks the reader; the rest is the JSON text. A record the worker also writes reads
// back equal from its own text.
#include <string>

#include "core/json.hpp"
#include "fuzz/harness.hpp"
#include "import/naming.hpp"
#include "import/validate.hpp"
#include "import/wire.hpp"

using namespace tarn;

namespace {

// What the worker writes for `value` reads back as the same value.
template <class T, class ReadFn>
void check_round_trip(const T& value, ReadFn read) {
  auto again = read(json::write(import::to_json(value)));
  TARN_FUZZ_CHECK(again.has_value());
  TARN_FUZZ_CHECK(*again == value);
}

void check_probe(const import::ProbeModelFolderResponse& p) {
  check_round_trip(p, import::read_probe_model_folder_response);
  (void)import::validate_repository_plan(p);
}

template <class T>
bool refused(const import::Read<T>& r) {
  if (r) return false;
  TARN_FUZZ_CHECK(!r.error().empty());
  return true;
}

void read_as(unsigned pick, std::string_view text) {
  switch (pick) {
    case 0: {
      auto p = import::read_probe_model_folder_payload(text);
      if (refused(p)) return;
      (void)import::validate_absolute_path(p->path);
      return;
    }
    case 1: {
      auto p = import::read_cancel_model_import_payload(text);
      if (refused(p)) return;
      (void)import::validate_cancel_request(*p);
      return;
    }
    case 2: {
      auto p = import::read_import_model_folder_payload(text);
      if (refused(p)) return;
      check_probe(p->expected);
      (void)import::validate_import_request(*p);
      return;
    }
    case 3: {
      auto p = import::read_delete_model_folder_units_payload(text);
      if (refused(p)) return;
      check_probe(p->expected);
      (void)import::validate_delete_request(*p);
      return;
    }
    case 4: {
      auto p = import::read_probe_model_folder_response(text);
      if (refused(p)) return;
      check_probe(*p);
      return;
    }
    case 5: {
      auto u = import::read_probe_import_unit(text);
      if (refused(u)) return;
      check_round_trip(*u, import::read_probe_import_unit);
      return;
    }
    default: {
      auto m = import::read_mode_availability(text);
      if (refused(m)) return;
      check_round_trip(*m, import::read_mode_availability);
      return;
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = fuzz::as_text(data + 1, size - 1);
  read_as(data[0] % 7u, text);
  // A raw-weights folder's name becomes its suggested slug: one plain, short path component.
  const std::string slug = import::private_model_slug(text);
  TARN_FUZZ_CHECK(!slug.empty() && slug.size() <= import::kMaxSlugChars);
  TARN_FUZZ_CHECK(slug.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789._-") ==
                  std::string::npos);
  TARN_FUZZ_CHECK(slug != "." && slug != "..");
  return 0;
}
