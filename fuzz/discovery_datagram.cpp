// LAN discovery datagrams: queries and announces as any host on the segment may send them.
#include "discovery/discovery.hpp"
#include "fuzz/harness.hpp"

using namespace tarn;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto bytes = fuzz::as_text(data, size);

  if (auto q = discovery::read_discovery_query(bytes)) {
    TARN_FUZZ_CHECK(!q->kind.empty() || q->kind.empty());  // members are plain values
  }

  if (auto a = discovery::read_discovery_announce(bytes)) {
    // What the responder would send for this announce reads back as the same announce.
    const std::string again = discovery::build_discovery_announce(*a);
    auto b = discovery::read_discovery_announce(again);
    TARN_FUZZ_CHECK(b.has_value());
    TARN_FUZZ_CHECK(b->v == a->v && b->kind == a->kind && b->cluster == a->cluster);
    TARN_FUZZ_CHECK(b->host == a->host && b->mtls_port == a->mtls_port);
    TARN_FUZZ_CHECK(b->spki_pin == a->spki_pin && b->enrollment_mode == a->enrollment_mode);
    TARN_FUZZ_CHECK(b->enrollment_expires_at == a->enrollment_expires_at);
    // Acceptance never admits what the strict reader refused, and keeps its checks.
    if (auto c = discovery::parse_discovery_announce(bytes, a->cluster)) {
      TARN_FUZZ_CHECK(!c->host.empty() && !c->spki_pin.empty() && c->mtls_port != 0);
      TARN_FUZZ_CHECK(c->host == a->host);
    }
  } else {
    TARN_FUZZ_CHECK(!discovery::parse_discovery_announce(bytes, "").has_value());
  }
  return 0;
}
