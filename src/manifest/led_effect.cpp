/*
 * Reads one LED effect record from JSON, given as an object or as an array of positional values,
 * and writes it back as an object. Both input forms end in read_member, which maps an index to a
 * field, so the array positions, the table of names and the switch must keep one order. An already
 * parsed value is turned back into text first, so that the same reader judges it.
 */
#include "manifest/led_effect.hpp"

#include <fmt/format.h>
#include <boost/json/object.hpp>

#include "manifest/json_text.hpp"

namespace tarn::manifest {

namespace jd = json::jd;

namespace bj = boost::json;
using jd::Done;
using jd::Reader;

namespace {

// Must agree with the cases of read_member; the length error below also spells the number out as
// 9.
constexpr std::size_t kMembers = 9;

// An explicit null clears the field, so it gives the same record as a member that is left out.
Done read_opt_string(Reader& r, std::optional<std::string>& dst) {
  auto null = r.read_null_if_present();
  if (!null) return jd::fail(null.error());
  if (*null) {
    dst.reset();
    return {};
  }
  auto s = r.read_string();
  if (!s) return jd::fail(s.error());
  dst = std::move(*s);
  return {};
}

Done read_string(Reader& r, std::string& dst) {
  auto s = r.read_string();
  if (!s) return jd::fail(s.error());
  dst = std::move(*s);
  return {};
}

Done read_opt_u8(Reader& r, std::optional<std::uint8_t>& dst) {
  auto null = r.read_null_if_present();
  if (!null) return jd::fail(null.error());
  if (*null) {
    dst.reset();
    return {};
  }
  // The limit of 255 is what makes the narrowing cast below lossless.
  auto n = r.read_unsigned(255, "u8");
  if (!n) return jd::fail(n.error());
  dst = static_cast<std::uint8_t>(*n);
  return {};
}

Done read_colors(Reader& r, std::vector<std::string>& dst) {
  dst.clear();
  return r.read_array("a sequence", [&]() -> Done {
    auto s = r.read_string();
    if (!s) return jd::fail(s.error());
    dst.push_back(std::move(*s));
    return {};
  });
}

Done read_direction(Reader& r, std::optional<std::string>& dst) {
  auto null = r.read_null_if_present();
  if (!null) return jd::fail(null.error());
  if (*null) {
    dst.reset();
    return {};
  }
  auto s = r.read_string("variant identifier");
  if (!s) return jd::fail(s.error());
  // The match is exact and case-sensitive, so "Left" is refused.
  if (*s != "left" && *s != "right") {
    return jd::fail(r.fix(jd::unknown_variant(*s, {"left", "right"})));
  }
  dst = std::move(*s);
  return {};
}

// The default case stands for index 8. Both callers keep the index below kMembers, so no other
// value arrives there.
Done read_member(Reader& r, PersistedLedEffect& e, std::size_t i) {
  switch (i) {
    case 0:
      return read_opt_string(r, e.gpu_uuid);
    case 1:
      return read_string(r, e.pci_bdf);
    case 2:
      return read_string(r, e.gpu_name);
    case 3:
      return read_string(r, e.vendor);
    case 4:
      return read_string(r, e.effect);
    case 5:
      return read_colors(r, e.colors);
    case 6:
      return read_opt_u8(r, e.speed);
    case 7:
      return read_opt_u8(r, e.brightness);
    default:
      return read_direction(r, e.direction);
  }
}

}  // namespace

jd::Decoded<PersistedLedEffect> read_persisted_led_effect(Reader& r) {
  PersistedLedEffect e;
  if (r.peek_value_start() == '[') {
    std::size_t count = 0;
    auto d = r.read_array("struct PersistedLedEffect", [&]() -> Done {
      // Surplus values are skipped but still counted, so that the error can give the real length:
      // eleven values report "invalid length 11".
      const std::size_t i = count++;
      if (i < kMembers) return read_member(r, e, i);
      return r.skip_value();
    });
    if (!d) return jd::fail(d.error());
    // A short array fails too, even when only optional members are missing at its end. Absent
    // values must be written as null to hold their positions.
    if (count != kMembers) {
      return jd::fail(r.fix(jd::custom(fmt::format(
          "invalid length {}, expected struct PersistedLedEffect with 9 elements", count))));
    }
    return e;
  }
  // Each reader holds e by reference and its index by value, so it must not outlive this call.
  auto member = [&e](std::size_t i) {
    return [&e, i](Reader& rr) { return read_member(rr, e, i); };
  };
  // The number beside each name must be its case in read_member: "colors" is 5 here, in the switch
  // and as an array position.
  auto d = jd::read_struct(r, "struct PersistedLedEffect",
                           {
                               {"gpuUuid", member(0)},
                               {"pciBdf", member(1), true},
                               {"gpuName", member(2), true},
                               {"vendor", member(3), true},
                               {"effect", member(4), true},
                               {"colors", member(5)},
                               {"speed", member(6)},
                               {"brightness", member(7)},
                               {"direction", member(8)},
                           },
                           true);
  if (!d) return jd::fail(d.error());
  return e;
}

std::expected<PersistedLedEffect, std::string> parse_persisted_led_effect(const bj::value& v) {
  const std::string text = write_json_compact(v);
  Reader r(text);
  auto e = read_persisted_led_effect(r);
  if (!e) return std::unexpected(e.error().text(false));
  return std::move(*e);
}

bj::value persisted_led_effect_to_value(const PersistedLedEffect& e) {
  bj::object o;
  if (e.gpu_uuid) o["gpuUuid"] = *e.gpu_uuid;
  o["pciBdf"] = e.pci_bdf;
  o["gpuName"] = e.gpu_name;
  o["vendor"] = e.vendor;
  o["effect"] = e.effect;
  // Leaving out an empty list loses nothing, because a record read without "colors" keeps its
  // empty default.
  if (!e.colors.empty()) {
    bj::array colors;
    for (const auto& c : e.colors) colors.emplace_back(c);
    o["colors"] = std::move(colors);
  }
  if (e.speed) o["speed"] = std::uint64_t{*e.speed};
  if (e.brightness) o["brightness"] = std::uint64_t{*e.brightness};
  if (e.direction) o["direction"] = *e.direction;
  return o;
}

}  // namespace tarn::manifest
