// The query and announce datagrams: compact writers and strict readers.
#include <fmt/format.h>

#include <limits>

#include "core/util.hpp"
#include "discovery/discovery.hpp"

namespace tarn::discovery {
namespace {

using Error = std::string;

// The datagram as one JSON object; a member given twice makes it unreadable because the
// parser would silently keep only one of them.
std::expected<json::Object, Error> read_object(std::string_view bytes) {
  auto v = json::parse(bytes);
  if (!v) return std::unexpected(v.error());
  if (!v->is_object()) return std::unexpected(Error("datagram is not a JSON object"));
  // The search needs the raw bytes, since the parsed object no longer shows a repeated member. It
  // runs after the parse, so malformed JSON is reported with the parser's own error.
  if (auto dup = json::find_duplicate_member(bytes)) {
    return std::unexpected(fmt::format("duplicate member {}", *dup));
  }
  return std::move(v->as_object());
}

// Integers only (a JSON number written with a fraction or exponent is not one), within
// [0, max].
std::expected<std::uint64_t, Error> req_unsigned(const json::Object& o, std::string_view key,
                                                 std::uint64_t max) {
  const auto* v = o.if_contains(key);
  if (!v) return std::unexpected(fmt::format("{} is required", key));
  // An integer may be held as signed or unsigned, so both forms are tried. Negative numbers,
  // fractions and values of another type leave n empty and get the same error as a number above
  // max.
  std::optional<std::uint64_t> n;
  if (v->is_uint64()) n = v->get_uint64();
  if (v->is_int64() && v->get_int64() >= 0) n = static_cast<std::uint64_t>(v->get_int64());
  if (!n || *n > max) return std::unexpected(fmt::format("{} is out of range", key));
  return *n;
}

std::expected<std::string, Error> req_text(const json::Object& o, std::string_view key) {
  return json::req_string(o, key);
}

}  // namespace

std::expected<std::string, std::string> build_discovery_query(
    std::string_view cluster, std::optional<std::string_view> directed_to) {
  json::Object o;
  o["v"] = kProtocolVersion;
  o["kind"] = kQueryKind;
  o["cluster"] = cluster;
  if (directed_to) o["directed_to"] = *directed_to;
  o["ts"] = core::now_epoch_ms();
  return json::write(o);
}

std::expected<Query, std::string> read_discovery_query(std::string_view bytes) {
  auto o = read_object(bytes);
  if (!o) return std::unexpected(o.error());
  Query q;
  // The limit makes the narrowing cast below lossless: 4294967295 is read, 4294967296 is refused.
  auto v = req_unsigned(*o, "v", std::numeric_limits<std::uint32_t>::max());
  if (!v) return std::unexpected(v.error());
  q.v = static_cast<std::uint32_t>(*v);
  auto kind = req_text(*o, "kind");
  if (!kind) return std::unexpected(kind.error());
  q.kind = std::move(*kind);
  auto cluster = req_text(*o, "cluster");
  if (!cluster) return std::unexpected(cluster.error());
  q.cluster = std::move(*cluster);
  auto directed = json::opt_string(*o, "directed_to");
  if (!directed) return std::unexpected(directed.error());
  q.directed_to = std::move(*directed);
  // The sender's ts is never looked up, so a query with a missing or oddly typed ts still reads.
  q.ts = 0;
  return q;
}

// Members are read in a fixed order and the first bad one ends the reading, so the error names a
// single problem even when several exist. Nothing of a partly filled announce reaches the caller.
std::expected<Announce, std::string> read_discovery_announce(std::string_view bytes) {
  auto o = read_object(bytes);
  if (!o) return std::unexpected(o.error());
  Announce a;
  auto v = req_unsigned(*o, "v", std::numeric_limits<std::uint32_t>::max());
  if (!v) return std::unexpected(v.error());
  a.v = static_cast<std::uint32_t>(*v);
  auto kind = req_text(*o, "kind");
  if (!kind) return std::unexpected(kind.error());
  a.kind = std::move(*kind);
  auto cluster = req_text(*o, "cluster");
  if (!cluster) return std::unexpected(cluster.error());
  a.cluster = std::move(*cluster);
  auto host = req_text(*o, "host");
  if (!host) return std::unexpected(host.error());
  a.host = std::move(*host);
  // The range check comes before the cast, so 70000 is refused instead of wrapping to 4464. Port 0
  // passes here and is turned down by parse_discovery_announce.
  auto port = req_unsigned(*o, "mtls_port", std::numeric_limits<std::uint16_t>::max());
  if (!port) return std::unexpected(port.error());
  a.mtls_port = static_cast<std::uint16_t>(*port);
  auto pin = req_text(*o, "spki_pin");
  if (!pin) return std::unexpected(pin.error());
  a.spki_pin = std::move(*pin);
  auto mode_text = req_text(*o, "enrollment_mode");
  if (!mode_text) return std::unexpected(mode_text.error());
  // A member that is no text has already failed above with its own error; this step refuses text
  // that matches none of the three modes exactly, such as "Approval".
  auto mode = parse_enrollment_mode(*mode_text);
  if (!mode) return std::unexpected(Error("enrollment_mode is not a known mode"));
  a.enrollment_mode = *mode;
  auto expires = json::opt_string(*o, "enrollment_expires_at");
  if (!expires) return std::unexpected(expires.error());
  a.enrollment_expires_at = std::move(*expires);
  return a;
}

std::optional<DiscoveredController> parse_discovery_announce(std::string_view bytes,
                                                             std::string_view cluster) {
  // The strict reader runs before the version check, so an announce of another version that lacks
  // a member required here is dropped as unreadable. Callers cannot tell the causes apart: each
  // gives an empty result.
  auto a = read_discovery_announce(bytes);
  if (!a) return std::nullopt;
  if (a->v != kProtocolVersion || a->kind != kAnnounceKind || a->cluster != cluster) {
    return std::nullopt;
  }
  if (a->host.empty() || a->mtls_port == 0 || a->spki_pin.empty()) return std::nullopt;
  // The values are matched to the struct's fields by position. Host and pin are both strings, so
  // reordering those fields in DiscoveredController would swap them without a compile error.
  return DiscoveredController{std::move(a->host), a->mtls_port, std::move(a->spki_pin),
                              a->enrollment_mode, std::move(a->enrollment_expires_at)};
}

json::Object announce_object(const Announce& a, const json::Object& extra) {
  // The object keeps members in the order they are first assigned, so the order of these lines is
  // the wire order.
  json::Object o;
  o["v"] = a.v;
  o["kind"] = a.kind;
  o["cluster"] = a.cluster;
  o["host"] = a.host;
  o["mtls_port"] = a.mtls_port;
  o["spki_pin"] = a.spki_pin;
  o["enrollment_mode"] = to_string(a.enrollment_mode);
  o["enrollment_expires_at"] = json::or_null(a.enrollment_expires_at);
  // Assignment by key means an extra member named like one set above replaces its value in place
  // instead of appearing twice, which the strict reader would refuse.
  for (const auto& kv : extra) o[kv.key()] = kv.value();
  return o;
}

std::string build_discovery_announce(const Announce& a, const json::Object& extra) {
  return json::write(announce_object(a, extra));
}

}  // namespace tarn::discovery
