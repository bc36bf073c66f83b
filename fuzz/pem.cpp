// PEM and certificate readers: the controller's CA bundle, the data gateway certificate of
// a register acknowledgement, the enrollment answer and the node's own files.
#include "identity/pem.hpp"
#include "fuzz/harness.hpp"
#include "gateway/credentials.hpp"

using namespace tarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto text = fuzz::as_text(data, size);

  for (const auto& der : identity::read_pem_certificates(text)) {
    if (auto pin = identity::compute_spki_pin(der)) TARN_FUZZ_CHECK(pin->size() == 43);
    // A certificate written back as PEM reads as the same bytes.
    auto back = identity::read_pem_certificates(identity::der_to_pem(der, "CERTIFICATE"));
    TARN_FUZZ_CHECK(back.size() == 1 && back[0] == der);
  }
  (void)identity::read_pem_blocks(text, "PRIVATE KEY");
  (void)identity::read_pem_pkcs8_key(text);
  if (auto pin = identity::spki_pin_of_first_certificate(text)) TARN_FUZZ_CHECK(pin->size() == 43);
  if (auto raw = identity::decode_base64_strict(text)) {
    (void)identity::base64url_nopad(
        {reinterpret_cast<const unsigned char*>(raw->data()), raw->size()});
  }
  (void)identity::compute_spki_pin(text);
  // The data gateway's pair, from one text holding both (a key that is not the leaf's is
  // refused like any other bad pair).
  (void)gateway::parse_gateway_identity(text, text);
  return 0;
}
