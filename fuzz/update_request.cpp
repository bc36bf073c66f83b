// The payload of a self-update command as the controller sends it: which sources it names
// and the version it asks for. Non-text members count as absent.
#include "core/json.hpp"
#include "fuzz/harness.hpp"
#include "selfupdate/update.hpp"

using namespace tarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = json::parse(fuzz::as_text(data, size));
  if (!value) return 0;
  const auto request = selfupdate::read_update_request(*value);
  if (!value->is_object()) {
    TARN_FUZZ_CHECK(!request.url && !request.version && !request.binary);
    return 0;
  }
  const auto& o = value->get_object();
  const auto* url = o.if_contains("url");
  if (url && url->is_string()) TARN_FUZZ_CHECK(request.url && *request.url == url->get_string());
  const auto* version = o.if_contains("version");
  TARN_FUZZ_CHECK(request.version.has_value() == (version && version->is_string()));
  return 0;
}
